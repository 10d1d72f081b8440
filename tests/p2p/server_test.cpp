#include "p2p/server.h"

#include "common/line_peer.h"
#include "common/process.h"
#include "p2p/address_book.h"
#include "ledger/codec.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vlt::p2p {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::LinePeer;

// Collects every log entry so tests can wait for lines while the server's
// threads still write.
class LogCapture {
 public:
  LogCapture() {
    log::Logger::Options o;
    o.mode = log::Logger::Mode::Development;
    o.write = [this](std::string_view entry) {
      std::lock_guard lk(mu_);
      text_.append(entry);
    };
    o.stack = [](const void*) { return std::string(); };
    logger_ = log::Logger::NewWithOptions(std::move(o));
  }
  std::shared_ptr<log::Logger> logger() const { return logger_; }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  // Lines that contain `needle`.
  std::vector<std::string> Lines(std::string_view needle) const {
    std::vector<std::string> out;
    const std::string t = Text();
    size_t pos = 0;
    while (pos < t.size()) {
      size_t end = t.find('\n', pos);
      if (end == std::string::npos) end = t.size();
      std::string line = t.substr(pos, end - pos);
      if (line.find(needle) != std::string::npos) out.push_back(line);
      pos = end + 1;
    }
    return out;
  }
  size_t Count(std::string_view needle) const { return Lines(needle).size(); }

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::shared_ptr<log::Logger> logger_;
};

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A started server on a free loopback port with its own log.
struct Node {
  explicit Node(ServerOptions options = {}) {
    server = NewServer("127.0.0.1:0", log.logger(), std::move(options));
  }
  Status Start() { return server->Start(); }
  std::string Address() const { return Loopback(server->ListenPort()); }

  LogCapture log;
  std::unique_ptr<Server> server;
};


std::string HandshakeJSON(std::string_view nodeID, uint64_t height) {
  return EncodeHandshake(HandshakePayload{std::string(nodeID), "1.0.0-alpha", height, "ab"});
}

bool Listed(const Server& s, const std::string& address) {
  for (const auto& p : s.GetPeers()) {
    if (p->Address() == address) return true;
  }
  return false;
}

TEST(ServerTest, NodeIDsAreFreshHexAndStartReportsABusyAddress) {
  LogCapture log;
  const std::string a = GenerateNodeID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, GenerateNodeID());

  Node first;
  ASSERT_TRUE(first.Start().ok());
  EXPECT_EQ(first.log.Count("P2P server started"), 1u);
  EXPECT_THAT(first.log.Text(), HasSubstr(first.server->GetNodeID()));
  auto second = NewServer(first.Address(), log.logger());
  Status st = second->Start();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("listen on " + first.Address() + ": "));
  EXPECT_THAT(st.error().message(), HasSubstr("bind: Address already in use"));
  (void)second->Stop();  // never started: nothing to do, no crash
}

TEST(ServerTest, DialFailuresAreReportedAndAddNoPeer) {
  Node a;
  ASSERT_TRUE(a.Start().ok());
  // A port that was just free: nobody listens there.
  const std::string dead = Loopback(testutil::PickFreePort());

  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {dead, "dial peer: dial tcp " + dead + ": connect: Connection refused"},
      {"127.0.0.1", "dial peer: dial tcp 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    Status st = a.server->ConnectToPeer(c.address);
    ASSERT_FALSE(st.ok()) << c.address;
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_TRUE(a.server->GetPeers().empty());
}

TEST(ServerTest, DialTimesOutAtItsLimit) {
  // A listener whose accept queue is full drops further SYNs, so a dial to
  // it hangs until our limit.
  const testutil::LoopbackListener listener(0);
  ASSERT_TRUE(listener.ok());
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(testutil::ConnectLoopback(listener.port(), /*nonblocking=*/true));
  }
  std::this_thread::sleep_for(50ms);

  ServerOptions o;
  o.dialTimeout = 300ms;
  Node a(o);
  const std::string target = Loopback(listener.port());
  const auto start = std::chrono::steady_clock::now();
  Status st = a.server->ConnectToPeer(target);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "dial peer: dial tcp " + target + ": i/o timeout");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  for (int fd : fillers) {
    if (fd >= 0) ::close(fd);
  }
}

