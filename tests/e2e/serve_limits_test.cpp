// Serving stored blocks to peers under abuse, against the real node: peers
// that ask for whole ranges of large blocks and never read cost the node a
// bounded queue each and no work once they are gone, while an honest node
// syncs the same blocks beside them; a request repeated while its range is
// still being sent is refused rather than served twice.

#include "blockchain/chain.h"
#include "blockchain/miner.h"
#include "common/build_kind.h"
#include "common/chain_setup.h"
#include "common/http_client.h"
#include "common/line_peer.h"
#include "common/test_keys.h"
#include "common/test_node.h"
#include "config/config.h"
#include "ledger/block.h"
#include "ledger/transaction.h"
#include "p2p/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vlt {
namespace {

using namespace std::chrono_literals;
using testutil::LinePeer;
using testutil::TestNode;

constexpr uint64_t kReward = 5000000000;
constexpr uint64_t kStored = 60;
// Transfers in each stored block from height 3: about 240 KiB of text a
// block, 14 MiB for the whole range.
constexpr size_t kLanes = 300;

// CPU seconds (user + system) the process has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command name, which is in parentheses and may hold
  // spaces: state is field 3, utime 14, stime 15.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory in MiB.
double RssMib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

class ServeLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A quarter of this queue is what one peer may hold of a range.
    node_ = std::make_unique<TestNode>(testutil::TestNodeOptions{
        .minerAddress = miner_.address,
        .extraConfig = "p2p_send_queue_bytes: 4194304\np2p_send_timeout_ms: 3000\n",
        .p2p = true});
    config::Config cfg;
    cfg.MinerAddress = miner_.address;
    cfg.BlockTime = 1;
    ASSERT_NO_FATAL_FAILURE(testutil::WriteChain(node_->dataDir(), cfg, [&](blockchain::Chain& chain) {
      // Block 1 pays the miner; block 2 splits that into kLanes outputs;
      // every later block moves each lane on by one transfer.
      blockchain::Miner(chain).MineBlock();
      const uint64_t each = kReward / kLanes;
      std::vector<ledger::TxOutput> split(kLanes, testutil::PayTo(each, miner_));
      ledger::Transaction fan = testutil::MakeTransfer(
          {{chain.GetBlock(1)->Transactions->at(0).TxHash, 0}}, {&miner_}, std::move(split),
          kReward - each * kLanes);
      ASSERT_TRUE(chain.SubmitTransaction(fan).ok());
      blockchain::Miner(chain).MineBlock();
      std::vector<std::pair<ledger::Hash32, uint32_t>> lanes;
      for (uint32_t i = 0; i < kLanes; ++i) lanes.emplace_back(fan.TxHash, i);
      while (chain.GetHeight() < kStored) {
        for (auto& lane : lanes) {
          ledger::Transaction tx = testutil::MakeTransfer({lane}, {&miner_},
                                                          {testutil::PayTo(each, miner_)}, 0);
          lane = {tx.TxHash, 0};
          ASSERT_TRUE(chain.SubmitTransaction(std::move(tx)).ok());
        }
        blockchain::Miner(chain).MineBlock();
      }
      genesis_ = chain.GenesisHash();
    }));
    ASSERT_TRUE(node_->Start()) << node_->Stderr();
  }

  std::string Handshake(const std::string& id) const {
    return p2p::EncodeHandshake({id, "1.0.0-alpha", 0, genesis_});
  }

  const testutil::TestKey miner_ = testutil::MakeEd25519Key(7);
  std::unique_ptr<TestNode> node_;
  std::string genesis_;
};

