// Real vltd processes on the peer network: a miner and two followers that
// dial it, a follower far behind catching up without a restart, boot peers
// that cannot be used, and raw TCP clients that misbehave.

#include "blockchain/chain.h"
#include "blockchain/miner.h"
#include "common/http_client.h"
#include "common/line_peer.h"
#include "common/process.h"
#include "config/config.h"
#include "json/reader.h"
#include "json/value.h"
#include "log/plain.h"
#include "storage/db.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace vlt {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::HttpClient;
using testutil::kStartTimeout;
using testutil::kStopTimeout;
using testutil::LinePeer;
using testutil::Process;
using testutil::TempDir;
using testutil::VltdPath;

// Every node of a test pays the same address, so all share one genesis block.
constexpr const char* kMiner = "vlt1zfp3xmkt2uhxw9x5ltz7ljkkm2r5t3v54pjk3e6fkk8mkhrq0x9gqwefqus";

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// One vltd in production mode on its own directory, RPC port and P2P port.
class Node {
 public:
  struct Options {
    bool mine = false;
    std::vector<std::string> bootPeers = {};
    bool bootSelf = false;  // list the node's own listen address first
    bool p2p = true;
  };

  explicit Node(Options options) : rpcPort_(testutil::PickFreePort()), p2pPort_(testutil::PickFreePort()) {
    std::string cfg = "rpc_host: 127.0.0.1\nrpc_port: " + std::to_string(rpcPort_) +
                      "\nminer_address: " + kMiner + "\nblock_time: 1\n" +
                      "auto_mine: " + (options.mine ? "true" : "false") + "\n" +
                      "p2p_enabled: " + (options.p2p ? "true" : "false") +
                      "\np2p_host: 127.0.0.1\np2p_port: " +
                      std::to_string(p2pPort_) + "\n";
    if (options.bootSelf) options.bootPeers.insert(options.bootPeers.begin(), P2PAddress());
    if (!options.bootPeers.empty()) {
      cfg += "boot_peers:\n";
      for (const auto& p : options.bootPeers) cfg += "  - \"" + p + "\"\n";
    }
    dir_.WriteFile("node.yaml", cfg);
  }

  std::filesystem::path DataDir() const { return dir_.path() / "data"; }
  std::string P2PAddress() const { return Loopback(p2pPort_); }
  uint16_t P2PPort() const { return p2pPort_; }
  Process* proc() const { return proc_.get(); }

  // Starts the node and waits until it waits for a signal.
  bool Start() {
    auto p = Process::Start(VltdPath(), {.args = {"-config", "node.yaml", "-data", "data", "-dev=false"},
                                         .cwd = dir_.path()});
    if (!p.ok()) {
      ADD_FAILURE() << p.error().message();
      return false;
    }
    proc_ = std::move(*p);
    if (!proc_->WaitForStderr("Press Ctrl+C to stop...", kStartTimeout)) {
      ADD_FAILURE() << "node did not come up:\n" << proc_->Stderr();
      return false;
    }
    return true;
  }

