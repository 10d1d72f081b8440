// The real vltd over its life: a store on an empty directory, shutdown on a
// signal, restarts, a second process on the same directory, kill -9, and
// mining on the timer.

#include "common/http_client.h"
#include "common/process.h"
#include "json/reader.h"
#include "json/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vlt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::HttpClient;
using testutil::kStartTimeout;
using testutil::kStopTimeout;
using testutil::Process;
using testutil::TempDir;
using testutil::VltdPath;

// A node on its own directory and RPC port.
class Node {
 public:
  explicit Node(const TempDir& dir, std::string extraConfig = "", bool dev = true)
      : dir_(dir), port_(testutil::PickFreePort()) {
    dir_.WriteFile("node.yaml", "rpc_host: 127.0.0.1\nrpc_port: " + std::to_string(port_) +
                                    "\nminer_address: vlt1zfp3xmkt2uhxw9x5ltz7ljkkm2r5t3v54pjk3e6fkk8mkhrq0x9gqwefqus\n" + extraConfig);
    dev_ = dev;
  }

  std::unique_ptr<Process> Start() {
    std::vector<std::string> args = {"-config", "node.yaml", "-data", "data"};
    if (!dev_) args.push_back("-dev=false");
    auto proc = Process::Start(VltdPath(), {.args = args, .cwd = dir_.path()});
    EXPECT_TRUE(proc.ok());
    return proc.ok() ? std::move(*proc) : nullptr;
  }

  // result of a JSON-RPC call, as JSON text.
  json::Value Call(const std::string& method, const std::string& params = "[]") {
    auto client = HttpClient::Connect(port_);
    if (!client.ok()) return {};
    auto resp = (*client)->Post(
        "/", R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
    if (!resp.ok()) return {};
    auto v = json::Parse(resp->body);
    if (!v.ok() || !v->is_object()) return {};
    const json::Value* result = v->Find("result");
    return result ? *result : json::Value();
  }

  uint64_t Height() {
    json::Value r = Call("chain_getBlockHeight");
    const json::Value* h = r.Find("height");
    return h && h->is_number() ? static_cast<uint64_t>(h->as_number()) : 0;
  }

  bool WaitForRpc(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Call("chain_getBlockHeight").is_object()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  const TempDir& dir_;
  uint16_t port_;
  bool dev_ = true;
};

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
  TempDir dir;
  Node node(dir);
  auto first = node.Start();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->WaitForStderr("Press Ctrl+C to stop...", kStartTimeout)) << first->Stderr();
  const std::string genesis = GenesisHashLine(first->Stderr());
  ASSERT_FALSE(genesis.empty()) << first->Stderr();

  // A second process on the same directory is refused before it opens the
  // store, naming the directory and the node that holds it, with one line
  // and no call stack.
  auto second = node.Start();
  ASSERT_NE(second, nullptr);
  auto st2 = second->Wait(kStopTimeout);
  ASSERT_TRUE(st2.has_value());
  EXPECT_TRUE(st2->ExitedWith(1)) << st2->ToString();
  EXPECT_THAT(second->Stderr(),
              HasSubstr(fmt::format("\tCannot use data directory\t{{\"error\": \"data directory data "
                                    "is in use by another node (pid {})\"}}\n",
                                    first->pid())));
  EXPECT_THAT(second->Stderr(), Not(HasSubstr("Failed to open database")));
  EXPECT_THAT(second->Stderr(), Not(HasSubstr("vlt::node::")));  // no call stack
  EXPECT_THAT(second->Stdout(), HasSubstr("╔"));  // after the banner

