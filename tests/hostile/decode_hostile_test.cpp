// Decode amplification against the real node: a transaction whose payload
// is `[0,0,0,...]` costs 56 bytes of decoded value per two bytes of text.
// Sent in a block line by a raw peer and in a chain_submitTransaction body,
// it must be refused within a small multiple of its size, while the node
// stays alive and keeps answering /health.
#include "common/build_kind.h"
#include "common/http_client.h"
#include "common/line_peer.h"
#include "common/process.h"
#include "common/sample_blocks.h"
#include "common/test_node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

namespace vlt {
namespace {

using namespace std::chrono_literals;

// Kilobytes of the process's peak resident set (VmHWM), or -1.
long PeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class DecodeHostileTest : public ::testing::Test {
 protected:
  // Unbounded, the 15 MiB line took 880 MiB and the 8 MiB body 735 MiB. The
  // bound holds the received text, one copy of it, and the decoder's 64 MiB
  // budget (measured: 71 and 36 MiB).
  static constexpr long kAllowedGrowthKiB = 128 * 1024;

  void SetUp() override {
    node_ = std::make_unique<testutil::TestNode>(testutil::TestNodeOptions{.p2p = true});
    ASSERT_TRUE(node_->Start());
    baselineKiB_ = PeakKiB(node_->process()->pid());
    ASSERT_GT(baselineKiB_, 0);
  }

  // The node is alive, answers /health within a second, and its peak
  // resident set grew by no more than the bound (not checked under TSan,
  // whose shadow memory alone exceeds it).
  void ExpectServingWithinBound() {
    EXPECT_FALSE(node_->process()->Wait(0ms).has_value()) << "the node ended";
    const auto start = std::chrono::steady_clock::now();
    auto client = testutil::HttpClient::Connect(node_->rpcPort(), 1000ms);
    ASSERT_TRUE(client.ok()) << client.error().message();
    auto health = (*client)->Get("/health");
    ASSERT_TRUE(health.ok()) << health.error().message();
    EXPECT_EQ(health->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    if (testutil::kThreadSanitizerBuild) return;
    const long grown = PeakKiB(node_->process()->pid()) - baselineKiB_;
    EXPECT_LE(grown, kAllowedGrowthKiB) << "peak resident set grew by " << grown / 1024 << " MiB";
  }

  std::unique_ptr<testutil::TestNode> node_;
  long baselineKiB_ = 0;
};

// Fits the peer line limit whatever the node runs with (16 MiB or more).
constexpr size_t kPeerLineBytes = size_t{15} << 20;
// Fits the RPC body limit (8 MiB).
constexpr size_t kRpcBodyBytes = (size_t{8} << 20) - 4096;

TEST_F(DecodeHostileTest, AmplifyingBlockLineFromAPeerIsRefusedWithinBound) {
  testutil::LinePeer peer(node_->p2pPort());
  ASSERT_TRUE(peer.connected());
  const std::string block =
      R"({"Header":{"Height":1},"Transactions":[)" + testutil::AmplifyingTransaction(kPeerLineBytes - 200) + "]}";
  ASSERT_TRUE(peer.SendMessage("block", block));
  // The reader handles lines in order: the block is refused, its sender
  // banned and the connection closed before the ping is answered.
  EXPECT_FALSE(peer.PingPong());
  EXPECT_TRUE(node_->process()->WaitForStderr("decoded data exceeds the limit of", 10s));
  EXPECT_TRUE(node_->process()->WaitForStderr(R"("msg":"Peer banned")", 10s));
  ExpectServingWithinBound();
}

TEST_F(DecodeHostileTest, AmplifyingTransactionOverRpcIsRefusedWithinBound) {
  const std::string body = R"({"jsonrpc":"2.0","method":"chain_submitTransaction","params":[)" +
                           testutil::AmplifyingTransaction(kRpcBodyBytes - 100) + R"(],"id":1})";
  auto client = testutil::HttpClient::Connect(node_->rpcPort(), 30s);
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto reply = (*client)->Post("/", body);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  // Refused: as a body that does not parse, or as an invalid transaction.
  EXPECT_NE(reply->body.find("\"error\""), std::string::npos) << reply->body.substr(0, 200);
  EXPECT_EQ(reply->body.find("\"result\""), std::string::npos);
  ExpectServingWithinBound();
}

}  // namespace
}  // namespace vlt
