// Networks with named producers against real nodes: sealing faults from a
// raw peer, and three producers with three followers on loopback (they
// agree, a stopped producer slows the chain by less than half, and a
// partition of the producers into one and two heals to the chain of two).

#include "blockchain/chain.h"
#include "blockchain/miner.h"
#include "blockchain/producers.h"
#include "blockchain/seal.h"
#include "common/chain_setup.h"
#include "common/line_peer.h"
#include "common/test_node.h"
#include "config/config.h"
#include "keys/key.h"
#include "keys/keyfile.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "p2p/message.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vlt {
namespace {

using namespace std::chrono_literals;
using testutil::LinePeer;
using testutil::ProducerEntry;
using testutil::ProducerKey;
using testutil::TestNode;
using testutil::WaitUntil;

// The coinbase amount in the blocks built here. The honest block that closes the first test pays
// it and has to be accepted.
constexpr uint64_t kReward = 5000000000;

// List order sets the producer index: seeds {31, 32} make seed 31 producer 0 and seed 32 producer
// 1. The text ends in a newline, so callers can append further settings.
std::string ProducersYaml(const std::vector<uint8_t>& seeds) {
  std::string out = "producers:\n";
  for (uint8_t s : seeds) out += "  - \"" + ProducerEntry(s) + "\"\n";
  return out;
}

// Whole seconds from the wall clock, the same unit as the header timestamps it is used for.
uint64_t UnixNow() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Builds an unsealed child of `tip` holding just a coinbase. The nonce is a fixed 1 and the
// difficulty is copied from `tip`, with no search for a hash, so a block's acceptance in these
// tests turns on its seal and timestamp.
ledger::Block NextBlock(const ledger::Block& tip, uint64_t timestamp) {
  ledger::Block b;
  const uint64_t h = tip.Header.Height + 1;
  b.Transactions.emplace();
  b.Transactions->push_back(
      ledger::NewCoinbaseTransaction(h, std::string(testutil::kTestMinerAddress), kReward, "raw"));
  b.Header.Version = 1;
  b.Header.PrevBlockHash = ledger::Hash(tip);
  b.Header.Timestamp = timestamp;
  b.Header.Difficulty = tip.Header.Difficulty;
  b.Header.Nonce = 1;
  b.Header.Height = h;
  b.Header.TxCount = 1;
  // Computed from the transactions, so it comes after they are in place. The header has to be
  // final before SealWith signs the block's hash.
  b.Header.MerkleRoot = ledger::CalculateMerkleRoot(b);
  return b;
}

// Signs the block's hash with `key` and records `index` as the sealer. Nothing ties the two
// together, which lets the rows below claim one producer's index with another's key. Changing a
// hashed field afterwards leaves the signature stale.
void SealWith(ledger::Block& b, uint32_t index, const keys::Key& key) {
  b.Seal = ledger::BlockSeal{index, *key.Sign(ledger::Hash(b))};
}

TEST(ProducersTest, SealingFaultsFromARawPeerAreRefusedAndStoreNothing) {
  // Producers 0 and 1 (seeds 31, 32); height 2 belongs to producer 0.
  const std::vector<uint8_t> seeds = {31, 32};
  const std::string producers = ProducersYaml(seeds);
  // With a timeout of 30, producer 1 may stand in for producer 0 at height 2 once 30 seconds have
  // passed since block 1. Two rows below depend on that limit.
  TestNode node({.extraConfig = producers + "producer_timeout: 30\n", .p2p = true});
  auto set = blockchain::ProducerSet::Parse({ProducerEntry(31), ProducerEntry(32)});
  ASSERT_TRUE(set.ok());

  // Block 1, sealed in turn by producer 1 just now, is written with the
  // library before the node starts.
  ledger::Block tip;
  std::string genesisHash;
  config::Config cfg;
  cfg.MinerAddress = std::string(testutil::kTestMinerAddress);
  cfg.BlockTime = 0;
  cfg.Producers = {ProducerEntry(31), ProducerEntry(32)};
  ASSERT_NO_FATAL_FAILURE(testutil::WriteChain(node.dataDir(), cfg, [&](blockchain::Chain& chain) {
    // Height 1 is producer 1's turn, so the sealer takes seed 32, the second entry of the list.
    chain.SetSealer(std::move(*blockchain::Sealer::FromKey(ProducerKey(32), *set)));
    blockchain::Miner(chain).MineBlock();
    tip = *chain.GetBestBlock();
    genesisHash = chain.GenesisHash();
  }));
  ASSERT_EQ(tip.Header.Height, 1u);
  ASSERT_TRUE(node.Start());
  ASSERT_EQ(node.Height(), 1u);

  const keys::Key p0 = ProducerKey(31);
  const keys::Key p1 = ProducerKey(32);
  const keys::Key outsider = ProducerKey(99);
  // Read once, so that the rows and the honest block share one timestamp. It has to be less than
  // 30 seconds after block 1, or producer 1's early seal would no longer be early.
  const uint64_t now = UnixNow();
  // `make` builds the block when its row runs, and `error` is a part of the refusal line that has
  // to appear.
  struct Row {
    const char* fault;
    std::function<ledger::Block()> make;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"no seal", [&] { return NextBlock(tip, now); }, "block has no producer seal"},
      {"seal by an unlisted key",
       [&] {
         // Index 0 is the producer whose turn it is, so the claim fits the height and the
         // signature by a key outside the list is what fails.
         auto b = NextBlock(tip, now);
         SealWith(b, 0, outsider);
         return b;
       },
       "block seal signature does not verify under producer 0's key"},
      {"seal by the producer whose turn it is not",
       [&] {
         // Here index and key belong together and the signature is genuine. The fault is the time:
         // height 2 is producer 0's and the 30 seconds have not passed.
         auto b = NextBlock(tip, now);
         SealWith(b, 1, p1);
         return b;
       },
       "sealed by producer 1 before its turn"},
      {"bad signature",
       [&] {
         // Sealed correctly first, then one bit of signature byte 100 is flipped, so length and
         // index stay right.
         auto b = NextBlock(tip, now);
         SealWith(b, 0, p0);
         b.Seal->Signature[100] ^= 0x40;
         return b;
       },
       "does not verify"},
      {"valid seal over a different block",
       [&] {
         // The two blocks differ by one second in their timestamps, so their hashes differ. The
         // right producer's genuine signature over `other` therefore does not cover `b`.
         auto other = NextBlock(tip, now + 1);
         SealWith(other, 0, p0);
         auto b = NextBlock(tip, now);
         b.Seal = other.Seal;
         return b;
       },
       "does not verify"},
      {"stand-in sent before its time",
       [&] {
         auto b = NextBlock(tip, tip.Header.Timestamp + 30);
         SealWith(b, 1, p1);
         return b;
       },
       "ahead of the node's clock"},
      {"seal naming no producer",
       [&] {
         // Two producers have indexes 0 and 1, so 2 is the first index past the end.
         auto b = NextBlock(tip, now);
         SealWith(b, 2, p0);
         return b;
       },
       "names producer 2, but there are 2 producers"},
  };

