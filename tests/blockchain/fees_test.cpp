// Fees paid to the producer: what a mined coinbase pays, what a peer's
// coinbase may claim, and sums near 2^64.
#include "blockchain/chain.h"
#include "blockchain/fees.h"
#include "blockchain/mempool.h"
#include "blockchain/miner.h"
#include "blockchain/peer_sync.h"
#include "common/chain_setup.h"
#include "common/plain_log.h"
#include "common/process.h"
#include "common/test_keys.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "storage/db.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vlt::blockchain {
namespace {

using testutil::MakeEd25519Key;
using testutil::MakeMLDSAKey;
using testutil::MakeTransfer;
using testutil::PayTo;
using testutil::TestKey;

constexpr uint64_t kReward = 5000000000;

class FeesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.MinerAddress = miner_.address;
    cfg_.BlockTime = 1;
  }
  // A chain on a fresh store; with `genesisAmounts`, its block 0 is
  // replaced (adopted, as from a peer, in memory: the JSON form does not
  // carry amounts above 2^53 exactly) by one whose coinbase pays those
  // amounts to the miner.
  std::unique_ptr<Chain> NewChain(std::vector<uint64_t> genesisAmounts = {}) {
    auto db = storage::Database::Open(storage::DefaultConfig((dir_.path() / "store").string()));
    EXPECT_TRUE(db.ok()) << db.error().message();
    if (!db.ok()) return nullptr;
    db_ = std::move(*db);
    auto made = Chain::New(*db_, cfg_);
    EXPECT_TRUE(made.ok()) << made.error().message();
    if (!made.ok()) return nullptr;
    std::unique_ptr<Chain> chain = std::move(*made);
    if (genesisAmounts.empty()) return chain;
    auto g = std::make_shared<ledger::Block>(*chain->GetBestBlock());
    ledger::Transaction& tx = g->Transactions->at(0);
    auto& cb = std::get<ledger::Coinbase>(tx.Data);
    const ledger::TxOutput first = cb.Outputs->at(0);
    cb.Outputs->clear();
    for (uint64_t amount : genesisAmounts) {
      ledger::TxOutput out = first;
      out.Amount = amount;
      cb.Outputs->push_back(out);
    }
    tx.TxHash = {};
    tx.TxHash = ledger::Hash(tx);
    g->Header.MerkleRoot = ledger::CalculateMerkleRoot(*g);
    genesisTx_ = tx.TxHash;
    auto adopted = chain->AdoptGenesis(g);
    EXPECT_TRUE(adopted.ok() && *adopted);
    return chain;
  }
  static std::pair<ledger::Hash32, uint32_t> Coinbase(Chain& chain, uint64_t height,
                                                     uint32_t index = 0) {
    return {chain.GetBlock(height)->Transactions->at(0).TxHash, index};
  }
  static uint64_t Payout(const ledger::Block& b) {
    uint64_t sum = 0;
    for (const auto& out : *std::get<ledger::Coinbase>(b.Transactions->at(0).Data).Outputs) {
      sum += out.Amount;
    }
    return sum;
  }
  // A block on the tip carrying `txs` after a coinbase that pays `payout`.
  static ledger::Block PeerBlock(Chain& chain, uint64_t payout, std::vector<ledger::Transaction> txs) {
    return testutil::PeerBlockOnTip(chain, chain.GetHeight() + 1, payout, std::move(txs));
  }
  // On a chain whose block 0 pays 2^63, 2^63 and 4: two transfers of one
  // unit whose fees take the rest of their inputs, together 2^64 + 2.
  struct HalfFees {
    std::unique_ptr<Chain> chain;
    ledger::Transaction first;   // fee 2^63 - 1
    ledger::Transaction second;  // fee 2^63 + 3
  };
  HalfFees NewChainWithHalfFees() {
    constexpr uint64_t kHalf = uint64_t{1} << 63;
    HalfFees h;
    h.chain = NewChain({kHalf, kHalf, 4});
    h.first = MakeTransfer({{genesisTx_, 0}}, {&miner_}, {PayTo(1, miner_)}, kHalf - 1);
    h.second = MakeTransfer({{genesisTx_, 1}, {genesisTx_, 2}}, {&miner_, &miner_},
                            {PayTo(1, miner_)}, kHalf + 3);
    return h;
  }

  testutil::TempDir dir_;
  ledger::Hash32 genesisTx_{};  // the coinbase of an adopted block 0
  TestKey miner_ = MakeEd25519Key(7);
  config::Config cfg_;
  std::unique_ptr<storage::Database> db_;
};

