// Roll-back and fork choice on a chain with named producers.
#include "blockchain/chain.h"
#include "blockchain/events.h"
#include "blockchain/identity.h"
#include "blockchain/mempool.h"
#include "blockchain/miner.h"
#include "blockchain/peer_sync.h"
#include "blockchain/producers.h"
#include "blockchain/seal.h"
#include "common/chain_setup.h"
#include "common/identity_txs.h"
#include "common/plain_log.h"
#include "common/process.h"
#include "common/test_keys.h"
#include "keys/key.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "storage/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace vlt::blockchain {
namespace {

using testutil::Anchor;
using testutil::MakeMLDSAKey;
using testutil::MakeTransfer;
using testutil::PayTo;
using testutil::ProducerEntry;
using testutil::ProducerKey;
using testutil::Registration;
using testutil::TestKey;

// One node of a network of two ML-DSA-44 producers (seeds 21 and 22) on its
// own store. Block time 0 and a stand-in wait of 30 s: a producer may seal
// at once in its turn, and as a stand-in whenever the parent is older than
// 30 s (the genesis block always is).
struct Node {
  explicit Node(const std::string& genesisFile, std::optional<uint8_t> producerSeed,
                int64_t depth = 0) {
    cfg.MinerAddress = miner.address;
    cfg.BlockTime = 0;
    cfg.ProducerTimeout = 30;
    cfg.RollbackDepth = depth;
    cfg.Producers = {ProducerEntry(21), ProducerEntry(22)};
    cfg.GenesisFile = genesisFile;
    Open();
    if (producerSeed) {
      auto sealer = Sealer::FromKey(ProducerKey(*producerSeed), chain->GetProducers());
      EXPECT_TRUE(sealer.ok());
      chain->SetSealer(std::move(*sealer));
      seed = producerSeed;
    }
  }
  void Open() {
    ASSERT_NO_FATAL_FAILURE(
        testutil::OpenChain(storage::DefaultConfig(dir.path().string()), cfg, &db, &chain));
    sync = std::make_unique<PeerSync>(*chain);
  }
  void Restart() {
    sync.reset();
    chain.reset();
    (void)db->Close();
    db.reset();
    Open();
    if (seed) chain->SetSealer(std::move(*Sealer::FromKey(ProducerKey(*seed), chain->GetProducers())));
  }
  std::string Hash(uint64_t h) const { return ledger::HashString(*chain->GetBlock(h)); }
  // One block sealed by the producer in turn (the node holds both keys).
  void Mine() {
    const uint32_t turn = chain->GetProducers().InTurn(chain->GetHeight() + 1);
    const uint8_t turnSeed = turn == 0 ? 21 : 22;
    chain->SetSealer(std::move(*Sealer::FromKey(ProducerKey(turnSeed), chain->GetProducers())));
    Miner(*chain).MineBlock();
  }

  testutil::TempDir dir;
  TestKey miner = MakeMLDSAKey(3);
  config::Config cfg;
  std::unique_ptr<storage::Database> db;
  std::unique_ptr<Chain> chain;
  std::unique_ptr<PeerSync> sync;
  std::optional<uint8_t> seed;
};

// Everything roll-back must restore, in a form that compares byte for byte.
struct Snapshot {
  uint64_t height = 0;
  std::string tip;
  std::vector<std::string> utxos;     // per address, sorted encodings
  std::vector<std::string> registry;  // documents and proof lists
  std::vector<std::pair<std::string, std::string>> index;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(Node& n, const std::vector<std::string>& addresses,
              const std::vector<std::string>& dids) {
  Snapshot s;
  s.height = n.chain->GetHeight();
  s.tip = ledger::HashString(*n.chain->GetBestBlock());
  for (const auto& a : addresses) {
    std::vector<std::string> enc;
    for (const auto& u : n.chain->GetUTXOs(a)) enc.push_back(ledger::Encode(*u));
    std::sort(enc.begin(), enc.end());
    s.utxos.push_back(a + ":" + std::to_string(n.chain->GetBalance(a)));
    s.utxos.insert(s.utxos.end(), enc.begin(), enc.end());
  }
  for (const auto& d : dids) {
    auto doc = n.chain->GetIdentityRegistry().GetDID(d);
    s.registry.push_back(doc.ok() ? ledger::Encode(**doc) : d + " absent");
    for (const auto& p : n.chain->GetIdentityRegistry().GetProofs(d)) {
      s.registry.push_back(ledger::Encode(*p));
    }
  }
  auto index = n.db->IndexEntriesForTest();
  EXPECT_TRUE(index.ok());
  s.index = std::move(*index);
  return s;
}

class RollbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared genesis block, made by a throw-away node.
    Node maker("", std::nullopt);
    genesis_ = dir_.WriteFile("genesis.json", ledger::Encode(*maker.chain->GetBlock(0))).string();
  }
  testutil::TempDir dir_;
  std::string genesis_;
};

