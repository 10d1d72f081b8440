// One TCP connection to another node: queueing messages to send, receiving
// the next one, closing, and the values the other node announced in its
// handshake.
//
// Sending never blocks the caller: Send and SendFrame append a whole frame to
// the peer's outbound queue and return. The queue is bounded in bytes
// (`maxQueueBytes`); a frame that would overflow it closes the connection
// instead of waiting. One writer thread per peer, owned by the peer, writes
// the frames in order; each frame must be on the wire within `sendTimeout`
// of being queued, or the writer closes the connection. A frame is written
// whole or the connection is shut down, so a peer never sees half a line
// followed by another message. With `handshakeTimeout` set, the writer also
// closes a connection whose handshake has not completed by then.
//
// Ownership: a Peer owns its socket descriptor (closed in the destructor) and
// its writer thread (ended by Close, joined by JoinWriter or the destructor;
// the thread holds no reference to the peer, so the last owner is never the
// writer itself). It is shared through std::shared_ptr by the server's peer
// table, the connection's reader task and any caller about to send; it lives
// until the last of them lets go. `Close` only shuts the connection down, so
// a reader blocked in `Receive` wakes with an error while the descriptor
// stays valid and cannot be reused under it.
//
// Thread-safety: `Send`, `SendFrame`, `Close`, `UpdateInfo`, the getters and
// `JoinWriter` may be called from any thread (`JoinWriter` not from the
// writer, which never runs caller code). `mu_` guards the queue and the
// handshake info and is held only for short updates, never across a socket
// call. `Receive` belongs to the reader task alone. `LastSeen` and the
// handshake flag are atomic. A thread holding a peer's lock never takes the
// server's table lock.
#pragma once

#include "base/result.h"
#include "base/thread_annotations.h"
#include "log/logger.h"
#include "p2p/message.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

namespace vlt::metrics {
class Metrics;
}

namespace vlt::p2p {

using WallClock = std::chrono::system_clock;
using ClockFn = std::function<WallClock::time_point()>;

struct PeerOptions {
  // A longer line ends the connection as a read failure; what one peer can
  // make the node buffer stays bounded.
  size_t maxLineBytes = size_t{16} << 20;
  // Bytes of frames queued and not yet fully written; a frame that would
  // pass it closes the connection.
  size_t maxQueueBytes = size_t{32} << 20;
  // Time from queueing a frame to its last byte written; a frame that misses
  // it closes the connection, so a peer that stops reading is dropped.
  std::chrono::milliseconds sendTimeout{30'000};
  // Time from connecting to a completed handshake (SetHandshaked); zero
  // means no limit.
  std::chrono::milliseconds handshakeTimeout{0};
  // Source of LastSeen; the system clock when empty.
  ClockFn now;
  // Where messages and their bytes are counted by type (null: nowhere);
  // outlives the peer.
  metrics::Metrics* metrics = nullptr;
  // Whether this node dialled the connection (reported, not acted on).
  bool outbound = false;
};

class Peer {
 public:
  static constexpr size_t kBufferSize = 4096;

  // Takes ownership of the connected socket `fd`. If no writer thread can be
  // started the peer comes back closed (Connected() false, CloseReason says
  // why).
  Peer(int fd, std::shared_ptr<log::Logger> logger, PeerOptions options);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  using Frame = std::shared_ptr<const std::string>;

