#include "common/process.h"
#include "p2p/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace vlt::p2p {
namespace {

// A connected loopback TCP pair: `a` is wrapped in a Peer, `b` is the raw
// other end the test drives byte by byte.
struct Pair {
  int a = -1;
  int b = -1;
};

Pair Connect() {
  const testutil::LoopbackListener listener(1);
  Pair p;
  p.b = testutil::ConnectLoopback(listener.port());
  EXPECT_GE(p.b, 0);
  p.a = listener.Accept();
  return p;
}

void WriteRaw(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string ReadLine(int fd) {
  std::string out;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    out += c;
    if (c == '\n') break;
  }
  return out;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class PeerTest : public ::testing::Test {
 protected:
  void Open(PeerOptions options = {}) {
    Pair p = Connect();
    other_ = p.b;
    peer_ = NewPeer(p.a, nullptr, std::move(options));
  }
  void TearDown() override {
    if (other_ >= 0) ::close(other_);
  }
  std::shared_ptr<Peer> peer_;
  int other_ = -1;
};

TEST_F(PeerTest, NewPeerState) {
  Open();
  EXPECT_TRUE(peer_->Connected());
  EXPECT_EQ(peer_->Address().rfind("127.0.0.1:", 0), 0u) << peer_->Address();
  EXPECT_EQ(peer_->ID(), "");
  EXPECT_FALSE(peer_->Handshaked());
  peer_->UpdateInfo("n1", 42, "g");
  EXPECT_EQ(peer_->GetInfo(), std::make_tuple(std::string("n1"), uint64_t{42}, std::string("g")));
  EXPECT_EQ(peer_->ID(), "n1");
}

TEST_F(PeerTest, SendWritesOneLineAndNothingAfterClose) {
  Open();
  ASSERT_TRUE(peer_->Send({"ping", "abc", 12, ""}).ok());
  EXPECT_EQ(ReadLine(other_), "{\"type\":\"ping\",\"from\":\"abc\",\"timestamp\":12,\"payload\":null}\n");

  // A message larger than the buffer arrives whole.
  std::string big = "\"" + std::string(3 * Peer::kBufferSize, 'x') + "<\"";
  ASSERT_TRUE(peer_->Send({"block", "abc", 1, big}).ok());
  const std::string line = ReadLine(other_);
  EXPECT_EQ(line, *EncodeMessage({"block", "abc", 1, big}) + "\n");
  EXPECT_NE(line.find("\\u003c\"}\n"), std::string::npos);

  ASSERT_TRUE(peer_->Close().ok());
  EXPECT_FALSE(peer_->Connected());
  Status s = peer_->Send({"ping", "abc", 12, ""});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "peer not connected");
  EXPECT_FALSE(peer_->Close().ok());  // the second close reports an error
  char c;
  EXPECT_EQ(::recv(other_, &c, 1, 0), 0);  // nothing more, then end of stream
}

TEST_F(PeerTest, UnencodablePayloadWritesNothing) {
  Open();
  Status s = peer_->Send({"block", "x", 0, "{"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("marshal message: ", 0), 0u);
  ASSERT_TRUE(peer_->Send({"pong", "x", 0, ""}).ok());
  EXPECT_EQ(ReadLine(other_).rfind("{\"type\":\"pong\"", 0), 0u);
}

TEST_F(PeerTest, Framing) {
  Open();
  // Two messages in one segment.
  WriteRaw(other_, "{\"type\":\"a\"}\n{\"type\":\"b\",\"payload\": [1, 2] }\n");
  auto m1 = peer_->Receive();
  auto m2 = peer_->Receive();
  ASSERT_TRUE(m1.ok() && m2.ok());
  EXPECT_EQ(m1->Type, "a");
  EXPECT_EQ(m2->Type, "b");
  EXPECT_EQ(m2->Payload, "[1, 2]");

  // One message in many segments.
  const std::string msg = "{\"type\":\"block\",\"payload\":\"" + std::string(10000, 'y') + "\"}\n";
  std::thread writer([&] {
    for (size_t i = 0; i < msg.size(); i += 777) {
      WriteRaw(other_, std::string_view(msg).substr(i, 777));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto m3 = peer_->Receive();
  writer.join();
  ASSERT_TRUE(m3.ok()) << m3.error().message();
  EXPECT_EQ(m3->Payload.size(), 10002u);
}

TEST_F(PeerTest, BadLinesFailReceive) {
  struct Case {
    const char* bytes;
    const char* prefix;
  };
  const Case cases[] = {
      {"\n", "unmarshal message: "},
      {"{\"type\":1}\n", "unmarshal message: "},
      {"not json\n", "unmarshal message: "},
      {"{\"type\":\"ping\"}", "read message: "},  // end of stream before a line feed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Open();
    WriteRaw(other_, c.bytes);
    ::shutdown(other_, SHUT_WR);
    auto m = peer_->Receive();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message().rfind(c.prefix, 0), 0u) << m.error().message();
    ::close(other_);
    other_ = -1;
  }
}

TEST_F(PeerTest, LineLimit) {
  PeerOptions o;
  o.maxLineBytes = 100;
  Open(o);
  const std::string fits = "{\"type\":\"" + std::string(100 - 11, 'a') + "\"}";
  ASSERT_EQ(fits.size(), 100u);
  WriteRaw(other_, fits + "\n");
  ASSERT_TRUE(peer_->Receive().ok());
  // An endless line fails as soon as the limit is passed, with no line feed
  // ever sent.
  WriteRaw(other_, std::string(5000, ' '));
  auto m = peer_->Receive();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message().rfind("read message: ", 0), 0u);
  EXPECT_EQ(PeerOptions{}.maxLineBytes, size_t{16} << 20);
}

TEST_F(PeerTest, ReceiveSetsLastSeenFromClock) {
  auto t = WallClock::time_point(std::chrono::seconds(1000));
  PeerOptions o;
  o.now = [&t] { return t; };
  Open(o);
  EXPECT_EQ(peer_->LastSeen(), t);
  t += std::chrono::seconds(50);
  WriteRaw(other_, "{\"type\":\"pong\"}\n");
  ASSERT_TRUE(peer_->Receive().ok());
  EXPECT_EQ(peer_->LastSeen(), t);
}

TEST_F(PeerTest, CloseWakesBlockedReceive) {
  Open();
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)peer_->Close();
  });
  auto m = peer_->Receive();
  closer.join();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message().rfind("read message: ", 0), 0u);
}