  // Gives each row a peer ID of its own, from sealer0 to sealer6.
  int n = 0;
  for (const Row& row : rows) {
    const std::string id = "sealer" + std::to_string(n++);
    // The handshake carries the node's own producer list hash. With another hash the node would
    // drop the peer, as the case after this loop shows, and the block would not be judged.
    const std::string line = testutil::RawBlockRefusal(
        node, id, p2p::EncodeHandshake({id, "1.0.0-alpha", 1, genesisHash, set->Hash()}),
        ledger::Encode(row.make()));
    EXPECT_NE(line.find(row.error), std::string::npos) << row.fault << ": " << line;
    EXPECT_EQ(node.Height(), 1u) << row.fault;
    EXPECT_EQ(node.BlockHash(2), "") << row.fault << ": nothing stored";
  }

  // A peer with another producer list is on another chain.
  {
    LinePeer other(node.p2pPort());
    // The genesis hash is the right one and the producer list hash is not, so the list alone has
    // to make the node hang up.
    ASSERT_TRUE(other.SendMessage(
        p2p::kMsgHandshake,
        p2p::EncodeHandshake({"elsewhere", "1.0.0-alpha", 5, genesisHash, std::string(64, 'a')})));
    std::string line;
    do {
      // Reads past whatever the node sends first. An empty line also ends the loop, and then the
      // expectation below fails.
      line = other.ReadLine(10s);
    } while (!line.empty() && line != "<eof>");
    EXPECT_EQ(line, "<eof>") << "the node keeps the connection";
    // Polled, since the log line may reach standard error after the connection has closed.
    EXPECT_TRUE(WaitUntil(
        [&] { return node.Stderr().find("peer on another chain") != std::string::npos; }, 5s));
  }