// A block of two carries the two best rates of three pending transfers;
// its coinbase pays the reward plus their fees, and the miner's balance
// grows by exactly that. The third waits for the next block, which pays
// its fee.
TEST_F(FeesTest, TheCoinbasePaysTheRewardPlusTheFeesOfWhatItCarries) {
  cfg_.MaxBlockTransactions = 2;
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  for (int i = 0; i < 3; ++i) Miner(*chain).MineBlock();
  const TestKey alice = MakeMLDSAKey(1);
  const uint64_t fees[] = {25000000, 7000, 900000};
  std::vector<ledger::Transaction> pays;
  for (uint64_t h = 1; h <= 3; ++h) {
    pays.push_back(MakeTransfer({Coinbase(*chain, h)}, {&miner_},
                                {PayTo(1000, alice), PayTo(kReward - 1000 - fees[h - 1], miner_)},
                                fees[h - 1]));
    ASSERT_TRUE(chain->SubmitTransaction(pays.back()).ok()) << h;
  }
  const uint64_t before = chain->GetBalance(miner_.address);
  Miner(*chain).MineBlock();
  auto block = chain->GetBestBlock();
  ASSERT_EQ(block->Header.TxCount, 3u);
  EXPECT_EQ(block->Transactions->at(1).TxHash, pays[0].TxHash);  // the highest rate first
  EXPECT_EQ(block->Transactions->at(2).TxHash, pays[2].TxHash);
  EXPECT_EQ(Payout(*block), kReward + 25000000 + 900000);
  // Each change output goes back to the miner, besides the new coinbase.
  EXPECT_EQ(chain->GetBalance(miner_.address),
            before - 2 * kReward + (kReward - 1000 - 25000000) + (kReward - 1000 - 900000) +
                kReward + 25000000 + 900000);
  EXPECT_EQ(chain->GetMempool().Size(), 1);
  Miner(*chain).MineBlock();
  EXPECT_EQ(Payout(*chain->GetBestBlock()), kReward + 7000);
  EXPECT_EQ(chain->GetMempool().Size(), 0);
}

// A peer's coinbase may claim up to the reward plus the fees its block
// carries, not a unit more.
TEST_F(FeesTest, APeersCoinbaseMayClaimTheRewardPlusFeesAndNoMore) {
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  Miner(*chain).MineBlock();
  const TestKey alice = MakeMLDSAKey(1);
  auto pay = MakeTransfer({Coinbase(*chain, 1)}, {&miner_}, {PayTo(kReward - 250, alice)}, 250);
  const struct {
    const char* name;
    uint64_t payout;
    std::string error;  // empty: valid
  } cases[] = {
      {"the reward alone", kReward, ""},
      {"reward plus fees", kReward + 250, ""},
      {"one more", kReward + 251,
       "coinbase pays 5000000251, more than the reward 5000000000 plus fees 250"},
  };
  for (const auto& c : cases) {
    const ledger::Block b = PeerBlock(*chain, c.payout, {pay});
    const Status st = chain->ValidateBlock(b);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
  // And the exact claim is appended, as a peer's block is.
  bool refused = false;
  auto exact = std::make_shared<const ledger::Block>(PeerBlock(*chain, kReward + 250, {pay}));
  ASSERT_TRUE(chain->AcceptBlock(exact, &refused, false).ok());
  EXPECT_EQ(chain->GetHeight(), 2u);
  EXPECT_EQ(chain->GetBalance(alice.address), kReward - 250);
}

// Fees near 2^64 (a genesis paying that much makes them valid): the pool
// refuses a fee its total cannot hold, the miner leaves pending a fee the
// reward plus fees cannot hold, and a peer's coinbase claim is judged
// without wrapping.
TEST_F(FeesTest, FeeSumsNear2To64AreRefusedWithoutWrapping) {
  const uint64_t half = uint64_t{1} << 63;
  auto [chain, first, second] = NewChainWithHalfFees();
  ASSERT_NE(chain, nullptr);
  ASSERT_TRUE(chain->SubmitTransaction(first).ok());
  const Status refused = chain->SubmitTransaction(second);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "fee 9223372036854775811 would take the mempool's fee total past 64 bits");
  EXPECT_EQ(chain->GetMempool().Size(), 1);

  // Two blocks' worth of fees one at a time: each fits with the reward.
  Miner(*chain).MineBlock();
  EXPECT_EQ(Payout(*chain->GetBestBlock()), kReward + half - 1);
  ASSERT_TRUE(chain->SubmitTransaction(second).ok());
}

// A peer's block may carry fees whose sum passes 64 bits (this node's
// miner never makes one): its coinbase may then claim up to 2^64 - 1, the
// limit is not a wrapped sum.
TEST_F(FeesTest, APeersFeesPast64BitsDoNotWrapTheCoinbaseLimit) {
  auto [chain, first, second] = NewChainWithHalfFees();
  ASSERT_NE(chain, nullptr);
  // Wrapped, reward + fees would be the reward + 2.
  for (uint64_t claim : {kReward + 2, kReward + 3, UINT64_MAX}) {
    const ledger::Block b = PeerBlock(*chain, claim, {first, second});
    const Status st = chain->ValidateBlock(b);
    EXPECT_TRUE(st.ok()) << claim << ": " << st.error().message();
  }
}