// Everything the other end can read until the node closes (or `limit`).
std::string ReadToEnd(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST_F(PeerTest, StalledReaderIsClosedAtTheSendDeadlineWithoutBlockingTheSender) {
  PeerOptions o;
  o.sendTimeout = std::chrono::milliseconds(200);
  o.maxQueueBytes = size_t{128} << 20;
  Open(o);
  const std::string payload = "\"" + std::string(1 << 20, 'z') + "\"";
  // The other end does not read: every send only queues and returns; once
  // the kernel buffers (a few MiB) are full, the first frame that cannot be
  // written within the limit closes the peer.
  constexpr int kFrames = 40;
  // (Encoding 40 MiB can itself outlast the limit; later sends then fail
  // at once as "peer not connected", which is just as non-blocking.)
  Status s;
  for (int i = 0; i < kFrames && s.ok(); ++i) s = peer_->Send({"block", "x", 0, payload});
  if (!s.ok()) {
    EXPECT_EQ(s.error().message(), "peer not connected");
  }
  ASSERT_TRUE(WaitFor([&] { return !peer_->Connected(); }));
  EXPECT_EQ(peer_->CloseReason(), "write message: send deadline passed");
  s = peer_->Send({"ping", "x", 0, ""});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "peer not connected");
  EXPECT_EQ(peer_->QueuedBytes(), 0u);

  // What did reach the other end is whole lines, then at most the start of
  // the frame that missed its deadline, then the end of the stream: no
  // frame ever follows a partial one.
  const std::string got = ReadToEnd(other_);
  const size_t lastNewline = got.rfind('\n');
  const std::string tail = lastNewline == std::string::npos ? got : got.substr(lastNewline + 1);
  EXPECT_EQ(tail.find("\"type\""), tail.rfind("\"type\"")) << "at most one partial frame";
  EXPECT_LT(got.size(), kFrames * payload.size());
}

