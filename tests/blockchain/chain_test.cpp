#include "blockchain/chain.h"
#include "blockchain/identity.h"
#include "blockchain/mempool.h"
#include "blockchain/miner.h"
#include "blockchain/peer_sync.h"
#include "common/chain_setup.h"
#include "common/identity_txs.h"
#include "common/plain_log.h"
#include "common/process.h"
#include "common/test_keys.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "log/plain.h"
#include "storage/db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace vlt::blockchain {
namespace {

using testutil::Anchor;
using testutil::MakeEd25519Key;
using testutil::MakeMLDSAKey;
using testutil::MakeTransfer;
using testutil::PayTo;
using testutil::Registration;
using testutil::TestKey;

// One mining round, as the miner's timer would run it.
void MineBlock(Chain& chain) { Miner(chain).MineBlock(); }

// The lock-free tip snapshot names the same tip as the locked getters.
void ExpectTipSnapshotMatches(const Chain& chain) {
  const std::shared_ptr<const TipSnapshot> tip = chain.Tip();
  ASSERT_NE(tip, nullptr);
  ASSERT_NE(tip->block, nullptr);
  EXPECT_EQ(tip->height, chain.GetHeight());
  EXPECT_EQ(chain.TipHeight(), tip->height);
  EXPECT_EQ(tip->block, chain.GetBestBlock());
  EXPECT_EQ(tip->block->Header.Height, tip->height);
  EXPECT_EQ(tip->hash, ledger::HashString(*chain.GetBestBlock()));
  EXPECT_EQ(tip->genesisHash, chain.GenesisHash());
}

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.MinerAddress = miner_.address;
    cfg_.BlockTime = 1;
    OpenStore();
  }
  void OpenStore() {
    auto db = storage::Database::Open(storage::DefaultConfig(dir_.path().string()));
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(*db);
  }
  std::unique_ptr<Chain> NewChain() {
    auto chain = Chain::New(*db_, cfg_);
    EXPECT_TRUE(chain.ok()) << chain.error().message();
    return chain.ok() ? std::move(*chain) : nullptr;
  }
  // Closes and reopens the store, as a restart does.
  std::unique_ptr<Chain> Restart(std::unique_ptr<Chain> chain) {
    chain.reset();
    (void)db_->Close();
    db_.reset();
    OpenStore();
    return NewChain();
  }
  // The one output of the coinbase of block `height`.
  std::pair<ledger::Hash32, uint32_t> CoinbaseOutpoint(Chain& chain, uint64_t height) {
    auto block = chain.GetBlock(height);
    EXPECT_TRUE(block.ok());
    return {(*block->Transactions)[0].TxHash, 0};
  }

  testutil::TempDir dir_;
  TestKey miner_ = MakeEd25519Key(7);
  config::Config cfg_;
  std::unique_ptr<storage::Database> db_;
};

TEST_F(ChainTest, GenesisOnAnEmptyStoreAndReloadOnRestart) {
  testutil::PlainLogCapture lines;
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  auto genesis = chain->GetBestBlock();
  const std::vector<std::string> expected = {
      "Creating genesis block...", "✅ Genesis block created at height 0",
      "   Hash: " + ledger::HashString(*genesis), "   Genesis: December 5, 2025 (3 Vuzar Ovad)"};
  EXPECT_EQ(lines.Take(), expected);
  EXPECT_EQ(chain->GetHeight(), 0u);
  EXPECT_TRUE(ledger::IsGenesis(*genesis));
  auto stored = chain->GetBlock(0);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(ledger::HashString(*stored), ledger::HashString(*genesis));
  // The reward is spendable with the miner's key: the output names its scheme.
  auto utxos = chain->GetUTXOs(miner_.address);
  ASSERT_EQ(utxos.size(), 1u);
  EXPECT_EQ(utxos[0]->KeyType, ledger::KeyTypeEd25519);
  EXPECT_EQ(utxos[0]->Amount, ledger::kGenesisReward);
  ExpectTipSnapshotMatches(*chain);
  EXPECT_EQ(chain->Tip()->genesisHash, ledger::HashString(*genesis));

  const std::string genesisHash = ledger::HashString(*genesis);
  chain = Restart(std::move(chain));
  ASSERT_NE(chain, nullptr);
  ExpectTipSnapshotMatches(*chain);
  EXPECT_EQ(chain->Tip()->genesisHash, genesisHash);
  EXPECT_EQ(lines.Take(), (std::vector<std::string>{
                              "Loading UTXO set...", "Blockchain state loaded: height=0, utxos=1"}));
  EXPECT_EQ(ledger::HashString(*chain->GetBestBlock()), genesisHash);
  // The transaction index of the store survives the restart with the chain.
  auto coinbase = chain->GetTransaction(genesis->Transactions->at(0).TxHash);
  ASSERT_TRUE(coinbase.ok()) << coinbase.error().message();
  EXPECT_EQ(coinbase->second, 0u);
  EXPECT_EQ(coinbase->first.TxHash, genesis->Transactions->at(0).TxHash);
  ledger::Hash32 unknown{};
  unknown.fill(0x42);
  EXPECT_TRUE(chain->GetTransaction(unknown).error().Is(storage::ErrNotFound()));
}

TEST_F(ChainTest, MissingMiddleBlockFailsWithTheWrappedStoreError) {
  testutil::PlainLogCapture lines;
  ledger::Block block = ledger::NewGenesisBlock(miner_.address);
  for (uint64_t h : {0, 1, 2, 4, 5}) {
    block.Header.Height = h;
    ASSERT_TRUE(db_->Write({.block = &block}).ok());
  }
  auto chain = Chain::New(*db_, cfg_);
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error().message(),
            "failed to load blockchain state: failed to load block 3: not found");
  // Nothing was written: the pointer still names block 5.
  auto best = db_->GetBestBlock();
  ASSERT_TRUE(best.ok());
  EXPECT_EQ(best->Header.Height, 5u);
}

