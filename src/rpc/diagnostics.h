// What the RPC server writes about itself outside the request log: whole
// lines to a descriptor, the local time for log prefixes, and the recovery
// diagnostic for a failure that escaped a route handler.
//
// Thread-safety: every function may be called from any thread; each line is
// written with as few write(2) calls as the kernel allows, so lines written
// by different threads do not interleave when they fit a pipe buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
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

// A plain log line that an outsider can trigger, written at most once per
// `interval`: lines in between are counted and dropped, and the next line
// written ends with " (suppressed N similar lines)". One limiter per kind of
// line. Thread-safe; the lock is held only to decide, not while writing.
class RateLimitedLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimitedLog(Clock::duration interval) : interval_(interval) {}
  RateLimitedLog(const RateLimitedLog&) = delete;
  RateLimitedLog& operator=(const RateLimitedLog&) = delete;

  // Writes `line` as a plain log line (log/plain.h) unless one of this kind
  // was written less than `interval` ago. True when it was written.
  bool Write(std::string_view line);

 private:
  const Clock::duration interval_;
  std::mutex mu_;
  bool written_ = false;          // guarded by mu_: a line was ever written
  Clock::time_point last_{};      // guarded by mu_: when the last one was
  uint64_t suppressed_ = 0;       // guarded by mu_: dropped since then
};

}  // namespace vlt::rpc
