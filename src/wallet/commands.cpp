// Dispatch, help and completion for `vlt`, all driven by the one command
// table the program hands to Run (the wallet's groups, see cli.h, and any it
// adds); the options every command may name, with their help texts; and
// argument splitting.

#include "wallet/commands.h"

#include "base/edit_distance.h"
#include "wallet/cli.h"
#include "wallet/rpc_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <vector>

namespace vlt::wallet {

namespace {

using cli::Args;
using cli::CommandSpec;
using cli::Context;
using cli::OptionKind;
using cli::OptionSpec;
using cli::SecondsOption;
using cli::Usage;

// Every option any command takes; an option means the same everywhere.
constexpr OptionSpec kOptions[] = {
    {"help", OptionKind::Flag, "", "this text", ""},
    {"json", OptionKind::Flag, "", "print the node's result as JSON instead of a table", ""},
    {"wait", OptionKind::Flag, "", "wait until a block carries the transaction", ""},
    {"rpc", OptionKind::Value, "URL", "node JSON-RPC address", kDefaultRpcUrl},
    {"timeout", OptionKind::Value, "SECS", "time limit for each call to the node", "10"},
    {"type", OptionKind::Value, "TYPE", "key type: ml-dsa-44 or ed25519", "ml-dsa-44"},
    {"out", OptionKind::Value, "FILE", "where to write the key file",
     "~/.vlt/ADDRESS.key"},
    {"passphrase-file", OptionKind::Value, "FILE",
     "read the passphrase from the first line of FILE", "ask on the terminal"},
    {"scrypt-log-n", OptionKind::Value, "N", "scrypt cost of the key file, 2^N (10 to 20)", "17"},
    {"key", OptionKind::Value, "FILE", "the key file to sign with", ""},
    {"to", OptionKind::Value, "ADDRESS", "the recipient", ""},
    {"amount", OptionKind::Value, "COINS", "coins to send, up to eight decimals", ""},
    {"fee", OptionKind::Value, "COINS|auto",
     "paid to the producer of the block that carries it; auto: the node's estimated rate "
     "(chain_estimateFee) times the transaction's size",
     "0, or auto when over half a block is pending"},
    {"wait-timeout", OptionKind::Value, "SECONDS", "how long --wait waits (1 to 86400)", "120"},
    {"document-hash", OptionKind::Value, "HEX", "SHA3-256 of the DID document", ""},
    {"document", OptionKind::Value, "FILE", "the DID document, hashed with SHA3-256", ""},
    {"hash", OptionKind::Value, "HEX", "the 32-byte proof hash", ""},
    {"file", OptionKind::Value, "FILE", "a file whose SHA3-256 is the proof hash", ""},
    {"proof-type", OptionKind::Value, "0-255", "proof type code", "custom"},
    {"metadata", OptionKind::Value, "TEXT", "text stored with the proof", "none"},
    {"limit", OptionKind::Value, "N", "entries per page (1 to 500)", "20"},
    {"cursor", OptionKind::Value, "CURSOR", "where the page starts (from the previous page)",
     "the newest"},
};

// The global options every command accepts.
constexpr std::string_view kGlobalOptions[] = {"help", "json", "rpc", "timeout"};

std::string CommandLine(const CommandSpec& c) {
  std::string line = "vlt";
  for (std::string_view w : c.words) line += fmt::format(" {}", w);
  if (!c.synopsis.empty()) line += fmt::format(" {}", c.synopsis);
  return line;
}

// The option `name` of the shared table, or nullptr.
const OptionSpec* SharedOption(std::string_view name) {
  // The pointer returned leads into a constant table and stays valid for the whole run.
  for (const OptionSpec& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// The option `name` as `command` takes it: its own options first.
const OptionSpec* FindOption(std::string_view name, const CommandSpec& command) {
  // Looking here first lets a command replace the help text of a shared name. The pointer leads
  // into the command's own vector, so it is valid only while the command table lives unchanged.
  for (const OptionSpec& o : command.ownOptions) {
    if (o.name == name) return &o;
  }
  return SharedOption(name);
}

// The option `name` as any command of `commands` takes it, for splitting
// arguments before the command is known (a name has one kind everywhere).
const OptionSpec* FindAnyOption(std::span<const CommandSpec> commands, std::string_view name) {
  // The shared table wins here, the reverse of FindOption. That is enough for SplitArgs, which
  // reads only the kind, and the kind is the same wherever a name appears.
  if (const OptionSpec* o = SharedOption(name)) return o;
  for (const CommandSpec& c : commands) {
    for (const OptionSpec& o : c.ownOptions) {
      if (o.name == name) return &o;
    }
  }
  return nullptr;
}

std::string OptionLine(std::string_view name, const CommandSpec& command) {
  const OptionSpec* o = FindOption(name, command);
  // A name found in neither table yields an empty string, so it simply leaves no line in the help.
  if (o == nullptr) return {};
  std::string left = fmt::format("--{}{}{}", o->name, o->value.empty() ? "" : " ", o->value);
  // The left part is padded to 24 columns: "--rpc URL" has 9 characters and gets 15 spaces. A
  // longer left part is not cut; it pushes its help text to the right.
  std::string line = fmt::format("  {:<24} {}", left, o->help);
  if (!o->defaultText.empty()) line += fmt::format(" (default {})", o->defaultText);
  return line + "\n";
}

std::string CommandHelp(const CommandSpec& c) {
  std::string text = fmt::format("Usage: {}\n\n{}.\n", CommandLine(c), c.summary);
  if (!c.options.empty()) {
    text += "\nOptions:\n";
    for (std::string_view o : c.options) text += OptionLine(o, c);
  }
  text += "\nGlobal options:\n";
  // This list sets the display order and is separate from kGlobalOptions, which Run checks
  // against. A new global option has to be added to both, and to the lists written out in the
  // completion scripts.
  for (std::string_view o : {"rpc", "timeout", "json", "help"}) text += OptionLine(o, c);
  return text;
}

// A bash completion script for the command words and each command's options.
std::string BashCompletion(std::span<const CommandSpec> commands) {
  std::string firstWords;
  std::string cases;
  for (const CommandSpec& c : commands) {
    // Each word is stored with a space on both sides and searched for the same way, so a word that
    // is merely part of a longer one does not count as already present.
    if (firstWords.find(fmt::format(" {} ", c.words[0])) == std::string::npos) {
      firstWords += fmt::format(" {} ", c.words[0]);
    }
    std::string options = "--rpc --timeout --json --help";
    for (std::string_view o : c.options) options += fmt::format(" --{}", o);
    std::string words;
    for (std::string_view w : c.words) words += fmt::format("{}{}", words.empty() ? "" : " ", w);
    // The star after the quoted words makes this a prefix match, so the options are still offered
    // once operands follow. The shell takes the first pattern that matches, so table order matters
    // where one command's words begin another's.
    cases += fmt::format("    \"{}\"*) opts=\"{}\" ;;\n", words, options);
  }
  // Second words by first word, in table order ("did" -> "register show").
  std::vector<std::pair<std::string_view, std::string>> groups;
  for (const CommandSpec& c : commands) {
    if (c.words.size() != 2) continue;
    // A linear search over a vector keeps the groups in table order, which a sorted map would
    // lose.
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == c.words[0]; });
    if (it == groups.end()) {
      groups.emplace_back(c.words[0], std::string(c.words[1]));
    } else {
      it->second += fmt::format(" {}", c.words[1]);
    }
  }
  std::string seconds;
  for (const auto& [first, subs] : groups) seconds += fmt::format("    {}) subs=\"{}\" ;;\n", first, subs);
  // Doubled braces are fmt's escape for a literal brace, so the shell's ${...} is written
  // ${{...}}. The three single pairs are filled in order by the first words, the second-word cases
  // and the option cases; moving one in the text means moving its argument.
  return fmt::format(
      "# bash completion for vlt; load with: source <(vlt completion bash)\n"
      "_vlt() {{\n"
      "  local cur=${{COMP_WORDS[COMP_CWORD]}} words=\"${{COMP_WORDS[*]:1:COMP_CWORD-1}}\" opts subs=\"\"\n"
      "  if [[ $COMP_CWORD -eq 1 ]]; then\n"
      "    COMPREPLY=($(compgen -W \"{} help completion\" -- \"$cur\")); return\n"
      "  fi\n"
      "  if [[ $COMP_CWORD -eq 2 && $cur != -* ]]; then\n"
      "    case ${{COMP_WORDS[1]}} in\n{}    esac\n"
      "    if [[ -n $subs ]]; then COMPREPLY=($(compgen -W \"$subs\" -- \"$cur\")); return; fi\n"
      "  fi\n"
      "  case \"$words\" in\n{}    *) opts=\"--rpc --timeout --json --help\" ;;\n  esac\n"
      "  if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"));\n"
      "  else COMPREPLY=($(compgen -f -- \"$cur\")); fi\n"
      "}}\n"
      "complete -F _vlt vlt\n",
      firstWords, seconds, cases);
}