// Start-up reads the stored blocks ahead of applying them, in batches: a
// fault at any height (a gap, a text that does not decode), in the first
// batch or well past what is read ahead, ends the load with that height's
// error, and a whole chain loads to its tip.
TEST_F(ChainTest, StartUpReplayStopsAtTheFirstFaultAtAnyHeight) {
  constexpr uint64_t kTip = 300;
  constexpr uint64_t kNone = UINT64_MAX;
  const std::string undecodable = R"({"Header":{"Height":130},"Transactions":[null]})";
  const std::string decodeError =
      ledger::DecodeBlock(undecodable, json::Reader::kUnlimited).error().message();
  struct Case {
    const char* name;
    uint64_t gap;
    uint64_t badText;
    std::string want;  // empty: loads to kTip
  };
  const std::vector<Case> cases = {
      {"whole chain", kNone, kNone, ""},
      {"gap in the first batch", 5, kNone, "failed to load block 5: not found"},
      {"gap just past the first batch", 256, kNone, "failed to load block 256: not found"},
      {"gap near the tip", 290, kNone, "failed to load block 290: not found"},
      {"text that does not decode", kNone, 130, "failed to load block 130: " + decodeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    auto opts = storage::DefaultConfig(dir.path().string());
    opts.SyncWrites = false;  // the fixture only
    auto db = storage::Database::Open(opts);
    ASSERT_TRUE(db.ok()) << db.error().message();
    ledger::Block block = ledger::NewGenesisBlock(miner_.address);
    for (uint64_t h = 0; h <= kTip; ++h) {
      if (h == c.gap) continue;
      if (h == c.badText) {
        const std::string_view text[] = {undecodable};
        ASSERT_TRUE((*db)->Write({.text = text}).ok());
        continue;
      }
      block.Header.Height = h;
      ASSERT_TRUE((*db)->Write({.block = &block}).ok());
    }
    auto chain = Chain::New(**db, cfg_);
    if (c.want.empty()) {
      ASSERT_TRUE(chain.ok()) << chain.error().message();
      EXPECT_EQ((*chain)->GetHeight(), kTip);
      EXPECT_EQ((*chain)->GetBalance(miner_.address), ledger::kGenesisReward);
    } else {
      ASSERT_FALSE(chain.ok());
      EXPECT_EQ(chain.error().message(), "failed to load blockchain state: " + c.want);
    }
  }
}

// Start-up replays the stored blocks over several read-ahead batches; the
// UTXO set it rebuilds is the one the appends made, spends included.
TEST_F(ChainTest, RestartRebuildsTheUTXOSetTheAppendsMade) {
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  const TestKey alice = MakeMLDSAKey(1);
  MineBlock(*chain);
  // Every block spends the change of the one before, paying alice a little.
  std::pair<ledger::Hash32, uint32_t> change = CoinbaseOutpoint(*chain, 1);
  uint64_t amount = 5000000000;  // of `change`
  constexpr uint64_t kFee = 1000;
  for (uint64_t i = 0; i < 200; ++i) {
    const uint64_t pays = i + 1;
    auto pay = MakeTransfer({change}, {&miner_}, {PayTo(pays, alice), PayTo(amount - pays - kFee, miner_)},
                            kFee, 1764892800 + i);
    ASSERT_TRUE(chain->SubmitTransaction(pay).ok());
    MineBlock(*chain);
    ASSERT_EQ(chain->GetBestBlock()->Header.TxCount, 2u);
    change = {pay.TxHash, 1};
    amount -= pays + kFee;
  }
  // An address's outputs in outpoint order, by value.
  const auto snapshot = [](const Chain& c, const std::string& address) {
    auto held = c.GetUTXOs(address);
    std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) {
      return std::tie(a->TxHash, a->OutputIndex) < std::tie(b->TxHash, b->OutputIndex);
    });
    std::vector<ledger::UTXO> out;
    for (const auto& u : held) out.push_back(*u);
    return out;
  };
  const auto minerBefore = snapshot(*chain, miner_.address);
  const auto aliceBefore = snapshot(*chain, alice.address);
  ASSERT_EQ(aliceBefore.size(), 200u);
  // Spent rewards and spent change are gone: the genesis reward, block 1's
  // reward spent at once, then one reward per block and the last change.
  EXPECT_EQ(minerBefore.size(), 1u + 200u + 1u);

  chain = Restart(std::move(chain));
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->GetHeight(), 201u);
  EXPECT_EQ(snapshot(*chain, miner_.address), minerBefore);
  EXPECT_EQ(snapshot(*chain, alice.address), aliceBefore);
}

TEST_F(ChainTest, MinedBlocksLinkCarryTheRewardAndSpendableTransfers) {
  testutil::PlainLogCapture lines;
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  MineBlock(*chain);
  ASSERT_EQ(chain->GetHeight(), 1u);
  auto b1 = chain->GetBestBlock();
  EXPECT_EQ(b1->Header.Version, 1u);
  EXPECT_EQ(b1->Header.Nonce, 1u);
  EXPECT_EQ(b1->Header.Difficulty, ledger::kGenesisDifficulty);
  EXPECT_EQ(b1->Header.TxCount, 1u);
  EXPECT_EQ(b1->Header.PrevBlockHash, ledger::Hash(*chain->GetBlock(0)));
  const auto& coinbase = b1->Transactions->at(0);
  EXPECT_EQ(b1->Header.MerkleRoot, coinbase.TxHash);
  const auto& cb = std::get<ledger::Coinbase>(coinbase.Data);
  EXPECT_EQ(cb.ExtraData, ledger::Bytes({'B', 'l', 'o', 'c', 'k', ' ', '1'}));
  EXPECT_EQ(cb.Outputs->at(0).Amount, 5000000000u);
  EXPECT_TRUE(lines.Contains("✅ Block 1 added: " + ledger::HashString(*b1) + " (1 txs)"));

  // Spend the block 1 reward to an ML-DSA-44 key, then spend that output.
  const TestKey alice = MakeMLDSAKey(1);
  auto pay = MakeTransfer({CoinbaseOutpoint(*chain, 1)}, {&miner_},
                          {PayTo(3000000000, alice), PayTo(1999999000, miner_)}, 1000);
  ASSERT_TRUE(chain->SubmitTransaction(pay).ok());
  MineBlock(*chain);
  EXPECT_EQ(chain->GetBestBlock()->Header.TxCount, 2u);
  EXPECT_EQ(chain->GetBalance(alice.address), 3000000000u);
  EXPECT_EQ(chain->GetMempool().Size(), 0);

  const TestKey bob = MakeEd25519Key(2);
  auto onward = MakeTransfer({{pay.TxHash, 0}}, {&alice}, {PayTo(2999999000, bob)}, 1000);
  ASSERT_TRUE(chain->SubmitTransaction(onward).ok());
  MineBlock(*chain);
  EXPECT_EQ(chain->GetBalance(alice.address), 0u);
  EXPECT_EQ(chain->GetBalance(bob.address), 2999999000u);

  // The same output again is refused: it is spent.
  auto again = MakeTransfer({{pay.TxHash, 0}}, {&alice}, {PayTo(1, bob)}, 0, 1764892801);
  EXPECT_EQ(chain->SubmitTransaction(again).error().message(),
            "input 0 references non-existent UTXO");
}

TEST_F(ChainTest, MiningCarriesOneOfTwoConflictingTransfersAndDropsInvalidOnes) {
  testutil::PlainLogCapture lines;
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  MineBlock(*chain);
  const TestKey alice = MakeMLDSAKey(1);
  const auto outpoint = CoinbaseOutpoint(*chain, 1);
  auto first = MakeTransfer({outpoint}, {&miner_}, {PayTo(100, alice)}, 0, 1764892801);
  auto second = MakeTransfer({outpoint}, {&miner_}, {PayTo(200, alice)}, 0, 1764892802);
  ASSERT_TRUE(chain->SubmitTransaction(first).ok());
  // First seen wins: the second submitter hears it at once.
  EXPECT_EQ(chain->SubmitTransaction(second).error().message(),
            "input already spent by pending transaction " + ledger::HashString(first));
  // A transaction listing one outpoint twice is never valid in a block.
  const TestKey bob = MakeEd25519Key(2);
  MineBlock(*chain);  // carries `first`
  const auto change = std::make_pair(chain->GetBlock(2)->Transactions->at(0).TxHash, uint32_t{0});
  auto twice = MakeTransfer({change, change}, {&miner_, &miner_}, {PayTo(300, bob)}, 0);
  ASSERT_TRUE(chain->GetMempool().Add(twice));

  auto block = chain->GetBlock(2);
  ASSERT_TRUE(block.ok());
  ASSERT_EQ(block->Header.TxCount, 2u);
  EXPECT_EQ(block->Transactions->at(1).TxHash, first.TxHash);
  EXPECT_EQ(chain->GetMempool().Size(), 1);

  MineBlock(*chain);
  EXPECT_EQ(chain->GetMempool().Size(), 0);
  EXPECT_EQ(chain->GetBestBlock()->Header.TxCount, 1u);
  EXPECT_TRUE(lines.Contains("Removed invalid transaction " + ledger::HashString(twice)));
  // Once `first` is carried, the output is spent: `second` is refused by the ledger.
  EXPECT_EQ(chain->SubmitTransaction(second).error().message(),
            "input 0 references non-existent UTXO");
}

