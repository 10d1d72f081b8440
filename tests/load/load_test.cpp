// The real vltd under load, loopback only, each case bounded in count and
// time: many concurrent RPC clients for a while, a peer flooding
// transactions and blocks, 1,000 WebSocket clients at once, a 1 GiB request
// body, and a peer line that never ends. After each, the node still answers,
// its chain only grows, and its resident memory stays bounded.
//
// VLT_LOAD_SECONDS sets the duration of the concurrent-RPC case (60 s unless
// given; 15 s in sanitizer builds, which check for memory and threading
// faults, not for the figure the normal build measures). Memory bounds are
// checked in optimised builds only: a sanitizer's quarantine and shadow
// memory make resident size meaningless there, so those builds report it
// instead.

#include "common/build_kind.h"
#include "common/http_client.h"
#include "common/line_peer.h"
#include "common/test_keys.h"
#include "common/test_node.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "p2p/message.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#define VLT_MEMORY_BOUNDS_MEANINGFUL (!VLT_SANITIZER_BUILD)

namespace vlt {
namespace {

using namespace std::chrono_literals;
using testutil::HttpClient;
using testutil::LinePeer;
using testutil::TestNode;
using testutil::WaitUntil;

constexpr double kMiB = 1024.0 * 1024.0;

// Resident memory of `pid` in MiB, or -1.
double RssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      in >> kib;
      return kib / 1024.0;
    }
    std::getline(in, key);
  }
  return -1;
}

void ExpectRssBelow(double rss, double limitMiB, const char* what) {
  ::testing::Test::RecordProperty(what, std::to_string(static_cast<int>(rss)));
  std::printf("%s: vltd resident memory %.1f MiB\n", what, rss);
  if (VLT_MEMORY_BOUNDS_MEANINGFUL) {
    EXPECT_LT(rss, limitMiB) << what;
  }
}

int LoadSeconds() {
  const char* s = std::getenv("VLT_LOAD_SECONDS");
  const int n = s != nullptr ? std::atoi(s) : 0;
  if (n > 0) return n;
  return VLT_SANITIZER_BUILD ? 15 : 60;
}

// More descriptors for the cases that hold a thousand connections; the node
// inherits the limit.
void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}


std::string MinedHash(const TestNode& node, uint64_t height) {
  return node.Call("chain_getBlock", "[" + std::to_string(height) + "]").Str("hash");
}

TEST(LoadTest, ConcurrentRpcClientsGetNoErrorAnswersAndMemoryStaysFlat) {
  TestNode node({.extraConfig = "auto_mine: true\nblock_time: 1\n"});
  ASSERT_TRUE(node.Start());
  const auto duration = std::chrono::seconds(LoadSeconds());
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + duration;
  const std::vector<std::string> bodies = {
      R"({"jsonrpc":"2.0","id":1,"method":"chain_getBlockHeight","params":[]})",
      R"({"jsonrpc":"2.0","id":2,"method":"chain_getBlock","params":[0]})",
      R"({"jsonrpc":"2.0","id":3,"method":"chain_getBalance","params":["vlt1zfp3xmkt2uhxw9x5ltz7ljkkm2r5t3v54pjk3e6fkk8mkhrq0x9gqwefqus"]})",
      R"({"jsonrpc":"2.0","id":4,"method":"chain_getNetworkInfo","params":[]})",
      R"({"jsonrpc":"2.0","id":5,"method":"identity_getDID","params":["did:vlt:none"]})",
      R"({"jsonrpc":"2.0","id":6,"method":"chain_verifyProof","params":["00ff"]})",
  };
  constexpr int kClients = 16;
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> failures{0};
  std::string firstFailure;
  std::mutex failureMu;
  auto fail = [&](std::string what) {
    if (failures++ == 0) {
      std::lock_guard lock(failureMu);
      firstFailure = std::move(what);
    }
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto client = HttpClient::Connect(node.rpcPort());
      if (!client.ok()) return fail(client.error().message());
      for (size_t i = c; std::chrono::steady_clock::now() < deadline; ++i) {
        auto r = (i % 7 == 6) ? (*client)->Get("/health")
                              : (*client)->Post("/", bodies[i % bodies.size()]);
        if (!r.ok()) return fail(r.error().message());
        if (r->status != 200 || r->body.find("\"error\"") != std::string::npos) {
          return fail(std::to_string(r->status) + " " + r->body);
        }
        ++answered;
      }
    });
  }
  // Memory once warmed up, and at the end.
  std::this_thread::sleep_for(duration / 4);
  const double warm = RssMiB(node.process()->pid());
  for (auto& t : clients) t.join();
  const double end = RssMiB(node.process()->pid());
  EXPECT_EQ(failures.load(), 0u) << firstFailure;
  std::printf("%llu answers in %llds over %d keep-alive clients; RSS %.1f -> %.1f MiB\n",
              static_cast<unsigned long long>(answered.load()),
              static_cast<long long>(duration.count()), kClients, warm, end);
  EXPECT_GT(answered.load(), 0u);
  if (VLT_MEMORY_BOUNDS_MEANINGFUL) {
    EXPECT_LT(end - warm, 32.0) << "resident memory kept growing";
  }
  EXPECT_TRUE(node.Call("chain_getBlockHeight").ok());
}