// The options a command's completion offers: the global ones, then its own.
std::string CompletionOptions(const CommandSpec& c) {
  // Used for zsh; BashCompletion builds the same list inline, so a change here belongs there as
  // well.
  std::string options = "--rpc --timeout --json --help";
  for (std::string_view o : c.options) options += fmt::format(" --{}", o);
  return options;
}

// The first command words in table order, each once, then help and
// completion.
std::vector<std::string_view> FirstWords(std::span<const CommandSpec> commands) {
  // The views point into the command table's words, so the result must not outlive the table.
  std::vector<std::string_view> out;
  for (const CommandSpec& c : commands) {
    if (std::find(out.begin(), out.end(), c.words[0]) == out.end()) out.push_back(c.words[0]);
  }
  // These two are handled by Run before the table is searched and have no CommandSpec, so they are
  // added by hand.
  out.push_back("help");
  out.push_back("completion");
  return out;
}

std::string Joined(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::string_view w : words) out += fmt::format("{}{}", out.empty() ? "" : " ", w);
  return out;
}

// A zsh completion script: command words, then each command's options.
std::string ZshCompletion(std::span<const CommandSpec> commands) {
  std::string seconds;
  std::string cases;
  // Every first word is tried as a group. One without two-word commands, such as "help", collects
  // no second words and gets no case line, and the script then goes on to options or files.
  for (const std::string_view first : FirstWords(commands)) {
    std::vector<std::string_view> subs;
    for (const CommandSpec& c : commands) {
      if (c.words.size() == 2 && c.words[0] == first) subs.push_back(c.words[1]);
    }
    if (!subs.empty()) seconds += fmt::format("    {}) subs=({}) ;;\n", first, Joined(subs));
  }
  for (const CommandSpec& c : commands) {
    // Inside the parentheses zsh splits the text at spaces, so the one joined string becomes an
    // array with an element for each option.
    cases += fmt::format("    \"{}\"*) opts=({}) ;;\n", Joined(c.words), CompletionOptions(c));
  }
  // The same brace escaping applies as in the bash script. Zsh counts words from 1 with "vlt" as
  // the first, so the first command word is at CURRENT 2, where bash has COMP_CWORD 1.
  return fmt::format(
      "#compdef vlt\n"
      "# zsh completion for vlt; load with: source <(vlt completion zsh)\n"
      "_vlt() {{\n"
      "  local -a subs opts\n"
      "  local words_before=\"${{(j: :)words[2,CURRENT-1]}}\"\n"
      "  if (( CURRENT == 2 )); then compadd -- {}; return; fi\n"
      "  if (( CURRENT == 3 )) && [[ $PREFIX != -* ]]; then\n"
      "    case ${{words[2]}} in\n{}    esac\n"
      "    if (( ${{#subs}} )); then compadd -- $subs; return; fi\n"
      "  fi\n"
      "  case \"$words_before\" in\n{}    *) opts=(--rpc --timeout --json --help) ;;\n  esac\n"
      "  if [[ $PREFIX == -* ]]; then compadd -- $opts; else _files; fi\n"
      "}}\n"
      "compdef _vlt vlt\n",
      Joined(FirstWords(commands)), seconds, cases);
}

