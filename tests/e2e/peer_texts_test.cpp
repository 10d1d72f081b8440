// The node's own lines about blocks and transactions, word for word: a raw
// peer sends a valid block, an invalid block and two transactions to a node
// whose mempool holds one, and a mining node makes a block. Operators' log
// alerts match these texts, so each is compared whole; what else is known
// (where a block came from, the peer's address) has lines of its own.

#include "blockchain/chain.h"
#include "blockchain/miner.h"
#include "common/chain_setup.h"
#include "common/line_peer.h"
#include "common/test_keys.h"
#include "common/test_node.h"
#include "config/config.h"
#include "json/reader.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "p2p/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vlt {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using testutil::LinePeer;
using testutil::MakeEd25519Key;
using testutil::MakeMLDSAKey;
using testutil::MakeTransfer;
using testutil::PayTo;
using testutil::TestKey;
using testutil::TestNode;

constexpr uint64_t kReward = 5000000000;

// The "msg" of every JSON entry on the node's standard error, in order.
std::vector<std::string> Messages(const TestNode& node) {
  std::vector<std::string> out;
  for (const std::string& line : testutil::SplitLines(node.Stderr())) {
    auto v = json::Parse(line);
    if (!v || !v->is_object()) continue;
    const json::Value* msg = v->Find("msg");
    if (msg != nullptr && msg->is_string()) out.push_back(msg->as_string());
  }
  return out;
}

// The messages that mention `needle`, in order.
std::vector<std::string> MessagesWith(const TestNode& node, const std::string& needle) {
  std::vector<std::string> out;
  for (std::string& m : Messages(node)) {
    if (m.find(needle) != std::string::npos) out.push_back(std::move(m));
  }
  return out;
}

// The messages about block `height` ("Block 3 ...", "Received block 3 ..."),
// in order.
std::vector<std::string> BlockMessages(const TestNode& node, uint64_t height) {
  const std::string upper = "Block " + std::to_string(height) + " ";
  const std::string lower = "block " + std::to_string(height) + " ";
  std::vector<std::string> out;
  for (std::string& m : Messages(node)) {
    if (m.find(upper) != std::string::npos || m.find(lower) != std::string::npos) {
      out.push_back(std::move(m));
    }
  }
  return out;
}

TEST(PeerTextsTest, BlockAndTransactionLinesAreExact) {
  const TestKey miner = MakeEd25519Key(7);
  const TestKey alice = MakeMLDSAKey(1);
  TestNode node({.minerAddress = miner.address, .extraConfig = "mempool_max_txs: 1\n", .p2p = true});

  ledger::Block tip;
  std::string genesisHash;
  std::vector<ledger::Transaction> spends;  // two valid transfers of blocks 1 and 2
  config::Config cfg;
  cfg.MinerAddress = miner.address;
  cfg.BlockTime = 1;
  ASSERT_NO_FATAL_FAILURE(testutil::WriteChain(node.dataDir(), cfg, [&](blockchain::Chain& chain) {
    blockchain::Miner(chain).MineBlock();
    blockchain::Miner(chain).MineBlock();
    tip = *chain.GetBestBlock();
    genesisHash = chain.GenesisHash();
    for (uint64_t h : {1, 2}) {
      const auto b = chain.GetBlock(h);
      spends.push_back(MakeTransfer({{b->Transactions->at(0).TxHash, 0}}, {&miner},
                                    {PayTo(1000000, alice), PayTo(kReward - 1001000, miner)},
                                    1000));
    }
  }));
  ASSERT_TRUE(node.Start()) << node.Stderr();

  const std::string id = "00112233445566778899aabbccddeeff";
  LinePeer peer(node.p2pPort());
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.SendMessage(p2p::kMsgHandshake,
                               p2p::EncodeHandshake({id, "1.0.0-alpha", 2, genesisHash})));

  // A valid block: taken, with the peer's line after the chain's.
  const ledger::Block good = testutil::NextBlock(tip, miner.address, kReward);
  const std::string goodHash = ledger::HashString(good);
  ASSERT_TRUE(peer.SendMessage(p2p::kMsgBlock, ledger::Encode(good)));
  ASSERT_TRUE(node.WaitForHeight(3, 15s)) << node.Stderr();
  ASSERT_TRUE(node.WaitForLog("added from peer")) << node.Stderr();
  EXPECT_THAT(BlockMessages(node, 3),
              ElementsAre("Received block 3 from peer " + id,
                          "✅ Block 3 added: " + goodHash + " (1 txs)",
                          "✅ Block 3 added from peer " + id))
      << node.Stderr();

  // An invalid block: the text names the peer by its ID only.
  ledger::Block bad = testutil::NextBlock(good, miner.address, kReward);
  bad.Transactions->insert(bad.Transactions->begin(), spends[0]);  // before the coinbase
  bad.Header.TxCount = 2;
  bad.Header.MerkleRoot = ledger::CalculateMerkleRoot(bad);
  // The sender is banned for it, so the connection closes instead of a pong.
  ASSERT_TRUE(peer.SendMessage(p2p::kMsgBlock, ledger::Encode(bad)));
  ASSERT_TRUE(node.WaitForLog("failed validation")) << node.Stderr();
  EXPECT_THAT(BlockMessages(node, 4),
              ElementsAre("Received block 4 from peer " + id,
                          "Block 4 failed validation from peer " + id +
                              ": first transaction must be coinbase"))
      << node.Stderr();

  // Two transactions into a mempool that holds one, from a second peer on
  // an address of its own (the first one's is banned).
  const std::string id2 = "ffeeddccbbaa99887766554433221100";
  LinePeer second(node.p2pPort(), 0, testutil::FreshLoopbackHost());
  ASSERT_TRUE(second.connected());
  ASSERT_TRUE(second.SendMessage(p2p::kMsgHandshake,
                                 p2p::EncodeHandshake({id2, "1.0.0-alpha", 2, genesisHash})));
  for (const ledger::Transaction& tx : spends) {
    ASSERT_TRUE(second.SendMessage(p2p::kMsgTransaction, ledger::Encode(tx)));
  }
  ASSERT_TRUE(second.PingPong());
  ASSERT_TRUE(node.WaitForLog("mempool")) << node.Stderr();
  EXPECT_THAT(Messages(node),
              Contains("Transaction " + ledger::HashString(spends[0]) + " added from peer " + id2));
  EXPECT_THAT(MessagesWith(node, "mempool"),
              ElementsAre("Failed to add peer transaction to mempool (full)"));

  // A mined block: the same text as a peer's, nothing after it.
  TestNode mining({.extraConfig = "auto_mine: true\nblock_time: 1\n"});
  ASSERT_TRUE(mining.Start()) << mining.Stderr();
  ASSERT_TRUE(mining.WaitForHeight(1, 30s));
  EXPECT_THAT(BlockMessages(mining, 1),
              ElementsAre("✅ Block 1 added: " + mining.BlockHash(1) + " (1 txs)"));
}

}  // namespace
}  // namespace vlt