TEST_F(PeerTest, SendDeadlineCoversTheWholeMessageNotEachWrite) {
  // A reader that keeps taking a little at a time makes every write call
  // progress, yet a large frame still misses its deadline.
  PeerOptions o;
  o.sendTimeout = std::chrono::milliseconds(300);
  Open(o);
  int small = 4096;
  ::setsockopt(other_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    char buf[512];
    while (!stop) {
      if (::recv(other_, buf, sizeof buf, MSG_DONTWAIT) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const std::string payload = "\"" + std::string(8 << 20, 'z') + "\"";
  ASSERT_TRUE(peer_->Send({"block", "x", 0, payload}).ok());
  EXPECT_TRUE(WaitFor([&] { return !peer_->Connected(); }));
  EXPECT_EQ(peer_->CloseReason(), "write message: send deadline passed");
  stop = true;
  trickle.join();
}

TEST_F(PeerTest, FullQueueClosesThePeerInsteadOfWaiting) {
  PeerOptions o;
  o.maxQueueBytes = 64 << 10;
  Open(o);
  int small = 4096;
  ::setsockopt(other_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string payload = "\"" + std::string(16 << 10, 'q') + "\"";
  Status s;
  int sent = 0;
  for (; sent < 1000 && s.ok(); ++sent) s = peer_->Send({"block", "x", 0, payload});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "send queue full");
  EXPECT_FALSE(peer_->Connected());
  EXPECT_EQ(peer_->CloseReason(), "send queue full");
  EXPECT_LT(sent, 1000);
}

TEST_F(PeerTest, HandshakeDeadline) {
  PeerOptions o;
  o.handshakeTimeout = std::chrono::milliseconds(150);
  Open(o);
  // Never handshaken: closed once the deadline passes.
  EXPECT_EQ(ReadToEnd(other_), "");
  EXPECT_FALSE(peer_->Connected());
  EXPECT_EQ(peer_->CloseReason(), "handshake deadline passed");

  // Handshaken in time: kept past the deadline.
  ::close(other_);
  Open(o);
  peer_->SetHandshaked(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(peer_->Connected());
  ASSERT_TRUE(peer_->Send({"ping", "abc", 12, ""}).ok());
  EXPECT_EQ(ReadLine(other_).rfind("{\"type\":\"ping\"", 0), 0u);
}

TEST_F(PeerTest, CloseAfterFlushDeliversWhatIsQueued) {
  Open();
  ASSERT_TRUE(peer_->Send({"ping", "abc", 1, ""}).ok());
  ASSERT_TRUE(peer_->Send({"pong", "abc", 2, ""}).ok());
  peer_->CloseAfterFlush("stale");
  EXPECT_FALSE(peer_->Send({"ping", "abc", 3, ""}).ok());
  const std::string got = ReadToEnd(other_);
  EXPECT_EQ(got, *EncodeMessage({"ping", "abc", 1, ""}) + "\n" + *EncodeMessage({"pong", "abc", 2, ""}) + "\n");
  EXPECT_EQ(peer_->CloseReason(), "stale");
}

}  // namespace
}  // namespace vlt::p2p

namespace vlt::p2p {
namespace {

// The pace of a sender of many frames: WaitQueuedAtMost holds it while the
// other end does not read, lets it go as soon as the queue drains below the
// mark, and lets it go at once (with false) when the connection closes.
TEST_F(PeerTest, WaitQueuedAtMostFollowsWhatTheOtherEndReads) {
  using namespace std::chrono_literals;
  PeerOptions o;
  o.maxQueueBytes = size_t{64} << 20;
  o.sendTimeout = std::chrono::seconds(30);
  const auto frame =
      std::make_shared<const std::string>(std::string((size_t{1} << 20) - 1, 'x') + "\n");
  // More than the kernel buffers of both ends take while nobody reads.
  auto fill = [&] {
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(peer_->SendFrame(frame).ok());
    ASSERT_TRUE(WaitFor([&] { return peer_->QueuedBytes() < size_t{24} << 20; }));
    ASSERT_GT(peer_->QueuedBytes(), size_t{1} << 20) << "the kernel took everything";
  };

  // Nobody reads: the wait ends at its deadline, the peer still connected;
  // a mark at or above what is queued is met at once.
  Open(o);
  ASSERT_NO_FATAL_FAILURE(fill());
  EXPECT_FALSE(peer_->WaitQueuedAtMost(0, std::chrono::steady_clock::now() + 100ms));
  EXPECT_TRUE(peer_->Connected());
  EXPECT_TRUE(peer_->WaitQueuedAtMost(peer_->QueuedBytes(), std::chrono::steady_clock::now()));

  // A close wakes a waiter at once, with false.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (void)peer_->Close();
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(peer_->WaitQueuedAtMost(0, before + 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  closer.join();

  // The other end reads everything: the queue drains and the wait ends.
  ::close(other_);
  Open(o);
  ASSERT_NO_FATAL_FAILURE(fill());
  std::thread reader([fd = other_] {
    char buf[1 << 16];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  EXPECT_TRUE(peer_->WaitQueuedAtMost(0, std::chrono::steady_clock::now() + 20s));
  (void)peer_->Close();
  ::shutdown(other_, SHUT_RDWR);
  reader.join();
}

}  // namespace
}  // namespace vlt::p2p