  // The honest block is taken: the rows failed on their fault.
  LinePeer honest(node.p2pPort());
  ASSERT_TRUE(honest.SendMessage(
      p2p::kMsgHandshake, p2p::EncodeHandshake({"honest", "1.0.0-alpha", 1, genesisHash, set->Hash()})));
  // Built from the same tip and timestamp as the rows, with producer 0's proper seal as the
  // difference.
  auto good = NextBlock(tip, now);
  SealWith(good, 0, p0);
  ASSERT_TRUE(honest.SendMessage(p2p::kMsgBlock, ledger::Encode(good)));
  EXPECT_TRUE(node.WaitForHeight(2, 10s)) << node.Stderr();
  EXPECT_EQ(node.BlockHash(2), ledger::HashString(good));
}

// Three producers and three followers, block time 2 s (stand-in wait 6 s).
class ProducerNetworkTest : public ::testing::Test {
 protected:
  // In seconds. The nodes' configuration, the measuring windows and the healing limit all derive
  // from it.
  static constexpr int64_t kBlockTime = 2;

  // A fatal failure in here keeps the test body from running, so the body can count on six started
  // nodes.
  void SetUp() override {
    const std::vector<uint8_t> seeds = {41, 42, 43};
    // One genesis block for all, made by the library.
    {
      testutil::TempDir store;
      config::Config cfg;
      cfg.MinerAddress = std::string(testutil::kTestMinerAddress);
      ASSERT_NO_FATAL_FAILURE(testutil::WriteChain(store.path(), cfg, [&](blockchain::Chain& chain) {
        // The file goes into files_, which lives as long as the fixture, because every node's
        // configuration names it.
        genesis_ = files_.WriteFile("genesis.json", ledger::Encode(*chain.GetBlock(0))).string();
      }));
    }
    const std::string pass = files_.WriteFile("pass", "producer pass\n").string();
    ::chmod(pass.c_str(), 0600);
    // Links follow boot_peers only: the partition below is a producer
    // restarted without them, which an address book would undo.
    const std::string common = ProducersYaml(seeds) + "block_time: " + std::to_string(kBlockTime) +
                               "\ngenesis_file: " + genesis_ + "\np2p_address_exchange: false\n";
    for (size_t i = 0; i < 3; ++i) {
      const std::string key = (files_.path() / ("p" + std::to_string(i) + ".key")).string();
      // The cost of 1 << 10 = 1024 keeps writing and opening the keys quick. The passphrase has no
      // newline although the file written above ends in one, so the node has to drop it to open
      // the key.
      ASSERT_TRUE(keys::WriteKeyFile(key, ProducerKey(seeds[i]), keys::Passphrase("producer pass"),
                                       {uint64_t{1} << 10, 8, 1})
                      .ok());
      std::vector<std::string> boot;
      // Each producer dials those before it: none for producer 0, then 0, then 0 and 1. That links
      // every pair once.
      for (const auto& p : producers_) boot.push_back(p->p2pAddress());
      producers_.push_back(std::make_unique<TestNode>(testutil::TestNodeOptions{
          .extraConfig = common + "auto_mine: true\nproducer_key: " + key +
                         "\nproducer_key_passphrase_file: " + pass + "\n",
          .p2p = true,
          .bootPeers = boot}));
      ASSERT_TRUE(producers_.back()->Start()) << i;
    }
    for (size_t i = 0; i < 3; ++i) {
      std::vector<std::string> boot;
      // Followers dial all three producers, so stopping one leaves them two to hear blocks from.
      for (const auto& p : producers_) boot.push_back(p->p2pAddress());
      followers_.push_back(std::make_unique<TestNode>(
          testutil::TestNodeOptions{.extraConfig = common, .p2p = true, .bootPeers = boot}));
      ASSERT_TRUE(followers_.back()->Start()) << i;
    }
  }

