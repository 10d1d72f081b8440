// What one peer may make this node do per second: blocks and transactions it
// sends unasked, and block ranges it asks for. Each kind has its own rate
// (with two seconds' worth of burst). A peer over a rate is slowed: its
// reader waits before handling the message, so the peer's own sends back up
// in TCP. A peer that has been slowed for more than `maxSlowed` within the
// last minute is let go.
//
// Blocks the node asked the peer for are not charged (the server checks
// Peer::TakeExpectedBlock first): honest catch-up runs at the speed of the
// two nodes, not of the budget.
//
// Thread-safety: one per connection, used by that connection's reader task
// only.
#pragma once

#include "p2p/rate_budget.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string_view>

namespace vlt::p2p {

struct MessageBudgetOptions {
  // Per second; 0: unlimited.
  uint64_t blocksPerSecond = 1000;
  uint64_t transactionsPerSecond = 20'000;
  uint64_t blockRequestsPerSecond = 20;
  // Slowed this long within a minute ends the connection.
  std::chrono::milliseconds maxSlowed{5'000};
};

class MessageBudget {
 public:
  using Clock = RateBudget::Clock;
  explicit MessageBudget(const MessageBudgetOptions& options,
                         std::function<Clock::time_point()> now = {});

  struct Charge {
    Clock::duration wait{};   // how long to hold the message first
    bool overBudget = false;  // slowed too long: close the connection
  };
  // Charges one message of `type` (a wire message type; types without a
  // budget cost nothing).
  Charge Take(std::string_view type);

 private:
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  const std::chrono::milliseconds maxSlowed_;
  const std::function<Clock::time_point()> now_;
  RateBudget blocks_;
  RateBudget transactions_;
  RateBudget blockRequests_;
  // Waits of the last minute: when each began, and how long it was.
  std::deque<std::pair<Clock::time_point, Clock::duration>> slowed_;
  Clock::duration slowedTotal_{};
};

}  // namespace vlt::p2p