// A mined block carries at most max_block_transactions besides its
// coinbase; the rest stay pending for the next round.
TEST_F(ChainTest, AMinedBlockCarriesAtMostMaxBlockTransactions) {
  cfg_.MaxBlockTransactions = 2;
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  for (int i = 0; i < 3; ++i) MineBlock(*chain);
  const TestKey alice = MakeMLDSAKey(1);
  for (uint64_t h = 1; h <= 3; ++h) {
    auto pay = MakeTransfer({CoinbaseOutpoint(*chain, h)}, {&miner_}, {PayTo(100, alice)}, 0);
    ASSERT_TRUE(chain->SubmitTransaction(pay).ok()) << h;
  }
  MineBlock(*chain);
  EXPECT_EQ(chain->GetBestBlock()->Header.TxCount, 3u);
  EXPECT_EQ(chain->GetMempool().Size(), 1);
  MineBlock(*chain);
  EXPECT_EQ(chain->GetBestBlock()->Header.TxCount, 2u);
  EXPECT_EQ(chain->GetMempool().Size(), 0);
  EXPECT_EQ(chain->GetBalance(alice.address), 300u);
}

// The round trusts the judgement made on admission only while every input
// is still there: once the outputs are replaced (a peer's genesis adopted),
// a pending transfer is judged again and dropped with the ledger's reason.
TEST_F(ChainTest, APendingTransferWhoseInputIsGoneIsJudgedAgainAndDropped) {
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  const TestKey alice = MakeMLDSAKey(1);
  auto pay = MakeTransfer({CoinbaseOutpoint(*chain, 0)}, {&miner_}, {PayTo(100, alice)}, 0);
  ASSERT_TRUE(chain->SubmitTransaction(pay).ok());
  const TestKey stranger = MakeEd25519Key(9);
  auto adopted = chain->AdoptGenesis(
      std::make_shared<const ledger::Block>(ledger::NewGenesisBlock(stranger.address)));
  ASSERT_TRUE(adopted.ok() && *adopted);
  testutil::PlainLogCapture lines;
  MineBlock(*chain);
  EXPECT_EQ(chain->GetHeight(), 1u);
  EXPECT_EQ(chain->GetBestBlock()->Header.TxCount, 1u);
  EXPECT_EQ(chain->GetMempool().Size(), 0);
  EXPECT_TRUE(lines.Contains("Removed invalid transaction " + ledger::HashString(pay) +
                             " from mempool: input 0 references non-existent UTXO"));
}

// A block with a coinbase at `height` and `txs` after it, with a correct
// header.
ledger::Block MakeBlock(Chain& chain, uint64_t height, std::vector<ledger::Transaction> txs) {
  return testutil::PeerBlockOnTip(chain, height, 5000000000, std::move(txs));
}

TEST_F(ChainTest, ValidateBlockRefusals) {
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  MineBlock(*chain);
  const TestKey alice = MakeMLDSAKey(1);
  const auto outpoint = CoinbaseOutpoint(*chain, 1);
  auto spend1 = MakeTransfer({outpoint}, {&miner_}, {PayTo(100, alice)}, 0, 1764892801);
  auto spend2 = MakeTransfer({outpoint}, {&miner_}, {PayTo(200, alice)}, 0, 1764892802);
  auto missing = MakeTransfer({{ledger::Hash32{9}, 0}}, {&miner_}, {PayTo(1, alice)}, 0);
  // Spends an output made earlier in the same block: not in the set yet.
  auto chained = MakeTransfer({{spend1.TxHash, 0}}, {&alice}, {PayTo(50, alice)}, 0);

  struct Case {
    const char* name;
    std::function<ledger::Block()> make;
    std::string error;  // prefix; empty means valid
  };
  const std::vector<Case> cases = {
      {"coinbase only", [&] { return MakeBlock(*chain, 2, {}); }, ""},
      {"empty",
       [&] {
         auto b = MakeBlock(*chain, 2, {});
         b.Transactions->clear();
         return b;
       },
       "block has no transactions"},
      {"first not coinbase",
       [&] {
         auto b = MakeBlock(*chain, 2, {spend1});
         b.Transactions->erase(b.Transactions->begin());
         b.Header.TxCount = 1;
         b.Header.MerkleRoot = ledger::CalculateMerkleRoot(b);
         return b;
       },
       "first transaction must be coinbase"},
      {"tx count", [&] { auto b = MakeBlock(*chain, 2, {spend1}); b.Header.TxCount = 3; return b; },
       "block transaction count 3 does not match its 2 transactions"},
      {"merkle root",
       [&] { auto b = MakeBlock(*chain, 2, {spend1}); b.Header.MerkleRoot[0] ^= 1; return b; },
       "block merkle root does not match its transactions"},
      {"missing input", [&] { return MakeBlock(*chain, 2, {spend1, missing}); },
       "invalid transaction 2 in block: input 0 references non-existent UTXO"},
      {"double spend across transactions", [&] { return MakeBlock(*chain, 2, {spend1, spend2}); },
       "double-spend in block: UTXO "},
      {"spend of an output made in the same block",
       [&] { return MakeBlock(*chain, 2, {spend1, chained}); },
       "invalid transaction 2 in block: input 0 references non-existent UTXO"},
  };
  for (const auto& c : cases) {
    const ledger::Block b = c.make();
    auto st = chain->ValidateBlock(b);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message().substr(0, c.error.size()), c.error) << c.name;
    }
  }

  // The double-spend message carries the 36 raw key bytes.
  const ledger::Block ds = MakeBlock(*chain, 2, {spend1, spend2});
  const auto key = ledger::makeUTXOKey(outpoint.first, outpoint.second);
  EXPECT_EQ(chain->ValidateBlock(ds).error().message(),
            "double-spend in block: UTXO " +
                std::string(reinterpret_cast<const char*>(key.data()), key.size()) +
                " spent multiple times");
}

// The clock set on the chain is the one its rules and its miner read: a time
// long past, where the system clock would let every stamp below pass.
TEST_F(ChainTest, TheChainsClockJudgesFutureStampsAndStampsMinedBlocks) {
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  const uint64_t now = chain->GetBestBlock()->Header.Timestamp + 1000;
  chain->SetClock([now] { return now; });
  EXPECT_EQ(chain->Now(), now);

  MineBlock(*chain);
  ASSERT_EQ(chain->GetHeight(), 1u);
  EXPECT_EQ(chain->GetBestBlock()->Header.Timestamp, now);

  constexpr uint64_t kTwoHours = 2 * 60 * 60;
  const struct {
    uint64_t stamp;
    bool valid;
  } cases[] = {{now, true}, {now + kTwoHours, true}, {now + kTwoHours + 1, false}};
  for (const auto& c : cases) {
    ledger::Block b = MakeBlock(*chain, 2, {});
    b.Header.Timestamp = c.stamp;
    const Status st = chain->ValidateBlock(b);
    if (c.valid) {
      EXPECT_TRUE(st.ok()) << c.stamp << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.stamp;
      EXPECT_EQ(st.error().message(),
                fmt::format("block timestamp {} is more than 2 hours ahead of the node's clock {}",
                            c.stamp, now));
    }
  }
}