// A fish completion script: command words, then each command's options.
std::string FishCompletion(std::span<const CommandSpec> commands) {
  std::string out =
      "# fish completion for vlt; load with: vlt completion fish | source\n"
      "complete -c vlt -f\n";
  // The condition holds only while no subcommand has been typed, so first words are not offered
  // again later on the line.
  out += fmt::format("complete -c vlt -n __fish_use_subcommand -a \"{}\"\n",
                     Joined(FirstWords(commands)));
  for (const std::string_view first : FirstWords(commands)) {
    std::vector<std::string_view> subs;
    for (const CommandSpec& c : commands) {
      if (c.words.size() == 2 && c.words[0] == first) subs.push_back(c.words[1]);
    }
    if (subs.empty()) continue;
    // Only right after the group's own word ("vlt producer key" is no group).
    out += fmt::format(
        "complete -c vlt -n \"test (count (commandline -opc)) -eq 2; and test (commandline -opc)[2] "
        "= {}\" -a \"{}\"\n",
        first, Joined(subs));
  }
  for (const CommandSpec& c : commands) {
    // The fish test is true when the word appears anywhere among the arguments. A two-word command
    // therefore needs both tests joined, or its options would be offered for the whole group.
    std::string condition = fmt::format("__fish_seen_subcommand_from {}", c.words[0]);
    if (c.words.size() == 2) {
      condition += fmt::format("; and __fish_seen_subcommand_from {}", c.words[1]);
    }
    std::string longs;
    for (std::string_view o : {"rpc", "timeout", "json", "help"}) longs += fmt::format(" -l {}", o);
    for (std::string_view o : c.options) longs += fmt::format(" -l {}", o);
    // No space stands between the closing quote and the options because each entry in `longs`
    // brings its own leading space.
    out += fmt::format("complete -c vlt -n \"{}\"{}\n", condition, longs);
  }
  return out;
}