  ASSERT_TRUE(first->Signal(SIGTERM));
  auto st = first->Wait(kStopTimeout);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->ExitedWith(0)) << st->ToString() << first->Stderr();
  EXPECT_EQ(LinesContaining(first->Stderr(),
                            {"Shutting down gracefully...", "Goodbye! 👋", "Closing database..."}),
            (std::vector<std::string>{"Shutting down gracefully...", "Goodbye! 👋",
                                      "Closing database..."}));

  // A restart finds the same genesis block and makes none.
  auto again = node.Start();
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->WaitForStderr("Press Ctrl+C to stop...", kStartTimeout)) << again->Stderr();
  EXPECT_THAT(again->Stderr(), HasSubstr("Blockchain state loaded: height=0, utxos=1"));
  EXPECT_THAT(again->Stderr(), ::testing::Not(HasSubstr("Creating genesis block...")));
  ASSERT_TRUE(node.WaitForRpc(kStartTimeout));
  json::Value block0 = node.Call("chain_getBlock", "[0]");
  ASSERT_TRUE(block0.is_object());
  EXPECT_EQ(block0.Find("hash")->as_string(), genesis);
  // A second signal during shutdown changes nothing.
  ASSERT_TRUE(again->Signal(SIGINT));
  again->Signal(SIGINT);
  auto st3 = again->Wait(kStopTimeout);
  ASSERT_TRUE(st3.has_value());
  EXPECT_TRUE(st3->ExitedWith(0)) << st3->ToString();
  EXPECT_THAT(again->Stderr(), HasSubstr("Goodbye! 👋"));
}

TEST(NodeLifecycleTest, MinesOnTheTimerAndContinuesAfterKill9) {
  TempDir dir;
  // Development mode forces a 5-second block time; production with 1 s.
  Node node(dir, "auto_mine: true\nblock_time: 1\nnetwork: testnet\n", /*dev=*/false);
  auto proc = node.Start();
  ASSERT_NE(proc, nullptr);
  ASSERT_TRUE(node.WaitForRpc(kStartTimeout)) << proc->Stderr();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (node.Height() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(node.Height(), 3u) << proc->Stderr();

  // Every mined block links to its predecessor and carries nonce 1 and the
  // genesis difficulty.
  json::Value prev = node.Call("chain_getBlock", "[0]");
  for (int h = 1; h <= 3; ++h) {
    json::Value b = node.Call("chain_getBlock", "[" + std::to_string(h) + "]");
    ASSERT_TRUE(b.is_object());
    EXPECT_EQ(b.Find("prev_hash")->as_string(), prev.Find("hash")->as_string());
    EXPECT_EQ(b.Find("nonce")->as_number(), 1);
    EXPECT_EQ(b.Find("difficulty")->as_number(), 486604799);
    EXPECT_EQ(b.Find("height")->as_number(), h);
    prev = b;
  }
  json::Value info = node.Call("chain_getNetworkInfo");
  EXPECT_EQ(info.Find("network")->as_string(), "testnet");
  EXPECT_EQ(info.Find("block_time")->as_number(), 1);

  // kill -9 loses no block whose save had returned: every block the log
  // reported as added is there after a restart.
  ASSERT_TRUE(proc->Signal(SIGKILL));
  proc->Wait(kStopTimeout);
  std::smatch m;
  uint64_t lastAdded = 0;
  const std::string err = proc->Stderr();
  static const std::regex added(R"(✅ Block (\d+) added)");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), added); it != std::sregex_iterator();
       ++it) {
    lastAdded = std::stoull((*it)[1].str());
  }
  ASSERT_GE(lastAdded, 3u);

  auto restarted = node.Start();
  ASSERT_NE(restarted, nullptr);
  ASSERT_TRUE(node.WaitForRpc(kStartTimeout)) << restarted->Stderr();
  EXPECT_GE(node.Height(), lastAdded);
  EXPECT_THAT(restarted->Stderr(), HasSubstr("Blockchain state loaded: height="));
  // Mining continues from the stored height.
  const uint64_t resumed = node.Height();
  const auto deadline2 = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (node.Height() <= resumed && std::chrono::steady_clock::now() < deadline2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(node.Height(), resumed);
  restarted->Signal(SIGTERM);
  auto st = restarted->Wait(kStopTimeout);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->ExitedWith(0)) << st->ToString();
}

}  // namespace
}  // namespace vlt
