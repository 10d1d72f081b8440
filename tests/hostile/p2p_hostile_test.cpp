// Hostile peers against the real vltd on loopback: each case attacks the
// peer port, then checks that the node is alive and /health answers within
// one second.
#include "common/http_client.h"
#include "common/line_peer.h"
#include "common/process.h"
#include "common/test_node.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vlt::testutil {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Steady = std::chrono::steady_clock;

// A node with its peer port on a free loopback port.
struct PeerNode {
  explicit PeerNode(std::string extraConfig = "", std::optional<uint64_t> maxOpenFiles = {})
      : node({.extraConfig = std::move(extraConfig), .maxOpenFiles = maxOpenFiles, .p2p = true}),
        p2pPort(node.p2pPort()) {}

  pid_t pid() { return node.process()->pid(); }
  bool Alive() { return !node.process()->Wait(0ms).has_value(); }
  std::string Log() { return node.process()->Stderr(); }

  TestNode node;
  uint16_t p2pPort;
};

// /health answers 200 within one second.
::testing::AssertionResult HealthyWithin1s(PeerNode& n) {
  if (!n.Alive()) return ::testing::AssertionFailure() << "the node is gone: " << n.Log();
  const auto start = Steady::now();
  auto c = HttpClient::Connect(n.node.rpcPort(), 1000ms);
  if (!c.ok()) return ::testing::AssertionFailure() << "connect: " << c.error().message();
  (*c)->set_timeout(1000ms);
  auto r = (*c)->Get("/health");
  const auto took = Steady::now() - start;
  if (!r.ok()) return ::testing::AssertionFailure() << "/health: " << r.error().message();
  if (r->status != 200) return ::testing::AssertionFailure() << "/health status " << r->status;
  if (took > 1s) {
    return ::testing::AssertionFailure()
           << "/health took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
           << " ms";
  }
  return ::testing::AssertionSuccess();
}

// Field `key` ("Threads:") of /proc/<pid>/status.
long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// User plus system CPU time of `pid` so far.
std::chrono::milliseconds CpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold
  // spaces: state is field 3, utime 14, stime 15.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string s; rest >> s;) f.push_back(s);
  const long ticks = std::stol(f[11]) + std::stol(f[12]);
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// A ping envelope of exactly `bytes` bytes before its line feed.
std::string PingLineOf(size_t bytes) {
  const std::string head = R"({"type":"ping","from":")";
  const std::string tail = R"(","timestamp":1,"payload":null})";
  return head + std::string(bytes - head.size() - tail.size(), 'f') + tail + "\n";
}

TEST(P2PHostileTest, PeerLineAtAndAboveTheLimit) {
  constexpr size_t kLimit = size_t{16} << 20;  // the default
  PeerNode n;
  ASSERT_TRUE(n.node.Start()) << n.Log();

  // A line of exactly the limit is read and answered.
  LinePeer at(n.p2pPort);
  at.DrainInBackground();
  LinePeer probe(n.p2pPort);
  ASSERT_TRUE(at.Send(PingLineOf(kLimit)));
  EXPECT_TRUE(probe.PingPong());
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(at.closedByPeer());
  EXPECT_TRUE(HealthyWithin1s(n));

  // One byte more ends that connection, with one log line.
  LinePeer above(n.p2pPort);
  (void)above.Send(PingLineOf(kLimit + 1));
  EXPECT_EQ(above.ReadLine(10s), "<eof>");
  EXPECT_TRUE(probe.PingPong());
  EXPECT_TRUE(HealthyWithin1s(n));
  EXPECT_TRUE(WaitUntil(
      [&] { return n.Log().find("message line longer than 16777216 bytes") != std::string::npos; }, 5s));
}

TEST(P2PHostileTest, ThreeHundredConnectionsUnderA256DescriptorLimit) {
  // Two rounds: with the default max_peers the extra connections are shed
  // at once; with a max_peers above the descriptor limit the process runs
  // out of descriptors and the accept task must back off instead of
  // spinning.
  for (const char* maxPeers : {"25", "1000"}) {
    SCOPED_TRACE(std::string("max_peers ") + maxPeers);
    PeerNode n(std::string("max_peers: ") + maxPeers + "\n", 256);
    ASSERT_TRUE(n.node.Start()) << n.Log();
    const bool exhaust = std::string(maxPeers) == "1000";

    const auto cpu0 = CpuTime(n.pid());
    const auto t0 = Steady::now();
    std::vector<std::unique_ptr<LinePeer>> peers;
    for (int i = 0; i < 300; ++i) peers.push_back(std::make_unique<LinePeer>(n.p2pPort));
    std::this_thread::sleep_for(3s);
    const auto cpu = CpuTime(n.pid()) - cpu0;
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0);
    std::printf("[ figure   ] max_peers %s: node CPU %lld ms over %lld ms with 300 connections\n",
                maxPeers, static_cast<long long>(cpu.count()), static_cast<long long>(wall.count()));
    // A spinning accept loop burns most of a core; backing off costs a few
    // per cent at most (generous for a loaded machine).
    EXPECT_LT(cpu.count(), wall.count() / 4);
    EXPECT_TRUE(n.Alive()) << n.Log();
    if (exhaust) {
      const std::string log = n.Log();
      EXPECT_GE(Count(log, "out of file descriptors"), 1u);
      EXPECT_LE(Count(log, "out of file descriptors"), 3u) << "one line per episode";
    } else {
      // Within the limit: service during the episode is untouched.
      EXPECT_TRUE(HealthyWithin1s(n));
      EXPECT_THAT(n.Log(), HasSubstr("too many peers"));
    }

    peers.clear();
    // Once they are gone, service recovers.
    EXPECT_TRUE(WaitUntil([&] { return HealthyWithin1s(n); }, 10s));
    LinePeer fresh(n.p2pPort);
    EXPECT_TRUE(fresh.PingPong());
    EXPECT_TRUE(HealthyWithin1s(n));
  }
}

