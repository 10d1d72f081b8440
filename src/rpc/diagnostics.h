// What the RPC server writes about itself outside the request log: whole
// lines to a descriptor, the local time for log prefixes, and the recovery
// diagnostic for a failure that escaped a route handler.
//
// Thread-safety: every function may be called from any thread; each line is
// written with as few write(2) calls as the kernel allows, so lines written
// by different threads do not interleave when they fit a pipe buffer.
#pragma once

#include "log/rate_limit.h"

#include <chrono>
#include <ctime>
#include <string_view>

namespace vlt::rpc {

// The current local time.
std::tm LocalNow();

// Writes all of `s` to `fd` with as few write(2) calls as the kernel allows
// (one for any line that fits a pipe buffer). Errors other than EINTR drop
// the rest.
void WriteAll(int fd, std::string_view s);

// Diagnostic for a failure escaping a route handler: time, the failure and
// the call stack where it was caught, as one write to standard error.
void WriteRecoveryDiagnostic(std::string_view what);

// Plain log lines that an outsider can trigger, one kind per key, each kind
// written at most once per `interval`: lines in between are counted and
// dropped, and the next line written ends with " (suppressed N similar
// lines)". The limiter's own lock is held only to decide, not while writing.
log::RateLimiter::Options OneLinePer(std::chrono::nanoseconds interval);
// Writes `line` as a plain log line (log/plain.h) when `limiter` lets a line
// of `key` pass; true when it was written.
bool WriteLimited(log::RateLimiter& limiter, std::string_view key, std::string_view line);

}  // namespace vlt::rpc
