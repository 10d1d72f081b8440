// Forged blocks from a raw peer connection against the real node: each rule
// of block acceptance has one row; every row is refused with its own error
// and leaves the tip, the store and the balances as they were.

#include "blockchain/chain.h"
#include "blockchain/miner.h"
#include "common/chain_setup.h"
#include "common/line_peer.h"
#include "common/test_keys.h"
#include "common/test_node.h"
#include "config/config.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "p2p/message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vlt {
namespace {

using namespace std::chrono_literals;
using testutil::LinePeer;
using testutil::MakeEd25519Key;
using testutil::MakeMLDSAKey;
using testutil::MakeTransfer;
using testutil::PayTo;
using testutil::TestKey;
using testutil::NextBlock;
using testutil::TestNode;

// Amounts are in base units with eight decimals, so this is 50.00000000 coins. The node must grant
// the same reward at height 3: the expected errors quote the figure, and the block accepted at the
// end claims exactly this plus its fee.
constexpr uint64_t kReward = 5000000000;

// Brings the header back in line with an edited transaction list. Without it a row that adds,
// drops or replaces a transaction would break the count or Merkle root rule as well as the one it
// is meant to test.
void Reseal(ledger::Block& b) {
  b.Header.TxCount = static_cast<uint32_t>(b.Transactions->size());
  b.Header.MerkleRoot = ledger::CalculateMerkleRoot(b);
}

uint64_t UnixNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Returns the confirmed balance as the decimal text the RPC gives, so comparisons are on exact
// strings such as "0.01000000" and involve no rounding.
std::string BalanceOf(const TestNode& node, const std::string& address) {
  return node.Call("chain_getBalance", "[\"" + address + "\"]").Str("confirmed");
}

TEST(ChainRulesTest, ForgedBlocksFromARawPeerAreRefusedEachWithItsError) {
  const TestKey miner = MakeEd25519Key(7);
  const TestKey alice = MakeMLDSAKey(1);
  TestNode node({.minerAddress = miner.address, .p2p = true});

  // The node's chain (genesis and two blocks) is written with the library
  // before it starts; the forged blocks are made against the same tip.
  ledger::Block tip;
  ledger::Transaction spend;  // a valid transfer of block 1's reward, fee 1000
  std::string genesisHash;
  config::Config cfg;
  // The rewards of both blocks go to the key that later signs the spend of block 1's output.
  cfg.MinerAddress = miner.address;
  cfg.BlockTime = 1;
  // A fatal assertion inside a helper only leaves that helper; the wrapper ends the test too, so
  // nothing below runs with an empty tip or spend. The callback copies out what the rows need
  // while the chain is open.
  ASSERT_NO_FATAL_FAILURE(testutil::WriteChain(node.dataDir(), cfg, [&](blockchain::Chain& chain) {
    blockchain::Miner(chain).MineBlock();
    blockchain::Miner(chain).MineBlock();
    tip = *chain.GetBestBlock();
    genesisHash = chain.GenesisHash();
    const auto b1 = chain.GetBlock(1);
    // The outputs are 1000000 for alice and 4998999000 back to the miner, 4999999000 in all, which
    // leaves 1000 of the 5000000000 input as the fee.
    spend = MakeTransfer({{b1->Transactions->at(0).TxHash, 0}}, {&miner},
                         {PayTo(1000000, alice), PayTo(kReward - 1000000 - 1000, miner)}, 1000);
  }));
  ASSERT_TRUE(node.Start());
  ASSERT_EQ(node.Height(), 2u);
  // Baseline for the checks after each row, taken before any forged block is sent.
  const std::string tipHash = node.BlockHash(2);
  const std::string minerBalance = BalanceOf(node, miner.address);

  auto badSignature = spend;
  // Flipping one bit keeps the signature's length, so it is still well formed but no longer
  // verifies.
  std::get<ledger::Transfer>(badSignature.Data).Inputs->at(0).Signature->at(0) ^= 1;

  struct Row {
    const char* rule;
    // Called when the row is sent, so each forged block is built fresh and clock-based values are
    // current.
    std::function<ledger::Block()> make;
    // Matched as a substring, so a row can leave out parts that vary, such as hashes.
    std::string error;
  };
  const std::string to = miner.address;
  // Each block starts as a valid successor of the tip and is then bent in one respect. The fee row
  // claims 5000001001 where 5000001000 is allowed, one unit too many.
  const std::vector<Row> rows = {
      {"stale height",
       [&] {
         auto b = testutil::NextBlock(tip, to, kReward);
         b.Header.Height = 2;
         return b;
       },
       "block height 2 does not extend the tip at height 2"},
      {"previous hash",
       [&] {
         auto b = testutil::NextBlock(tip, to, kReward);
         b.Header.PrevBlockHash[0] ^= 1;
         return b;
       },
       "block previous hash "},
      {"version",
       [&] {
         auto b = testutil::NextBlock(tip, to, kReward);
         b.Header.Version = 2;
         return b;
       },
       "unsupported block version 2"},
      {"difficulty",
       [&] {
         auto b = testutil::NextBlock(tip, to, kReward);
         b.Header.Difficulty = 1;
         return b;
       },
       "block difficulty 1 does not match the tip's "},
      {"timestamp before the tip's",
       [&] {
         auto b = testutil::NextBlock(tip, to, kReward);
         // One second is the smallest step below the tip's time.
         b.Header.Timestamp = tip.Header.Timestamp - 1;
         return b;
       },
       "block timestamp " + std::to_string(tip.Header.Timestamp - 1) + " is before the tip's"},
      {"timestamp far ahead",
       [&] {
         auto b = testutil::NextBlock(tip, to, kReward);
         // An hour beyond the two-hour limit, so a slow run cannot bring the block back inside it.
         b.Header.Timestamp = UnixNow() + 3 * 3600;
         return b;
       },
       "is more than 2 hours ahead of the node's clock"},
      {"transaction count",
       [&] {
         auto b = testutil::NextBlock(tip, to, kReward, {spend});
         // The block holds the coinbase and the spend, so 2 is right. No Reseal here or in the
         // Merkle row, as it would undo the forgery.
         b.Header.TxCount = 3;
         return b;
       },
       "block transaction count 3 does not match its 2 transactions"},
      {"merkle root",
       [&] {
         auto b = testutil::NextBlock(tip, to, kReward, {spend});
         b.Header.MerkleRoot[0] ^= 1;
         return b;
       },
       "block merkle root does not match its transactions"},
      {"no coinbase first",
       [&] {
         auto b = testutil::NextBlock(tip, to, kReward, {spend});
         // The spend moves to index 0, where the coinbase has to be.
         b.Transactions->erase(b.Transactions->begin());
         Reseal(b);
         return b;
       },
       "first transaction must be coinbase"},
      {"second coinbase",
       [&] {
         auto b = testutil::NextBlock(tip, to, kReward);
         // Its height 3 is the right one, so only its place at index 1 breaks a rule.
         b.Transactions->push_back(ledger::NewCoinbaseTransaction(3, to, kReward, "again"));
         Reseal(b);
         return b;
       },
       "block transaction 1 is a second coinbase"},
      {"coinbase height",
       [&] {
         auto b = testutil::NextBlock(tip, to, kReward);
         b.Transactions->at(0) = ledger::NewCoinbaseTransaction(7, to, kReward, "forged");
         Reseal(b);
         return b;
       },
       "coinbase block height 7 does not match the block height 3"},
      {"coinbase mints 2^53", [&] { return testutil::NextBlock(tip, to, uint64_t{1} << 53); },
       "coinbase pays 9007199254740992, more than the reward 5000000000 plus fees 0"},
      {"coinbase takes one more than reward plus fees",
       [&] { return testutil::NextBlock(tip, to, kReward + 1001, {spend}); },
       "coinbase pays 5000001001, more than the reward 5000000000 plus fees 1000"},
      {"bad signature", [&] { return testutil::NextBlock(tip, to, kReward, {badSignature}); },
       "invalid transaction 1 in block: invalid signature on input 0"},
  };

  int n = 0;
  for (const Row& row : rows) {
    // A connection (and node ID) per row: the node rate-limits lines per peer.
    const std::string id = "forger" + std::to_string(n++);
    // The handshake carries the node's own genesis hash; a peer on another chain would be turned
    // away before its block was judged.
    const std::string line = testutil::RawBlockRefusal(
        node, id, p2p::EncodeHandshake({id, "1.0.0-alpha", 2, genesisHash}),
        ledger::Encode(row.make()));
    EXPECT_NE(line.find(row.error), std::string::npos) << row.rule << ": " << line;
    EXPECT_EQ(node.Height(), 2u) << row.rule;
    EXPECT_EQ(node.BlockHash(2), tipHash) << row.rule;
    EXPECT_EQ(node.BlockHash(3), "") << row.rule << ": nothing stored above the tip";
    EXPECT_EQ(BalanceOf(node, miner.address), minerBalance) << row.rule;
    // Several rows carry the payment to alice, so a zero balance shows that no part of a refused
    // block was applied.
    EXPECT_EQ(BalanceOf(node, alice.address), "0.00000000") << row.rule;
  }

  // Every row that broke a rule of the block itself banned its sender's
  // address; a block at another height or on another parent did not.
  {
    auto peers = node.Call("system_peers");
    const json::Value* banned = peers.result.is_object() ? peers.result.Find("banned") : nullptr;
    ASSERT_TRUE(banned != nullptr && banned->is_array()) << peers.result.is_null();
    // The two exempt rows are stale height and previous hash, which leaves 12 of 14. A new row
    // that does not lead to a ban must change the 2. The count also needs every banned row to come
    // from an address of its own.
    EXPECT_EQ(banned->as_array().size(), rows.size() - 2);
    for (const auto& b : banned->as_array()) {
      EXPECT_EQ(b.Find("reason")->as_string(), "invalid_block");
      EXPECT_NE(b.Find("address")->as_string(), "127.0.0.1");
    }
  }

  // A block above tip+1 is logged and the missing range asked for.
  {
    LinePeer peer(node.p2pPort());
    ASSERT_TRUE(peer.SendMessage(p2p::kMsgHandshake,
                                 p2p::EncodeHandshake({"ahead", "1.0.0-alpha", 2, genesisHash})));
    auto b = testutil::NextBlock(tip, to, kReward);
    // Only the header is changed and the coinbase still says height 3, yet the node must ask for
    // the gap instead of refusing the block.
    b.Header.Height = 9;
    ASSERT_TRUE(peer.SendMessage(p2p::kMsgBlock, ledger::Encode(b)));
    EXPECT_TRUE(peer.ReadUntil(R"("type":"get_blocks")"));
    // The log can lag behind the reply on the socket, so the line is waited for.
    EXPECT_TRUE(testutil::WaitUntil(
        [&] {
          return node.Stderr().find("Block 9 from peer ahead is above our tip 2: requesting the "
                                    "missing blocks") != std::string::npos;
        },
        5s));
  }

  // The same block with the rules kept is taken: the rows failed on their rule.
  LinePeer honest(node.p2pPort());
  ASSERT_TRUE(honest.SendMessage(p2p::kMsgHandshake,
                                 p2p::EncodeHandshake({"honest", "1.0.0-alpha", 2, genesisHash})));
  // Claims exactly 5000001000, reward plus fee, one unit less than the refused row, which pins the
  // limit from both sides.
  ASSERT_TRUE(honest.SendMessage(p2p::kMsgBlock,
                                 ledger::Encode(testutil::NextBlock(tip, to, kReward + 1000, {spend}))));
  ASSERT_TRUE(node.WaitForHeight(3, 10s)) << node.Stderr();
  // The 1000000 units of the spend, now confirmed in block 3.
  EXPECT_EQ(BalanceOf(node, alice.address), "0.01000000");
  EXPECT_TRUE(node.Stop());
}

}  // namespace
}  // namespace vlt