TEST(ServerTest, HandshakeExchangeBetweenTwoServers) {
  // Declared before the servers, which stop (and join their readers) first.
  std::atomic<int> aHandshakes{0}, bHandshakes{0};
  Node a, b;
  a.server->UpdateChainInfo(7, "aaaa");
  b.server->UpdateChainInfo(9, "bbbb");
  a.server->OnHandshake = [&](const Server::PeerPtr&) { ++aHandshakes; };
  b.server->OnHandshake = [&](const Server::PeerPtr&) { ++bHandshakes; };
  ASSERT_TRUE(a.Start().ok());
  ASSERT_TRUE(b.Start().ok());

  ASSERT_TRUE(a.server->ConnectToPeer(b.Address()).ok());
  // B answers A's first handshake, A answers B's with its second, and B's
  // callback runs for both.
  ASSERT_TRUE(WaitUntil([&] { return bHandshakes == 2 && aHandshakes == 1; }))
      << aHandshakes << " " << bHandshakes;
  ASSERT_TRUE(WaitUntil([&] { return a.log.Count("\tPeer added\t") == 2 && b.log.Count("\tPeer added\t") == 2; }));

  auto aPeers = a.server->GetPeers();
  auto bPeers = b.server->GetPeers();
  ASSERT_EQ(aPeers.size(), 1u);
  ASSERT_EQ(bPeers.size(), 1u);
  // A lists B under B's listen address; B lists A under A's ephemeral port.
  EXPECT_EQ(aPeers[0]->Address(), b.Address());
  EXPECT_NE(bPeers[0]->Address(), a.Address());
  EXPECT_EQ(aPeers[0]->GetInfo(), std::make_tuple(b.server->GetNodeID(), uint64_t{9}, std::string("bbbb")));
  EXPECT_EQ(bPeers[0]->GetInfo(), std::make_tuple(a.server->GetNodeID(), uint64_t{7}, std::string("aaaa")));
  EXPECT_EQ(b.log.Count("\tPeer connected\t"), 1u);
  // A's first "Peer added" precedes B's handshake, so its node ID is empty.
  auto added = a.log.Lines("\tPeer added\t");
  EXPECT_THAT(added[0], HasSubstr("\"nodeID\": \"\", \"totalPeers\": 1"));
  EXPECT_THAT(added[1], HasSubstr("\"nodeID\": \"" + b.server->GetNodeID() + "\", \"totalPeers\": 1"));

  // A second dial of the same numeric address is a no-op.
  ASSERT_TRUE(a.server->ConnectToPeer(b.Address()).ok());
  EXPECT_EQ(a.log.Count("Already connected to peer"), 1u);
  EXPECT_EQ(a.server->GetPeers().size(), 1u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b.log.Count("\tPeer connected\t"), 1u);
}

TEST(ServerTest, GetBlocksRequestIsAnsweredThroughTheCallbacks) {
  std::atomic<bool> asked{false};
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::string>> got;  // height, sender
  Node a, b;
  // A serves heights 0..5; B asks for 2..4 as soon as A's handshake arrives.
  a.server->OnGetBlocks = [&](uint64_t from, uint64_t to, const Server::PeerPtr& peer) {
    for (uint64_t h = from; h <= to && h <= 5; ++h) {
      ledger::Block blk;
      blk.Header.Height = h;
      a.server->SendBlockToPeer(peer, blk);
    }
  };
  b.server->OnHandshake = [&](const Server::PeerPtr& peer) {
    if (!asked.exchange(true)) b.server->RequestBlocks(2, 4, peer);
  };
  b.server->OnBlock = [&](std::string_view payload, const std::string& sender, const Server::PeerPtr&) {
    auto blk = ledger::DecodeBlock(payload);
    ASSERT_TRUE(blk.ok()) << payload;
    std::lock_guard lk(mu);
    got.emplace_back(blk->Header.Height, sender);
  };
  ASSERT_TRUE(a.Start().ok());
  ASSERT_TRUE(b.Start().ok());
  // B dials A: B's callback fires on A's reply.
  ASSERT_TRUE(b.server->ConnectToPeer(a.Address()).ok());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return got.size() == 3;
  }));
  std::lock_guard lk(mu);
  const std::string aID = a.server->GetNodeID();
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, std::string>>{{2, aID}, {3, aID}, {4, aID}}));
  EXPECT_THAT(b.log.Text(), HasSubstr("Requesting blocks from peer\t{\"peer\": \"" + a.Address() +
                                      "\", \"from\": 2, \"to\": 4}"));
}

