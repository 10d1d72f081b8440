// A peer's message budgets: within its rate a message goes at once, past it
// the peer waits its turn, a peer slowed for longer than the bound within a
// minute is let go, slowing long ago is forgotten, and message types without
// a budget cost nothing.
#include "p2p/message_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vlt::p2p {
namespace {

using namespace std::chrono_literals;
using Clock = MessageBudget::Clock;

TEST(MessageBudgetTest, SlowsThenLetsGo) {
  struct Step {
    Clock::duration advance;  // the clock moves first
    std::string type;
    int count;                // messages of `type`, back to back
    Clock::duration lastWait;
    bool overBudget;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // 10 transactions a second, 2 seconds' worth at once; let go past 1 s of
  // waiting within a minute.
  const Case cases[] = {
      {"within the burst", {{0s, "transaction", 20, 0s, false}}},
      {"past the burst each waits its turn", {{0s, "transaction", 21, 100ms, false}}},
      {"slowed past the bound",
       {{0s, "transaction", 30, 100ms, false}, {0s, "transaction", 1, 100ms, true}}},
      {"slowing of long ago is forgotten",
       {{0s, "transaction", 30, 100ms, false}, {2min, "transaction", 30, 100ms, false}}},
      {"other types are free", {{0s, "ping", 1000, 0s, false}, {0s, "handshake", 10, 0s, false}}},
      {"each kind has its own budget",
       {{0s, "transaction", 20, 0s, false}, {0s, "block", 20, 0s, false},
        {0s, "get_blocks", 20, 0s, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point now{std::chrono::hours(100)};
    MessageBudget budget({.blocksPerSecond = 10,
                          .transactionsPerSecond = 10,
                          .blockRequestsPerSecond = 10,
                          .maxSlowed = 1s},
                         [&] { return now; });
    for (const Step& s : c.steps) {
      now += s.advance;
      MessageBudget::Charge charge;
      for (int i = 0; i < s.count; ++i) {
        charge = budget.Take(s.type);
        // The reader waits before it reads the next message.
        now += charge.wait;
      }
      EXPECT_EQ(charge.wait, s.lastWait) << s.type;
      EXPECT_EQ(charge.overBudget, s.overBudget) << s.type;
    }
  }
}

}  // namespace
}  // namespace vlt::p2p
