// Per-peer budgets against the real node: a peer that floods transactions
// over its budget is slowed and then disconnected while another peer is
// answered at once, and when the node is full a new honest node gets in by
// taking the place of the inbound peer that misbehaved most.

#include "blockchain/chain.h"
#include "blockchain/miner.h"
#include "common/chain_setup.h"
#include "common/line_peer.h"
#include "common/test_keys.h"
#include "common/test_node.h"
#include "config/config.h"
#include "ledger/codec.h"
#include "p2p/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vlt {
namespace {

using namespace std::chrono_literals;
using testutil::LinePeer;
using testutil::TestNode;

constexpr uint64_t kReward = 5000000000;

class PeerBudgetTest : public ::testing::Test {
 protected:
  void Start(const std::string& extraConfig) {
    node_ = std::make_unique<TestNode>(testutil::TestNodeOptions{
        .minerAddress = miner_.address, .extraConfig = extraConfig, .p2p = true});
    config::Config cfg;
    cfg.MinerAddress = miner_.address;
    cfg.BlockTime = 1;
    ASSERT_NO_FATAL_FAILURE(testutil::WriteChain(node_->dataDir(), cfg, [&](blockchain::Chain& chain) {
      blockchain::Miner(chain).MineBlock();
      blockchain::Miner(chain).MineBlock();
      genesis_ = chain.GenesisHash();
      transfer_ = testutil::MakeTransfer({{chain.GetBlock(1)->Transactions->at(0).TxHash, 0}},
                                         {&miner_}, {testutil::PayTo(kReward, miner_)}, 0);
    }));
    ASSERT_TRUE(node_->Start()) << node_->Stderr();
  }

  std::unique_ptr<LinePeer> RawPeer(const std::string& id) const {
    auto peer = std::make_unique<LinePeer>(node_->p2pPort(), 0, testutil::FreshLoopbackHost());
    EXPECT_TRUE(peer->connected());
    EXPECT_TRUE(peer->SendMessage("handshake", p2p::EncodeHandshake({id, "1.0.0-alpha", 0, genesis_})));
    return peer;
  }

  const testutil::TestKey miner_ = testutil::MakeEd25519Key(7);
  std::unique_ptr<TestNode> node_;
  std::string genesis_;
  ledger::Transaction transfer_;
};

TEST_F(PeerBudgetTest, ATransactionFloodIsSlowedThenDisconnectedWhileOthersAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(Start("p2p_peer_transactions_per_second: 20\n"));
  auto flooder = RawPeer("00000000000000000000000000f1f1f1");
  flooder->DrainInBackground();
  // One valid transfer again and again: the first is taken, the rest are
  // known ones; each costs the sender a place in its budget all the same.
  const std::string tx = ledger::Encode(transfer_);
  std::thread flood([&] {
    for (int i = 0; i < 2000 && !flooder->closedByPeer(); ++i) {
      if (!flooder->SendMessage("transaction", tx)) break;
    }
  });
  ASSERT_TRUE(node_->WaitForLog("Peer over its message budget", 60s)) << node_->Stderr();
  // Meanwhile another peer is answered at once.
  auto other = RawPeer("00000000000000000000000000a0a0a0");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(other->PingPong());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_TRUE(testutil::WaitUntil([&] { return flooder->closedByPeer(); }, 10s));
  flood.join();
  EXPECT_THAT(node_->Stderr(), ::testing::HasSubstr("over its message budget for transaction"));
  EXPECT_EQ(node_->Call("chain_getMempool").Num("count"), 1);
}

TEST_F(PeerBudgetTest, AFullNodeMakesRoomForAnHonestPeerByEvictingTheWorst) {
  ASSERT_NO_FATAL_FAILURE(Start("max_peers: 3\np2p_peer_block_requests_per_second: 5\n"));
  // Three raw peers fill the node; each goes over its request budget once
  // (slowed, not yet let go), the last one most.
  std::vector<std::unique_ptr<LinePeer>> crowd;
  for (int i = 0; i < 3; ++i) {
    crowd.push_back(RawPeer(fmt::format("{:032x}", 0xc0 + i)));
    crowd.back()->DrainInBackground();
    for (int r = 0; r < 12 + 2 * i; ++r) {
      ASSERT_TRUE(crowd.back()->SendMessage("get_blocks", p2p::EncodeGetBlocks({100, 200})));
    }
  }
  // The last one's requests take about 1.2 s to be read at its budget.
  std::this_thread::sleep_for(2s);

  // An honest node dials in and syncs; one of the crowd made room.
  TestNode honest({.p2p = true, .bootPeers = {node_->p2pAddress()}});
  ASSERT_TRUE(honest.Start()) << honest.Stderr();
  EXPECT_TRUE(honest.WaitForHeight(2, 30s)) << node_->Stderr();
  EXPECT_TRUE(node_->WaitForLog("Peer evicted for a new connection")) << node_->Stderr();
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        int closed = 0;
        for (const auto& p : crowd) closed += p->closedByPeer() ? 1 : 0;
        return closed >= 1;
      },
      10s));
}

}  // namespace
}  // namespace vlt
