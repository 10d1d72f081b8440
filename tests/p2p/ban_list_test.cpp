// The ban list with a clock of the test's own: hosts without ports, ban
// lengths for repeat offences, expiry and the bound.

#include "p2p/ban_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vlt::p2p {
namespace {

using namespace std::chrono_literals;

TEST(BanListTest, HostOfDropsThePort) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:30333", "127.0.0.1"}, {"[::1]:30333", "::1"}, {"example.org:1", "example.org"},
      {"10.0.0.1", "10.0.0.1"},         {"::1", "::1"},         {"[fe80::1]:9", "fe80::1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HostOf(in), want) << in;
}

struct Clock {
  std::shared_ptr<WallClock::time_point> t = std::make_shared<WallClock::time_point>(WallClock::now());
  ClockFn Fn() const {
    return [t = t] { return *t; };
  }
  void Advance(std::chrono::seconds d) const { *t += d; }
};

TEST(BanListTest, RepeatOffencesBanLongerUpToTheCeiling) {
  Clock clock;
  BanList bans({.banTime = 600s, .maxBanTime = 3600s, .maxEntries = 16, .now = clock.Fn()});
  // Each offence right after the last ban ended: 10, 20, 40, 60, 60 min.
  const std::chrono::seconds lengths[] = {600s, 1200s, 2400s, 3600s, 3600s};
  for (const auto length : lengths) {
    ASSERT_TRUE(bans.Ban("10.0.0.1", "invalid_block"));
    EXPECT_FALSE(bans.Ban("10.0.0.1", "invalid_block")) << "banned already: no second ban";
    clock.Advance(length - 1s);
    EXPECT_TRUE(bans.IsBanned("10.0.0.1")) << length.count();
    clock.Advance(1s);
    EXPECT_FALSE(bans.IsBanned("10.0.0.1")) << length.count();
  }
  // Quiet for longer than the ceiling after the last ban: forgiven.
  clock.Advance(3601s);
  ASSERT_TRUE(bans.Ban("10.0.0.1", "oversize_message"));
  const auto active = bans.Active();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].reason, "oversize_message");
  EXPECT_EQ(active[0].offences, 1u);
  EXPECT_EQ(active[0].until, *clock.t + 600s);
  EXPECT_FALSE(bans.IsBanned("10.0.0.2"));
}

TEST(BanListTest, TheBoundForgetsTheRecordThatEndsFirst) {
  Clock clock;
  BanList bans({.banTime = 600s, .maxBanTime = 3600s, .maxEntries = 3, .now = clock.Fn()});
  for (const char* host : {"a", "b", "c"}) {
    ASSERT_TRUE(bans.Ban(host, "invalid_block"));
    clock.Advance(1s);
  }
  ASSERT_TRUE(bans.Ban("d", "invalid_block"));
  EXPECT_FALSE(bans.IsBanned("a"));
  for (const char* host : {"b", "c", "d"}) EXPECT_TRUE(bans.IsBanned(host)) << host;
  EXPECT_EQ(bans.Active().size(), 3u);
}

}  // namespace
}  // namespace vlt::p2p
