// Several real nodes on loopback forming one network: a line of nodes with
// one miner converges, a node restarted in the middle catches up, fresh
// nodes adopt the miner's chain, a genesis file names the network, and
// transactions travel the line (a double spend from both ends is carried
// once and refused once), and nodes find each other's addresses: a fresh
// node learns its boot peer's peers, a restarted one redials its own.

#include "common/test_keys.h"
#include "common/test_node.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "rpc/forms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vlt {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::MakeEd25519Key;
using testutil::MakeMLDSAKey;
using testutil::MakeTransfer;
using testutil::PayTo;
using testutil::TestKey;
using testutil::TestNode;
using testutil::WaitUntil;

constexpr uint64_t kReward = 5000000000;

const TestKey& MinerKey() {
  static const TestKey key = MakeEd25519Key(7);
  return key;
}

// Only the miner is paid to MinerKey(); the others name another address, so
// the genesis blocks they make differ from the miner's.
std::unique_ptr<TestNode> NewNode(std::vector<std::string> bootPeers, bool mine,
                                  std::string extra = "") {
  if (mine) extra += "auto_mine: true\nblock_time: 1\n";
  static const TestKey follower = MakeEd25519Key(5);
  return std::make_unique<TestNode>(
      testutil::TestNodeOptions{.minerAddress = mine ? MinerKey().address : follower.address,
                                .extraConfig = extra,
                                .p2p = true,
                                .bootPeers = bootPeers});
}

// A line: node 0 mines, node i dials node i-1.
std::vector<std::unique_ptr<TestNode>> StartLine(size_t n) {
  std::vector<std::unique_ptr<TestNode>> line;
  for (size_t i = 0; i < n; ++i) {
    line.push_back(NewNode(i == 0 ? std::vector<std::string>{}
                                  : std::vector<std::string>{line[i - 1]->p2pAddress()},
                           i == 0));
    EXPECT_TRUE(line.back()->Start()) << "node " << i;
  }
  return line;
}

std::string Tail(const std::string& s) { return s.size() > 4000 ? s.substr(s.size() - 4000) : s; }

// Every node holds the same blocks 0..height.
void ExpectSameChain(const std::vector<std::unique_ptr<TestNode>>& nodes, uint64_t height) {
  for (uint64_t h = 0; h <= height; ++h) {
    const std::string want = nodes[0]->BlockHash(h);
    ASSERT_EQ(want.size(), 64u) << "height " << h;
    for (size_t i = 1; i < nodes.size(); ++i) {
      EXPECT_EQ(nodes[i]->BlockHash(h), want) << "node " << i << " height " << h;
    }
  }
}

// The outpoints `address` may spend, as the node lists them.
std::vector<std::pair<ledger::Hash32, uint32_t>> Utxos(const TestNode& node, const std::string& address) {
  std::vector<std::pair<ledger::Hash32, uint32_t>> out;
  auto r = node.Call("chain_getUtxos", "[\"" + address + "\"]");
  const json::Value* list = r.result.is_object() ? r.result.Find("utxos") : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& u : list->as_array()) {
    auto bytes = rpc::DecodeHex(u.Find("tx_hash")->as_string());
    out.emplace_back(rpc::FillHash32(bytes ? *bytes : ledger::Bytes{}),
                     static_cast<uint32_t>(u.Find("output_index")->as_number()));
  }
  return out;
}

testutil::RpcReply Submit(const TestNode& node, const ledger::Transaction& tx) {
  return node.Call("chain_submitTransaction", "[" + ledger::Encode(tx) + "]");
}

double MempoolSize(const TestNode& node) {
  return node.Call("chain_getNetworkInfo").Num("mempool_size");
}

std::string Balance(const TestNode& node, const std::string& address) {
  return node.Call("chain_getBalance", "[\"" + address + "\"]").Str("confirmed");
}

