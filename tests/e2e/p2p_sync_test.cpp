// Real vltd processes on the peer network: a miner and two followers that
// dial it, a follower far behind catching up without a restart, boot peers
// that cannot be used, and raw TCP clients that misbehave.

#include "blockchain/chain.h"
#include "blockchain/miner.h"
#include "common/chain_setup.h"
#include "common/http_client.h"
#include "common/line_peer.h"
#include "common/process.h"
#include "common/test_node.h"
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vlt {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::LinePeer;
using testutil::TestNode;

// Every node of a test pays the same address, so all share one genesis block.
constexpr std::string_view kMiner = testutil::kTestMinerAddress;

// A node in production mode with blocks of one second, listening for peers.
std::unique_ptr<TestNode> NewNode(bool mine, std::vector<std::string> bootPeers = {}) {
  return std::make_unique<TestNode>(testutil::TestNodeOptions{
      .extraConfig = std::string("block_time: 1\nauto_mine: ") + (mine ? "true" : "false") + "\n",
      .p2p = true,
      .bootPeers = std::move(bootPeers)});
}

// Writes a chain of `blocks` blocks above genesis into `dataDir` with the
// library itself, as the node would have mined them.
void BuildChain(const std::filesystem::path& dataDir, uint64_t blocks) {
  config::Config cfg;
  cfg.MinerAddress = std::string(kMiner);
  cfg.BlockTime = 1;
  testutil::WriteChain(dataDir, cfg, [&](blockchain::Chain& chain) {
    for (uint64_t i = 0; i < blocks; ++i) blockchain::Miner(chain).MineBlock();
    ASSERT_EQ(chain.GetHeight(), blocks);
  });
}

size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(P2PSyncTest, TwoFollowersReachTheMinersChain) {
  auto miner = NewNode(/*mine=*/true);
  ASSERT_TRUE(miner->Start()) << miner->Stderr();
  auto a = NewNode(false, {miner->p2pAddress()});
  auto b = NewNode(false, {miner->p2pAddress()});
  ASSERT_TRUE(a->Start()) << a->Stderr();
  ASSERT_TRUE(b->Start()) << b->Stderr();

  constexpr uint64_t kTarget = 4;
  ASSERT_TRUE(a->WaitForHeight(kTarget, 40s)) << a->Stderr();
  ASSERT_TRUE(b->WaitForHeight(kTarget, 40s)) << b->Stderr();
  // Every node makes its own genesis block (its coinbase carries the time of
  // creation, so it matches the miner's only when made in the same second);
  // the blocks above it are the miner's.
  for (uint64_t h = 1; h <= kTarget; ++h) {
    const std::string want = miner->BlockHash(h);
    ASSERT_EQ(want.size(), 64u) << h;
    EXPECT_EQ(a->BlockHash(h), want) << "height " << h;
    EXPECT_EQ(b->BlockHash(h), want) << "height " << h;
  }

  const std::string me = miner->Stderr();
  // Server and stage both log the start; each follower's two handshakes
  // list it twice on the miner, which never asks them for blocks.
  EXPECT_EQ(Count(me, R"("msg":"P2P server started")"), 2u);
  EXPECT_GE(Count(me, R"("msg":"Peer added")"), 4u);
  const std::string ae = a->Stderr();
  EXPECT_THAT(ae, HasSubstr(R"("msg":"Connecting to boot peer","address":")" + miner->p2pAddress()));
  EXPECT_THAT(ae, HasSubstr("added from peer"));
  EXPECT_THAT(ae, ::testing::Not(HasSubstr("Failed to connect to boot peer")));

  EXPECT_TRUE(a->Stop()) << a->Stderr();
  EXPECT_TRUE(b->Stop()) << b->Stderr();
  EXPECT_TRUE(miner->Stop()) << miner->Stderr();
}

TEST(P2PSyncTest, NodeFarBehindCatchesUpWithoutRestart) {
  constexpr uint64_t kStored = 250;
  auto miner = NewNode(/*mine=*/true);
  ASSERT_NO_FATAL_FAILURE(BuildChain(miner->dataDir(), kStored));
  ASSERT_TRUE(miner->Start()) << miner->Stderr();
  ASSERT_TRUE(miner->WaitForHeight(kStored, 20s));

  auto follower = NewNode(false, {miner->p2pAddress()});
  ASSERT_TRUE(follower->Start()) << follower->Stderr();
  // More than two ranges of at most 101 blocks: the follower keeps asking.
  ASSERT_TRUE(follower->WaitForHeight(kStored + 1, 50s))
      << "height " << follower->Height() << "\n"
      << follower->Stderr().substr(0, 20000);
  for (uint64_t h : {uint64_t{1}, uint64_t{101}, uint64_t{102}, uint64_t{202}, kStored, kStored + 1}) {
    EXPECT_EQ(follower->BlockHash(h), miner->BlockHash(h)) << "height " << h;
  }
  const std::string fe = follower->Stderr();
  EXPECT_THAT(fe, HasSubstr(R"("msg":"Peer has more blocks, initiating sync")"));
  EXPECT_THAT(fe, HasSubstr("Requesting blocks 1-250 from peer (peer height: 250, our height: 0)"));
  EXPECT_TRUE(follower->Stop()) << follower->Stderr();
  EXPECT_TRUE(miner->Stop()) << miner->Stderr();
}

TEST(P2PSyncTest, UnusableBootPeersLeaveTheNodeRunning) {
  // Its own listen address first, then one where nobody listens.
  const std::string dead = "127.0.0.1:" + std::to_string(testutil::PickFreePort());
  auto node = NewNode(false);
  node->SetBootPeers({node->p2pAddress(), dead});
  ASSERT_TRUE(node->Start()) << node->Stderr();
  ASSERT_TRUE(node->WaitForLog(R"("msg":"Failed to connect to boot peer")", 20s)) << node->Stderr();
  // Dialling itself makes two connections (dialled and accepted), each
  // handshaken, and the chains are of course in sync.
  ASSERT_TRUE(node->WaitForLog(R"("msg":"Peer handshake complete, chains in sync")", 20s))
      << node->Stderr();
  EXPECT_TRUE(node->Call("chain_getBlockHeight").ok());
  EXPECT_TRUE(node->Stop()) << node->Stderr();
  const std::string err = node->Stderr();
  EXPECT_EQ(Count(err, R"("msg":"Failed to connect to boot peer")"), 1u);
  EXPECT_THAT(err, HasSubstr(R"("msg":"Failed to connect to boot peer","address":")" + dead +
                             R"(","error":"dial peer: dial tcp )" + dead + ": connect: "));
  EXPECT_THAT(err, HasSubstr(R"("msg":"Connecting to boot peer","address":")" + node->p2pAddress()));
}

TEST(P2PSyncTest, BootPeersAreIgnoredWithoutP2P) {
  auto other = NewNode(false);
  ASSERT_TRUE(other->Start()) << other->Stderr();
  TestNode node({.extraConfig = "block_time: 1\nauto_mine: false\n",
                 .bootPeers = {other->p2pAddress()}});
  // A peer address configured, but peers switched off.
  node.SetExtraConfig("block_time: 1\nauto_mine: false\np2p_enabled: false\n"
                      "p2p_host: 127.0.0.1\np2p_port: " + std::to_string(node.p2pPort()) + "\n");
  ASSERT_TRUE(node.Start()) << node.Stderr();
  LinePeer probe(node.p2pPort());
  EXPECT_FALSE(probe.connected());  // nothing listens on its P2P port
  EXPECT_TRUE(node.Stop()) << node.Stderr();
  EXPECT_TRUE(other->Stop()) << other->Stderr();
  const std::string err = node.Stderr();
  EXPECT_THAT(err, ::testing::Not(HasSubstr("P2P")));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("peer")));
  EXPECT_THAT(other->Stderr(), ::testing::Not(HasSubstr(R"("msg":"Peer connected")")));
}