TEST(LoadTest, APeerFloodingTransactionsAndBlocksCannotStopTheNode) {
  TestNode node({.extraConfig = "auto_mine: true\nblock_time: 1\n", .p2p = true});
  const uint16_t p2pPort = node.p2pPort();
  ASSERT_TRUE(node.Start());
  ASSERT_TRUE(node.WaitForHeight(1, 30s));
  const std::string genesis = MinedHash(node, 0);
  const std::string block1 = MinedHash(node, 1);

  LinePeer peer(p2pPort);
  ASSERT_TRUE(peer.connected());
  peer.DrainInBackground();
  ASSERT_TRUE(peer.SendMessage(
      p2p::kMsgHandshake,
      p2p::EncodeHandshake({"00112233445566778899aabbccddeeff", "1.0.0-alpha", 0, genesis})));

  // 10,000 well-formed, signed transfers spending outputs that do not exist.
  const testutil::TestKey key = testutil::MakeEd25519Key(77);
  ledger::Transaction tx = testutil::MakeTransfer({{ledger::Hash32{}, 0}}, {&key},
                                                  {testutil::PayTo(1000, key)}, 10);
  for (uint32_t i = 0; i < 10'000; ++i) {
    auto& in = std::get<ledger::Transfer>(tx.Data).Inputs->at(0);
    in.PrevTxHash[0] = static_cast<uint8_t>(i);
    in.PrevTxHash[1] = static_cast<uint8_t>(i >> 8);
    testutil::Seal(tx, {&key});
    ASSERT_TRUE(peer.SendMessage(p2p::kMsgTransaction, ledger::Encode(tx))) << i;
  }
  // 1,000 blocks: half far above the tip (the node asks us for the gap and
  // gets nothing), half at the next height but with a Merkle root that does
  // not match (refused).
  const uint64_t tip = node.Height();
  for (uint64_t i = 0; i < 1000; ++i) {
    ledger::Block b;
    const uint64_t h = (i % 2 == 0) ? tip + 1000 + i : tip + 1;
    b.Transactions.emplace().push_back(ledger::NewCoinbaseTransaction(h, key.address, 1, "flood"));
    b.Header.Version = 1;
    b.Header.Height = h;
    b.Header.Timestamp = 1765000000 + i;
    b.Header.TxCount = 1;
    b.Header.MerkleRoot = ledger::CalculateMerkleRoot(b);
    if (i % 2 == 1) b.Header.MerkleRoot[0] ^= 1;
    ASSERT_TRUE(peer.SendMessage(p2p::kMsgBlock, ledger::Encode(b))) << i;
  }

  // The node reads the whole flood and keeps mining its own chain. Lines a
  // peer causes are rate-limited, so a handshake sent after the flood marks
  // its end: the connection's messages are handled in order.
  const std::string marker = "ffeeddccbbaa99887766554433221100";
  ASSERT_TRUE(peer.SendMessage(p2p::kMsgHandshake,
                               p2p::EncodeHandshake({marker, "1.0.0-alpha", 0, genesis})));
  EXPECT_TRUE(node.process()->WaitForStderr("Block " + std::to_string(tip + 1) +
                                                " failed validation from peer",
                                            60s));
  EXPECT_TRUE(node.process()->WaitForStderr(R"("nodeID":")" + marker, 120s))
      << "the flood was not read to its end";
  EXPECT_TRUE(node.process()->WaitForStderr("Rejected transaction from peer", 1s));
  const uint64_t after = node.Height();
  ASSERT_TRUE(node.WaitForHeight(after + 2, 60s)) << "mining stopped after the flood";
  EXPECT_EQ(MinedHash(node, 0), genesis);
  EXPECT_EQ(MinedHash(node, 1), block1);
  const double mempool = node.Call("chain_getNetworkInfo").Num("mempool_size");
  EXPECT_EQ(mempool, 0) << "refused transactions must not be pending";
  ExpectRssBelow(RssMiB(node.process()->pid()), 256, "after a 10,000-transaction flood");
}

TEST(LoadTest, AThousandWebSocketClientsAtOnce) {
  RaiseFileLimit();
  TestNode node({.extraConfig = "enable_cors: true\n"});
  ASSERT_TRUE(node.Start());
  const double before = RssMiB(node.process()->pid());
  std::vector<std::unique_ptr<testutil::WebSocketClient>> clients;
  for (int i = 0; i < 1000; ++i) {
    auto ws = testutil::WebSocketClient::Connect(node.rpcPort());
    ASSERT_TRUE(ws.ok()) << i << ": " << ws.error().message();
    ASSERT_TRUE((*ws)->SendText(R"({"subscribe":"newHeads"})").ok());
    clients.push_back(std::move(*ws));
  }
  // All held at once, and the RPC still answers.
  EXPECT_TRUE(node.Call("chain_getBlockHeight").ok());
  const double held = RssMiB(node.process()->pid());
  std::printf("1000 WebSocket clients: RSS %.1f -> %.1f MiB\n", before, held);
  if (VLT_MEMORY_BOUNDS_MEANINGFUL) {
    EXPECT_LT(held - before, 128.0);
  }
  // A non-object ends one connection; the others stay.
  ASSERT_TRUE(clients[0]->SendText("[1,2,3]").ok());
  EXPECT_TRUE(clients[0]->WaitClosed(10s));
  clients.clear();
  EXPECT_TRUE(node.Call("chain_getBlockHeight").ok());
}

TEST(LoadTest, AOneGibibyteBodyIsRefusedWithoutBeingHeld) {
  TestNode node;
  ASSERT_TRUE(node.Start());
  auto client = HttpClient::Connect(node.rpcPort());
  ASSERT_TRUE(client.ok());
  constexpr uint64_t kBody = 1ull << 30;
  ASSERT_TRUE((*client)
                  ->SendRaw("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                            "application/json\r\nContent-Length: " +
                            std::to_string(kBody) + "\r\n\r\n")
                  .ok());
  const std::string chunk(1 << 20, ' ');
  uint64_t sent = 0;
  while (sent < kBody && (*client)->SendRaw(chunk).ok()) sent += chunk.size();
  auto resp = (*client)->ReadResponse();
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 413);
  std::printf("server stopped the 1 GiB body after %.1f MiB\n", sent / kMiB);
  ExpectRssBelow(RssMiB(node.process()->pid()), 128, "after a 1 GiB request body");
  EXPECT_TRUE(node.Call("chain_getBlockHeight").ok());
}

TEST(LoadTest, AnEndlessPeerLineEndsTheConnectionAtItsLimit) {
  TestNode node({.p2p = true});
  const uint16_t p2pPort = node.p2pPort();
  ASSERT_TRUE(node.Start());
  LinePeer peer(p2pPort);
  ASSERT_TRUE(peer.connected());
  peer.DrainInBackground();
  const std::string chunk(1 << 20, 'x');
  uint64_t sent = 0;
  // The limit is 16 MiB by default: the node must hang up well before 96 MiB.
  while (sent < (96ull << 20) && peer.Send(chunk)) sent += chunk.size();
  EXPECT_TRUE(WaitUntil([&] { return peer.closedByPeer(); }, 30s));
  EXPECT_LT(sent, 96ull << 20) << "the node kept reading an endless line";
  ExpectRssBelow(RssMiB(node.process()->pid()), 192, "after a 16 MiB peer line");
  EXPECT_TRUE(node.Call("chain_getBlockHeight").ok());
}

}  // namespace
}  // namespace vlt
