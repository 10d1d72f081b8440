// The dialer against a scripted dial function and a clock of the test's own:
// the back-off schedule, links that drop and come back, the outbound target,
// and the boot-peer lines.

#include "p2p/dialer.h"

#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vlt::p2p {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(DialerTest, BackoffDoublesFromTheFloorToTheCeilingLessItsJitter) {
  const DialerOptions o;  // 1 s to 5 min
  struct Case {
    unsigned failures;
    double jitter;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {1, 0.0, 1s},     {2, 0.0, 2s},      {3, 0.0, 4s},   {9, 0.0, 256s},
      {10, 0.0, 300s},  {60, 0.0, 300s},   {1, 1.0, 750ms}, {10, 1.0, 225s},
      {3, 0.5, 3500ms}, {4000000000u, 0.0, 300s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackoffDelay(c.failures, o, c.jitter), c.want)
        << "failures " << c.failures << " jitter " << c.jitter;
  }
}

// A network in a map: which addresses answer, and each link's state.
struct FakeNet {
  std::mutex mu;
  std::map<std::string, bool> reachable;
  std::map<std::string, std::shared_ptr<bool>> links;  // up while *link
  std::vector<std::string> dials;

  Dialer::DialFn Fn() {
    return [this](const std::string& address) -> Result<Dialer::LinkProbe> {
      std::lock_guard lk(mu);
      dials.push_back(address);
      if (!reachable[address]) return Errorf("dial peer: {} refused", address);
      auto up = std::make_shared<bool>(true);
      links[address] = up;
      return Dialer::LinkProbe([up] { return *up; });
    };
  }
  size_t DialsOf(const std::string& address) {
    std::lock_guard lk(mu);
    return static_cast<size_t>(std::count(dials.begin(), dials.end(), address));
  }
  void Drop(const std::string& address) {
    std::lock_guard lk(mu);
    *links[address] = false;
  }
};

using testsupport::Capture;

TEST(DialerTest, AFailingAddressIsTriedAgainOnlyWhenItsBackoffIsDue) {
  FakeNet net;
  Capture log;
  Dialer d(net.Fn(), log.logger);
  d.Add("dead:1", /*bootPeer=*/true);
  const Steady::time_point t0 = Steady::now();
  // Without jitter the n-th retry would come 2^(n-1) s after the last; with
  // it, at least 3/4 of that. Step the clock in 100 ms steps for 20 s.
  std::vector<Steady::time_point> attempts;
  for (auto t = t0; t < t0 + 20s; t += 100ms) {
    const size_t before = net.DialsOf("dead:1");
    d.RunPass(t);
    if (net.DialsOf("dead:1") > before) attempts.push_back(t);
  }
  ASSERT_GE(attempts.size(), 4u);
  ASSERT_LE(attempts.size(), 6u);
  for (size_t i = 1; i < attempts.size(); ++i) {
    const auto gap = attempts[i] - attempts[i - 1];
    const auto floor = std::chrono::milliseconds(1000 << (i - 1));
    EXPECT_GE(gap, floor * 3 / 4) << "retry " << i;
    EXPECT_LE(gap, floor + 100ms) << "retry " << i;
  }
  // A boot peer: one line for the first dial and its failure, info lines
  // for the retries.
  EXPECT_EQ(log.Count(R"("msg":"Connecting to boot peer","address":"dead:1")"), 1u);
  EXPECT_EQ(log.Count(R"("msg":"Failed to connect to boot peer","address":"dead:1","error":"dial peer: dead:1 refused")"), 1u);
  EXPECT_EQ(log.Count(R"("msg":"Peer dial failed, dialling again later")"), attempts.size() - 1);
}

TEST(DialerTest, ADroppedLinkIsDialledAgainAndAShortLivedOneBacksOff) {
  FakeNet net;
  net.reachable["a:1"] = true;
  Capture log;
  Dialer d(net.Fn(), log.logger);
  d.Add("a:1");
  auto t = Steady::now();
  d.RunPass(t);
  ASSERT_EQ(net.DialsOf("a:1"), 1u);
  EXPECT_THAT(d.Connected(), ::testing::ElementsAre("a:1"));
  // Up: not dialled again.
  d.RunPass(t += 5s);
  EXPECT_EQ(net.DialsOf("a:1"), 1u);

  // Healthy for over a minute, then dropped: back within about a second.
  t += 2min;
  net.Drop("a:1");
  d.RunPass(t);
  EXPECT_TRUE(d.Connected().empty());
  d.RunPass(t += 400ms);
  EXPECT_EQ(net.DialsOf("a:1"), 1u) << "redialled before the floor's jitter allows";
  d.RunPass(t += 700ms);
  EXPECT_EQ(net.DialsOf("a:1"), 2u);
  EXPECT_EQ(log.Count(R"("msg":"Lost outbound peer, dialling it again","address":"a:1")"), 1u);

  // A link that keeps dropping at once (a peer that refuses us after the
  // handshake) is dialled ever more rarely.
  std::vector<Steady::time_point> dials;
  net.Drop("a:1");
  for (int i = 0; i < 600; ++i) {
    const size_t before = net.DialsOf("a:1");
    d.RunPass(t += 100ms);
    if (net.DialsOf("a:1") > before) {
      dials.push_back(t);
      net.Drop("a:1");
    }
  }
  ASSERT_GE(dials.size(), 3u);
  EXPECT_LE(dials.size(), 7u);
  EXPECT_GT(dials.back() - dials[dials.size() - 2], dials[1] - dials[0]);
}

