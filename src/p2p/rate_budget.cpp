#include "p2p/rate_budget.h"

#include <algorithm>

namespace vlt::p2p {

RateBudget::RateBudget(uint64_t perSecond, Clock::duration burst,
                       std::function<Clock::time_point()> now)
    : rate_(perSecond), burst_(burst), now_(std::move(now)) {}

RateBudget::Clock::duration RateBudget::Take(uint64_t units) {
  if (rate_ == 0) return Clock::duration::zero();
  // Nanoseconds the units take at the rate. Callers take at most a block's
  // bytes (tens of MiB) at once, so units * 1e9 stays far inside 64 bits.
  const std::chrono::nanoseconds cost(static_cast<int64_t>(units * 1'000'000'000ULL / rate_));
  const Clock::time_point now = Now();
  MutexLock lock(mu_);
  // An idle budget refills to `burst_` worth, no more.
  paidUntil_ = std::max(paidUntil_, now - burst_) + cost;
  return std::max<Clock::duration>(Clock::duration::zero(), paidUntil_ - now);
}

}  // namespace vlt::p2p