TEST_F(ChainTest, AddBlockIsAllOrNothing) {
  testutil::PlainLogCapture lines;
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  const TestKey alice = MakeMLDSAKey(1);
  MineBlock(*chain);
  auto pending = MakeTransfer({CoinbaseOutpoint(*chain, 1)}, {&miner_}, {PayTo(100, alice)}, 0);
  ASSERT_TRUE(chain->SubmitTransaction(pending).ok());
  auto block = std::make_shared<const ledger::Block>(MakeBlock(*chain, 2, {pending}));

  const std::shared_ptr<const TipSnapshot> before = chain->Tip();
  db_->FailNextSaveForTest(Error("disk on fire"));
  EXPECT_EQ(chain->AddBlock(block, false).error().message(), "disk on fire");
  EXPECT_EQ(chain->GetHeight(), 1u);
  EXPECT_EQ(chain->Tip(), before);  // nothing new was published
  EXPECT_EQ(chain->GetMempool().Size(), 1);
  EXPECT_EQ(chain->GetBalance(alice.address), 0u);
  EXPECT_FALSE(chain->GetBlock(2).ok());

  // A block that does not extend the tip is refused and stores nothing.
  auto gap = std::make_shared<const ledger::Block>(MakeBlock(*chain, 3, {}));
  EXPECT_EQ(chain->AddBlock(gap, false).error().message(),
            "block height 3 does not extend the tip at height 1");
  auto stale = std::make_shared<const ledger::Block>(MakeBlock(*chain, 1, {}));
  EXPECT_FALSE(chain->AddBlock(stale, false).ok());
  EXPECT_FALSE(chain->GetBlock(3).ok());

  ASSERT_TRUE(chain->AddBlock(block, true).ok());  // no network: nothing sent, no error
  EXPECT_EQ(chain->GetHeight(), 2u);
  ExpectTipSnapshotMatches(*chain);
  // A snapshot once taken keeps naming the tip it was taken at.
  EXPECT_EQ(before->height, 1u);
  EXPECT_EQ(before->hash, ledger::HashString(*chain->GetBlock(1)));
  EXPECT_EQ(chain->GetMempool().Size(), 0);
  EXPECT_EQ(chain->GetBalance(alice.address), 100u);
}

// An accepted block is applied from what its own validation read, never
// from another block judged at that height before it, and a large block
// (its text made beside the validation) is stored as its exact encoding.
TEST_F(ChainTest, AnAcceptedBlockIsAppliedFromWhatItsOwnValidationRead) {
  testutil::PlainLogCapture lines;
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  const TestKey alice = MakeEd25519Key(1);
  const TestKey bob = MakeEd25519Key(2);
  const TestKey carol = MakeEd25519Key(3);
  constexpr uint32_t kEach = 70;  // transfers a block: enough to be written on several cores
  MineBlock(*chain);

  auto fanOut = MakeTransfer({CoinbaseOutpoint(*chain, 1)}, {&miner_},
                             std::vector<ledger::TxOutput>(2 * kEach, PayTo(1000, alice)), 0);
  auto block2 = std::make_shared<const ledger::Block>(MakeBlock(*chain, 2, {fanOut}));
  bool invalid = false;
  ASSERT_TRUE(chain->AcceptBlock(block2, &invalid, false).ok());
  EXPECT_EQ(chain->GetBalance(alice.address), 2 * kEach * 1000u);

  // Two blocks of as many transfers, the first half of the outputs to bob,
  // the second to carol; each as a peer's block, decoded from its text.
  auto transfersTo = [&](const TestKey& to, uint32_t first) {
    std::vector<ledger::Transaction> txs;
    for (uint32_t i = first; i < first + kEach; ++i) {
      txs.push_back(MakeTransfer({{fanOut.TxHash, i}}, {&alice}, {PayTo(1000, to)}, 0));
    }
    return txs;
  };
  auto peerBlock = [&](uint64_t height, std::vector<ledger::Transaction> txs) {
    auto decoded = ledger::DecodeBlock(ledger::Encode(MakeBlock(*chain, height, std::move(txs))));
    EXPECT_TRUE(decoded.ok());
    return std::make_shared<const ledger::Block>(std::move(*decoded));
  };
  auto toBob = peerBlock(3, transfersTo(bob, 0));
  auto toCarol = peerBlock(3, transfersTo(carol, kEach));
  // `toCarol` judged first at the same height: accepting `toBob` applies `toBob`.
  ASSERT_TRUE(chain->ValidateBlock(*toCarol).ok());
  ASSERT_TRUE(chain->AcceptBlock(toBob, &invalid, false).ok());
  EXPECT_EQ(chain->GetBalance(bob.address), kEach * 1000u);
  EXPECT_EQ(chain->GetBalance(carol.address), 0u);

  toCarol = peerBlock(4, transfersTo(carol, kEach));
  ASSERT_TRUE(chain->AcceptBlock(toCarol, &invalid, false).ok());
  EXPECT_EQ(chain->GetBalance(carol.address), kEach * 1000u);
  EXPECT_EQ(chain->GetBalance(alice.address), 0u);
  for (const auto& appended : {block2, toBob, toCarol}) {
    auto stored = chain->GetStore().GetBlockJSON(appended->Header.Height);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored, ledger::Encode(*appended)) << "height " << appended->Header.Height;
  }
  auto where = chain->GetTransaction(toCarol->Transactions->back().TxHash);
  ASSERT_TRUE(where.ok());
  EXPECT_EQ(where->second, 4u);
}

