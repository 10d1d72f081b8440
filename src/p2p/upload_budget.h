// The byte rate at which this node serves stored blocks to all peers
// together (range requests), so that serving catch-up cannot take the whole
// uplink of a public node. Zero means unlimited, the default: catch-up is
// then as fast as the peers read.
//
// A bucket of one second's worth of bytes: a sender takes what it is about
// to send and is told how long to wait first. The bytes are charged at once
// (a waiting sender holds its place), so senders are served in the order
// they asked and the rate holds over any interval longer than a second.
//
// Thread-safety: every member may be called from any thread; `mu_` is held
// only for the arithmetic.
#pragma once

#include "base/thread_annotations.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace vlt::p2p {

class UploadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // `bytesPerSecond` 0: unlimited. `now` replaces the steady clock in tests.
  explicit UploadBudget(uint64_t bytesPerSecond, std::function<Clock::time_point()> now = {});

  bool Unlimited() const { return rate_ == 0; }
  // Charges `bytes` and returns how long to wait before sending them (zero
  // while the bucket holds them, always zero when unlimited).
  Clock::duration Take(uint64_t bytes) EXCLUDES(mu_);

 private:
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  const uint64_t rate_;
  const std::function<Clock::time_point()> now_;
  Mutex mu_;
  // The time at which everything charged so far has been sent at the rate;
  // up to one second of it may lie ahead of now without a wait.
  Clock::time_point paidUntil_ GUARDED_BY(mu_){};
};

}  // namespace vlt::p2p
