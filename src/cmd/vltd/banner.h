// The start-up banner: the product's name in ASCII art inside a 64-column
// double-line frame, with the long name, tagline, version and genesis date.
//
// Thread-safety: BannerText is pure; printBanner writes to standard output
// and is called once, from the main thread, during start-up.
#pragma once

#include <string>

namespace vlt::node {

// The banner as printBanner writes it: an empty line, the framed block
// (each of its lines ending in a line break) and one extra line break.
std::string BannerText();

// Writes BannerText() to standard output and flushes it, so that a fatal
// exit later in start-up cannot lose it in the stdio buffer.
void printBanner();

}  // namespace vlt::node
