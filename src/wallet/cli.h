// The pieces every `vlt` command is built from: the command table entry,
// the parsed arguments, the context a handler runs in, and the output and
// argument helpers the commands share.
//
// Each command group lives in its own file (commands_keys.cpp,
// commands_node.cpp, commands_chain.cpp, commands_send.cpp,
// commands_identity.cpp) and gives its entries of the table: words,
// operands, options, usage and handler. commands.cpp joins the wallet's
// groups (WalletCommands); a program may append groups built outside the
// wallet from these same pieces (the load generator's `vlt bench`, in
// src/loadgen). The one table drives dispatch, `vlt help` and the bash
// completion, so a change to one command touches its group's file.
//
// The program's entry point is commands.h.
// Thread-safety: the helpers keep no state, except InterruptCatcher (one
// at a time per process).
#pragma once

#include "base/clock.h"
#include "base/result.h"
#include "json/value.h"
#include "keys/key.h"
#include "keys/passphrase.h"
#include "wallet/pending.h"
#include "wallet/rpc_client.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlt::wallet::cli {

enum class OptionKind { Flag, Value };

struct OptionSpec {
  std::string_view name;  // without the leading dashes
  OptionKind kind;
  std::string_view value;        // the value's placeholder in help ("FILE")
  std::string_view help;         // one line for `vlt COMMAND --help`
  std::string_view defaultText;  // shown as "(default ...)" when not empty
};

struct Args {
  std::vector<std::string> positional;  // command words first
  std::map<std::string, std::string, std::less<>> options;

  bool Has(std::string_view name) const { return options.find(name) != options.end(); }
  std::optional<std::string> Get(std::string_view name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
};

struct Context;
using Handler = int (*)(Context&);

struct CommandSpec {
  std::vector<std::string_view> words;     // "key", "new"
  std::vector<std::string_view> operands;  // names of positional operands
  // Allowed besides the global ones, in the order help lists them: names
  // from the shared option table (commands.cpp) or from `ownOptions`.
  std::vector<std::string_view> options;
  std::string_view synopsis;  // the options part of the usage line
  std::string_view summary;
  Handler handler;
  // How many of the last operands may be left out.
  size_t optionalOperands = 0;
  // Options only this command takes, or a shared name with a help text of
  // its own; each is also named in `options`. An option name has one kind
  // (flag or value) across the table.
  std::vector<OptionSpec> ownOptions = {};
};

struct Context {
  const Args& args;
  const CommandSpec& command;
  std::ostream& out;
  std::ostream& err;
  bool json = false;
  std::string rpcUrl;
  std::chrono::milliseconds rpcTimeout{10000};

  const std::string& Operand(size_t i) const { return args.positional[command.words.size() + i]; }
  bool HasOperand(size_t i) const { return args.positional.size() > command.words.size() + i; }
};

// The wallet's command groups, in the order `vlt help` lists them.
std::vector<CommandSpec> KeyCommands();
std::vector<CommandSpec> NodeCommands();
std::vector<CommandSpec> ChainCommands();
std::vector<CommandSpec> SendCommands();
std::vector<CommandSpec> IdentityCommands();

// A failed operation: "vlt: MESSAGE" on err, exit 1.
int Fail(Context& ctx, const Error& e);
// A usage error: the message and where to find the usage, exit 2.
int Usage(Context& ctx, std::string_view message);

// The node client for --rpc and --timeout.
Result<RpcClient> Client(const Context& ctx);
// "vlt REST", with the node address this run used when it is not the
// default, for a command the output suggests running next.
std::string SuggestCommand(const Context& ctx, std::string_view rest);

// Two-column "name  value" lines, names padded to the widest.
void PrintTable(std::ostream& out, const std::vector<std::pair<std::string, std::string>>& rows);
// One JSON value on a line of its own.
void PrintJson(std::ostream& out, const json::Value& v);

// A member as text: a string as is, another value as JSON, "-" when absent
// or null.
std::string Text(const json::Value& obj, std::string_view key);
// A Unix time as a UTC date, "2025-12-05 00:00:00 UTC".
std::string UtcTime(uint64_t unixSeconds);
// The UTC date of a member holding Unix seconds, "-" when it has none.
std::string TimeText(const json::Value& obj, std::string_view key);
// A long hash, key or address shortened for a table: its first 10 and last
// 8 characters. --json always gives the full text.
std::string Short(const std::string& s);

// Decimal digits only, fitting 64 bits.
std::optional<uint64_t> ParseUnsigned(std::string_view text);
// A number of seconds option (1..86400) as a duration; `fallback` when the
// option is absent, nothing when it is malformed or out of range.
std::optional<std::chrono::seconds> SecondsOption(const Args& args, std::string_view name,
                                                  std::chrono::seconds fallback);
// From --passphrase-file (refused when group or others may read it), else
// asked on the terminal.
Result<keys::Passphrase> GetPassphrase(const Context& ctx, std::string_view prompt, bool confirm);
// The key in the key file at `path` (refused when group or others may read
// it), decrypted with the passphrase from
// --passphrase-file or asked once on the terminal ("Passphrase: ").
Result<keys::Key> UnlockKeyFile(const Context& ctx, const std::string& path);
// --wait-timeout, 120 s when absent. On a bad value it has already reported
// the usage error (exit 2) and gives nothing.
std::optional<std::chrono::seconds> WaitTimeoutOption(Context& ctx);
Result<std::string> ReadWholeFile(const std::string& path);

// The address operand, checked so that a mistyped address is caught here
// instead of reading as an empty balance. On a bad address it has already
// reported the usage error (exit 2) and gives nothing.
std::optional<std::string> AddressOperand(Context& ctx, std::string_view text);

// Whether a chain_getTransaction answer is still pending.
bool IsPending(const json::Value& tx);
// "not found" from the node for `method`.
bool IsNotFound(const Error& e, std::string_view method);
// What the node holds of the transaction `hash`, by chain_getTransaction;
// nothing when the node could not be asked or answered otherwise.
std::optional<NodeHolds> NodeHoldsTransaction(const RpcClient& client, const ledger::Hash32& hash);

// Set by SIGINT while an InterruptCatcher lives.
extern volatile std::sig_atomic_t gInterrupted;

// Catches SIGINT for its lifetime (a wait), restoring the previous action.
class InterruptCatcher {
 public:
  InterruptCatcher();
  ~InterruptCatcher();
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

 private:
  struct sigaction previous_ {};
};

// Polls `check` every half second until it gives true or an error, or the
// time limit passes (false). Error "interrupted" after SIGINT.
Result<bool> PollUntil(std::chrono::seconds limit, const std::function<Result<bool>()>& check);

}  // namespace vlt::wallet::cli
