// The plain line logger: one line per message on standard error, prefixed
// with the local date and time ("2025/12/05 14:03:07 message"); no level, no
// fields. Used by the chain manager, the miner, the ledger's signature checks
// and the RPC server.
//
// Thread-safety: may be called from any thread; each line is written with a
// single write(2), so lines never interleave.
#pragma once

#include "log/logger.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vlt::log {

// Writes `message` as one plain line.
void Plain(std::string_view message);
// A plain line of detail: written like Plain in development, a debug entry
// (so left out at the default level) once lines are routed to the logger.
void PlainDebug(std::string_view message);

template <typename... Args>
void PlainDebugf(fmt::format_string<Args...> format, Args&&... args) {
  PlainDebug(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void Plainf(fmt::format_string<Args...> format, Args&&... args) {
  Plain(fmt::format(format, std::forward<Args>(args)...));
}

// From now on every plain line becomes an info entry of `logger` (caller
// "plain:0"), so that a production node writes one encoding on standard
// error. Call once at start-up, before any thread logs.
void RoutePlainLinesTo(std::shared_ptr<Logger> logger);

// Tests: while set, complete lines (prefix and newline included) go to the
// hook instead of standard error. Set it before starting threads that log.
void SetPlainHookForTest(std::function<void(std::string_view line)> hook);

}  // namespace vlt::log