  // The "result" member of a JSON-RPC call; null on any failure.
  json::Value Call(const std::string& method, const std::string& params = "[]") const {
    auto client = HttpClient::Connect(rpcPort_);
    if (!client.ok()) return {};
    auto resp = (*client)->Post(
        "/", R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
    if (!resp.ok()) return {};
    auto v = json::Parse(resp->body);
    if (!v.ok() || !v->is_object()) return {};
    const json::Value* result = v->Find("result");
    return result ? *result : json::Value();
  }

  // -1 when the node does not answer.
  int64_t Height() const {
    json::Value r = Call("chain_getBlockHeight");
    const json::Value* h = r.is_object() ? r.Find("height") : nullptr;
    return h && h->is_number() ? static_cast<int64_t>(h->as_number()) : -1;
  }

  std::string BlockHash(uint64_t height) const {
    json::Value r = Call("chain_getBlock", "[" + std::to_string(height) + "]");
    const json::Value* h = r.is_object() ? r.Find("hash") : nullptr;
    return h && h->is_string() ? h->as_string() : "";
  }

  bool WaitForHeight(int64_t atLeast, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Height() >= atLeast) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // SIGTERM and a clean exit.
  void Stop() {
    if (!proc_) return;
    proc_->Signal(SIGTERM);
    auto st = proc_->WaitOrKill(kStopTimeout);
    EXPECT_TRUE(st.ExitedWith(0)) << st.ToString() << "\n" << proc_->Stderr();
  }

 private:
  TempDir dir_;
  uint16_t rpcPort_;
  uint16_t p2pPort_;
  std::unique_ptr<Process> proc_;
};

// Writes a chain of `blocks` blocks above genesis into `dataDir` with the
// library itself, as the node would have mined them.
void BuildChain(const std::filesystem::path& dataDir, uint64_t blocks) {
  log::SetPlainHookForTest([](std::string_view) {});
  config::Config cfg;
  cfg.MinerAddress = kMiner;
  cfg.BlockTime = 1;
  auto opts = storage::DefaultConfig(dataDir.string());
  opts.SyncWrites = false;
  auto db = storage::Database::Open(opts);
  ASSERT_TRUE(db.ok()) << db.error().message();
  {
    auto chain = blockchain::Chain::New(**db, cfg);
    ASSERT_TRUE(chain.ok()) << chain.error().message();
    for (uint64_t i = 0; i < blocks; ++i) blockchain::Miner(**chain).MineBlock();
    ASSERT_EQ((*chain)->GetHeight(), blocks);
  }
  ASSERT_TRUE((*db)->Close().ok());
  log::SetPlainHookForTest(nullptr);
}


size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(P2PSyncTest, TwoFollowersReachTheMinersChain) {
  Node miner({.mine = true});
  ASSERT_TRUE(miner.Start());
  Node a({.bootPeers = {miner.P2PAddress()}});
  Node b({.bootPeers = {miner.P2PAddress()}});
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());

  constexpr int64_t kTarget = 4;
  ASSERT_TRUE(a.WaitForHeight(kTarget, 40s)) << a.proc()->Stderr();
  ASSERT_TRUE(b.WaitForHeight(kTarget, 40s)) << b.proc()->Stderr();
  // Every node makes its own genesis block (its coinbase carries the time of
  // creation, so it matches the miner's only when made in the same second);
  // the blocks above it are the miner's.
  for (uint64_t h = 1; h <= kTarget; ++h) {
    const std::string want = miner.BlockHash(h);
    ASSERT_EQ(want.size(), 64u) << h;
    EXPECT_EQ(a.BlockHash(h), want) << "height " << h;
    EXPECT_EQ(b.BlockHash(h), want) << "height " << h;
  }