// A block whose text is large has it written to the store while its
// transactions are validated. A refused block's text, or one left by a stop
// before the append, is never served as a block of the chain, and the block
// that is then accepted at that height is stored exactly.
TEST_F(ChainTest, ALargeBlocksTextWrittenAheadIsNeverTakenForTheChain) {
  testutil::PlainLogCapture lines;
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  const TestKey alice = MakeMLDSAKey(1);
  const TestKey bob = MakeEd25519Key(2);
  constexpr uint32_t kEach = 200;  // ML-DSA-44 transfers: over 1 MiB of text
  MineBlock(*chain);
  auto fanOut = MakeTransfer({CoinbaseOutpoint(*chain, 1)}, {&miner_},
                             std::vector<ledger::TxOutput>(kEach, PayTo(1000, alice)), 0);
  ASSERT_TRUE(chain->AddBlock(std::make_shared<const ledger::Block>(MakeBlock(*chain, 2, {fanOut})),
                              false)
                  .ok());
  std::vector<ledger::Transaction> transfers;
  for (uint32_t i = 0; i < kEach; ++i) {
    transfers.push_back(MakeTransfer({{fanOut.TxHash, i}}, {&alice}, {PayTo(1000, bob)}, 0));
  }
  auto good = std::make_shared<const ledger::Block>(MakeBlock(*chain, 3, transfers));
  ASSERT_GE(ledger::Encode(*good).size(), size_t{1} << 20);
  // The same but for one signature byte of the last transfer (the carried
  // hash leaves signatures out, so only the signature check finds it).
  std::get<ledger::Transfer>(transfers.back().Data).Inputs->at(0).Signature->at(7) ^= 1;
  auto bad = std::make_shared<const ledger::Block>(MakeBlock(*chain, 3, transfers));

  bool invalid = false;
  const Status refused = chain->AcceptBlock(bad, &invalid, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(invalid);
  EXPECT_EQ(refused.error().message(),
            fmt::format("invalid transaction {} in block: invalid signature on input 0", kEach));
  EXPECT_EQ(chain->GetHeight(), 2u);
  EXPECT_FALSE(chain->GetBlock(3).ok());
  EXPECT_FALSE(db_->GetBlockJSON(3).ok()) << "the refused block's text was deleted";

  // As a stop between the write ahead and the append leaves the store.
  const std::string badText = ledger::Encode(*bad);
  const std::string_view badPieces[] = {badText};
  ASSERT_TRUE(db_->StageBlock(*bad, badPieces).ok());
  chain = Restart(std::move(chain));
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->GetHeight(), 2u);
  EXPECT_TRUE(db_->GetBlockJSON(3).ok());
  EXPECT_EQ(chain->GetBlock(3).error().message(), storage::ErrNotFound().message());

  // A failed store write refuses the append, not the block, and leaves no text.
  db_->FailNextSaveForTest(Error("disk on fire"));
  EXPECT_EQ(chain->AcceptBlock(good, &invalid, false).error().message(), "disk on fire");
  EXPECT_FALSE(invalid);
  EXPECT_FALSE(db_->GetBlockJSON(3).ok());
  EXPECT_EQ(chain->GetHeight(), 2u);

  ASSERT_TRUE(chain->AcceptBlock(good, &invalid, false).ok());
  EXPECT_EQ(chain->GetHeight(), 3u);
  EXPECT_EQ(chain->GetBalance(bob.address), kEach * 1000u);
  ExpectTipSnapshotMatches(*chain);
  chain = Restart(std::move(chain));
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->GetHeight(), 3u);
  EXPECT_EQ(*chain->GetStore().GetBlockJSON(3), ledger::Encode(*good));
  EXPECT_EQ(chain->GetBalance(bob.address), kEach * 1000u);
  auto where = chain->GetTransaction(good->Transactions->back().TxHash);
  ASSERT_TRUE(where.ok());
  EXPECT_EQ(where->second, 3u);
}

TEST_F(ChainTest, IdentityRecordsCarryTheirHeightAndSurviveARestart) {
  testutil::PlainLogCapture lines;
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  ASSERT_TRUE(chain->SubmitTransaction(Registration("did:vlt:alice", 1764892800)).ok());
  MineBlock(*chain);
  ASSERT_TRUE(chain->SubmitTransaction(Anchor("did:vlt:alice", 5)).ok());
  // The same DID again: the block is appended, the registry keeps the first.
  ASSERT_TRUE(chain->SubmitTransaction(Registration("did:vlt:alice", 1764892801)).ok());
  MineBlock(*chain);
  EXPECT_TRUE(lines.Contains(
      "⚠️  Warning processing identity transaction: DID already registered: did:vlt:alice"));
  EXPECT_EQ(chain->GetHeight(), 2u);

  for (int run = 0; run < 2; ++run) {
    auto doc = chain->GetIdentityRegistry().GetDID("did:vlt:alice");
    ASSERT_TRUE(doc.ok()) << "run " << run;
    EXPECT_EQ((*doc)->BlockHeight, 1u);
    EXPECT_EQ((*doc)->Timestamp, 1764892800u);
    auto proofs = chain->GetIdentityRegistry().GetProofs("did:vlt:alice");
    ASSERT_EQ(proofs.size(), 1u);
    EXPECT_EQ(proofs[0]->BlockHeight, 2u);
    lines.Take();
    chain = Restart(std::move(chain));
    ASSERT_NE(chain, nullptr);
    // The replay is quiet.
    EXPECT_FALSE(lines.Contains("Warning processing identity transaction"));
  }
}

TEST(BlockReward, HalvesEvery210000Blocks) {
  const std::vector<std::pair<uint64_t, uint64_t>> table = {
      {1, 5000000000},     {209999, 5000000000}, {210000, 2500000000},
      {6720000, 1},        {6929999, 1},         {6930000, 0},
      {UINT64_MAX, 0}};
  for (const auto& [height, reward] : table) {
    EXPECT_EQ(Chain::CalculateBlockReward(height), reward) << height;
  }
}

// Records what the chain asks the network to do.
struct FakeNetwork {
  std::mutex mu;
  std::vector<uint64_t> sentHeights;
  std::vector<std::pair<uint64_t, uint64_t>> requests;
  PeerNetwork Capabilities() {
    PeerNetwork n;
    n.SendBlockToPeer = [this](const PeerHandle&, const ledger::Block& b) {
      std::lock_guard lock(mu);
      sentHeights.push_back(b.Header.Height);
      return true;
    };
    n.RequestBlocks = [this](uint64_t from, uint64_t to, const PeerHandle&) {
      std::lock_guard lock(mu);
      requests.emplace_back(from, to);
    };
    return n;
  }
};

TEST_F(ChainTest, SendBlocksToPeerClampsTheRange) {
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  PeerSync sync(*chain);
  for (int i = 0; i < 3; ++i) MineBlock(*chain);
  struct Case {
    uint64_t from, to;
    std::string line;
    std::vector<uint64_t> sent;
  };
  const std::vector<Case> cases = {
      {0, 1000, "Sending blocks 0-3 to peer", {0, 1, 2, 3}},
      {2, 2, "Sending blocks 2-2 to peer", {2}},
      {20, 30, "Sending blocks 20-3 to peer", {}},
      {5, 3, "Sending blocks 5-3 to peer", {}},
  };
  for (const auto& c : cases) {
    FakeNetwork net;
    chain->SetPeerNetwork(net.Capabilities());
    testutil::PlainLogCapture lines;
    sync.SendBlocksToPeer(c.from, c.to, nullptr);
    EXPECT_EQ(lines.Take(), std::vector<std::string>{c.line});
    EXPECT_EQ(net.sentHeights, c.sent);
  }
}

TEST_F(ChainTest, LongRangesAreClampedTo101Blocks) {
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  PeerSync sync(*chain);
  for (int i = 0; i < 105; ++i) MineBlock(*chain);
  FakeNetwork net;
  chain->SetPeerNetwork(net.Capabilities());
  testutil::PlainLogCapture lines;
  sync.SendBlocksToPeer(0, 1000, nullptr);
  EXPECT_EQ(lines.Take(), std::vector<std::string>{"Sending blocks 0-100 to peer"});
  EXPECT_EQ(net.sentHeights.size(), 101u);
}

