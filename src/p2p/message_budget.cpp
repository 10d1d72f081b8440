/*
 * Charges a block, transaction or block request to its own rate budget and, when that budget asks
 * for a wait, adds the wait to a one-minute running total that decides whether the peer has been
 * slowed too long.
 */
#include "p2p/message_budget.h"

#include "p2p/message.h"

#include <algorithm>

namespace vlt::p2p {

namespace {
constexpr auto kBurst = std::chrono::seconds(2);
constexpr auto kWindow = std::chrono::minutes(1);
}  // namespace

MessageBudget::MessageBudget(const MessageBudgetOptions& options,
                             std::function<Clock::time_point()> now)
    : maxSlowed_(options.maxSlowed),
      now_(std::move(now)),
      blocks_(options.blocksPerSecond, kBurst, now_),
      transactions_(options.transactionsPerSecond, kBurst, now_),
      blockRequests_(options.blockRequestsPerSecond, kBurst, now_) {}

MessageBudget::Charge MessageBudget::Take(std::string_view type) {
  RateBudget* budget = nullptr;
  if (type == kMsgBlock) {
    budget = &blocks_;
  } else if (type == kMsgTransaction) {
    budget = &transactions_;
  } else if (type == kMsgGetBlocks) {
    budget = &blockRequests_;
  }
  if (budget == nullptr) return {};
  Charge charge{budget->Take(1), false};
  if (charge.wait <= Clock::duration::zero()) return charge;

  const Clock::time_point now = Now();
  // Waits that began over a minute ago leave the total before the new one joins it. With maxSlowed
  // at 5 s, waits of 2 s, 2 s and 1 s still pass; another 1 ms within that minute sets overBudget.
  while (!slowed_.empty() && slowed_.front().first < now - kWindow) {
    slowedTotal_ -= slowed_.front().second;
    slowed_.pop_front();
  }
  slowed_.emplace_back(now, charge.wait);
  slowedTotal_ += charge.wait;
  charge.overBudget = slowedTotal_ > maxSlowed_;
  return charge;
}

}  // namespace vlt::p2p