TEST(NetworkTest, ALineOfFiveConvergesAndARestartedMiddleNodeCatchesUp) {
  auto line = StartLine(5);
  TestNode& miner = *line[0];
  TestNode& last = *line[4];
  ASSERT_TRUE(last.WaitForHeight(5, 60s)) << Tail(last.Stderr());
  const uint64_t h = last.Height();
  ExpectSameChain(line, h);
  // Nobody had a genesis file: each follower took the miner's chain.
  for (size_t i = 1; i < line.size(); ++i) {
    EXPECT_THAT(line[i]->Stderr(), HasSubstr("Joined the chain of peer")) << "node " << i;
  }

  // Node 2 goes away while the miner goes on, and comes back.
  ASSERT_TRUE(line[2]->Stop());
  const uint64_t gone = line[1]->Height();
  ASSERT_TRUE(miner.WaitForHeight(gone + 4, 30s));
  ASSERT_TRUE(line[2]->Start());
  ASSERT_TRUE(line[2]->WaitForHeight(gone + 4, 30s)) << Tail(line[2]->Stderr());
  for (uint64_t k = 0; k <= gone + 4; ++k) EXPECT_EQ(line[2]->BlockHash(k), miner.BlockHash(k)) << k;
  EXPECT_THAT(line[2]->Stderr(), ::testing::Not(HasSubstr("Joined the chain")))
      << "a node with blocks keeps its genesis";
}

TEST(NetworkTest, AFollowerWhosePeerRestartedIsBackInStepWithoutARestart) {
  auto line = StartLine(2);
  TestNode& miner = *line[0];
  TestNode& follower = *line[1];
  ASSERT_TRUE(follower.WaitForHeight(3, 60s)) << Tail(follower.Stderr());

  // The follower's only link goes; it keeps dialling while the miner is
  // away (1 s, 2 s, 4 s ... apart) and follows again once it is back.
  ASSERT_TRUE(miner.Stop());
  ASSERT_TRUE(follower.WaitForLog("Lost outbound peer, dialling it again", 20s)) << Tail(follower.Stderr());
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(miner.Start()) << Tail(miner.Stderr());
  const uint64_t target = miner.Height() + 3;
  ASSERT_TRUE(miner.WaitForHeight(target, 30s));
  // Down for about 3 s: the next dial comes at most 8 s after the last.
  EXPECT_TRUE(follower.WaitForHeight(target, 20s)) << Tail(follower.Stderr());
  ExpectSameChain(line, target);
  EXPECT_THAT(follower.Stderr(), HasSubstr("Peer dial failed, dialling again later"));
}