TEST(P2PSyncTest, MisbehavingLinePeersAreDroppedAndTheNodeServesOn) {
  auto node = NewNode(false);
  ASSERT_TRUE(node->Start()) << node->Stderr();

  // A payload that is not a get_blocks range is dropped, not fatal.
  {
    LinePeer p(node->p2pPort(), 0, testutil::FreshLoopbackHost());
    ASSERT_TRUE(p.connected());
    ASSERT_TRUE(p.SendMessage("get_blocks", R"({"from_height":"1"})"));
    ASSERT_TRUE(p.PingPong());
    EXPECT_TRUE(node->WaitForLog(R"("msg":"Invalid get_blocks")", 10s));
  }

  // A block before any handshake reaches the chain with an empty sender;
  // one that cannot be read bans its sender's address.
  {
    LinePeer p(node->p2pPort(), 0, testutil::FreshLoopbackHost());
    ASSERT_TRUE(p.connected());
    ASSERT_TRUE(p.SendMessage("block", R"("not a block")"));
    EXPECT_TRUE(node->WaitForLog("Invalid block from peer : ", 10s));
    EXPECT_EQ(p.ReadLine(), "<eof>");
    EXPECT_TRUE(node->WaitForLog(R"("msg":"Peer banned")", 10s));
  }

  // Garbage ends that connection only.
  {
    LinePeer p(node->p2pPort(), 0, testutil::FreshLoopbackHost());
    ASSERT_TRUE(p.Send("this is not json\n"));
    EXPECT_EQ(p.ReadLine(), "<eof>");
  }

  // An endless line is cut off at the limit instead of filling memory (and
  // bans its sender).
  {
    LinePeer p(node->p2pPort(), 0, testutil::FreshLoopbackHost());
    const std::string chunk(1 << 20, 'x');
    size_t sent = 0;
    bool closed = false;
    for (int i = 0; i < 70 && !closed; ++i) {
      if (p.Send(chunk)) {
        sent += chunk.size();
      } else {
        closed = true;
      }
    }
    if (!closed) closed = p.ReadLine(20s) == "<eof>";
    EXPECT_TRUE(closed) << "sent " << sent;
    // The node read up to its 16 MiB default before closing.
    EXPECT_GE(sent, size_t{16} << 20);
  }

  // Still serving peers and clients.
  LinePeer after(node->p2pPort());
  ASSERT_TRUE(after.SendMessage("handshake",
                                R"({"node_id":"raw","version":"1.0.0-alpha","chain_height":0,"genesis_hash":""})"));
  std::string hs = after.ReadLine();
  EXPECT_THAT(hs, HasSubstr(R"("type":"handshake")"));
  EXPECT_THAT(hs, HasSubstr(R"("version":"1.0.0-alpha","chain_height":0,)"));
  EXPECT_EQ(node->Height(), 0u);
  EXPECT_TRUE(node->Stop()) << node->Stderr();
  // The garbage line and the endless one each ended their connection.
  EXPECT_GE(Count(node->Stderr(), R"("msg":"Peer disconnected")"), 2u);
}

}  // namespace
}  // namespace vlt
