// A rate with a burst: the burst's worth goes at once, the rest waits its
// turn at the rate, an idle budget refills to the burst and no more, and zero
// means no limit.
#include "p2p/rate_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace vlt::p2p {
namespace {

using namespace std::chrono_literals;
using Clock = RateBudget::Clock;

TEST(RateBudgetTest, WaitsFollowTheRate) {
  struct Step {
    Clock::duration advance;  // clock moves first
    uint64_t bytes;
    Clock::duration wait;     // then Take answers this
  };
  struct Case {
    const char* name;
    uint64_t rate;
    std::vector<Step> steps;
    Clock::duration burst = 1s;
  };
  const Case cases[] = {
      {"unlimited", 0, {{0s, uint64_t{1} << 40, 0s}, {0s, uint64_t{1} << 40, 0s}}},
      {"a second's worth at once, then the rate",
       1000,
       {{0s, 1000, 0s}, {0s, 500, 500ms}, {0s, 500, 1s}}},
      {"one take larger than a second's worth", 1000, {{0s, 3000, 2s}}},
      {"time pays the debt", 1000, {{0s, 2000, 1s}, {1s, 1000, 1s}, {2s, 1000, 0s}}},
      {"an idle budget refills to a second's worth only",
       1000,
       {{0s, 1, 0s}, {1h, 1000, 0s}, {0s, 1000, 1s}}},
      {"a longer burst", 10, {{0s, 20, 0s}, {0s, 1, 100ms}, {1s, 10, 100ms}}, 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point now{std::chrono::hours(100)};
    RateBudget budget(c.rate, c.burst, [&] { return now; });
    EXPECT_EQ(budget.Unlimited(), c.rate == 0);
    for (const Step& s : c.steps) {
      now += s.advance;
      EXPECT_EQ(budget.Take(s.bytes), s.wait) << s.bytes << " bytes";
    }
  }
}

}  // namespace
}  // namespace vlt::p2p