  // Queues `msg` as one line. Errors: "marshal message: ..." (nothing
  // queued, connection kept), "peer not connected", "send queue full" (the
  // connection is closed).
  Status Send(const Message& msg) EXCLUDES(mu_);
  // Queues a frame already encoded with its line feed (shared between the
  // peers of a broadcast); `type` is the message type it carries, for the
  // counters. Errors as Send.
  Status SendFrame(Frame frame, std::string_view type = {}) EXCLUDES(mu_);
  // Reads the next message; only the reader task calls it.
  Result<Message> Receive();
  // Whether Receive failed on a line over maxLineBytes (reader task only).
  bool LineOverLimit() const { return lineOverLimit_; }
  Status Close() EXCLUDES(mu_);
  // Closes the connection with `reason` kept for CloseReason (the first
  // reason wins); used by the writer and the server's limits.
  void CloseFor(std::string reason) EXCLUDES(mu_);
  // Refuses further sends at once and closes the connection once the writer
  // has written what is queued (each frame still within its deadline).
  void CloseAfterFlush(std::string reason) EXCLUDES(mu_);
  // Why the node closed the connection ("" when it did not say).
  std::string CloseReason() const EXCLUDES(mu_);
  // Waits for the writer thread to end; call after Close.
  void JoinWriter() EXCLUDES(joinMu_);
  // Bytes queued and not yet written.
  size_t QueuedBytes() const EXCLUDES(mu_);
  // Waits until at most `bytes` are queued, the connection closes or
  // `deadline` passes; true when the peer is still connected and at or below
  // `bytes`. A sender of many frames (blocks served for a range request)
  // paces itself by it, so what it queues follows what the peer reads.
  bool WaitQueuedAtMost(size_t bytes, std::chrono::steady_clock::time_point deadline)
      EXCLUDES(mu_);
  void UpdateInfo(const std::string& nodeID, uint64_t chainHeight, const std::string& genesisHash)
      EXCLUDES(mu_);
  std::tuple<std::string, uint64_t, std::string> GetInfo() const EXCLUDES(mu_);
  // The producer-list hash of the peer's last handshake ("" when it named none).
  void SetProducersHash(std::string hash) EXCLUDES(mu_);
  std::string ProducersHash() const EXCLUDES(mu_);

  // Remote address, numeric IP:port ([v6]:port); fixed at creation.
  const std::string& Address() const { return address_; }
  std::string ID() const EXCLUDES(mu_);
  bool Connected() const EXCLUDES(mu_);
  WallClock::time_point LastSeen() const {
    return WallClock::time_point(WallClock::duration(lastSeen_.load(std::memory_order_relaxed)));
  }
  void SetLastSeen(WallClock::time_point t) {
    lastSeen_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }
  bool Handshaked() const { return handshaked_.load(); }
  void SetHandshaked(bool v) { handshaked_.store(v); }
  bool Outbound() const { return options_.outbound; }
  // The heights of the blocks served for this peer's last range request
  // (reader task only: requests are served on it). A request overlapping
  // them while the peer's queue still holds bytes is refused.
  void StartServedRange() { servedFrom_ = UINT64_MAX, servedTo_ = 0; }
  // Blocks this node asked the peer for and has not received yet (at most
  // a few ranges' worth is kept): they do not count against its budget.
  void ExpectBlocks(uint64_t count) {
    uint64_t cur = expectedBlocks_.load();
    while (!expectedBlocks_.compare_exchange_weak(cur, std::min<uint64_t>(cur + count, 1000))) {
    }
  }
  bool TakeExpectedBlock() {
    uint64_t cur = expectedBlocks_.load();
    while (cur > 0 && !expectedBlocks_.compare_exchange_weak(cur, cur - 1)) {
    }
    return cur > 0;
  }
  // How badly the peer has behaved short of a ban (slowed for its budget,
  // refused range requests); the worst inbound peer makes room for a new
  // connection when the node is full.
  void AddMisbehaviour(uint32_t points) { misbehaviour_.fetch_add(points); }
  uint32_t Misbehaviour() const { return misbehaviour_.load(); }
  // Counts a refused range request; the count so far.
  int NoteRefusedRange() { return ++refusedRanges_; }
  void NoteServedBlock(uint64_t height) {
    servedFrom_ = std::min(servedFrom_, height), servedTo_ = std::max(servedTo_, height);
  }
  bool OverlapsRangeBeingServed(uint64_t from, uint64_t to) const {
    return servedFrom_ <= servedTo_ && from <= servedTo_ && to >= servedFrom_ && UnsentBytes() > 0;
  }
  // Bytes queued here plus those the kernel holds for the socket and the
  // other end has not acknowledged: what is still on its way.
  size_t UnsentBytes() const EXCLUDES(mu_);
  // Capabilities and listen port from the peer's last handshake (see
  // message.h); atomic, so any thread may ask before sending.
  void SetCapabilities(const HandshakePayload& hs);
  bool Speaks(std::string_view capability) const;
  uint16_t ListenPort() const { return listenPort_.load(std::memory_order_relaxed); }
  // Address exchange state. A request in flight is set by whoever sends
  // "get_addr" and taken by the reader when the answer comes (true once per
  // request); the two times are the reader task's own.
  bool MarkAddrRequested() { return !addrRequested_.exchange(true); }
  bool TakeAddrRequest() { return addrAnswerDue_.exchange(false); }
  void SetAddrAnswerDue() { addrAnswerDue_.store(true); }
  WallClock::time_point lastUnsolicitedAddr{};  // reader task only
  WallClock::time_point lastAddrServed{};       // reader task only
  // Bytes of whole lines received, and of frames queued for sending, over
  // the life of the connection.
  uint64_t BytesIn() const { return bytesIn_.load(std::memory_order_relaxed); }
  uint64_t BytesOut() const { return bytesOut_.load(std::memory_order_relaxed); }