TEST(ServerTest, RawPeerMessagesBeforeAndWithoutHandshake) {
  std::mutex mu;
  std::vector<std::string> senders;
  std::vector<std::string> txSenders;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  Node a;
  a.server->OnBlock = [&](std::string_view, const std::string& sender, const Server::PeerPtr&) {
    std::lock_guard lk(mu);
    senders.push_back(sender);
  };
  a.server->OnPeerTransaction = [&](std::string_view, const std::string& sender,
                                    const Server::PeerPtr&) {
    std::lock_guard lk(mu);
    txSenders.push_back(sender);
  };
  a.server->OnGetBlocks = [&](uint64_t from, uint64_t to, const Server::PeerPtr&) {
    std::lock_guard lk(mu);
    ranges.emplace_back(from, to);
  };
  ASSERT_TRUE(a.Start().ok());
  LinePeer c(a.server->ListenPort());

  // Before any handshake: served, not listed, the sender is empty.
  c.SendMessage("block", "{}");
  c.SendMessage("ping", "null");
  std::string pong = c.ReadLine();
  EXPECT_THAT(pong, HasSubstr(R"({"type":"pong","from":")" + a.server->GetNodeID() + "\""));
  EXPECT_THAT(pong, HasSubstr(R"("payload":null})"));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(senders, std::vector<std::string>{""});
  }
  EXPECT_TRUE(a.server->GetPeers().empty());

  // Payloads that do not decode drop the message and keep the connection;
  // unknown types (case matters) are ignored.
  c.SendMessage("get_blocks", R"({"from_height":"1"})");
  c.SendMessage("handshake", "[1]");
  c.SendMessage("PING", "null");
  c.SendMessage("get_blocks", R"({"from_height":5,"to_height":3})");
  c.SendMessage("ping", "null");
  EXPECT_THAT(c.ReadLine(), HasSubstr(R"("type":"pong")"));
  EXPECT_EQ(a.log.Count("\tInvalid get_blocks\t"), 1u);
  EXPECT_EQ(a.log.Count("\tInvalid handshake\t"), 1u);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{5, 3}}));
  }

  // A handshake lists the connection, answers once and names the sender.
  c.SendMessage("handshake", HandshakeJSON("feed", 3));
  std::string hs = c.ReadLine();
  EXPECT_THAT(hs, HasSubstr(R"({"type":"handshake","from":")" + a.server->GetNodeID()));
  EXPECT_THAT(hs, HasSubstr(R"("payload":{"node_id":")" + a.server->GetNodeID() +
                            R"(","version":"1.0.0-alpha","chain_height":0,"genesis_hash":""}})"));
  EXPECT_TRUE(Listed(*a.server, c.LocalAddress()));
  c.SendMessage("handshake", HandshakeJSON("feed", 3));  // no second answer
  c.SendMessage("transaction", "{}");
  c.SendMessage("ping", "null");
  EXPECT_THAT(c.ReadLine(), HasSubstr(R"("type":"pong")"));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(txSenders, std::vector<std::string>{"feed"});
  }

  // A line that is not a message ends the connection and the listing.
  c.Send("garbage\n");
  EXPECT_EQ(c.ReadLine(), "<eof>");
  ASSERT_TRUE(WaitUntil([&] { return a.log.Count("\tPeer disconnected\t") == 1; }));
  EXPECT_TRUE(a.server->GetPeers().empty());
  EXPECT_EQ(a.log.Count("\tPeer receive error\t"), 1u);
}