  const std::string me = miner.proc()->Stderr();
  // Server and stage both log the start; each follower's two handshakes
  // list it twice on the miner, which never asks them for blocks.
  EXPECT_EQ(Count(me, R"("msg":"P2P server started")"), 2u);
  EXPECT_GE(Count(me, R"("msg":"Peer added")"), 4u);
  const std::string ae = a.proc()->Stderr();
  EXPECT_THAT(ae, HasSubstr(R"("msg":"Connecting to boot peer","address":")" + miner.P2PAddress()));
  EXPECT_THAT(ae, HasSubstr("added from peer"));
  EXPECT_THAT(ae, ::testing::Not(HasSubstr("Failed to connect to boot peer")));

  a.Stop();
  b.Stop();
  miner.Stop();
}

TEST(P2PSyncTest, NodeFarBehindCatchesUpWithoutRestart) {
  constexpr uint64_t kStored = 250;
  Node miner({.mine = true});
  BuildChain(miner.DataDir(), kStored);
  ASSERT_TRUE(miner.Start());
  ASSERT_TRUE(miner.WaitForHeight(kStored, 20s));

  Node follower({.bootPeers = {miner.P2PAddress()}});
  ASSERT_TRUE(follower.Start());
  // More than two ranges of at most 101 blocks: the follower keeps asking.
  ASSERT_TRUE(follower.WaitForHeight(kStored + 1, 50s))
      << "height " << follower.Height() << "\n"
      << follower.proc()->Stderr().substr(0, 20000);
  for (uint64_t h : {uint64_t{1}, uint64_t{101}, uint64_t{102}, uint64_t{202}, kStored, kStored + 1}) {
    EXPECT_EQ(follower.BlockHash(h), miner.BlockHash(h)) << "height " << h;
  }
  const std::string fe = follower.proc()->Stderr();
  EXPECT_THAT(fe, HasSubstr(R"("msg":"Peer has more blocks, initiating sync")"));
  EXPECT_THAT(fe, HasSubstr("Requesting blocks 1-250 from peer (peer height: 250, our height: 0)"));
  follower.Stop();
  miner.Stop();
}

TEST(P2PSyncTest, UnusableBootPeersLeaveTheNodeRunning) {
  // Its own listen address first, then one where nobody listens.
  const std::string dead = Loopback(testutil::PickFreePort());
  Node node({.bootPeers = {dead}, .bootSelf = true});
  ASSERT_TRUE(node.Start());
  ASSERT_TRUE(node.proc()->WaitForStderr(R"("msg":"Failed to connect to boot peer")", 20s))
      << node.proc()->Stderr();
  // Dialling itself makes two connections (dialled and accepted), each
  // handshaken, and the chains are of course in sync.
  ASSERT_TRUE(node.proc()->WaitForStderr(R"("msg":"Peer handshake complete, chains in sync")", 20s))
      << node.proc()->Stderr();
  EXPECT_GE(node.Height(), 0);
  node.Stop();
  const std::string err = node.proc()->Stderr();
  EXPECT_EQ(Count(err, R"("msg":"Failed to connect to boot peer")"), 1u);
  EXPECT_THAT(err, HasSubstr(R"("msg":"Failed to connect to boot peer","address":")" + dead +
                             R"(","error":"dial peer: dial tcp )" + dead + ": connect: "));
  EXPECT_THAT(err, HasSubstr(R"("msg":"Connecting to boot peer","address":")" + node.P2PAddress()));
}

TEST(P2PSyncTest, BootPeersAreIgnoredWithoutP2P) {
  Node other({});
  ASSERT_TRUE(other.Start());
  Node node({.bootPeers = {other.P2PAddress()}, .p2p = false});
  ASSERT_TRUE(node.Start());
  LinePeer probe(node.P2PPort());
  EXPECT_FALSE(probe.connected());  // nothing listens on its P2P port
  node.Stop();
  other.Stop();
  const std::string err = node.proc()->Stderr();
  EXPECT_THAT(err, ::testing::Not(HasSubstr("P2P")));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("peer")));
  EXPECT_THAT(other.proc()->Stderr(), ::testing::Not(HasSubstr(R"("msg":"Peer connected")")));
}

TEST(P2PSyncTest, MisbehavingLinePeersAreDroppedAndTheNodeServesOn) {
  Node node({});
  ASSERT_TRUE(node.Start());

  // A block before any handshake reaches the chain with an empty sender;
  // the connection stays.
  {
    LinePeer p(node.P2PPort());
    ASSERT_TRUE(p.connected());
    ASSERT_TRUE(p.SendMessage("block", R"("not a block")"));
    ASSERT_TRUE(p.PingPong());
    EXPECT_TRUE(node.proc()->WaitForStderr("Invalid block from peer : ", 10s));
    // A payload that is not a get_blocks range is dropped, not fatal.
    ASSERT_TRUE(p.SendMessage("get_blocks", R"({"from_height":"1"})"));
    ASSERT_TRUE(p.PingPong());
    EXPECT_TRUE(node.proc()->WaitForStderr(R"("msg":"Invalid get_blocks")", 10s));
  }

  // Garbage ends that connection only.
  {
    LinePeer p(node.P2PPort());
    ASSERT_TRUE(p.Send("this is not json\n"));
    EXPECT_EQ(p.ReadLine(), "<eof>");
  }

  // An endless line is cut off at the limit instead of filling memory.
  {
    LinePeer p(node.P2PPort());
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
  LinePeer after(node.P2PPort());
  ASSERT_TRUE(after.SendMessage("handshake",
                                R"({"node_id":"raw","version":"1.0.0-alpha","chain_height":0,"genesis_hash":""})"));
  std::string hs = after.ReadLine();
  EXPECT_THAT(hs, HasSubstr(R"("type":"handshake")"));
  EXPECT_THAT(hs, HasSubstr(R"("version":"1.0.0-alpha","chain_height":0,)"));
  EXPECT_EQ(node.Height(), 0);
  node.Stop();
  // The garbage line and the endless one each ended their connection.
  EXPECT_GE(Count(node.proc()->Stderr(), R"("msg":"Peer disconnected")"), 2u);
}

}  // namespace
}  // namespace vlt