TEST_F(ChainTest, PeerTransactionsAreJudgedBeforeTheMempool) {
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  PeerSync sync(*chain);
  MineBlock(*chain);
  testutil::PlainLogCapture lines;
  sync.HandlePeerTransaction("not json", "peer1");
  const auto coinbase = ledger::NewCoinbaseTransaction(9, "x", 1, "");
  sync.HandlePeerTransaction(ledger::Encode(coinbase), "peer1");
  const TestKey alice = MakeMLDSAKey(1);
  auto good = MakeTransfer({CoinbaseOutpoint(*chain, 1)}, {&miner_}, {PayTo(100, alice)}, 0);
  sync.HandlePeerTransaction(ledger::Encode(good), "peer1");
  auto lines2 = lines.Take();
  ASSERT_EQ(lines2.size(), 4u);
  EXPECT_EQ(lines2[0].rfind("Invalid transaction from peer peer1: ", 0), 0u);
  EXPECT_EQ(lines2[1], "Rejected transaction from peer peer1: coinbase transactions cannot be submitted");
  EXPECT_EQ(lines2[2], "Transaction " + ledger::HashString(good) + " added from peer peer1");
  // The detail line (debug once routed to the production log).
  EXPECT_EQ(lines2[3], "Transaction " + ledger::HashString(good) +
                           " accepted into the mempool from peer peer1");
  EXPECT_EQ(chain->GetMempool().Size(), 1);
}

TEST_F(ChainTest, PeerBlocksAppendAndABlockAheadAsksForTheGap) {
  // A second chain on its own store produces blocks that ours receives.
  testutil::TempDir otherDir;
  auto otherDb = storage::Database::Open(storage::DefaultConfig(otherDir.path().string()));
  ASSERT_TRUE(otherDb.ok());
  auto other = Chain::New(**otherDb, cfg_);
  ASSERT_TRUE(other.ok());
  for (int i = 0; i < 3; ++i) MineBlock(**other);
  // Both on one network: ours starts from the other's genesis block.
  otherDir.WriteFile("genesis.json", ledger::Encode(*(*other)->GetBlock(0)));
  cfg_.GenesisFile = (otherDir.path() / "genesis.json").string();

  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  PeerSync sync(*chain);
  FakeNetwork net;
  chain->SetPeerNetwork(net.Capabilities());
  auto peer = std::make_shared<int>(1);
  testutil::PlainLogCapture lines;
  sync.HandlePeerBlock(ledger::Encode(*(*other)->GetBlock(3)), "peerA", peer);
  EXPECT_EQ(chain->GetHeight(), 0u);
  ASSERT_EQ(net.requests.size(), 1u);
  EXPECT_EQ(net.requests[0], (std::pair<uint64_t, uint64_t>{1, 3}));
  // A second block ahead while that range is arriving asks nothing more.
  sync.HandlePeerBlock(ledger::Encode(*(*other)->GetBlock(3)), "peerA", peer);
  EXPECT_EQ(net.requests.size(), 1u);

  for (uint64_t h = 1; h <= 3; ++h) {
    sync.HandlePeerBlock(ledger::Encode(*(*other)->GetBlock(h)), "peerA", peer);
  }
  EXPECT_EQ(chain->GetHeight(), 3u);
  EXPECT_TRUE(lines.Contains("✅ Block 3 added from peer peerA"));
  // Both chains paid the same miner for their own genesis and blocks 1 to 3.
  EXPECT_EQ(chain->GetBalance(miner_.address), (*other)->GetBalance(miner_.address));
  sync.HandlePeerBlock("{", "peerA", peer);
  EXPECT_TRUE(lines.Contains("Invalid block from peer peerA: "));
  (void)(*otherDb)->Close();
}

// A payload nested nearly as deep as the decoder accepts would make every
// block carrying it unreadable; it must never reach a block.
TEST_F(ChainTest, DeeplyNestedPayloadsAreRefusedBeforeTheMempool) {
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  std::string payload(505, '[');
  payload += std::string(505, ']');
  const std::string tx = R"({"version":1,"type":0,"timestamp":1,"data":)" + payload +
                         R"(,"signature":null,"tx_hash":[1]})";
  auto decoded = ledger::DecodeTransaction(tx);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(chain->SubmitTransaction(*decoded).error().message(),
            "transaction payload nested deeper than 500 levels");
  testutil::PlainLogCapture lines;
  ASSERT_TRUE(chain->GetMempool().Add(*decoded));  // as if it had slipped in
  MineBlock(*chain);
  EXPECT_EQ(chain->GetHeight(), 1u);  // the round still makes its block
  EXPECT_EQ(chain->GetMempool().Size(), 0);
  EXPECT_TRUE(lines.Contains("nested deeper than 500 levels"));
}

TEST_F(ChainTest, MiningRefusesANonPositiveBlockTime) {
  cfg_.BlockTime = 0;
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  testutil::PlainLogCapture lines;
  Miner(*chain).Start();  // starts nothing
  EXPECT_TRUE(lines.Contains("Mining not started"));
}

// The miner's own thread mines on its timer until Stop, which joins it: no
// round runs once Stop has returned. Start twice and Stop twice are harmless.
TEST_F(ChainTest, TheMinerThreadMinesUntilStopped) {
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  testutil::PlainLogCapture lines;
  Miner miner(*chain);
  miner.Start();
  miner.Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (chain->GetHeight() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  miner.Stop();
  const uint64_t height = chain->GetHeight();
  EXPECT_GE(height, 1u);
  miner.Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(chain->GetHeight(), height);
  const auto taken = lines.Take();
  EXPECT_EQ(std::count(taken.begin(), taken.end(), "⛏️  Mining started..."), 1);
}

}  // namespace
}  // namespace vlt::blockchain