// The help of a command group ("vlt key --help"): its commands, one line
// each.
std::string GroupHelp(std::span<const CommandSpec> commands, std::string_view group) {
  // An unknown group would give a heading with no rows, so Run calls this only after finding at
  // least one command in the group.
  std::string text = fmt::format("Usage: vlt {} COMMAND [ARGS]\n\nCommands:\n", group);
  for (const CommandSpec& c : commands) {
    if (c.words.size() != 2 || c.words[0] != group) continue;
    std::string words;
    // Each word is followed by a space and that space counts towards the 22 columns: "key new "
    // has 8 characters and gets 14 more. A row too long for the column thus still keeps a gap
    // before its summary.
    for (std::string_view w : c.words) words += fmt::format("{} ", w);
    for (std::string_view o : c.operands) words += fmt::format("{} ", o);
    text += fmt::format("  {:<22}{}\n", words, c.summary);
  }
  text += fmt::format("\nRun 'vlt {} COMMAND --help' for the options of a command.\n", group);
  return text;
}

// "; did you mean X?" for a mistyped command: the nearest first word, or,
// after a known group's name, the nearest command of that group.
std::string DidYouMean(std::span<const CommandSpec> commands,
                       const std::vector<std::string>& positional) {
  // Reads positional[0], so the caller must pass at least one word; Run deals with an empty list
  // before it gets here.
  std::vector<std::string_view> groupWords;
  for (const CommandSpec& c : commands) {
    if (c.words.size() == 2 && c.words[0] == positional[0]) groupWords.push_back(c.words[1]);
  }
  // Once the first word is a known group, only its own commands are considered. If none is near,
  // nothing is suggested, since the first word was already right.
  if (!groupWords.empty() && positional.size() >= 2) {
    const std::string_view near = NearestName(positional[1], groupWords);
    return near.empty() ? "" : fmt::format("; did you mean {} {}?", positional[0], near);
  }
  const std::string_view near = NearestName(positional[0], FirstWords(commands));
  return near.empty() ? "" : fmt::format("; did you mean {}?", near);
}

// Splits arguments into words and options ("--name value", "--name=value",
// "-h"); "--" ends the options.
Result<Args> SplitArgs(std::span<const CommandSpec> commands, std::span<const std::string> argv) {
  Args args;
  bool optionsDone = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // A lone "-" and an empty argument are shorter than two characters and count as words, not
    // options. After "--" everything does, which is how an operand that begins with a dash is
    // passed.
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      args.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
      continue;
    }
    if (a == "-h") {
      args.options["help"] = "";
      continue;
    }
    if (!a.starts_with("--")) return Errorf("unknown option {}", a);
    std::string name = a.substr(2);
    std::optional<std::string> value;
    // The split is at the first "=", so "--metadata=a=b" gives the name "metadata" and the value
    // "a=b". The value is copied before the name is cut, because the cut discards it.
    // "--metadata=" counts as a value that is empty, not as a missing one.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Any command's option passes here, because the command is not known yet; Run later refuses
    // those that do not belong to the command it finds.
    const OptionSpec* option = FindAnyOption(commands, name);
    if (option == nullptr) return Errorf("unknown option --{}", name);
    if (option->kind == OptionKind::Flag) {
      if (value) return Errorf("option --{} takes no value", name);
      args.options[name] = "";
      continue;
    }
    if (!value) {
      if (i + 1 >= argv.size()) return Errorf("option --{} needs a value", name);
      // The next argument is taken whatever it looks like, so "--metadata --json" stores "--json"
      // as the text. Advancing `i` keeps it from being read again as an option.
      value = argv[++i];
    }
    // A repeated option overwrites the earlier value, so the last one given wins.
    args.options[name] = *value;
  }
  return args;
}

}  // namespace