// The addresses of the peers `node` dialled, as system_peers lists them.
std::vector<std::string> OutboundPeers(const TestNode& node) {
  std::vector<std::string> out;
  auto r = node.Call("system_peers");
  const json::Value* list = r.result.is_object() ? r.result.Find("peers") : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& p : list->as_array()) {
    if (p.Find("direction")->as_string() == "out") out.push_back(p.Find("address")->as_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(NetworkTest, AFreshNodeGivenOneBootPeerLearnsTheOthersAndReachesItsOutboundTarget) {
  // B and C join through A; A is the only address the newcomer is given.
  auto a = NewNode({}, true);
  ASSERT_TRUE(a->Start());
  auto b = NewNode({a->p2pAddress()}, false);
  auto c = NewNode({a->p2pAddress()}, false);
  ASSERT_TRUE(b->Start());
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(b->WaitForHeight(2, 60s)) << Tail(b->Stderr());
  ASSERT_TRUE(c->WaitForHeight(2, 60s)) << Tail(c->Stderr());

  auto fresh = NewNode({a->p2pAddress()}, false, "max_outbound_peers: 3\n");
  ASSERT_TRUE(fresh->Start());
  const std::vector<std::string> all = Sorted({a->p2pAddress(), b->p2pAddress(), c->p2pAddress()});
  EXPECT_TRUE(WaitUntil([&] { return OutboundPeers(*fresh) == all; }, 30s))
      << ::testing::PrintToString(OutboundPeers(*fresh)) << "\n" << Tail(fresh->Stderr());
  // It follows the chain over all of them, and keeps what it learned.
  const uint64_t h = a->Height() + 2;
  ASSERT_TRUE(fresh->WaitForHeight(h, 30s)) << Tail(fresh->Stderr());
  EXPECT_EQ(fresh->BlockHash(h), a->BlockHash(h));
  ASSERT_TRUE(fresh->Stop());
  std::ifstream book(fresh->dataDir() / "peers.json");
  const std::string text{std::istreambuf_iterator<char>(book), std::istreambuf_iterator<char>()};
  for (const std::string& address : all) EXPECT_THAT(text, HasSubstr('"' + address + '"')) << text;
}

TEST(NetworkTest, ARestartedNodeRedialsItsPreviousPeersFromItsAddressBook) {
  auto a = NewNode({}, true);
  ASSERT_TRUE(a->Start());
  auto b = NewNode({a->p2pAddress()}, false);
  ASSERT_TRUE(b->Start());
  auto node = NewNode({a->p2pAddress(), b->p2pAddress()}, false);
  ASSERT_TRUE(node->Start());
  const std::vector<std::string> both = Sorted({a->p2pAddress(), b->p2pAddress()});
  ASSERT_TRUE(WaitUntil([&] { return OutboundPeers(*node) == both; }, 30s)) << Tail(node->Stderr());
  ASSERT_TRUE(node->WaitForHeight(2, 60s)) << Tail(node->Stderr());

  // Back without a single boot peer: its address book names both.
  ASSERT_TRUE(node->Stop());
  node->SetBootPeers({});
  const uint64_t gone = a->Height();
  ASSERT_TRUE(node->Start()) << Tail(node->Stderr());
  EXPECT_TRUE(WaitUntil([&] { return OutboundPeers(*node) == both; }, 30s))
      << ::testing::PrintToString(OutboundPeers(*node)) << "\n" << Tail(node->Stderr());
  EXPECT_THAT(node->Stderr(), ::testing::Not(HasSubstr("Connecting to boot peer")));
  ASSERT_TRUE(node->WaitForHeight(gone + 2, 30s)) << Tail(node->Stderr());
  EXPECT_EQ(node->BlockHash(gone + 2), a->BlockHash(gone + 2));
}

TEST(NetworkTest, TransactionsTravelTheLineAndADoubleSpendIsCarriedOnce) {
  auto line = StartLine(5);
  TestNode& miner = *line[0];
  TestNode& last = *line[4];
  const TestKey alice = MakeMLDSAKey(1);
  const TestKey bob = MakeMLDSAKey(2);
  ASSERT_TRUE(last.WaitForHeight(2, 60s)) << Tail(last.Stderr());

  // Submitted at the far end, mined at the other, seen again at the far end.
  auto coins = Utxos(last, MinerKey().address);
  ASSERT_GE(coins.size(), 2u);
  auto pay = MakeTransfer({coins[0]}, {&MinerKey()}, {PayTo(kReward - 1000, alice)}, 1000);
  auto r = Submit(last, pay);
  ASSERT_TRUE(r.ok()) << r.ErrorMessage();
  EXPECT_TRUE(WaitUntil([&] { return Balance(last, alice.address) == "49.99999000"; }, 30s))
      << Tail(miner.Stderr());
  EXPECT_EQ(Balance(miner, alice.address), "49.99999000");

  // Two spends of one output from the two ends: the first seen wins
  // everywhere and the second submitter hears why. The miner may carry the
  // first before the second arrives; then another output is tried.
  bool refusedAsPending = false;
  for (size_t attempt = 1; attempt < coins.size() && !refusedAsPending; ++attempt) {
    const auto coin = coins[attempt];
    auto toAlice = MakeTransfer({coin}, {&MinerKey()}, {PayTo(7, alice)}, 0, 1764892800 + attempt);
    auto toBob = MakeTransfer({coin}, {&MinerKey()}, {PayTo(7, bob)}, 0, 1764892800 + attempt);
    ASSERT_TRUE(Submit(last, toAlice).ok());
    ASSERT_TRUE(WaitUntil([&] { return MempoolSize(miner) >= 1 || Balance(miner, alice.address) != "49.99999000"; }, 20s));
    auto second = Submit(miner, toBob);
    ASSERT_FALSE(second.ok()) << "a second spender was taken";
    if (second.ErrorMessage() == "input already spent by pending transaction " + ledger::HashString(toAlice)) {
      refusedAsPending = true;
    } else {
      EXPECT_EQ(second.ErrorMessage(), "input 0 references non-existent UTXO");
    }
    EXPECT_TRUE(WaitUntil([&] { return Balance(last, alice.address) != "49.99999000" &&
                                       MempoolSize(last) == 0; }, 30s));
  }
  EXPECT_TRUE(refusedAsPending);
  EXPECT_EQ(Balance(last, bob.address), "0.00000000");
  EXPECT_EQ(Balance(miner, bob.address), "0.00000000");
}

TEST(NetworkTest, AGenesisFileNamesTheNetwork) {
  // Two networks: one exported by the miner before its first start, one by
  // a node with another miner address.
  auto miner = NewNode({}, true);
  ASSERT_EQ(miner->RunToExit({"-export-genesis", "genesis.json"}), 0) << miner->Stderr();
  miner->SetExtraConfig("auto_mine: true\nblock_time: 1\ngenesis_file: genesis.json\n");
  const std::string g1 = ledger::HashString(*ledger::DecodeBlock(
      [&] { std::ifstream f(miner->dir().path() / "genesis.json"); return std::string(std::istreambuf_iterator<char>(f), {}); }()));
  ASSERT_TRUE(miner->Start());
  EXPECT_EQ(miner->BlockHash(0), g1);

  TestNode other({.minerAddress = MakeEd25519Key(8).address});
  ASSERT_EQ(other.RunToExit({"-export-genesis", "g2.json"}), 0) << other.Stderr();
  const auto g2Path = other.dir().path() / "g2.json";

  // A member of the network: same genesis file, follows the miner.
  auto member = NewNode({miner->p2pAddress()}, false, "genesis_file: " + (miner->dir().path() / "genesis.json").string() + "\n");
  ASSERT_TRUE(member->Start());
  ASSERT_TRUE(member->WaitForHeight(2, 30s)) << Tail(member->Stderr());
  EXPECT_EQ(member->BlockHash(0), g1);
  EXPECT_THAT(member->Stderr(), ::testing::Not(HasSubstr("Joined the chain")));

  // A stranger mines on the other genesis, then dials the miner: each side
  // refuses the other and neither chain changes.
  auto stranger = NewNode({}, true, "genesis_file: " + g2Path.string() + "\n");
  ASSERT_TRUE(stranger->Start());
  ASSERT_TRUE(stranger->WaitForHeight(1, 30s));
  ASSERT_TRUE(stranger->Stop());
  stranger->SetBootPeers({miner->p2pAddress()});
  ASSERT_TRUE(stranger->Start());
  const std::string strangerGenesis = stranger->BlockHash(0);
  EXPECT_NE(strangerGenesis, g1);
  EXPECT_TRUE(stranger->Stderr().find("peer on another chain") != std::string::npos ||
              WaitUntil([&] { return stranger->Stderr().find("peer on another chain") != std::string::npos; }, 20s))
      << Tail(stranger->Stderr());
  EXPECT_TRUE(WaitUntil([&] { return miner->Stderr().find("peer on another chain") != std::string::npos; }, 20s))
      << Tail(miner->Stderr());
  EXPECT_THAT(miner->Stderr(), HasSubstr(strangerGenesis));
  EXPECT_THAT(stranger->Stderr(), HasSubstr(g1));
  const uint64_t minerHeight = miner->Height();
  ASSERT_TRUE(miner->WaitForHeight(minerHeight + 2, 20s));
  EXPECT_EQ(miner->BlockHash(0), g1);
  EXPECT_EQ(stranger->BlockHash(0), strangerGenesis);
  EXPECT_GE(member->Height(), minerHeight);

  // A store whose block 0 is not the genesis file's does not start.
  ASSERT_TRUE(stranger->Stop());
  stranger->SetExtraConfig("genesis_file: " + (miner->dir().path() / "genesis.json").string() + "\n");
  EXPECT_EQ(stranger->RunToExit({}, 30s), 1);
  EXPECT_THAT(stranger->Stderr(), HasSubstr("stored genesis block " + strangerGenesis +
                                            " differs from the genesis file's " + g1));
}

}  // namespace
}  // namespace vlt
