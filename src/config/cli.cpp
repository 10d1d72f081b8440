#include "config/cli.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace vlt::config {
namespace {

enum class Kind { Text, Switch };

struct OptionSpec {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string_view defaultText;  // text options; empty shows no default
  std::string CommandLine::*text = nullptr;  // where a text option goes
  bool CommandLine::*flag = nullptr;         // where a switch goes
  bool flagDefault = false;                  // a switch's value when not given
};

// Alphabetical: the usage listing prints them in this order.
const std::array<OptionSpec, 10> kOptions = {{
    {"allow-unknown-keys", Kind::Switch, "Skip configuration keys this version does not know", "",
     nullptr, &CommandLine::allowUnknownKeys, false},
    {"backup", Kind::Text,
     "Write a backup of the stopped node's data directory into this new directory and exit", "",
     &CommandLine::backup},
    {"config", Kind::Text, "Path to configuration file", "config/dev.yaml",
     &CommandLine::configPath},
    {"data", Kind::Text, "Data directory (overrides config file)", "", &CommandLine::dataDir},
    {"dev", Kind::Switch, "Enable development mode (fast mining)", "", nullptr,
     &CommandLine::devMode, true},
    {"export-genesis", Kind::Text,
     "Write block 0 of the data directory to this file (ledger JSON) and exit", "",
     &CommandLine::exportGenesis},
    {"reindex", Kind::Switch, "Rebuild the transaction index from the stored blocks", "",
     nullptr, &CommandLine::reindex, false},
    {"resync-from-height", Kind::Text,
     "Keep the stored blocks up to this height, drop the rest and fetch it from peers", "",
     &CommandLine::resyncFromHeight},
    {"verify-chain", Kind::Switch, "Check every stored block at start, not only the last ones", "",
     nullptr, &CommandLine::verifyChain, false},
    {"version", Kind::Switch, "Print the version and exit", "", nullptr, &CommandLine::version,
     false},
}};

const OptionSpec* Find(std::string_view name) {
  for (const OptionSpec& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::optional<bool> ParseSwitchValue(std::string_view v) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "false", "FALSE", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), v) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), v) != kFalse.end()) return false;
  return std::nullopt;
}

// A double-quoted form of `s` that shows every byte unambiguously: the usual
// backslash escapes, other control bytes and bytes that are not UTF-8 as
// \xHH, everything else as it is.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Keep whole well-formed multi-byte sequences; escape anything else.
    size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    if (c >= 0xE0 && c <= 0xEF) len = 3;
    if (c >= 0xF0 && c <= 0xF4) len = 4;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len - 1;
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out.push_back('"');
  return out;
}

ParseOutcome Failure(std::string_view program, std::string message) {
  ParseOutcome out;
  out.exitCode = 2;
  out.stderrText = std::move(message) + "\n" + Usage(program);
  return out;
}

}  // namespace

std::string Usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const OptionSpec& o : kOptions) {
    out += fmt::format("  -{}{}\n    \t{}", o.name, o.kind == Kind::Text ? " string" : "", o.help);
    if (o.kind == Kind::Switch) {
      if (o.flagDefault) out += " (default true)";
    } else if (!o.defaultText.empty()) {
      out += " (default " + Quote(o.defaultText) + ")";
    }
    out += "\n";
  }
  return out;
}

ParseOutcome ParseCommandLine(std::span<const std::string> args) {
  std::string_view program = args.empty() ? std::string_view() : std::string_view(args[0]);
  CommandLine cl;
  // The switch just parsed when it was written without "=value": a word
  // right after it is most likely the value meant for it.
  std::string_view bareSwitch;
  size_t i = 1;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first plain argument ends the options
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        bareSwitch = {};
        break;
      }
      dashes = 2;
    }
    bareSwitch = {};
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure(program, fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* option = Find(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        ParseOutcome help;
        help.exitCode = 0;
        help.stderrText = Usage(program);
        return help;
      }
      return Failure(program, fmt::format("flag provided but not defined: -{}", name));
    }
    if (option->kind == Kind::Switch) {
      // A switch never takes the next argument as its value.
      bool on = true;
      if (value) {
        std::optional<bool> parsed = ParseSwitchValue(*value);
        if (!parsed) {
          return Failure(program,
                         fmt::format("invalid boolean value {} for -{}: want 1, 0, t, f, true or false",
                                     Quote(*value), name));
        }
        on = *parsed;
      }
      cl.*(option->flag) = on;
      if (!value) bareSwitch = name;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return Failure(program, fmt::format("flag needs an argument: -{}", name));
      }
      value = args[++i];  // taken as the value even when it starts with a dash
    }
    cl.*(option->text) = std::string(*value);
    if (option->text == &CommandLine::configPath) cl.configGiven = true;
  }
  // The node takes no operands: one left over is a mistake, most often a
  // switch's value written after a blank, which would otherwise leave the
  // switch at its other setting without a word.
  if (i < args.size()) {
    std::string message = fmt::format("unexpected argument {}", Quote(args[i]));
    const bool word = !args[i].empty() && args[i][0] != '-';
    if (!bareSwitch.empty() && word) {
      message += fmt::format("; boolean flags are written -{}={}", bareSwitch, args[i]);
    }
    return Failure(program, std::move(message));
  }
  ParseOutcome out;
  out.options = std::move(cl);
  return out;
}

ParseOutcome ParseCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  return ParseCommandLine(args);
}

}  // namespace vlt::config
