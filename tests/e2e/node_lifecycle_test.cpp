// The real vltd over its life: a store on an empty directory, shutdown on a
// signal, restarts, a second process on the same directory, kill -9, and
// mining on the timer.

#include "common/process.h"
#include "common/test_node.h"
#include "json/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

namespace vlt {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::RunResult;
using testutil::TestNode;

std::vector<std::string> LinesContaining(const std::string& text,
                                         const std::vector<std::string>& needles) {
  std::vector<std::string> found;
  for (const auto& line : testutil::SplitLines(text)) {
    for (const auto& n : needles) {
      if (line.find(n) != std::string::npos) found.push_back(n);
    }
  }
  return found;
}

std::string GenesisHashLine(const std::string& err) {
  std::smatch m;
  static const std::regex re(R"(   Hash: ([0-9a-f]{64}))");
  return std::regex_search(err, m, re) ? m[1].str() : "";
}

TEST(NodeLifecycleTest, SignalShutdownRestartAndALockedStore) {
  TestNode node({.dev = true});
  ASSERT_TRUE(node.Start()) << node.Stderr();
  const std::string genesis = GenesisHashLine(node.Stderr());
  ASSERT_FALSE(genesis.empty()) << node.Stderr();

  // A second process on the same directory is refused before it prints or
  // opens anything, naming the directory and the node that holds it, with
  // one line and no call stack.
  RunResult second = node.RunOnce({});
  EXPECT_TRUE(second.status.ExitedWith(1)) << second.status.ToString();
  EXPECT_THAT(second.err,
              HasSubstr(fmt::format("\tCannot use data directory\t{{\"error\": \"data directory data "
                                    "is in use by another node (pid {})\"}}\n",
                                    node.process()->pid())));
  EXPECT_THAT(second.err, Not(HasSubstr("Failed to open database")));
  EXPECT_THAT(second.err, Not(HasSubstr("vlt::node::")));  // no call stack
  EXPECT_EQ(second.out, "");  // before the banner

  testutil::ExitStatus st = node.StopWith({SIGTERM});
  EXPECT_TRUE(st.ExitedWith(0)) << st.ToString() << node.Stderr();
  EXPECT_EQ(LinesContaining(node.Stderr(),
                            {"Shutting down gracefully...", "Goodbye! 👋", "Closing database..."}),
            (std::vector<std::string>{"Shutting down gracefully...", "Goodbye! 👋",
                                      "Closing database..."}));

  // A restart finds the same genesis block and makes none.
  ASSERT_TRUE(node.Start()) << node.Stderr();
  EXPECT_THAT(node.Stderr(), HasSubstr("Blockchain state loaded: height=0, utxos=1"));
  EXPECT_THAT(node.Stderr(), Not(HasSubstr("Creating genesis block...")));
  EXPECT_EQ(node.BlockHash(0), genesis);
  // A second signal during shutdown changes nothing.
  testutil::ExitStatus st3 = node.StopWith({SIGINT, SIGINT});
  EXPECT_TRUE(st3.ExitedWith(0)) << st3.ToString();
  EXPECT_THAT(node.Stderr(), HasSubstr("Goodbye! 👋"));
}

TEST(NodeLifecycleTest, MinesOnTheTimerAndContinuesAfterKill9) {
  // Development mode forces a 5-second block time; production with 1 s.
  TestNode node({.extraConfig = "auto_mine: true\nblock_time: 1\nnetwork: testnet\n"});
  ASSERT_TRUE(node.Start()) << node.Stderr();
  ASSERT_TRUE(node.WaitForHeight(3, 30s)) << node.Stderr();

  // Every mined block links to its predecessor and carries nonce 1 and the
  // genesis difficulty.
  json::Value prev = node.Call("chain_getBlock", "[0]").result;
  for (int h = 1; h <= 3; ++h) {
    json::Value b = node.Call("chain_getBlock", "[" + std::to_string(h) + "]").result;
    ASSERT_TRUE(b.is_object());
    EXPECT_EQ(b.Find("prev_hash")->as_string(), prev.Find("hash")->as_string());
    EXPECT_EQ(b.Find("nonce")->as_number(), 1);
    EXPECT_EQ(b.Find("difficulty")->as_number(), 486604799);
    EXPECT_EQ(b.Find("height")->as_number(), h);
    prev = b;
  }
  testutil::RpcReply info = node.Call("chain_getNetworkInfo");
  EXPECT_EQ(info.Str("network"), "testnet");
  EXPECT_EQ(info.Num("block_time"), 1);

  // kill -9 loses no block whose save had returned: every block the log
  // reported as added is there after a restart.
  EXPECT_EQ(node.Kill().signal, SIGKILL);
  uint64_t lastAdded = 0;
  const std::string err = node.Stderr();
  static const std::regex added(R"(✅ Block (\d+) added)");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), added); it != std::sregex_iterator();
       ++it) {
    lastAdded = std::stoull((*it)[1].str());
  }
  ASSERT_GE(lastAdded, 3u);

  ASSERT_TRUE(node.Start()) << node.Stderr();
  EXPECT_GE(node.Height(), lastAdded);
  EXPECT_THAT(node.Stderr(), HasSubstr("Blockchain state loaded: height="));
  // Mining continues from the stored height.
  const uint64_t resumed = node.Height();
  EXPECT_TRUE(node.WaitForHeight(resumed + 1, 30s));
  EXPECT_TRUE(node.Stop()) << node.Stderr();
}

}  // namespace
}  // namespace vlt