 private:
  using Steady = std::chrono::steady_clock;
  struct Queued {
    Frame frame;
    Steady::time_point deadline;
  };

  WallClock::time_point Now() const { return options_.now ? options_.now() : WallClock::now(); }
  void writerLoop() EXCLUDES(mu_);
  // Whether the writer has something to do: a frame, a drain or a shutdown.
  bool writerReady() const REQUIRES(mu_);
  // Writes `next` with mu_ released for the socket calls; mu_ is held again
  // when it returns.
  Status writeUnlocked(const Queued& next) REQUIRES(mu_);
  // Writes all of `data` by `deadline`; the error text otherwise.
  Status writeAll(std::string_view data, Steady::time_point deadline);
  void shutdownLocked() REQUIRES(mu_);

  const PeerOptions options_;
  const std::string address_;
  const int fd_;
  const Steady::time_point created_ = Steady::now();

  mutable Mutex mu_;
  std::condition_variable_any writerCv_;  // waited on with mu_: queue grew or the peer closed
  std::condition_variable_any drainCv_;   // waited on with mu_: queue shrank or the peer closed
  std::string id_ GUARDED_BY(mu_);
  std::string nodeID_ GUARDED_BY(mu_);
  uint64_t chainHeight_ GUARDED_BY(mu_) = 0;
  std::string genesisHash_ GUARDED_BY(mu_);
  std::string producersHash_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = true;
  bool shutDown_ GUARDED_BY(mu_) = false;  // the socket has been shut down
  std::string closeReason_ GUARDED_BY(mu_);
  bool draining_ GUARDED_BY(mu_) = false;  // close once the queue is empty
  std::deque<Queued> queue_ GUARDED_BY(mu_);  // the front may be being written
  size_t queuedBytes_ GUARDED_BY(mu_) = 0;    // sum of the queued frame sizes

  // Reader task only.
  std::string rbuf_;  // bytes read but not yet returned, at most kBufferSize past rpos_
  size_t rpos_ = 0;
  bool lineOverLimit_ = false;
  uint64_t servedFrom_ = UINT64_MAX, servedTo_ = 0;  // empty until a block is served
  int refusedRanges_ = 0;

  std::atomic<bool> handshaked_{false};
  std::atomic<uint64_t> expectedBlocks_{0};
  std::atomic<uint32_t> misbehaviour_{0};
  std::atomic<uint32_t> capabilities_{0};  // bit per known capability
  std::atomic<uint16_t> listenPort_{0};
  std::atomic<bool> addrRequested_{false};  // "get_addr" sent once on this link
  std::atomic<bool> addrAnswerDue_{false};  // and its answer not yet received
  std::atomic<WallClock::rep> lastSeen_;
  std::atomic<uint64_t> bytesIn_{0};
  std::atomic<uint64_t> bytesOut_{0};
  std::shared_ptr<log::Logger> logger_;
  Mutex joinMu_;                      // serialises JoinWriter
  std::thread writer_ GUARDED_BY(joinMu_);  // started last in the constructor
};

std::shared_ptr<Peer> NewPeer(int fd, std::shared_ptr<log::Logger> logger,
                              PeerOptions options = {});

}  // namespace vlt::p2p