std::vector<CommandSpec> WalletCommands() {
  std::vector<CommandSpec> all;
  // The order of this list is the order of the help text and of the completion words. Each group()
  // result lives until its inner loop ends, so moving its elements out is allowed.
  for (auto group : {cli::KeyCommands, cli::NodeCommands, cli::ChainCommands, cli::SendCommands,
                     cli::IdentityCommands}) {
    for (CommandSpec& c : group()) all.push_back(std::move(c));
  }
  return all;
}

std::string UsageText(std::span<const CommandSpec> commands) {
  std::string text = "Usage: vlt COMMAND [ARGS] [--rpc URL] [--json]\n\nCommands:\n";
  for (const CommandSpec& c : commands) {
    std::string words;
    for (std::string_view w : c.words) words += fmt::format("{} ", w);
    for (std::string_view o : c.operands) words += fmt::format("{} ", o);
    text += fmt::format("  {:<22}{}\n", words, c.summary);
  }
  // Neither row comes from the table, since Run handles both words itself; a change to their
  // syntax there must be repeated here.
  text += fmt::format("  {:<22}{}\n", "help [COMMAND]", "this list, or the options of COMMAND");
  text += fmt::format("  {:<22}{}\n", "completion SHELL", "a completion script for bash, zsh or fish");
  text += "\nRun 'vlt help COMMAND' or 'vlt COMMAND --help' for the options of a command.\n";
  return text;
}