TEST_F(ServeLimitsTest, PeersThatAskAndNeverReadCostABoundedQueueAndNothingOnceGone) {
  const pid_t pid = node_->process()->pid();
  const double cpuBefore = CpuSeconds(pid);

  // Eight peers ask ten times each for the whole range (160 MiB of text per
  // peer) and read nothing.
  std::vector<std::unique_ptr<LinePeer>> attackers;
  for (int i = 0; i < 8; ++i) {
    auto peer = std::make_unique<LinePeer>(node_->p2pPort(), 4096, testutil::FreshLoopbackHost());
    ASSERT_TRUE(peer->connected());
    ASSERT_TRUE(peer->SendMessage("handshake", Handshake(fmt::format("{:032x}", 0xa0 + i))));
    for (int r = 0; r < 10; ++r) {
      ASSERT_TRUE(peer->SendMessage("get_blocks", p2p::EncodeGetBlocks({1, kStored})));
    }
    attackers.push_back(std::move(peer));
  }

  // An honest node syncs the same blocks meanwhile.
  TestNode honest({.p2p = true, .bootPeers = {node_->p2pAddress()}});
  ASSERT_TRUE(honest.Start()) << honest.Stderr();
  EXPECT_TRUE(honest.WaitForHeight(kStored, 60s)) << honest.Stderr();
  // The node answers its clients and holds far less than what was asked.
  auto client = testutil::HttpClient::Connect(node_->rpcPort());
  ASSERT_TRUE(client.ok());
  auto health = (*client)->Get("/health");
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->status, 200);
  // ASan's shadow memory and its quarantine of freed blocks make a
  // sanitizer build's resident size say nothing about the node's own.
  if (!testutil::kSanitizerBuild) {
    EXPECT_LT(RssMib(pid), 300.0);
  }

  // The attackers are dropped by the send deadline; then the node is idle:
  // no range goes on being read and encoded for a peer that is gone.
  ASSERT_TRUE(node_->WaitForLog("send deadline passed", 30s)) << node_->Stderr();
  attackers.clear();
  std::this_thread::sleep_for(1s);
  const double settled = CpuSeconds(pid);
  std::this_thread::sleep_for(3s);
  const double after = CpuSeconds(pid) - settled;
  RecordProperty("cpu_s_after_attackers_gone", std::to_string(after));
  RecordProperty("cpu_s_whole_attack", std::to_string(CpuSeconds(pid) - cpuBefore));
  RecordProperty("rss_mib", std::to_string(RssMib(pid)));
  EXPECT_LT(after, 0.5) << "work went on for peers that are gone";
  // All of it, honest sync included, costs a fraction of encoding what the
  // attackers asked for (1.3 GiB of block text: 12 CPU-s when every range
  // was read and encoded whole, under 1 when paced; sanitizers slow both).
  // Under sanitizers the node's own CPU says little (8 s measured near the
  // bound); the bound holds for the node's own build.
  if (!testutil::kSanitizerBuild) {
    EXPECT_LT(CpuSeconds(pid) - cpuBefore, 4.0);
  }
}

TEST_F(ServeLimitsTest, ARangeAskedForAgainWhileItIsBeingSentIsRefused) {
  // A small receive buffer: what the node has queued leaves it only as fast
  // as this test reads.
  LinePeer peer(node_->p2pPort(), 4096, testutil::FreshLoopbackHost());
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.SendMessage("handshake", Handshake("00000000000000000000000000000abc")));
  ASSERT_TRUE(peer.SendMessage("get_blocks", p2p::EncodeGetBlocks({1, kStored})));
  ASSERT_TRUE(peer.SendMessage("get_blocks", p2p::EncodeGetBlocks({1, kStored})));
  // Read slowly near the end, so that the last blocks of the first range
  // are still queued when the second request is read.
  size_t blocks = 0;
  for (std::string line = peer.ReadLine(5s); !line.empty() && line != "<eof>";
       line = peer.ReadLine(2s)) {
    if (line.find("\"type\":\"block\"") != std::string::npos) ++blocks;
    if (blocks == kStored - 2) std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(blocks, kStored) << "the range was sent once";
  EXPECT_TRUE(node_->WaitForLog("Refused get_blocks")) << node_->Stderr();
}

}  // namespace
}  // namespace vlt