  // The pointers are borrowed from the fixture and survive Stop and Start, which act on the same
  // TestNode. Producers come first, so Agree compares against producer 0.
  std::vector<TestNode*> All() {
    std::vector<TestNode*> all;
    for (auto& p : producers_) all.push_back(p.get());
    for (auto& f : followers_) all.push_back(f.get());
    return all;
  }

  // Every node in `nodes` has the same block at every height up to the
  // lowest tip among them.
  static bool Agree(const std::vector<TestNode*>& nodes) {
    // Compares at most five heights, from the lowest tip down: a lowest tip of 12 checks 12 to 8,
    // one of 3 checks 3 to 1. Since a block holds its predecessor's hash, equal hashes at one
    // height also imply equal blocks below.
    uint64_t low = UINT64_MAX;
    for (TestNode* n : nodes) low = std::min(low, n->Height());
    // Sharing nothing but the genesis block does not count as agreement.
    if (low == 0) return false;
    for (uint64_t h = low; h + 5 > low && h > 0; --h) {
      const std::string want = nodes[0]->BlockHash(h);
      // Without this, nodes that all return an empty hash would pass as equal. Callers poll, so a
      // false here just means another try.
      if (want.empty()) return false;
      for (TestNode* n : nodes) {
        if (n->BlockHash(h) != want) return false;
      }
    }
    return true;
  }

  // Declared before the nodes, so it is destroyed after them and their key, passphrase and genesis
  // files outlast them.
  testutil::TempDir files_;
  std::string genesis_;
  std::vector<std::unique_ptr<TestNode>> producers_;
  std::vector<std::unique_ptr<TestNode>> followers_;
};

TEST_F(ProducerNetworkTest, AgreeSurviveAStoppedProducerAndHealAPartition) {
  std::vector<TestNode*> all = All();
  ASSERT_TRUE(producers_[0]->WaitForHeight(4, 60s)) << producers_[0]->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return Agree(all); }, 20s));

  // The normal rate, then the rate with producer 2 stopped.
  const auto window = std::chrono::seconds(8 * kBlockTime);
  // The window is 8 * 2 = 16 seconds, about 8 blocks at the normal rate.
  uint64_t start = producers_[0]->Height();
  std::this_thread::sleep_for(window);
  const uint64_t normal = producers_[0]->Height() - start;
  ASSERT_TRUE(producers_[2]->Stop());
  start = producers_[0]->Height();
  std::this_thread::sleep_for(window);
  const uint64_t degraded = producers_[0]->Height() - start;
  EXPECT_GE(2 * degraded, normal) << "normal " << normal << ", one producer down " << degraded;
  std::vector<TestNode*> up = {producers_[0].get(), producers_[1].get(), followers_[0].get(),
                               followers_[1].get(), followers_[2].get()};
  EXPECT_TRUE(WaitUntil([&] { return Agree(up); }, 10s));

  // Partition: producer 2 comes back alone and makes its own branch.
  producers_[2]->SetBootPeers({});
  ASSERT_TRUE(producers_[2]->Start());
  const uint64_t alone = producers_[2]->Height();
  // Two blocks past the height it came back with give producer 2 a branch to abandon, which the
  // last check needs.
  ASSERT_TRUE(producers_[2]->WaitForHeight(alone + 2, 40s)) << producers_[2]->Stderr();
  // Heal: it dials the other two producers again.
  ASSERT_TRUE(producers_[2]->Stop());
  producers_[2]->SetBootPeers({producers_[0]->p2pAddress(), producers_[1]->p2pAddress()});
  ASSERT_TRUE(producers_[2]->Start());
  // Taken after Start returns, so startup time does not count against the limit of 3 * 2 + 4 = 10
  // seconds.
  const auto healed = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] { return Agree(all); }, std::chrono::seconds(3 * kBlockTime + 4)))
      << producers_[2]->Stderr().substr(0, 20000);
  const auto took = std::chrono::steady_clock::now() - healed;
  EXPECT_LE(took, std::chrono::seconds(3 * kBlockTime + 4));
  // Agreement would also hold if the others had moved to producer 2's branch. Its own log line
  // shows that producer 2 is the one that switched.
  EXPECT_NE(producers_[2]->Stderr().find("Switched to a better branch"), std::string::npos);
}

}  // namespace
}  // namespace vlt
