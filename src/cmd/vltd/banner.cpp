/*
 * Builds the framed start-up banner from fixed lines and writes it out. Compile-time checks tie
 * those lines to the frame width and to kVersion, so a mismatch stops the build.
 */
#include "cmd/vltd/banner.h"

#include "base/version.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace vlt::node {
namespace {

constexpr size_t kInnerColumns = 62;

// Columns a UTF-8 text takes: one per code point (continuation bytes add
// nothing).
constexpr size_t Columns(std::string_view s) {
  // The bullet "•" is three bytes, two of them continuation bytes, and counts as one column.
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Takes a string because "═" is several bytes in UTF-8 and cannot be repeated as a single char.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// The fourteen lines inside the frame, before padding.
constexpr std::array<std::string_view, 14> kInner = {
    "",
    R"(   _   _   ____   _      _____   ____    _   _   _   _   ____)",
    R"(  | | | | | ___| | |    |_   _| |  _ \  | | | | | \ | | | ___|)",
    R"(  | | | | | |_   | |      | |   | |_) ) | | | | |  \| | | |_)",
    R"(  \ \ / / |  _|  | |      | |   |    /  | | | | | |\  | |  _|)",
    R"(   \ ' /  | |___ | |___   | |   | |\ \  | |_| | | | \ | | |___)",
    R"(    \_/   |____| |____|   |_|   |_| \_\  \___/  |_|  \| |____|)",
    "",
    "  The Veltrune Ledger Technology (VLT)",
    "  Post-Quantum Secure • UTXO Model • SHA3-256 PoW",
    "",
    "  Version: 1.0.0-alpha",
    "  Genesis: December 5, 2025 (\"3 Vuzar Ovad\")",
    "",
};

// BannerText relies on this: its padding is an unsigned subtraction, which would wrap to a huge
// count for a line that is too long.
constexpr bool AllFit() {
  for (std::string_view line : kInner) {
    if (Columns(line) > kInnerColumns) return false;
  }
  return true;
}
static_assert(AllFit(), "every banner line must fit inside the frame");

// The banner's version line is fixed text for the frame's layout; it must say
// the release version.
constexpr std::string_view kVersionLine = kInner[11];
// The label "  Version: " is 11 characters long; the rest must equal kVersion. Adding or removing
// a line above it in kInner means changing the index 11 too.
static_assert(kVersionLine.substr(0, 11) == "  Version: " && kVersionLine.substr(11) == kVersion,
              "the banner's version line must say vlt::kVersion");

}  // namespace

std::string BannerText() {
  std::string out = "\n";
  out += "╔" + Repeat("═", kInnerColumns) + "╗\n";
  for (std::string_view line : kInner) {
    out += "║";
    out += line;
    // Pads by columns, not bytes: the version line takes 22 columns and gets 40 spaces.
    out += std::string(kInnerColumns - Columns(line), ' ');
    out += "║\n";
  }
  out += "╚" + Repeat("═", kInnerColumns) + "╝\n";
  out += "\n";
  return out;
}

void printBanner() {
  std::string text = BannerText();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vlt::node