// Works in stages that each may end the run: help and completion, splitting, finding the command,
// its help, then the checks on options and operands. The handler is called only when all have
// passed, and its return value is the exit code. Help that was asked for goes to `out` with
// kExitOk; a usage error goes to `err` with kExitUsage.
int Run(std::span<const CommandSpec> commands, std::span<const std::string> argv,
        std::ostream& out, std::ostream& err, std::string_view rpcFromEnvironment) {
  // `vlt help [COMMAND...]` is `vlt [COMMAND...] --help`.
  if (!argv.empty() && argv[0] == "help") {
    // Each round strips one leading "help" and appends an option at the end, so even "vlt help
    // help" ends: its second round begins with "--help" and prints the general usage.
    std::vector<std::string> rest(argv.begin() + 1, argv.end());
    rest.emplace_back("--help");
    return Run(commands, rest, out, err, rpcFromEnvironment);
  }
  if (!argv.empty() && argv[0] == "completion") {
    const std::string_view shell = argv.size() == 2 ? std::string_view(argv[1]) : "";
    if (shell == "bash") {
      out << BashCompletion(commands);
    } else if (shell == "zsh") {
      out << ZshCompletion(commands);
    } else if (shell == "fish") {
      out << FishCompletion(commands);
    } else if (argv.size() == 2 && (argv[1] == "--help" || argv[1] == "-h")) {
      out << "Usage: vlt completion bash|zsh|fish\n";
    } else {
      err << "Usage: vlt completion bash|zsh|fish\n";
      return kExitUsage;
    }
    return kExitOk;
  }
  Result<Args> parsed = SplitArgs(commands, argv);
  if (!parsed.ok()) {
    err << "vlt: " << parsed.error().message() << "\n" << UsageText(commands);
    return kExitUsage;
  }
  // The context holds a reference to these arguments, so `parsed` has to stay alive until the
  // handler returns.
  const Args& args = *parsed;
  // The command whose words the positional arguments start with (the
  // longest match: "did show" rather than nothing).
  const CommandSpec* command = nullptr;
  for (const CommandSpec& c : commands) {
    // The length test must come first, because std::equal reads as many positional arguments as
    // the command has words.
    if (args.positional.size() < c.words.size()) continue;
    if (!std::equal(c.words.begin(), c.words.end(), args.positional.begin())) continue;
    // Only a strictly longer match replaces the current one, so of two entries with the same words
    // the earlier in the table is used.
    if (command == nullptr || c.words.size() > command->words.size()) command = &c;
  }
  if (command == nullptr) {
    if (args.Has("help") && args.positional.empty()) {
      out << UsageText(commands);
      return kExitOk;
    }
    // Not being empty also serves as the sign that the first word names a group, which both the
    // group help and the "needs one of" message rely on.
    std::string subcommands;
    for (const CommandSpec& c : commands) {
      if (!args.positional.empty() && c.words.size() == 2 && c.words[0] == args.positional[0]) {
        subcommands += fmt::format("{}{}", subcommands.empty() ? "" : ", ", c.words[1]);
      }
    }
    // Group help needs the group's name alone. With a second word that matches no command,
    // "--help" does not hide the mistake and the unknown-command message follows.
    if (args.Has("help") && args.positional.size() == 1 && !subcommands.empty()) {
      out << GroupHelp(commands, args.positional[0]);
      return kExitOk;
    }
    if (args.positional.empty()) {
      err << UsageText(commands);
    } else if (args.positional.size() == 1 && !subcommands.empty()) {
      err << fmt::format("vlt: \"{}\" needs one of: {}\n", args.positional[0], subcommands)
          << UsageText(commands);
    } else {
      std::string words;
      // At most the first two words are quoted, so for "did shw X" the message names "did shw" and
      // leaves the operand out.
      for (size_t i = 0; i < std::min<size_t>(2, args.positional.size()); ++i) {
        words += (i ? " " : "") + args.positional[i];
      }
      err << fmt::format("vlt: unknown command \"{}\"{}\n", words,
                         DidYouMean(commands, args.positional))
          << UsageText(commands);
    }
    return kExitUsage;
  }

  // The address and time limit start at their defaults so that the context is complete enough for
  // Usage during the checks below; both are replaced before the handler runs.
  Context ctx{args, *command, out, err, false, std::string(kDefaultRpcUrl), std::chrono::seconds(10)};
  // Help is answered before options and operands are checked, so it works with operands missing
  // and never reaches the handler.
  if (args.Has("help")) {
    out << CommandHelp(*command);
    return kExitOk;
  }
  // The map is ordered by name, so when several options do not apply, the alphabetically first is
  // reported, not the first typed.
  for (const auto& [name, value] : args.options) {
    const bool global =
        std::find(std::begin(kGlobalOptions), std::end(kGlobalOptions), name) !=
        std::end(kGlobalOptions);
    const bool own = std::find(command->options.begin(), command->options.end(), name) !=
                     command->options.end();
    if (!global && !own) return Usage(ctx, fmt::format("option --{} does not apply here", name));
  }
  // This cannot wrap below zero: a command matches only when there are at least as many positional
  // arguments as it has words.
  const size_t operands = args.positional.size() - command->words.size();
  // Adding the optional count on the left avoids an unsigned subtraction. With two operands of
  // which one is optional, one given passes (1 + 1 is not below 2), while none given fails (0 + 1
  // is below 2) and the first operand is named as missing.
  if (operands + command->optionalOperands < command->operands.size() ||
      operands > command->operands.size()) {
    if (operands < command->operands.size()) {
      return Usage(ctx, fmt::format("missing {}", command->operands[operands]));
    }
    // The index is that of the first surplus argument: with two command words and one operand, it
    // is positional[3].
    return Usage(ctx, fmt::format("unexpected argument \"{}\"",
                                  args.positional[command->words.size() + command->operands.size()]));
  }
  ctx.json = args.Has("json");
  // --rpc, else VLT_RPC, else the default.
  ctx.rpcUrl = args.Get("rpc").value_or(rpcFromEnvironment.empty() ? std::string(kDefaultRpcUrl)
                                                                    : std::string(rpcFromEnvironment));
  // The fallback of 10 is also written in the help table as the default text, so the two have to
  // change together.
  auto timeout = SecondsOption(args, "timeout", std::chrono::seconds(10));
  if (!timeout) return Usage(ctx, "--timeout must be 1 to 86400 seconds");
  // Whole seconds convert to the milliseconds of rpcTimeout implicitly and without loss.
  ctx.rpcTimeout = *timeout;
  return command->handler(ctx);
}

}  // namespace vlt::wallet