// A fee that the reward cannot be added to stays pending: the coinbase
// pays the reward alone rather than a wrapped sum.
TEST_F(FeesTest, AFeeTheRewardCannotBeAddedToStaysPending) {
  auto chain = NewChain({UINT64_MAX});
  ASSERT_NE(chain, nullptr);
  auto all = MakeTransfer({{genesisTx_, 0}}, {&miner_}, {PayTo(1, miner_)}, UINT64_MAX - 1);
  ASSERT_TRUE(chain->SubmitTransaction(all).ok());
  Miner(*chain).MineBlock();
  EXPECT_EQ(chain->GetBestBlock()->Header.TxCount, 1u);
  EXPECT_EQ(Payout(*chain->GetBestBlock()), kReward);
  EXPECT_EQ(chain->GetMempool().Size(), 1);
}

// min_relay_fee_rate: a transaction paying less per byte is refused from a
// client and from a peer, and never passed on.
TEST_F(FeesTest, BelowTheRelayFloorNothingIsAdmittedOrRelayed) {
  cfg_.MinRelayFeeRate = 2;
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  int relayed = 0;
  PeerNetwork net;
  net.BroadcastTransaction = [&relayed](const ledger::Transaction&, const PeerHandle&) { ++relayed; };
  chain->SetPeerNetwork(net);
  PeerSync sync(*chain);
  Miner(*chain).MineBlock();
  Miner(*chain).MineBlock();
  const TestKey alice = MakeMLDSAKey(1);
  auto cheap = MakeTransfer({Coinbase(*chain, 1)}, {&miner_}, {PayTo(kReward - 10, alice)}, 10);
  const size_t bytes = ledger::Encode(cheap).size();
  EXPECT_EQ(chain->SubmitTransaction(cheap).error().message(),
            fmt::format("fee rate 0 below the minimum relay fee rate 2"));
  testutil::PlainLogCapture lines;
  sync.HandlePeerTransaction(ledger::Encode(cheap), "peer1");
  EXPECT_TRUE(lines.Contains("Rejected transaction from peer peer1: fee rate 0 below the minimum relay fee rate 2"));
  EXPECT_EQ(chain->GetMempool().Size(), 0);
  EXPECT_EQ(relayed, 0);

  const uint64_t fee = 2 * (bytes + 16);
  auto enough = MakeTransfer({Coinbase(*chain, 2)}, {&miner_}, {PayTo(kReward - fee, alice)}, fee);
  ASSERT_TRUE(chain->SubmitTransaction(enough).ok());
  EXPECT_EQ(relayed, 1);
}

}  // namespace
}  // namespace vlt::blockchain

namespace vlt::blockchain {
namespace {

TEST(EstimateFeeRate, Cases) {
  using Block = Mempool::CarriedBlock;
  const Block notFull{.transactions = 1, .lowestRate = 50};
  auto full = [](uint64_t lowest) { return Block{.transactions = 2, .lowestRate = lowest}; };
  const Block strangers{.transactions = 2, .lowestRate = std::nullopt};
  struct Case {
    const char* name;
    std::vector<uint64_t> rates;  // rank order
    std::vector<Block> recent;    // oldest first
    size_t blocks;
    uint64_t floor;
    uint64_t want;
  };
  // Blocks of capacity 2.
  const Case cases[] = {
      {"nothing seen", {}, {}, 1, 0, 0},
      {"nothing seen, a floor", {}, {}, 1, 3, 3},
      {"a pool that does not fill the next block", {9}, {}, 1, 0, 0},
      {"a pool that fills it: beat the last carried", {9, 4, 1}, {}, 1, 0, 5},
      {"two blocks ahead", {9, 4, 3, 1}, {}, 2, 0, 2},
      {"two blocks ahead, not filled", {9, 4, 1}, {}, 2, 0, 0},
      {"history: the median of full blocks", {}, {full(10), full(30), full(20)}, 1, 0, 21},
      {"history: a block that was not full asks nothing", {}, {notFull, notFull, full(20)}, 1, 0, 0},
      {"history: a rate not known asks nothing", {}, {strangers, strangers, full(20)}, 1, 0, 0},
      {"history over runs of two: each run asks its least", {},
       {full(10), full(30), full(20), full(40)}, 2, 0, 21},
      {"history shorter than the run", {}, {full(10)}, 2, 0, 0},
      {"the largest of pool, history and floor", {9, 8}, {full(3)}, 1, 2, 9},
      {"a rate at the top does not wrap", {UINT64_MAX, UINT64_MAX}, {}, 1, 0, UINT64_MAX},
      {"blocks beyond any room", {1, 2}, {}, SIZE_MAX, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EstimateFeeRate(c.rates, c.recent, 2, c.blocks, c.floor), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vlt::blockchain
