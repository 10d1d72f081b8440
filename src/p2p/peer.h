// One TCP connection to another node: sending a message, receiving the next
// one, closing, and the values the other node announced in its handshake.
//
// Ownership: a Peer owns its socket descriptor (closed in the destructor). It
// is shared through std::shared_ptr by the server's peer table, the
// connection's reader task and any send in progress; it lives until the last
// of them lets go. `Close` only shuts the connection down, so a reader
// blocked in `Receive` wakes with an error while the descriptor stays valid
// and cannot be reused under it.
//
// Thread-safety: `Send`, `Close`, `UpdateInfo` take `mu_` exclusively,
// `GetInfo` and the other getters shared. `Receive` and `Handshaked` belong to
// the reader task alone. `LastSeen` is one atomic value. A thread holding a
// peer's lock never takes the server's table lock.
#pragma once

#include "base/result.h"
#include "log/logger.h"
#include "p2p/message.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <tuple>

namespace vlt::p2p {

using WallClock = std::chrono::system_clock;
using ClockFn = std::function<WallClock::time_point()>;

struct PeerOptions {
  // A longer line ends the connection as a read failure; what one peer can
  // make the node buffer stays bounded.
  size_t maxLineBytes = size_t{64} << 20;
  // Time limit of each socket write, so a peer that stops reading fails its
  // sends instead of stalling the others.
  std::chrono::milliseconds sendTimeout{30'000};
  // Source of LastSeen; the system clock when empty.
  ClockFn now;
};

class Peer {
 public:
  static constexpr size_t kBufferSize = 4096;

  // Takes ownership of the connected socket `fd`.
  Peer(int fd, std::shared_ptr<log::Logger> logger, PeerOptions options);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  Status Send(const Message& msg);
  // Reads the next message; only the reader task calls it.
  Result<Message> Receive();
  Status Close();
  void UpdateInfo(const std::string& nodeID, uint64_t chainHeight, const std::string& genesisHash);
  std::tuple<std::string, uint64_t, std::string> GetInfo() const;

  // Remote address, numeric IP:port ([v6]:port); fixed at creation.
  const std::string& Address() const { return address_; }
  std::string ID() const;
  bool Connected() const;
  WallClock::time_point LastSeen() const {
    return WallClock::time_point(WallClock::duration(lastSeen_.load(std::memory_order_relaxed)));
  }
  void SetLastSeen(WallClock::time_point t) {
    lastSeen_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Reader task only.
  bool Handshaked() const { return handshaked_; }
  void SetHandshaked(bool v) { handshaked_ = v; }

 private:
  WallClock::time_point Now() const { return options_.now ? options_.now() : WallClock::now(); }
  // Writes all of `data` to the socket; the error text of the failed call.
  Status WriteAll(std::string_view data);
  Status FlushLocked();

  const PeerOptions options_;
  const std::string address_;
  const int fd_;

  mutable std::shared_mutex mu_;
  std::string id_;            // guarded by mu_
  std::string nodeID_;        // guarded by mu_
  uint64_t chainHeight_ = 0;  // guarded by mu_
  std::string genesisHash_;   // guarded by mu_
  bool connected_ = true;     // guarded by mu_
  bool shutDown_ = false;     // guarded by mu_; the socket has been shut down
  std::string wbuf_;          // guarded by mu_; at most kBufferSize bytes pending

  // Reader task only.
  std::string rbuf_;  // bytes read but not yet returned, at most kBufferSize past rpos_
  size_t rpos_ = 0;
  bool handshaked_ = false;

  std::atomic<WallClock::rep> lastSeen_;
  std::shared_ptr<log::Logger> logger_;
};

std::shared_ptr<Peer> NewPeer(int fd, std::shared_ptr<log::Logger> logger,
                              PeerOptions options = {});

// The numeric address of a socket's remote end, "ip:port" or "[ip6]:port".
Result<std::string> RemoteAddress(int fd);

}  // namespace vlt::p2p
