// The node's command line: -config, -data, -dev, -export-genesis, -backup and
// the switches that change what the node does at start (-allow-unknown-keys,
// -reindex, -verify-chain, -resync-from-height, -version).
//
// Options take one or two leading dashes. A text option takes its value as
// -name=value or as the next argument; the switch -dev takes a value only
// after an equals sign. Options end at the first argument that is not an
// option ("-" alone is not one) or after a lone "--"; the node takes no
// operands, so anything left there is refused with exit status 2, with a
// hint when it follows a switch written without "=" ("-dev false").
// -h and -help ask for the usage listing.
//
// The parser is a pure function: it returns either the options to run with
// or the text to write to standard error and the exit status, so main() only
// carries the outcome out.
//
// Thread-safety: plain functions and values, no shared state.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::config {

struct CommandLine {
  std::string configPath = "config/dev.yaml";  // -config
  std::string dataDir = {};                    // -data; empty keeps the file's value
  bool devMode = true;                         // -dev
  bool allowUnknownKeys = false;               // -allow-unknown-keys
  bool version = false;                        // -version
  bool configGiven = false;                    // -config appeared on the line
  std::string exportGenesis = {};              // -export-genesis; empty: run the node
  bool reindex = false;                        // -reindex: rebuild the transaction index
  bool verifyChain = false;                    // -verify-chain: check every stored block at start
  std::string resyncFromHeight = {};           // -resync-from-height H: keep blocks 0..H only
  std::string backup = {};                     // -backup DIR: write a backup of -data and exit
};

struct ParseOutcome {
  // Set when the node should run; otherwise the process ends with
  // `exitCode` after writing `stderrText` to standard error.
  std::optional<CommandLine> options;
  int exitCode = 0;  // 0 after -h/-help, 2 for a malformed command line
  std::string stderrText;
};

// `args[0]` is the name the program was started as (used in the usage
// listing); the options follow.
ParseOutcome ParseCommandLine(std::span<const std::string> args);
ParseOutcome ParseCommandLine(int argc, const char* const* argv);

// The usage listing, every line ending in a line break.
std::string Usage(std::string_view program);

}  // namespace vlt::config
