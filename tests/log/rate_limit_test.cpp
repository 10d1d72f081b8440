/*
 * Checks a limiter that lets a burst of lines through per key and time window, counts the rest,
 * and reports that count later. Admit makes the decision, Log acts on it by writing the line, and
 * Sweep reports and drops keys whose window has ended. The tests move a fake clock by hand and
 * search the text the logger collected, so no test waits for real time. A suppressed count must be
 * reported once, either with the next allowed line or by a sweep.
 */
#include "log/rate_limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vlt::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A limiter on a hand-driven clock and a logger collecting its entries.
struct Fixture {
  // The clock callback captures this and the logger writes to out, so a fixture must stay where it
  // was built.
  explicit Fixture(uint32_t burst = 3, size_t maxKeys = 4096) {
    RateLimiter::Options o;
    o.burst = burst;
    o.window = 10s;
    o.maxKeys = maxKeys;
    // The clock is atomic because limiter calls may read it from several threads at once.
    o.now = [this] { return RateLimiter::Clock::time_point(std::chrono::nanoseconds(nowNs.load())); };
    limiter = std::make_unique<RateLimiter>(std::move(o));
    logger = Logger::NewForTest(Logger::Mode::Production, &out);
  }
  void advance(std::chrono::nanoseconds d) { nowNs += d.count(); }
  size_t count(std::string_view needle) const {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches would count too.
    for (size_t p = out.find(needle); p != std::string::npos; p = out.find(needle, p + 1)) ++n;
    return n;
  }

  std::atomic<int64_t> nowNs{1'000'000'000};
  std::unique_ptr<RateLimiter> limiter;
  std::string out;
  std::shared_ptr<Logger> logger;
};

TEST(RateLimiterTest, BurstPassesThenCountsAndReportsWithNextAllowedLine) {
  Fixture f(3);
  // Three of the ten lines pass, which leaves the 7 that the summary must name.
  for (int i = 0; i < 10; ++i) f.limiter->Log(*f.logger, Level::Warn, "peerA/bad", "bad line");
  EXPECT_EQ(f.count("\"bad line\""), 3u);
  EXPECT_EQ(f.count("suppressed"), 0u);

  f.advance(10s);  // the window turns
  // Exactly 10 s after the first line already counts as a new window. Log returns true when the
  // line was let through.
  EXPECT_TRUE(f.limiter->Log(*f.logger, Level::Warn, "peerA/bad", "bad line"));
  EXPECT_EQ(f.count("\"bad line\""), 4u);
  EXPECT_THAT(f.out, HasSubstr("\"msg\":\"suppressed 7 similar lines\""));
  EXPECT_THAT(f.out, HasSubstr("\"key\":\"peerA/bad\""));
  // The summary is written once, not again with later lines.
  f.limiter->Log(*f.logger, Level::Warn, "peerA/bad", "bad line");
  EXPECT_EQ(f.count("suppressed 7"), 1u);
}

// The whole string is the key, so one peer has a separate budget for each kind of line. The calls
// are interleaved to show that no key uses up another's.
TEST(RateLimiterTest, KeysAreIndependent) {
  Fixture f(2);
  for (int i = 0; i < 5; ++i) {
    f.limiter->Log(*f.logger, Level::Warn, "peerA/bad", "a line");
    f.limiter->Log(*f.logger, Level::Warn, "peerB/bad", "b line");
    f.limiter->Log(*f.logger, Level::Warn, "peerA/other", "c line");
  }
  EXPECT_EQ(f.count("\"a line\""), 2u);
  EXPECT_EQ(f.count("\"b line\""), 2u);
  EXPECT_EQ(f.count("\"c line\""), 2u);
}

TEST(RateLimiterTest, SweepReportsBurstsThatStoppedAndForgetsThem) {
  Fixture f(1);
  // With a burst of 1, three of these four lines are held back.
  for (int i = 0; i < 4; ++i) f.limiter->Log(*f.logger, Level::Warn, "peerA/bad", "x");
  f.limiter->Log(*f.logger, Level::Warn, "peerB/bad", "y");  // nothing suppressed
  f.limiter->Sweep(*f.logger);
  EXPECT_EQ(f.count("suppressed"), 0u) << "window still open: nothing to report yet";

  f.advance(11s);
  f.limiter->Sweep(*f.logger);
  EXPECT_THAT(f.out, HasSubstr("suppressed 3 similar lines"));
  EXPECT_THAT(f.out, Not(HasSubstr("\"key\":\"peerB/bad\"")));
  // Both keys are gone, including peerB, which had nothing to report.
  EXPECT_EQ(f.limiter->KeyCount(), 0u);
  f.limiter->Sweep(*f.logger);
  EXPECT_EQ(f.count("suppressed 3"), 1u);
}

TEST(RateLimiterTest, KeyTableIsBoundedAndOverflowSharesOneKey) {
  Fixture f(1, 8);
  for (int i = 0; i < 1000; ++i) {
    f.limiter->Log(*f.logger, Level::Warn, "peer" + std::to_string(i) + "/bad", "line");
  }
  // The limit of 8 covers ordinary keys; the shared overflow key may come on top.
  EXPECT_LE(f.limiter->KeyCount(), 9u);
  // 8 distinct keys plus one line under the overflow key in this window.
  EXPECT_EQ(f.count("\"line\""), 9u);

  // Once the windows end, the table is freed for new keys and the overflow
  // count is reported.
  f.advance(11s);
  // All earlier windows have ended, so this key gets room of its own and not a place under the
  // used-up overflow key.
  f.limiter->Log(*f.logger, Level::Warn, "fresh/bad", "fresh");
  EXPECT_EQ(f.count("\"fresh\""), 1u);
  f.limiter->Sweep(*f.logger);
  EXPECT_THAT(f.out, HasSubstr("\"key\":\"(other)\""));
  // Of the 1000 lines, 8 took their own keys and 992 shared the overflow key, where one passed.
  EXPECT_THAT(f.out, HasSubstr("suppressed 991 similar lines"));
}

TEST(RateLimiterTest, ConcurrentCallersShareOneBudget) {
  Fixture f(50);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // Calling Admit directly tests the count without the logger. Checking and counting must be
        // one step, or two threads could both take the last place.
        if (f.limiter->Admit("peerA/bad").allow) ++passed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 50);
  f.advance(10s);
  auto d = f.limiter->Admit("peerA/bad");
  EXPECT_TRUE(d.allow);
  // The first caller admitted in the new window receives the whole count, 7950, gathered from all
  // eight threads.
  EXPECT_EQ(d.suppressed, 8000u - 50u);
}

}  // namespace
}  // namespace vlt::log
