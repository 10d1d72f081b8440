// The test's side of a raw TCP connection to a node's peer port, speaking
// newline-framed lines by hand: well-formed messages, garbage, endless
// lines, or a flood while a background reader discards the answers.
//
//   vlt::testutil::LinePeer peer(p2pPort);
//   ASSERT_TRUE(peer.connected());
//   peer.SendMessage("ping", "null");
//   EXPECT_TRUE(peer.ReadUntil(R"("type":"pong")"));
//
// Ownership: owns its socket. Thread-safety: one thread drives it; after
// DrainInBackground() only Send/SendMessage/closedByPeer may be used.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace vlt::testutil {

class TestNode;

class LinePeer {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{15000};

  // Connects to 127.0.0.1:port. A positive `receiveBuffer` sets SO_RCVBUF
  // before connecting, so that a peer that stops reading stalls the node's
  // sends after a few kilobytes rather than megabytes.
  // A non-empty `sourceHost` ("127.0.0.2") binds our end to that loopback
  // address first, so that a peer the node bans does not take the
  // test's other connections (all from 127.0.0.1) with it.
  explicit LinePeer(uint16_t port, int receiveBuffer = 0, const std::string& sourceHost = "");
  ~LinePeer();
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  bool connected() const { return connected_; }
  // "ip:port" of our end: the key the node lists us under.
  std::string LocalAddress() const;

  // Writes all of `bytes`; false once the connection is broken.
  bool Send(std::string_view bytes);
  // One envelope line {"type":..,"from":"raw","timestamp":1,"payload":..};
  // `payload` is JSON text put in as it is.
  bool SendMessage(std::string_view type, std::string_view payload);

  // The next line; "" on timeout, "<eof>" once the node closed.
  std::string ReadLine(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Skips lines until one contains `needle`; false on timeout or end.
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds timeout = kDefaultTimeout);
  // Pings and waits for the pong, skipping other lines.
  bool PingPong();

  // From now on a thread reads and discards whatever arrives, so that the
  // node's own sends never stall on us while we write.
  void DrainInBackground();
  // With the background reader: true once the node closed the connection.
  bool closedByPeer() const { return closedByPeer_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
  std::thread drainer_;
  std::atomic<bool> closedByPeer_{false};
};

// One block from a raw peer that the node is expected to refuse: connects to
// `node`'s peer port, sends the handshake payload `handshake` (whose node ID
// is `id`) and `block` (JSON text), pings so that the pong says the block
// has been judged (or the node closes the connection, as it does after
// banning the sender), and gives the rest of the node's log line
// "failed validation from peer <id>: ". A connection or
// write that fails, or no such line within `timeout`, gives a text in angle
// brackets saying so, which holds no refusal the caller expects. A fresh
// connection, from a fresh loopback address (and ID) for each block keeps
// the per-peer log limit and the ban of the previous sender out of the way.
// A loopback address no other caller in this process got: 127.1.x.y.
std::string FreshLoopbackHost();

std::string RawBlockRefusal(const TestNode& node, std::string_view id, std::string_view handshake,
                            std::string_view block,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace vlt::testutil
