// A rate with a burst: units (bytes, messages) a second, of which up to
// `burst` worth may go at once after a quiet spell. Used for the byte rate at
// which this node serves stored blocks to all peers together, and for each
// peer's message budgets. A rate of zero means unlimited.
//
// The units are charged when taken, and the answer is how long to wait
// before using them: a waiting taker holds its place, so takers are served
// in the order they asked and the rate holds over any interval longer than
// the burst.
//
// Thread-safety: every member may be called from any thread; `mu_` is held
// only for the arithmetic.
#pragma once

#include "base/thread_annotations.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace vlt::p2p {

class RateBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // `perSecond` 0: unlimited. `burst`: how much time's worth of units an
  // idle budget holds. `now` replaces the steady clock in tests.
  explicit RateBudget(uint64_t perSecond, Clock::duration burst = std::chrono::seconds(1),
                      std::function<Clock::time_point()> now = {});

  bool Unlimited() const { return rate_ == 0; }
  // Charges `units` and returns how long to wait before using them (zero
  // while the budget holds them, always zero when unlimited).
  Clock::duration Take(uint64_t units) EXCLUDES(mu_);

 private:
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  const uint64_t rate_;
  const Clock::duration burst_;
  const std::function<Clock::time_point()> now_;
  Mutex mu_;
  // The time at which everything charged so far has been used at the rate;
  // up to `burst_` of it may lie ahead of now without a wait.
  Clock::time_point paidUntil_ GUARDED_BY(mu_){};
};

}  // namespace vlt::p2p