TEST(DialerTest, DialsOnlyUpToTheOutboundTarget) {
  FakeNet net;
  for (const char* a : {"a:1", "b:1", "c:1", "d:1"}) net.reachable[a] = true;
  Capture log;
  Dialer d(net.Fn(), log.logger, DialerOptions{.outboundTarget = 2});
  for (const char* a : {"a:1", "b:1", "c:1", "d:1"}) d.Add(a);
  d.Add("a:1");  // known: no second entry
  auto t = Steady::now();
  d.RunPass(t);
  EXPECT_EQ(d.Connected().size(), 2u);
  EXPECT_EQ(net.dials.size(), 2u);
  // One drops: one more is dialled in its place, at once.
  net.Drop(d.Connected().front());
  d.RunPass(t += 100ms);
  EXPECT_EQ(d.Connected().size(), 2u);
  EXPECT_EQ(net.dials.size(), 3u);
}

TEST(DialerTest, LearnedAddressesFillWhatTheBootPeersLeaveAndDeadOnesAreDropped) {
  FakeNet net;
  for (const char* a : {"boot:1", "l1:1", "l2:1", "l3:1"}) net.reachable[a] = true;
  Capture log;
  // The source offers its addresses in order, each once and none the
  // dialer knows, and records what it was asked.
  std::vector<std::string> offer = {"dead:1", "l1:1", "boot:1", "l2:1", "l3:1"};
  std::vector<std::pair<size_t, std::vector<std::string>>> asked;
  Dialer d(net.Fn(), log.logger, DialerOptions{.outboundTarget = 3});
  d.SetCandidates([&](size_t want, const std::vector<std::string>& known) {
    asked.emplace_back(want, known);
    std::vector<std::string> out;
    for (auto it = offer.begin(); it != offer.end() && out.size() < want;) {
      if (std::find(known.begin(), known.end(), *it) != known.end()) {
        ++it;
        continue;
      }
      out.push_back(*it);
      it = offer.erase(it);
    }
    return out;
  });
  d.Add("boot:1", /*bootPeer=*/true);
  auto t = Steady::now();
  d.RunPass(t);
  // The boot peer is due, so two more are asked for.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].first, 2u);
  EXPECT_THAT(asked[0].second, ::testing::ElementsAre("boot:1"));
  EXPECT_EQ(net.dials.front(), "boot:1") << "boot peers first";
  EXPECT_THAT(d.Connected(), ::testing::UnorderedElementsAre("boot:1", "l1:1"));

  // The dead one backs off; the next pass asks for one more and the target
  // is met.
  d.RunPass(t += 100ms);
  EXPECT_THAT(d.Connected(), ::testing::UnorderedElementsAre("boot:1", "l1:1", "l2:1"));
  const size_t askedAtTarget = asked.size();
  d.RunPass(t += 100ms);
  EXPECT_EQ(asked.size(), askedAtTarget) << "no candidates wanted at the target";

  // A learned link drops and its address never answers again, nor does the
  // next one offered: each is forgotten after three failures in a row (the
  // drop counts as one), and the source is asked again.
  net.reachable["l2:1"] = false;
  net.reachable["l3:1"] = false;
  net.Drop("l2:1");
  for (int i = 0; i < 100; ++i) d.RunPass(t += 100ms);
  EXPECT_EQ(net.DialsOf("l2:1"), 1u + 2u);
  EXPECT_EQ(net.DialsOf("l3:1"), 3u);
  EXPECT_EQ(net.DialsOf("dead:1"), 3u);
  EXPECT_THAT(d.Connected(), ::testing::UnorderedElementsAre("boot:1", "l1:1"));
  EXPECT_THAT(asked.back().second, ::testing::UnorderedElementsAre("boot:1", "l1:1"));
  // A boot peer is never dropped, however often it fails.
  net.reachable["boot:1"] = false;
  net.Drop("boot:1");
  for (int i = 0; i < 600; ++i) d.RunPass(t += 100ms);
  EXPECT_GE(net.DialsOf("boot:1"), 5u);
}

TEST(DialerTest, TheThreadDialsAndStopEndsIt) {
  FakeNet net;
  net.reachable["a:1"] = true;
  Capture log;
  Dialer d(net.Fn(), log.logger, DialerOptions{.tick = 10ms});
  d.Start();
  d.Add("a:1");
  const auto deadline = Steady::now() + 10s;
  while (d.Connected().empty() && Steady::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_THAT(d.Connected(), ::testing::ElementsAre("a:1"));
  d.Stop();
  d.Stop();
}

}  // namespace
}  // namespace vlt::p2p