TEST(ServerTest, OverlongLineEndsTheConnection) {
  ServerOptions o;
  o.maxLineBytes = 1 << 16;
  Node a(o);
  ASSERT_TRUE(a.Start().ok());
  LinePeer c(a.server->ListenPort());
  c.Send(std::string(1 << 17, 'x'));
  EXPECT_EQ(c.ReadLine(), "<eof>");
  ASSERT_TRUE(WaitUntil([&] { return a.log.Count("\tPeer disconnected\t") == 1; }));
  EXPECT_THAT(a.log.Text(), HasSubstr("message line longer than 65536 bytes"));
  // Its host is banned: turned away before anything is read.
  ASSERT_EQ(a.server->Bans().size(), 1u);
  EXPECT_EQ(a.server->Bans()[0].host, "127.0.0.1");
  EXPECT_EQ(a.server->Bans()[0].reason, "oversize_message");
  EXPECT_EQ(a.log.Count("\tPeer banned\t"), 1u);
  LinePeer again(a.server->ListenPort());
  EXPECT_EQ(again.ReadLine(), "<eof>");
  // Still serving everyone else.
  LinePeer d(a.server->ListenPort(), 0, "127.0.0.2");
  d.SendMessage("ping", "null");
  EXPECT_THAT(d.ReadLine(), HasSubstr(R"("type":"pong")"));
}

// Options whose clock runs `offsetSeconds` ahead of the wall clock, so that
// a test can let minutes of silence pass at once.
ServerOptions ShiftedClock(const std::atomic<int64_t>& offsetSeconds) {
  ServerOptions o;
  o.now = [&offsetSeconds] {
    return WallClock::now() + std::chrono::seconds(offsetSeconds.load());
  };
  return o;
}