TEST_F(RollbackTest, RollBackRestoresUTXOsRegistryAndIndexExactly) {
  testutil::PlainLogCapture lines;
  Node n(genesis_, 22);
  const TestKey alice = MakeMLDSAKey(1);
  const TestKey bob = MakeMLDSAKey(2);
  const std::vector<std::string> addresses = {n.miner.address, alice.address, bob.address};
  const std::vector<std::string> dids = {"did:vlt:alice", "did:vlt:bob"};
  auto coinbase = [&](uint64_t h) {
    return std::make_pair((*n.chain->GetBlock(h)->Transactions)[0].TxHash, uint32_t{0});
  };

  n.Mine();
  n.Mine();
  auto toAlice = MakeTransfer({coinbase(0)}, {&n.miner}, {PayTo(700, alice), PayTo(200, n.miner)}, 5);
  ASSERT_TRUE(n.chain->SubmitTransaction(toAlice).ok());
  ASSERT_TRUE(n.chain->SubmitTransaction(Registration("did:vlt:alice", 1764892800)).ok());
  n.Mine();
  ASSERT_EQ(n.chain->GetHeight(), 3u);
  const Snapshot before = Take(n, addresses, dids);

  // Two more blocks: transfers that spend earlier outputs (one of them made
  // in the rolled-back range), a registration, anchors for an old and a new DID.
  auto toBob = MakeTransfer({{toAlice.TxHash, 0}}, {&alice}, {PayTo(300, bob), PayTo(390, alice)}, 10);
  ASSERT_TRUE(n.chain->SubmitTransaction(toBob).ok());
  ASSERT_TRUE(n.chain->SubmitTransaction(Registration("did:vlt:bob", 1764892801)).ok());
  ASSERT_TRUE(n.chain->SubmitTransaction(Anchor("did:vlt:alice", 1)).ok());
  n.Mine();
  auto bobPays = MakeTransfer({{toBob.TxHash, 0}}, {&bob}, {PayTo(290, n.miner)}, 10);
  ASSERT_TRUE(n.chain->SubmitTransaction(bobPays).ok());
  ASSERT_TRUE(n.chain->SubmitTransaction(Anchor("did:vlt:bob", 2)).ok());
  ASSERT_TRUE(n.chain->SubmitTransaction(Anchor("did:vlt:alice", 3)).ok());
  n.Mine();
  ASSERT_EQ(n.chain->GetHeight(), 5u);
  ASSERT_EQ(n.chain->GetIdentityRegistry().GetProofs("did:vlt:alice").size(), 2u);
  ASSERT_NE(Take(n, addresses, dids), before);

  ASSERT_TRUE(n.chain->RollBack(3).ok());
  EXPECT_EQ(Take(n, addresses, dids), before);
  EXPECT_FALSE(n.chain->GetBlock(4).ok());
  // The rolled-back transfers that are still valid wait in the mempool
  // again (bob's spends an output that no longer exists).
  EXPECT_TRUE(n.chain->GetMempool().Find(toBob.TxHash).has_value());
  EXPECT_FALSE(n.chain->GetMempool().Find(bobPays.TxHash).has_value());

  // The same state rebuilt from the store, and the index rebuilt from the blocks.
  n.Restart();
  EXPECT_EQ(Take(n, addresses, dids), before);
  ASSERT_TRUE(n.db->RebuildIndex().ok());
  EXPECT_EQ(Take(n, addresses, dids), before);

  // The chain goes on from there.
  n.Mine();
  EXPECT_EQ(n.chain->GetHeight(), 4u);

  // Deeper than the configured depth is refused and changes nothing.
  n.cfg.RollbackDepth = 2;
  EXPECT_THAT(n.chain->RollBack(1).error().message(),
              ::testing::HasSubstr("cannot roll back 3 blocks (rollback_depth is 2)"));
  EXPECT_EQ(n.chain->GetHeight(), 4u);
}