TEST(P2PHostileTest, PeerThatStopsReadingWhileTheNodeMines) {
  PeerNode n(
      "auto_mine: true\nblock_time: 1\n"
      "p2p_send_queue_bytes: 65536\np2p_send_timeout_ms: 2000\n");
  ASSERT_TRUE(n.node.Start()) << n.Log();
  ASSERT_TRUE(n.node.WaitForHeight(2, 30s));

  // A small receive window: the node's kernel buffer fills after a few
  // kilobytes and every later frame waits in the node's queue.
  LinePeer stalled(n.p2pPort, 4096);
  ASSERT_TRUE(stalled.SendMessage(
      "handshake", R"({"node_id":"stalled","version":"1.0.0-alpha","chain_height":0,"genesis_hash":""})"));
  const std::string address = stalled.LocalAddress();
  ASSERT_TRUE(WaitUntil([&] { return n.Log().find("\"nodeID\":\"stalled\"") != std::string::npos; }, 5s));

  const long threads0 = ProcStatus(n.pid(), "Threads:");
  const uint64_t height0 = n.node.Height();
  long threadsMax = threads0;
  const auto t0 = Steady::now();
  std::optional<std::chrono::milliseconds> droppedAfter;
  // It keeps asking for blocks and never reads an answer. The node's kernel
  // send buffer grows to a few megabytes on its own; asking often fills it
  // within seconds, after which the node's queue and deadline decide.
  while (Steady::now() - t0 < 25s) {
    for (int i = 0; i < 10; ++i) {
      (void)stalled.SendMessage("get_blocks", R"({"from_height":0,"to_height":1000})");
    }
    threadsMax = std::max(threadsMax, ProcStatus(n.pid(), "Threads:"));
    if (!droppedAfter &&
        n.Log().find("\"msg\":\"Peer disconnected\",\"address\":\"" + address) != std::string::npos) {
      droppedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0);
    }
    std::this_thread::sleep_for(100ms);
  }
  const long threads1 = ProcStatus(n.pid(), "Threads:");
  const uint64_t height1 = n.node.Height();
  std::printf("[ figure   ] threads %ld at start, %ld at most, %ld at the end; height %llu -> %llu; "
              "stalled peer dropped after %lld ms\n",
              threads0, threadsMax, threads1, static_cast<unsigned long long>(height0),
              static_cast<unsigned long long>(height1),
              droppedAfter ? static_cast<long long>(droppedAfter->count()) : -1LL);

  for (const std::string& line : SplitLines(n.Log())) {
    if (line.find("Peer disconnected") != std::string::npos && line.find(address) != std::string::npos) {
      std::printf("[ figure   ] %s\n", line.c_str());
    }
  }
  ASSERT_TRUE(droppedAfter.has_value()) << "the stalled peer was never dropped";
  EXPECT_LT(*droppedAfter, 15s);
  // Flat: the stalled peer's own two threads go, nothing piles up.
  EXPECT_LE(threadsMax, threads0 + 2);
  EXPECT_LE(threads1, threads0);
  EXPECT_GE(height1, height0 + 10) << "mining went on";
  EXPECT_TRUE(HealthyWithin1s(n));
}

TEST(P2PHostileTest, PeerThatNeverHandshakesIsClosedAtTheDeadline) {
  PeerNode n("p2p_handshake_timeout_ms: 1500\n");
  ASSERT_TRUE(n.node.Start()) << n.Log();
  LinePeer silent(n.p2pPort);
  const auto t0 = Steady::now();
  EXPECT_EQ(silent.ReadLine(10s), "<eof>");
  const auto took = Steady::now() - t0;
  EXPECT_GE(took, 1400ms);
  EXPECT_TRUE(
      WaitUntil([&] { return n.Log().find("handshake deadline passed") != std::string::npos; }, 5s));
  EXPECT_TRUE(HealthyWithin1s(n));
}

}  // namespace
}  // namespace vlt::testutil
