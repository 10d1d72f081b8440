// The `vlt` command line: parsing, the commands, and their output.
//
// `Run` is the whole program apart from process set-up, so tests can drive
// every command in-process. Exit statuses: 0 success, 1 a failed operation
// (node unreachable, insufficient funds, wrong passphrase, an RPC error,
// a DID or proof not found), 2 a usage error (unknown command or option, a
// missing or malformed argument: a bad amount, address, hash or number).
// Results go to `out`; errors ("vlt: ...") and progress notes go to `err`.
//
// Thread-safety: one call at a time per pair of streams; no global state.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace vlt::wallet {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// `args` are the arguments after the program name.
int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// The general usage text (every command, one line each).
std::string UsageText();

}  // namespace vlt::wallet