TEST_F(RollbackTest, ForkChoicePrefersInTurnBlocksAndLogsDoubleSeals) {
  testutil::PlainLogCapture lines;
  // Height 1 belongs to producer 1 (seed 22); producer 0 (seed 21) may stand in.
  Node inTurn(genesis_, 22);
  Node standIn(genesis_, 21);
  auto peer = std::make_shared<int>(1);

  // The stand-in's block carries a transfer that the in-turn block lacks.
  auto spend = MakeTransfer({{(*standIn.chain->GetBlock(0)->Transactions)[0].TxHash, 0}},
                            {&standIn.miner}, {PayTo(100, standIn.miner)}, 1);
  ASSERT_TRUE(standIn.chain->SubmitTransaction(spend).ok());
  Miner(*standIn.chain).MineBlock();
  Miner(*inTurn.chain).MineBlock();
  ASSERT_EQ(standIn.chain->GetHeight(), 1u);
  ASSERT_NE(standIn.Hash(1), inTurn.Hash(1));

  // The in-turn node keeps its block when it sees the stand-in's.
  inTurn.sync->HandlePeerBlock(ledger::Encode(*standIn.chain->GetBlock(1)), "s", peer);
  EXPECT_EQ(inTurn.chain->GetHeight(), 1u);
  const std::string winner = inTurn.Hash(1);
  // The stand-in's node switches to the in-turn block; its transfer returns
  // to the mempool.
  standIn.sync->HandlePeerBlock(ledger::Encode(*inTurn.chain->GetBlock(1)), "i", peer);
  EXPECT_EQ(standIn.Hash(1), winner);
  EXPECT_TRUE(standIn.chain->GetMempool().Find(spend.TxHash).has_value());
  EXPECT_TRUE(lines.Contains("Switched to a better branch: rolled back 1 blocks"));
  // Sealed twice at one height by one producer: both hashes are logged.
  Node twin(genesis_, 22);
  ASSERT_TRUE(twin.chain->SubmitTransaction(Registration("did:vlt:twin", 1764892805)).ok());
  Miner(*twin.chain).MineBlock();
  standIn.sync->HandlePeerBlock(ledger::Encode(*twin.chain->GetBlock(1)), "t", peer);
  EXPECT_TRUE(lines.Contains(fmt::format("Producer 1 sealed two different blocks at height 1: {} and {}",
                                         winner, twin.Hash(1))));
  EXPECT_EQ(standIn.Hash(1), twin.Hash(1) < winner ? twin.Hash(1) : winner);
}