TEST(ServerTest, StalePeersAreDroppedOnlyPastTheLimit) {
  std::atomic<int64_t> offsetSeconds{0};
  Node a(ShiftedClock(offsetSeconds));
  ASSERT_TRUE(a.Start().ok());
  LinePeer c(a.server->ListenPort());
  c.SendMessage("handshake", HandshakeJSON("quiet", 0));
  ASSERT_TRUE(c.ReadUntil("\"handshake\""));
  ASSERT_TRUE(WaitUntil([&] { return Listed(*a.server, c.LocalAddress()); }));

  // 119 s of silence: pinged, kept.
  offsetSeconds = 119;
  a.server->RunMaintenancePass();
  EXPECT_THAT(c.ReadLine(), HasSubstr(R"({"type":"ping","from":")"));
  EXPECT_TRUE(Listed(*a.server, c.LocalAddress()));
  EXPECT_EQ(a.log.Count("Removing stale peer"), 0u);

  // 121 s: pinged once more, then dropped and closed.
  offsetSeconds = 121;
  a.server->RunMaintenancePass();
  EXPECT_FALSE(Listed(*a.server, c.LocalAddress()));
  EXPECT_THAT(a.log.Text(), HasSubstr("Removing stale peer\t{\"address\": \"" + c.LocalAddress() + "\"}"));
  EXPECT_THAT(c.ReadLine(), HasSubstr(R"("type":"ping")"));
  EXPECT_EQ(c.ReadLine(), "<eof>");
  ASSERT_TRUE(WaitUntil([&] { return a.log.Count("\tPeer disconnected\t") == 1; }));
}

TEST(ServerTest, PongRefreshesLastSeen) {
  std::atomic<int64_t> offsetSeconds{0};
  Node a(ShiftedClock(offsetSeconds));
  ASSERT_TRUE(a.Start().ok());
  LinePeer c(a.server->ListenPort());
  c.SendMessage("handshake", HandshakeJSON("lively", 0));
  ASSERT_TRUE(c.ReadUntil("\"handshake\""));
  offsetSeconds = 100;
  c.SendMessage("pong", "null");
  c.SendMessage("ping", "null");  // its answer shows the pong was handled
  ASSERT_TRUE(c.ReadUntil("\"pong\""));
  offsetSeconds = 221;  // 121 s after the pong's arrival
  a.server->RunMaintenancePass();
  EXPECT_FALSE(Listed(*a.server, c.LocalAddress()));
  offsetSeconds = 0;
}

TEST(ServerTest, BroadcastReachesEveryListedPeerAndReportsFailures) {
  Node a;
  ASSERT_TRUE(a.Start().ok());
  LinePeer c1(a.server->ListenPort()), c2(a.server->ListenPort());
  for (LinePeer* c : {&c1, &c2}) {
    c->SendMessage("handshake", HandshakeJSON("x", 0));
    ASSERT_TRUE(c->ReadUntil("\"handshake\""));
  }
  ASSERT_TRUE(WaitUntil([&] { return a.server->GetPeers().size() == 2; }));
  ledger::Block blk;
  blk.Header.Height = 42;
  a.server->BroadcastBlock(blk);
  for (LinePeer* c : {&c1, &c2}) {
    std::string line = c->ReadLine();
    EXPECT_THAT(line, HasSubstr(R"({"type":"block","from":")"));
    EXPECT_THAT(line, HasSubstr(R"("Height":42)"));
  }
  EXPECT_THAT(a.log.Text(), HasSubstr("Block broadcasted\t{\"peers\": 2}"));

  // A peer closed on our side stays listed until its reader ends; a send to
  // it fails and is reported without stopping the others.
  auto peers = a.server->GetPeers();
  (void)peers[0]->Close();
  a.server->SendBlockToPeer(peers[0], blk);
  EXPECT_THAT(a.log.Text(), HasSubstr("Failed to send block to peer\t{\"peer\": \"" +
                                      peers[0]->Address() + "\", \"error\": \"peer not connected\"}"));
  a.server->SendBlockToPeer(nullptr, blk);
  a.server->RequestBlocks(1, 2, nullptr);
  EXPECT_EQ(a.log.Count("Invalid peer type in SendBlockToPeer"), 1u);
  EXPECT_EQ(a.log.Count("Invalid peer type in RequestBlocks"), 1u);
}

TEST(ServerTest, StopClosesEveryConnectionAndJoinsItsThreads) {
  std::atomic<int> blocks{0};
  Node a, b;
  a.server->OnBlock = [&](std::string_view, const std::string&, const Server::PeerPtr&) { ++blocks; };
  ASSERT_TRUE(a.Start().ok());
  ASSERT_TRUE(b.Start().ok());
  ASSERT_TRUE(a.server->ConnectToPeer(b.Address()).ok());
  ASSERT_TRUE(WaitUntil([&] { return b.log.Count("\tPeer added\t") == 2; }));
  LinePeer silent(a.server->ListenPort());  // accepted, never handshakes
  ASSERT_TRUE(WaitUntil([&] { return a.log.Count("\tPeer connected\t") == 1; }));
  auto before = a.server->GetPeers();
  ASSERT_EQ(before.size(), 1u);

  ASSERT_TRUE(a.server->Stop().ok());
  // Every reader has ended (they remove their own entries), sends fail, the
  // unlisted connection is closed too, and nothing is accepted any more.
  EXPECT_TRUE(a.server->GetPeers().empty());
  EXPECT_EQ(a.log.Count("\tPeer disconnected\t"), 2u);
  Status st = before[0]->Send(Message{"ping", "", 0, ""});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "peer not connected");
  EXPECT_EQ(silent.ReadLine(), "<eof>");
  ASSERT_TRUE(WaitUntil([&] { return b.server->GetPeers().empty(); }));
  EXPECT_FALSE(a.server->ConnectToPeer(b.Address()).ok());
  EXPECT_TRUE(a.server->Stop().ok());  // twice is fine
  EXPECT_EQ(blocks.load(), 0);
}

TEST(ServerTest, StopWhileACallbackRuns) {
  // A reader busy in a callback is waited for; the callback may still call
  // into the server, whose sends then fail.
  std::atomic<bool> inside{false};
  Node a;
  a.server->OnBlock = [&](std::string_view, const std::string&, const Server::PeerPtr& peer) {
    inside = true;
    std::this_thread::sleep_for(200ms);
    a.server->SendBlockToPeer(peer, ledger::Block{});
  };
  ASSERT_TRUE(a.Start().ok());
  LinePeer c(a.server->ListenPort());
  c.SendMessage("block", "{}");
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
  ASSERT_TRUE(a.server->Stop().ok());
  EXPECT_EQ(a.log.Count("\tPeer disconnected\t"), 1u);
  EXPECT_EQ(a.log.Count("Failed to send block to peer"), 1u);
}

TEST(ServerTest, AThrowingCallbackEndsOnlyThatConnection) {
  Node a;
  a.server->OnBlock = [](std::string_view, const std::string&, const Server::PeerPtr&) {
    throw std::runtime_error("boom");
  };
  a.server->OnPeerTransaction = [](std::string_view, const std::string&, const Server::PeerPtr&) {
    throw 42;
  };
  ASSERT_TRUE(a.Start().ok());
  LinePeer bystander(a.server->ListenPort());
  bystander.SendMessage("handshake", HandshakeJSON("calm", 0));
  ASSERT_TRUE(bystander.ReadUntil("\"handshake\""));

  for (const char* type : {"block", "transaction"}) {
    LinePeer c(a.server->ListenPort());
    c.SendMessage(type, "{}");
    EXPECT_EQ(c.ReadLine(), "<eof>") << type;
  }
  ASSERT_TRUE(WaitUntil([&] { return a.log.Count("Peer message handling failed") == 2; }));
  EXPECT_THAT(a.log.Text(), HasSubstr("\"error\": \"boom\""));
  EXPECT_THAT(a.log.Text(), HasSubstr("\"error\": \"unknown exception\""));
  // The server and the other connection carry on.
  EXPECT_TRUE(bystander.PingPong());
  LinePeer later(a.server->ListenPort());
  EXPECT_TRUE(later.PingPong());
}

TEST(ServerTest, MaxPeersCountsInboundAndOutboundConnections) {
  ServerOptions o;
  o.maxPeers = 2;
  Node a(o), b;
  ASSERT_TRUE(a.Start().ok());
  ASSERT_TRUE(b.Start().ok());
  ASSERT_TRUE(a.server->ConnectToPeer(b.Address()).ok());  // outbound: 1
  LinePeer in1(a.server->ListenPort());                     // inbound: 2, not handshaken
  ASSERT_TRUE(in1.PingPong());
  ASSERT_EQ(a.server->ConnectionCount(), 2u);

  LinePeer in2(a.server->ListenPort());  // past the limit: closed at once
  EXPECT_EQ(in2.ReadLine(), "<eof>");
  // The refusal is logged as the connection closes, not necessarily before.
  EXPECT_TRUE(WaitUntil([&] { return a.log.Count("Peer connection refused: too many peers") > 0; }))
      << a.log.Text();
  Node c;
  ASSERT_TRUE(c.Start().ok());
  Status st = a.server->ConnectToPeer(c.Address());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "too many peers");

  // A slot that frees up is served again.
  in1.Send("garbage\n");
  EXPECT_EQ(in1.ReadLine(), "<eof>");
  ASSERT_TRUE(WaitUntil([&] { return a.server->ConnectionCount() == 1; }));
  LinePeer in3(a.server->ListenPort());
  EXPECT_TRUE(in3.PingPong());
}

