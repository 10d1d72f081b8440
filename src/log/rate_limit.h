// RateLimiter: bounds the log lines that someone outside the node can make
// it write (a peer, a client), so that nobody can fill a disk through them.
//
// Lines are grouped under a key chosen by the caller, normally the remote
// address plus the kind of line ("127.0.0.1:5000/bad-block"). Within one
// window per key the first `burst` lines pass; later ones are counted and
// dropped. The count is reported as one "suppressed N similar lines" entry
// (fields "key" and "suppressed"), written just before the next line that
// passes for that key, or by Sweep once the window has ended and no line
// came since.
//
// Memory is bounded: at most `maxKeys` keys are tracked; when the table is
// full, keys whose window has ended are reported and forgotten, and if it is
// still full the new line is counted under one shared overflow key.
//
// Ownership: a component that logs outsider-triggered lines owns one
// RateLimiter (by value or unique_ptr) next to its shared_ptr<Logger>.
//
// Thread-safety: every method may be called from any thread at the same
// time. One internal mutex guards the key table; it is held only for the
// table update and never while writing to the logger, so the limiter may be
// used while the caller holds locks of its own (the logger is lock-free
// apart from its sampler, see logger.h).
#pragma once

#include "base/thread_annotations.h"
#include "log/logger.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vlt::log {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // Lines that pass per key and window.
    uint32_t burst = 5;
    std::chrono::nanoseconds window = std::chrono::seconds(60);
    // Keys tracked at once (see above).
    size_t maxKeys = 4096;
    // Time source; tests replace it. Default: the steady clock.
    std::function<Clock::time_point()> now;
  };

  // The key under which lines are counted once the table is full.
  static constexpr std::string_view kOverflowKey = "(other)";

  explicit RateLimiter(Options options);
  RateLimiter() : RateLimiter(Options{}) {}
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // The decision for one line under `key`: whether it may be written, and
  // how many lines of this key were suppressed since the last one written
  // (to be reported with it; 0 when there is nothing to report). A line
  // that does not pass leaves `suppressed` at 0 and is counted instead.
  struct Decision {
    bool allow = false;
    uint64_t suppressed = 0;
  };
  Decision Admit(std::string_view key) EXCLUDES(mu_);

  // The suppressed counts of keys whose window has ended without a line
  // since, as (key, count) pairs; those keys are forgotten.
  std::vector<std::pair<std::string, uint64_t>> TakeEnded() EXCLUDES(mu_);

  // Admit, then write the summary (if any) and the line to `logger` at
  // `level`, both with the caller's location. Returns whether the line was
  // written.
  bool Log(Logger& logger, Level level, std::string_view key, std::string_view msg,
           Fields fields = {}, SourceLocation loc = SourceLocation::current()) EXCLUDES(mu_);

  // Writes one summary at `level` for every key TakeEnded returns. Call it
  // now and then (a periodic sweep) so that a burst that simply stops is
  // still reported.
  void Sweep(Logger& logger, Level level = Level::Warn) EXCLUDES(mu_);

  // Number of keys tracked now (tests, memory bound).
  size_t KeyCount() const EXCLUDES(mu_);

 private:
  struct Entry {
    Clock::time_point windowStart;
    uint32_t passed = 0;       // lines written in the current window
    uint64_t suppressed = 0;   // lines dropped and not yet reported
  };

  Clock::time_point now() const;
  // Moves ended windows with a count into `ended` and erases ended keys.
  void pruneLocked(Clock::time_point now,
                   std::vector<std::pair<std::string, uint64_t>>* ended) REQUIRES(mu_);

  const Options options_;
  mutable Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  // Counts reported by a prune made to free room, waiting for Sweep.
  std::vector<std::pair<std::string, uint64_t>> pendingEnded_ GUARDED_BY(mu_);
};

// The text of a summary entry: "suppressed N similar lines".
std::string SuppressedMessage(uint64_t n);

}  // namespace vlt::log
