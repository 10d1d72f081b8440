// The `vlt` command line: parsing, the commands, and their output.
//
// `Run` is the whole program apart from process set-up, so tests can drive
// every command in-process. It dispatches on a command table the program
// assembles: the wallet's own groups (`WalletCommands`), followed by any
// group a program adds from outside the wallet (the `vlt` program adds
// `vlt bench` from the load generator), each group built from the pieces in
// cli.h. Help, usage and bash completion list the table in its order.
//
// Exit statuses: 0 success, 1 a failed operation (node unreachable,
// insufficient funds, wrong passphrase, an RPC error, a DID or proof not
// found), 2 a usage error (unknown command or option, a missing or
// malformed argument: a bad amount, address, hash or number). Results go to
// `out`; errors ("vlt: ...") and progress notes go to `err`.
//
// Thread-safety: one call at a time per pair of streams; no global state.
#pragma once

#include "wallet/cli.h"

#include <iosfwd>
#include <span>
#include <string>
#include <vector>

namespace vlt::wallet {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The wallet's command groups, in the order `vlt help` lists them.
std::vector<cli::CommandSpec> WalletCommands();

// `args` are the arguments after the program name; `commands` is the table
// to dispatch on (it outlives the call).
int Run(std::span<const cli::CommandSpec> commands, std::span<const std::string> args,
        std::ostream& out, std::ostream& err);

// The general usage text of `commands` (every command, one line each).
std::string UsageText(std::span<const cli::CommandSpec> commands);

}  // namespace vlt::wallet