TEST(ServerTest, ConnectionWithoutHandshakeIsClosedAtTheDeadline) {
  ServerOptions o;
  o.handshakeTimeout = 200ms;
  Node a(o);
  ASSERT_TRUE(a.Start().ok());
  LinePeer silent(a.server->ListenPort());
  LinePeer polite(a.server->ListenPort());
  polite.SendMessage("handshake", HandshakeJSON("polite", 0));
  ASSERT_TRUE(polite.ReadUntil("\"handshake\""));
  EXPECT_EQ(silent.ReadLine(5s), "<eof>");
  ASSERT_TRUE(WaitUntil([&] { return a.log.Count("handshake deadline passed") == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(polite.PingPong());
  EXPECT_EQ(a.server->ConnectionCount(), 1u);
}

TEST(ServerTest, StalledPeerIsDroppedWithoutHoldingUpSendersOrTheSweep) {
  ServerOptions o;
  o.maxQueueBytes = 1 << 20;
  o.sendTimeout = 500ms;
  Node a(o);
  ASSERT_TRUE(a.Start().ok());
  LinePeer stalled(a.server->ListenPort());  // handshakes, then never reads
  stalled.SendMessage("handshake", HandshakeJSON("stalled", 0));
  LinePeer lively(a.server->ListenPort());
  lively.SendMessage("handshake", HandshakeJSON("lively", 0));
  ASSERT_TRUE(lively.ReadUntil("\"handshake\""));
  ASSERT_TRUE(WaitUntil([&] { return a.server->GetPeers().size() == 2; }));
  lively.DrainInBackground();

  // Broadcasts far beyond what the kernel buffers hold (about 25 MB): each
  // call only queues, so this loop never waits on the stalled peer, while
  // the lively one keeps up.
  ledger::Block blk;
  blk.Header.Height = 1;
  ledger::Transaction tx;
  tx.Signature = ledger::Bytes(8 << 10, 7);
  blk.Transactions = std::vector<ledger::Transaction>(8, tx);
  for (int i = 0; i < 300; ++i) {
    a.server->BroadcastBlock(blk);
    a.server->RunMaintenancePass();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return a.server->GetPeers().size() == 1; }))
      << a.server->GetPeers().size() << "\n" << a.log.Text().substr(0, 5000);
  EXPECT_EQ(a.server->GetPeers()[0]->ID(), "lively");
  EXPECT_FALSE(lively.closedByPeer());
  const std::string log = a.log.Text();
  EXPECT_TRUE(log.find("send queue full") != std::string::npos ||
              log.find("send deadline passed") != std::string::npos)
      << log;
  // The failure lines for the stalled peer are rate-limited.
  EXPECT_LE(a.log.Count("Failed to send block to peer"), 20u);
}

TEST(ServerTest, AddressesPassOnlyBetweenPeersOnOneChainThatListTheCapability) {
  testutil::TempDir dir;
  LogCapture bookLog;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  AddressBook bookA((dir.path() / "a.json").string(), bookLog.logger());
  AddressBook bookB((dir.path() / "b.json").string(), bookLog.logger());
  bookA.MarkSeen("10.1.1.1:1000", now - 60);
  // What A was told by others is never passed on.
  bookA.AddLearned(std::vector<AddrEntry>{{"10.2.2.2:2000", now}}, "10.9.9.9", now);
  ServerOptions withA, withB;
  withA.addressBook = &bookA;
  withB.addressBook = &bookB;
  Node a(withA);
  Node b(withB);
  for (Node* n : {&a, &b}) {
    n->server->UpdateChainInfo(0, "g");
    ASSERT_TRUE(n->Start().ok());
  }

  // B dials A: each records the other's listen address as seen, and B, the
  // dialling side, asks A and files A's answer under A's host.
  ASSERT_TRUE(b.server->ConnectToPeer(a.Address()).ok());
  auto has = [](const AddressBook& book, const KnownAddress& want) {
    const auto all = book.Entries();
    return std::find(all.begin(), all.end(), want) != all.end();
  };
  ASSERT_TRUE(WaitUntil([&] { return has(bookB, {"10.1.1.1:1000", now - 60, "127.0.0.1"}); }))
      << a.log.Text() << b.log.Text();
  EXPECT_EQ(bookB.Size(), 2u);
  EXPECT_TRUE(WaitUntil([&] {
    const auto all = bookB.Entries();
    return std::any_of(all.begin(), all.end(), [&](const KnownAddress& k) { return k.address == a.Address() && k.seen(); });
  }));
  EXPECT_TRUE(WaitUntil([&] {
    const auto all = bookA.Entries();
    return std::any_of(all.begin(), all.end(), [&](const KnownAddress& k) { return k.address == b.Address() && k.seen(); });
  }));

  // A raw peer that lists no capability gets the capability list in the
  // handshake but no answer to get_addr: the pong comes next.
  const std::string aPort = std::to_string(a.server->ListenPort());
  LinePeer plain(a.server->ListenPort());
  plain.SendMessage("handshake", EncodeHandshake({"plain", "1.0.0-alpha", 0, "g"}));
  EXPECT_THAT(plain.ReadLine(), HasSubstr(R"(,"capabilities":["addr"],"listen_port":)" + aPort + "}"));
  plain.SendMessage("get_addr", "null");
  plain.SendMessage("ping", "null");
  EXPECT_THAT(plain.ReadLine(), HasSubstr(R"("type":"pong")"));

  // One that lists it is answered once per interval, with what A saw
  // itself (its own address left out), and on another chain not at all.
  HandshakePayload speaks{"speaks", "1.0.0-alpha", 0, "g"};
  speaks.Capabilities = {"addr"};
  speaks.ListenPort = 4444;
  LinePeer asker(a.server->ListenPort());
  asker.SendMessage("handshake", EncodeHandshake(speaks));
  ASSERT_TRUE(asker.ReadUntil(R"("type":"handshake")"));
  asker.SendMessage("get_addr", "null");
  const std::string answer = asker.ReadLine();
  EXPECT_THAT(answer, HasSubstr(R"("type":"addr")"));
  EXPECT_THAT(answer, HasSubstr(R"({"address":"10.1.1.1:1000","last_seen":)" + std::to_string(now - 60) + "}"));
  EXPECT_THAT(answer, HasSubstr(R"({"address":")" + b.Address() + R"(","last_seen":)"));
  EXPECT_THAT(answer, ::testing::Not(HasSubstr("10.2.2.2")));
  EXPECT_THAT(answer, ::testing::Not(HasSubstr(":4444")));
  asker.SendMessage("get_addr", "null");
  asker.SendMessage("ping", "null");
  EXPECT_THAT(asker.ReadLine(), HasSubstr(R"("type":"pong")"));

  speaks.GenesisHash = "other";
  LinePeer stranger(a.server->ListenPort());
  stranger.SendMessage("handshake", EncodeHandshake(speaks));
  ASSERT_TRUE(stranger.ReadUntil(R"("type":"handshake")"));
  stranger.SendMessage("get_addr", "null");
  stranger.SendMessage("ping", "null");
  EXPECT_THAT(stranger.ReadLine(), HasSubstr(R"("type":"pong")"));

  // A server without a book sends the original handshake and ignores both.
  Node bare;
  ASSERT_TRUE(bare.Start().ok());
  LinePeer old(bare.server->ListenPort());
  old.SendMessage("handshake", EncodeHandshake(speaks));
  EXPECT_THAT(old.ReadLine(), HasSubstr(R"(,"genesis_hash":""}})"));
  old.SendMessage("get_addr", "null");
  old.SendMessage("addr", EncodeAddr(std::vector<AddrEntry>{{"10.3.3.3:1", now}}));
  old.SendMessage("ping", "null");
  EXPECT_THAT(old.ReadLine(), HasSubstr(R"("type":"pong")"));
}

TEST(ServerTest, PeerTriggeredLinesAreRateLimited) {
  Node a;
  ASSERT_TRUE(a.Start().ok());
  LinePeer c(a.server->ListenPort());
  for (int i = 0; i < 200; ++i) c.SendMessage("handshake", "[1]");
  EXPECT_TRUE(c.PingPong());
  EXPECT_EQ(a.log.Count("\tInvalid handshake\t"), 20u);
}

}  // namespace
}  // namespace vlt::p2p