// What an observer of the chain hears, as one line per event.
class RecordingObserver final : public ChainObserver {
 public:
  void BlockAppended(std::shared_ptr<const ledger::Block> block) noexcept override {
    Add("appended " + ledger::HashString(*block));
  }
  void BlocksRolledBack(std::vector<std::shared_ptr<const ledger::Block>> blocks) noexcept override {
    std::string line = "rolled back";
    for (const auto& b : blocks) line += " " + ledger::HashString(*b);
    Add(line);
  }
  void TransactionAdmitted(std::shared_ptr<const ledger::Transaction> tx) noexcept override {
    Add("admitted " + ledger::HexHash(tx->TxHash));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  void Add(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The switch of the test above, heard by an observer in the chain's order:
// the transfer pending, its block, then the roll-back before the winning
// block, and the transfer back in the mempool.
TEST_F(RollbackTest, ObserverHearsTheBranchSwitchInOrder) {
  testutil::PlainLogCapture lines;
  Node inTurn(genesis_, 22);
  Node standIn(genesis_, 21);
  RecordingObserver heard;
  standIn.chain->SetObserver(&heard);
  auto peer = std::make_shared<int>(1);
  auto spend = MakeTransfer({{(*standIn.chain->GetBlock(0)->Transactions)[0].TxHash, 0}},
                            {&standIn.miner}, {PayTo(100, standIn.miner)}, 1);
  ASSERT_TRUE(standIn.chain->SubmitTransaction(spend).ok());
  Miner(*standIn.chain).MineBlock();
  Miner(*inTurn.chain).MineBlock();
  const std::string lost = standIn.Hash(1);
  standIn.sync->HandlePeerBlock(ledger::Encode(*inTurn.chain->GetBlock(1)), "i", peer);
  ASSERT_EQ(standIn.Hash(1), inTurn.Hash(1));
  const std::string tx = ledger::HexHash(spend.TxHash);
  EXPECT_EQ(heard.Lines(), (std::vector<std::string>{"admitted " + tx, "appended " + lost,
                                                     "rolled back " + lost,
                                                     "appended " + inTurn.Hash(1), "admitted " + tx}));
}

// Turns and seals are timed by the chain's clock. The parent (the genesis
// block) is stamped long ago: by the system clock every turn would have come
// and every stamp below would lie in the past.
TEST_F(RollbackTest, TurnsAndSealsAreTimedByTheChainsClock) {
  // Height 1 belongs to producer 1 (seed 22); producer 0 (seed 21) may stand
  // in from 30 s after the parent.
  Node inTurn(genesis_, 22);
  Node standIn(genesis_, 21);
  Node follower(genesis_, std::nullopt);
  const uint64_t parent = follower.chain->GetBestBlock()->Header.Timestamp;
  uint64_t now = parent;
  for (Node* n : {&inTurn, &standIn, &follower}) n->chain->SetClock([&now] { return now; });

  EXPECT_TRUE(inTurn.chain->SealTurnDue());
  now = parent + 29;
  EXPECT_FALSE(standIn.chain->SealTurnDue());
  Miner(*standIn.chain).MineBlock();
  EXPECT_EQ(standIn.chain->GetHeight(), 0u);
  now = parent + 30;
  EXPECT_TRUE(standIn.chain->SealTurnDue());
  Miner(*standIn.chain).MineBlock();
  ASSERT_EQ(standIn.chain->GetHeight(), 1u);
  const auto late = standIn.chain->GetBestBlock();
  EXPECT_EQ(late->Header.Timestamp, parent + 30);

  // A follower whose clock is more than the allowed drift behind a seal
  // refuses the block, as the next block and as a side block alike.
  now = parent + 27;
  const std::string ahead = fmt::format("sealed block timestamp {} is ahead of the node's clock {}",
                                        parent + 30, parent + 27);
  bool invalid = false;
  const Status refused = follower.chain->AcceptBlock(late, &invalid, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(invalid);
  EXPECT_EQ(refused.error().message(), ahead);
  Miner(*inTurn.chain).MineBlock();
  ASSERT_TRUE(follower.chain->AcceptBlock(inTurn.chain->GetBestBlock(), &invalid, false).ok());
  Chain::BranchOutcome side = follower.chain->HandleBranchBlock(late, nullptr, "s");
  EXPECT_EQ(side.kind, Chain::BranchOutcome::Refused);
  EXPECT_EQ(side.error, ahead);
  now = parent + 28;
  side = follower.chain->HandleBranchBlock(late, nullptr, "s");
  EXPECT_EQ(side.kind, Chain::BranchOutcome::Kept) << side.error;
}

TEST_F(RollbackTest, ABranchBelowTheRollbackDepthIsRefused) {
  testutil::PlainLogCapture lines;
  Node a(genesis_, 22, 2);
  Node b(genesis_, 21, 2);
  for (int i = 0; i < 3; ++i) {
    a.Mine();
    if (i == 0) {
      ASSERT_TRUE(b.chain->SubmitTransaction(Registration("did:vlt:b", 1764892800)).ok());
    }
    b.Mine();
  }
  ASSERT_EQ(b.chain->GetHeight(), 3u);
  auto peer = std::make_shared<int>(1);
  const std::string tip = b.Hash(3);
  for (uint64_t h = 1; h <= 3; ++h) {
    b.sync->HandlePeerBlock(ledger::Encode(*a.chain->GetBlock(h)), "a", peer);
  }
  EXPECT_EQ(b.Hash(3), tip);
  EXPECT_TRUE(lines.Contains("more than 2 blocks below the tip 3"));
}

}  // namespace
}  // namespace vlt::blockchain
