#include "p2p/upload_budget.h"

#include <algorithm>

namespace vlt::p2p {

UploadBudget::UploadBudget(uint64_t bytesPerSecond, std::function<Clock::time_point()> now)
    : rate_(bytesPerSecond), now_(std::move(now)) {}

UploadBudget::Clock::duration UploadBudget::Take(uint64_t bytes) {
  if (rate_ == 0) return Clock::duration::zero();
  using std::chrono::nanoseconds;
  // Nanoseconds the bytes take at the rate; a block is at most a few tens of
  // MiB, so bytes * 1e9 stays far inside 64 bits.
  const nanoseconds cost(static_cast<int64_t>(bytes * 1'000'000'000ULL / rate_));
  const Clock::time_point now = Now();
  MutexLock lock(mu_);
  // An idle budget refills to one second's worth, no more.
  paidUntil_ = std::max(paidUntil_, now - std::chrono::seconds(1)) + cost;
  return std::max<Clock::duration>(Clock::duration::zero(), paidUntil_ - now);
}

}  // namespace vlt::p2p