namespace vlt::blockchain {
namespace {

// What the chain asked the network to do, beyond blocks and ranges.
struct RecordingNetwork {
  std::mutex mu;
  std::vector<std::pair<uint64_t, const void*>> blocks;        // height, except
  std::vector<std::pair<ledger::Hash32, const void*>> txs;     // hash, except
  std::vector<std::pair<uint64_t, uint64_t>> requests;
  std::vector<const void*> disconnected;
  std::vector<std::pair<std::string, bool>> announced;         // genesis, announce
  PeerNetwork Capabilities() {
    PeerNetwork n;
    n.BroadcastBlock = [this](const ledger::Block& b, const PeerHandle& except) {
      std::lock_guard lock(mu);
      blocks.emplace_back(b.Header.Height, except.get());
    };
    n.BroadcastTransaction = [this](const ledger::Transaction& tx, const PeerHandle& except) {
      std::lock_guard lock(mu);
      txs.emplace_back(tx.TxHash, except.get());
    };
    n.RequestBlocks = [this](uint64_t from, uint64_t to, const PeerHandle&) {
      std::lock_guard lock(mu);
      requests.emplace_back(from, to);
    };
    n.DisconnectPeer = [this](const PeerHandle& p) {
      std::lock_guard lock(mu);
      disconnected.push_back(p.get());
    };
    n.UpdateChainInfo = [this](uint64_t, const std::string& genesis, bool announce) {
      std::lock_guard lock(mu);
      announced.emplace_back(genesis, announce);
    };
    return n;
  }
};

std::shared_ptr<log::Logger> CapturingLogger(std::shared_ptr<std::string> out) {
  log::Logger::Options o;
  o.mode = log::Logger::Mode::Production;
  o.write = [out](std::string_view line) { out->append(line); };
  return log::Logger::NewWithOptions(std::move(o));
}

size_t Occurrences(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class NetworkChainTest : public ChainTest {
 protected:
  // A chain of its own genesis and `blocks` mined blocks on another store.
  // With `ownMiner`, it pays otherMiner_, so its genesis differs from ours.
  void MakeOther(int blocks, bool ownMiner = false) {
    auto db = storage::Database::Open(storage::DefaultConfig(otherDir_.path().string()));
    ASSERT_TRUE(db.ok());
    otherDb_ = std::move(*db);
    otherCfg_ = cfg_;
    if (ownMiner) otherCfg_.MinerAddress = otherMiner_.address;
    auto other = Chain::New(*otherDb_, otherCfg_);
    ASSERT_TRUE(other.ok());
    other_ = std::move(*other);
    for (int i = 0; i < blocks; ++i) MineBlock(*other_);
  }
  std::string OtherBlock(uint64_t h) { return ledger::Encode(*other_->GetBlock(h)); }
  void TearDown() override {
    other_.reset();
    if (otherDb_) (void)otherDb_->Close();
  }

  testutil::TempDir otherDir_;
  TestKey otherMiner_ = MakeEd25519Key(9);
  config::Config otherCfg_;
  std::unique_ptr<storage::Database> otherDb_;
  std::unique_ptr<Chain> other_;
  std::shared_ptr<std::string> logText_ = std::make_shared<std::string>();
  std::shared_ptr<log::Logger> logger_ = CapturingLogger(logText_);
};

TEST_F(NetworkChainTest, AFreshNodeAdoptsTheFirstChainAheadAndRefusesAnyOther) {
  testutil::PlainLogCapture lines;
  MakeOther(3, true);
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  PeerSync sync(*chain);
  ASSERT_NE(chain->GenesisHash(), other_->GenesisHash());
  RecordingNetwork net;
  chain->SetPeerNetwork(net.Capabilities());
  auto peer = std::make_shared<int>(1);

  // A peer with nothing but its own genesis is neither followed nor refused.
  auto fresh = std::make_shared<int>(2);
  sync.HandlePeerHandshake(*logger_, {"fresh", "127.0.0.1:2", 0, std::string(64, 'c')}, fresh);
  EXPECT_TRUE(net.requests.empty());
  EXPECT_TRUE(net.disconnected.empty());

  sync.HandlePeerHandshake(*logger_, {"miner", "127.0.0.1:1", 3, other_->GenesisHash()}, peer);
  ASSERT_EQ(net.requests, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
  // Block 0 of some other chain is not taken.
  sync.HandlePeerBlock(ledger::Encode(ledger::NewGenesisBlock("vlt1someoneelse")), "miner", peer);
  EXPECT_NE(chain->GenesisHash(), other_->GenesisHash());
  sync.HandlePeerBlock(OtherBlock(0), "miner", peer);
  EXPECT_EQ(chain->GenesisHash(), other_->GenesisHash());
  EXPECT_EQ(ledger::HashString(*chain->GetBlock(0)), other_->GenesisHash());
  ExpectTipSnapshotMatches(*chain);
  EXPECT_TRUE(lines.Contains("✅ Joined the chain of peer miner: genesis " + other_->GenesisHash()));
  ASSERT_FALSE(net.announced.empty());
  EXPECT_EQ(net.announced.back(), std::make_pair(other_->GenesisHash(), true));
  ASSERT_EQ(net.requests.size(), 2u);
  EXPECT_EQ(net.requests[1], (std::pair<uint64_t, uint64_t>{1, 3}));
  for (uint64_t h = 1; h <= 3; ++h) sync.HandlePeerBlock(OtherBlock(h), "miner", peer);
  EXPECT_EQ(chain->GetHeight(), 3u);
  ExpectTipSnapshotMatches(*chain);
  EXPECT_EQ(chain->GetBalance(otherMiner_.address), other_->GetBalance(otherMiner_.address));
  EXPECT_EQ(chain->GetBalance(miner_.address), 0u);

  // Now on a chain with blocks: a peer ahead on another chain is refused,
  // logged once, disconnected, and nothing of it is taken.
  auto stranger = std::make_shared<int>(3);
  const std::string strangerGenesis(64, 'a');
  for (int i = 0; i < 2; ++i) {
    sync.HandlePeerHandshake(*logger_, {"stranger", "127.0.0.1:3", 9, strangerGenesis}, stranger);
  }
  logger_->Flush();
  EXPECT_EQ(Occurrences(*logText_, "peer on another chain"), 1u) << *logText_;
  EXPECT_NE(logText_->find(strangerGenesis), std::string::npos);
  EXPECT_NE(logText_->find(other_->GenesisHash()), std::string::npos);
  EXPECT_EQ(net.disconnected, (std::vector<const void*>{stranger.get(), stranger.get()}));
  MineBlock(*other_);
  lines.Take();
  sync.HandlePeerBlock(OtherBlock(4), "stranger", stranger);
  const TestKey alice = MakeMLDSAKey(1);
  auto pay = MakeTransfer({CoinbaseOutpoint(*chain, 1)}, {&otherMiner_}, {PayTo(100, alice)}, 0);
  sync.HandlePeerTransaction(ledger::Encode(pay), "stranger", stranger);
  EXPECT_EQ(chain->GetHeight(), 3u);
  EXPECT_EQ(chain->GetMempool().Size(), 0);
  EXPECT_TRUE(lines.Take().empty());
  // The same block from a peer on our chain is taken.
  sync.HandlePeerBlock(OtherBlock(4), "miner", peer);
  EXPECT_EQ(chain->GetHeight(), 4u);
}

// Without a handshake (a relayed block far ahead) the adoption starts from
// block 1 of the range asked for, and the catch-up then resumes at once.
TEST_F(NetworkChainTest, AdoptionFromABlockAheadResumesTheRange) {
  testutil::PlainLogCapture lines;
  MakeOther(3, true);
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  PeerSync sync(*chain);
  RecordingNetwork net;
  chain->SetPeerNetwork(net.Capabilities());
  auto peer = std::make_shared<int>(1);
  sync.HandlePeerBlock(OtherBlock(3), "miner", peer);
  sync.HandlePeerBlock(OtherBlock(1), "miner", peer);  // first block of the range
  sync.HandlePeerBlock(OtherBlock(2), "miner", peer);  // refused: we have not switched yet
  sync.HandlePeerBlock(OtherBlock(0), "miner", peer);
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(net.requests, (Ranges{{1, 3}, {0, 0}, {1, 3}}));
  for (uint64_t h = 1; h <= 3; ++h) sync.HandlePeerBlock(OtherBlock(h), "miner", peer);
  EXPECT_EQ(chain->GetHeight(), 3u);
  EXPECT_EQ(chain->GenesisHash(), other_->GenesisHash());
}

TEST_F(NetworkChainTest, ItemsArePassedOnOnceAndNeverBackToTheirSender) {
  testutil::PlainLogCapture lines;
  MakeOther(2);
  otherDir_.WriteFile("genesis.json", OtherBlock(0));
  cfg_.GenesisFile = (otherDir_.path() / "genesis.json").string();
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  PeerSync sync(*chain);
  RecordingNetwork net;
  chain->SetPeerNetwork(net.Capabilities());
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);

  sync.HandlePeerBlock(OtherBlock(1), "a", a);
  lines.Take();
  sync.HandlePeerBlock(OtherBlock(1), "b", b);  // the same block over another link
  EXPECT_EQ(net.blocks, (std::vector<std::pair<uint64_t, const void*>>{{1, a.get()}}));
  EXPECT_TRUE(lines.Take().empty()) << "a copy is dropped without a line";

  const TestKey alice = MakeMLDSAKey(1);
  auto pay = MakeTransfer({CoinbaseOutpoint(*chain, 1)}, {&miner_}, {PayTo(100, alice)}, 0);
  sync.HandlePeerTransaction(ledger::Encode(pay), "b", b);
  lines.Take();
  sync.HandlePeerTransaction(ledger::Encode(pay), "a", a);
  EXPECT_EQ(net.txs, (std::vector<std::pair<ledger::Hash32, const void*>>{{pay.TxHash, b.get()}}));
  EXPECT_TRUE(lines.Take().empty()) << "a copy is dropped without a line";

  // A transaction from a client goes to every peer; so does a mined block.
  auto own = MakeTransfer({CoinbaseOutpoint(*chain, 0)}, {&miner_}, {PayTo(5, alice)}, 0);
  ASSERT_TRUE(chain->SubmitTransaction(own).ok());
  EXPECT_EQ(net.txs.back(), std::make_pair(own.TxHash, static_cast<const void*>(nullptr)));
  // So does one the node makes for a client (a DID registration).
  const auto reg = Registration("did:vlt:relayed", 1764892800);
  ASSERT_TRUE(chain->AdmitOwnTransaction(reg).ok());
  EXPECT_EQ(net.txs.back(), std::make_pair(reg.TxHash, static_cast<const void*>(nullptr)));
  MineBlock(*chain);
  EXPECT_EQ(net.blocks.back(), std::make_pair(uint64_t{2}, static_cast<const void*>(nullptr)));
  // The mined block came back: nothing happens.
  sync.HandlePeerBlock(ledger::Encode(*chain->GetBlock(2)), "a", a);
  EXPECT_EQ(net.blocks.size(), 2u);

  // The miner's own blocks, transactions and all, pass the peer rules: a
  // third node on the same network takes them.
  testutil::TempDir thirdDir;
  auto thirdDb = storage::Database::Open(storage::DefaultConfig(thirdDir.path().string()));
  ASSERT_TRUE(thirdDb.ok());
  {
    auto third = Chain::New(**thirdDb, cfg_);
    ASSERT_TRUE(third.ok());
    PeerSync thirdSync(**third);
    for (uint64_t h = 1; h <= 2; ++h) {
      auto block = chain->GetBlock(h);
      ASSERT_TRUE(block.ok());
      EXPECT_TRUE((*third)->ValidateBlock(*block).ok()) << h;
      thirdSync.HandlePeerBlock(ledger::Encode(*block), "chain", nullptr);
    }
    EXPECT_EQ((*third)->GetHeight(), 2u);
    EXPECT_EQ(chain->GetBlock(2)->Header.TxCount, 4u);
    EXPECT_EQ((*third)->GetBalance(alice.address), 105u);
  }
  (void)(*thirdDb)->Close();
}

TEST_F(NetworkChainTest, APeerBlockEvictsPendingTransactionsItMadeUnspendable) {
  testutil::PlainLogCapture lines;
  MakeOther(1);
  otherDir_.WriteFile("genesis.json", OtherBlock(0));
  cfg_.GenesisFile = (otherDir_.path() / "genesis.json").string();
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  PeerSync sync(*chain);
  sync.HandlePeerBlock(OtherBlock(1), "a", nullptr);
  ASSERT_EQ(chain->GetHeight(), 1u);
  const TestKey alice = MakeMLDSAKey(1);
  const TestKey bob = MakeEd25519Key(2);
  const auto outpoint = CoinbaseOutpoint(*chain, 1);
  auto toAlice = MakeTransfer({outpoint}, {&miner_}, {PayTo(100, alice)}, 0, 1764892801);
  auto toBob = MakeTransfer({outpoint}, {&miner_}, {PayTo(100, bob)}, 0, 1764892802);
  ASSERT_TRUE(chain->SubmitTransaction(toAlice).ok());
  // The other node took toBob first and mined it.
  ASSERT_TRUE(other_->SubmitTransaction(toBob).ok());
  MineBlock(*other_);
  sync.HandlePeerBlock(OtherBlock(2), "a", nullptr);
  EXPECT_EQ(chain->GetHeight(), 2u);
  EXPECT_EQ(chain->GetMempool().Size(), 0);
  EXPECT_TRUE(lines.Contains("Removed transaction " + ledger::HashString(toAlice) +
                             " from mempool: block 2 spent its input"));
  EXPECT_EQ(chain->GetBalance(bob.address), 100u);
}

}  // namespace
}  // namespace vlt::blockchain

namespace vlt::blockchain {
namespace {

TEST_F(ChainTest, AGenesisFileIsCheckedBeforeItIsUsed) {
  testutil::PlainLogCapture lines;
  const ledger::Block good = ledger::NewGenesisBlock(miner_.address);
  struct Case {
    const char* name;
    std::function<std::string()> text;
    std::string error;  // empty: taken
  };
  auto with = [&](const std::function<void(ledger::Block&)>& change) {
    return [=] {
      ledger::Block b = good;
      change(b);
      return ledger::Encode(b);
    };
  };
  const std::vector<Case> cases = {
      {"height", with([](ledger::Block& b) { b.Header.Height = 1; }), "genesis block height is 1, not 0"},
      {"previous hash", with([](ledger::Block& b) { b.Header.PrevBlockHash[3] = 1; }),
       "genesis block previous hash is not zero"},
      {"two transactions",
       with([](ledger::Block& b) {
         b.Transactions->push_back(b.Transactions->at(0));
         b.Header.TxCount = 2;
         b.Header.MerkleRoot = ledger::CalculateMerkleRoot(b);
       }),
       "genesis block must hold exactly one transaction, a coinbase"},
      {"merkle root", with([](ledger::Block& b) { b.Header.MerkleRoot[0] ^= 1; }),
       "genesis block merkle root does not match its transactions"},
      {"not a block", [] { return std::string("{\"header\":"); }, "decode genesis file: "},
      {"good", [&] { return ledger::Encode(good); }, ""},
  };
  for (const Case& c : cases) {
    const auto path = dir_.WriteFile(std::string("genesis-") + c.name + ".json", c.text());
    auto loaded = Chain::LoadGenesisFile(path.string());
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().message();
      EXPECT_EQ(ledger::HashString(*loaded), ledger::HashString(good));
    } else {
      ASSERT_FALSE(loaded.ok()) << c.name;
      EXPECT_EQ(loaded.error().message().substr(0, c.error.size()), c.error) << c.name;
    }
  }
  EXPECT_EQ(Chain::LoadGenesisFile((dir_.path() / "missing.json").string()).error().message().substr(0, 18),
            "read genesis file:");

  // An empty store starts from the file; a store holding another block 0
  // does not start, and names both.
  cfg_.GenesisFile = dir_.WriteFile("genesis.json", ledger::Encode(good)).string();
  auto chain = NewChain();
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->GenesisHash(), ledger::HashString(good));
  chain.reset();
  const ledger::Block other = ledger::NewGenesisBlock("vlt1other");
  cfg_.GenesisFile = dir_.WriteFile("other.json", ledger::Encode(other)).string();
  auto refused = Chain::New(*db_, cfg_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "stored genesis block " + ledger::HashString(good) +
                                           " differs from the genesis file's " +
                                           ledger::HashString(other));
}

}  // namespace
}  // namespace vlt::blockchain
