/*
 * Moves messages over one peer's socket in two independent directions. Outgoing ones are encoded
 * by Send, queued by SendFrame under mu_, and written in order by the writer thread. Incoming
 * bytes are gathered by Receive into a line and decoded on the reader's own thread, without mu_.
 * Closing meets in shutDown_, set once under mu_: it shuts the socket down, empties the queue and
 * wakes the writer and anyone waiting for the queue to drain. The descriptor itself is closed
 * last, in the destructor.
 */
#include "p2p/peer.h"

#include "metrics/metrics.h"
#include "p2p/socket.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace vlt::p2p {

Peer::Peer(int fd, std::shared_ptr<log::Logger> logger, PeerOptions options)
    : options_(std::move(options)),
      address_([fd] {
        auto a = RemoteAddress(fd);
        return a.ok() ? *a : std::string();
      }()),
      fd_(fd),
      logger_(std::move(logger)) {
  SetLastSeen(Now());
  // Last: every member the writer touches exists by now.
  try {
    writer_ = std::thread([this] { writerLoop(); });
  } catch (const std::system_error&) {
    // No thread to be had (the process is at its limit): a peer that can
    // never send is closed from the start; its owner drops it.
    MutexLock lock(mu_);
    closeReason_ = "no thread for the writer";
    shutdownLocked();
  }
}

// The order matters: Close wakes the writer so that the join can end, and the descriptor is closed
// only after the join because the writer may still be in send or poll on it.
Peer::~Peer() {
  (void)Close();
  JoinWriter();
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<Peer> NewPeer(int fd, std::shared_ptr<log::Logger> logger, PeerOptions options) {
  return std::make_shared<Peer>(fd, std::move(logger), std::move(options));
}

void Peer::JoinWriter() {
  MutexLock lk(joinMu_);
  if (writer_.joinable()) writer_.join();
}

Status Peer::writeAll(std::string_view data, Steady::time_point deadline) {
  while (!data.empty()) {
    // MSG_DONTWAIT: the socket itself stays blocking for the reader.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError(errno);
    // Rounded up so that a remaining 0.4 ms polls for 1 ms instead of counting as passed. The
    // deadline is looked at only when the kernel takes no more bytes.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return Error("send deadline passed");
    pollfd p{fd_, POLLOUT, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1'000'000)));
    // A timeout, an interrupted poll or an error flagged on the socket all lead back to send,
    // which makes progress, reports the actual error or reaches the deadline test.
    if (rc < 0 && errno != EINTR) return ErrnoError(errno);
  }
  return Ok();
}

bool Peer::writerReady() const { return shutDown_ || draining_ || !queue_.empty(); }

Status Peer::writeUnlocked(const Queued& next) {
  mu_.unlock();
  Status st = writeAll(*next.frame, next.deadline);
  mu_.lock();
  return st;
}

void Peer::writerLoop() {
  MutexLock lk(mu_);
  for (;;) {
    const bool checkHandshake = options_.handshakeTimeout.count() > 0 && !handshaked_.load();
    const Steady::time_point handshakeDeadline = created_ + options_.handshakeTimeout;
    auto ready = [this]() REQUIRES(mu_) { return writerReady(); };
    if (checkHandshake) {
      writerCv_.wait_until(mu_, handshakeDeadline, ready);
    } else {
      writerCv_.wait(mu_, ready);
    }
    if (shutDown_) return;
    // SetHandshaked does not wake the writer, so a wait begun before the handshake may still run
    // to the deadline; reading the flag again keeps such a peer. The test also comes before the
    // queue is looked at, so pending frames do not put the deadline off.
    if (checkHandshake && !handshaked_.load() && Steady::now() >= handshakeDeadline) {
      if (closeReason_.empty()) closeReason_ = "handshake deadline passed";
      shutdownLocked();
      return;
    }
    if (queue_.empty()) {
      if (draining_) {
        shutdownLocked();
        return;
      }
      continue;
    }
    // The front stays queued (and counted) while it is written; only this
    // thread removes entries.
    const Queued next = queue_.front();
    // `next` is a copy that shares ownership of its frame, so the bytes stay valid if another
    // thread clears the queue while mu_ is released.
    Status st = writeUnlocked(next);
    // Close empties the queue while we write: nothing left to pop.
    if (shutDown_) return;
    if (!st) {
      // Part of the frame may be on the wire: nothing may follow it.
      if (closeReason_.empty()) closeReason_ = "write message: " + st.error().message();
      shutdownLocked();
      return;
    }
    queuedBytes_ -= next.frame->size();
    queue_.pop_front();
    drainCv_.notify_all();
  }
}

Status Peer::Send(const Message& msg) {
  std::string line;
  // Encoding happens before SendFrame takes mu_, so a large payload does not hold up the writer or
  // other senders.
  if (Status s = AppendMessage(line, msg); !s.ok()) return Wrap("marshal message", s.error());
  line += '\n';
  return SendFrame(std::make_shared<const std::string>(std::move(line)), msg.Type);
}

Status Peer::SendFrame(Frame frame, std::string_view type) {
  {
    MutexLock lock(mu_);
    if (!connected_) return Error("peer not connected");
    // The frame being written still counts in full here. Filling the queue to exactly
    // maxQueueBytes is allowed; one byte more closes the connection.
    if (queuedBytes_ + frame->size() > options_.maxQueueBytes) {
      if (closeReason_.empty()) closeReason_ = "send queue full";
      shutdownLocked();
      return Error("send queue full");
    }
    queuedBytes_ += frame->size();
    bytesOut_.fetch_add(frame->size(), std::memory_order_relaxed);
    if (options_.metrics) {
      options_.metrics->PeerMessage(metrics::Direction::Out, type, frame->size());
    }
    // Moves the frame away, so its size has to be used before this. The deadline starts now and
    // therefore includes time spent behind earlier frames.
    queue_.push_back(Queued{std::move(frame), Steady::now() + options_.sendTimeout});
  }
  writerCv_.notify_one();
  return Ok();
}

size_t Peer::QueuedBytes() const {
  MutexLock lock(mu_);
  return queuedBytes_;
}

size_t Peer::UnsentBytes() const {
  int inKernel = 0;
  if (::ioctl(fd_, SIOCOUTQ, &inKernel) != 0 || inKernel < 0) inKernel = 0;
  return QueuedBytes() + static_cast<size_t>(inKernel);
}

bool Peer::WaitQueuedAtMost(size_t bytes, Steady::time_point deadline) {
  MutexLock lock(mu_);
  drainCv_.wait_until(mu_, deadline,
                      [&]() REQUIRES(mu_) { return !connected_ || queuedBytes_ <= bytes; });
  // Closing sets queuedBytes_ to 0, so the byte count alone would make a closed peer look drained;
  // connected_ tells the two apart.
  return connected_ && queuedBytes_ <= bytes;
}

Result<Message> Peer::Receive() {
  // Collect one line. rbuf_[rpos_..] holds bytes already read past the
  // previous line.
  std::string line;
  for (;;) {
    const size_t avail = rbuf_.size() - rpos_;
    const char* start = rbuf_.data() + rpos_;
    const void* nl = avail ? std::memchr(start, '\n', avail) : nullptr;
    const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
    // The limit leaves out the line feed. With maxLineBytes at 10, ten characters plus the line
    // feed make 11 and pass, while an eleventh character fails whether or not the line feed has
    // arrived. Testing before the append keeps `line` itself bounded.
    if (line.size() + take > options_.maxLineBytes + (nl ? 1 : 0)) {
      rbuf_.clear();
      rpos_ = 0;
      lineOverLimit_ = true;
      return Error(fmt::format("read message: message line longer than {} bytes",
                               options_.maxLineBytes));
    }
    line.append(start, take);
    rpos_ += take;
    if (nl) break;
    // Reached only when every buffered byte has moved into `line`, so the buffer can be
    // overwritten from its start.
    rbuf_.resize(kBufferSize);
    rpos_ = 0;
    ssize_t n;
    do {
      n = ::recv(fd_, rbuf_.data(), kBufferSize, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      const int err = errno;
      rbuf_.clear();
      return Error(n == 0 ? std::string("read message: EOF")
                          : fmt::format("read message: {}", std::strerror(err)));
    }
    rbuf_.resize(static_cast<size_t>(n));
  }
  bytesIn_.fetch_add(line.size(), std::memory_order_relaxed);
  auto msg = DecodeMessage(line);
  if (options_.metrics) {
    options_.metrics->PeerMessage(metrics::Direction::In, msg.ok() ? msg->Type : std::string_view(),
                                  line.size());
  }
  if (!msg.ok()) return Wrap("unmarshal message", msg.error());
  // Only a message that decoded counts as a sign of life; a malformed line or a partial one leaves
  // the time as it was.
  SetLastSeen(Now());
  return msg;
}

void Peer::shutdownLocked() {
  connected_ = false;
  if (shutDown_) return;
  shutDown_ = true;
  // Shut down rather than close: the descriptor stays ours until the last
  // owner lets go, so a blocked reader never sees it reused. Frames still
  // queued are dropped with the connection.
  (void)::shutdown(fd_, SHUT_RDWR);
  queue_.clear();
  queuedBytes_ = 0;
  writerCv_.notify_all();
  drainCv_.notify_all();
}

// Takes the same steps as shutdownLocked but reports the outcome: a second close is an error,
// while ENOTCONN counts as success because the connection had already ended. It records no close
// reason.
Status Peer::Close() {
  MutexLock lock(mu_);
  connected_ = false;
  if (shutDown_) return Error("use of closed network connection");
  shutDown_ = true;
  queue_.clear();
  queuedBytes_ = 0;
  writerCv_.notify_all();
  drainCv_.notify_all();
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return ErrnoError(errno);
  return Ok();
}

void Peer::CloseFor(std::string reason) {
  MutexLock lock(mu_);
  if (closeReason_.empty()) closeReason_ = std::move(reason);
  shutdownLocked();
}

void Peer::CloseAfterFlush(std::string reason) {
  {
    MutexLock lock(mu_);
    if (closeReason_.empty()) closeReason_ = std::move(reason);
    // With connected_ false but shutDown_ still false, SendFrame refuses new frames while the
    // writer carries on; the writer calls shutdownLocked once the queue is empty.
    connected_ = false;
    draining_ = true;
  }
  writerCv_.notify_all();
  drainCv_.notify_all();
}

std::string Peer::CloseReason() const {
  MutexLock lock(mu_);
  return closeReason_;
}

void Peer::UpdateInfo(const std::string& nodeID, uint64_t chainHeight,
                      const std::string& genesisHash) {
  // One lock covers all the fields, so GetInfo never returns a mix of two updates.
  MutexLock lock(mu_);
  nodeID_ = nodeID;
  chainHeight_ = chainHeight;
  genesisHash_ = genesisHash;
  id_ = nodeID;
}

std::tuple<std::string, uint64_t, std::string> Peer::GetInfo() const {
  MutexLock lock(mu_);
  return {nodeID_, chainHeight_, genesisHash_};
}

void Peer::SetProducersHash(std::string hash) {
  MutexLock lk(mu_);
  producersHash_ = std::move(hash);
}

std::string Peer::ProducersHash() const {
  MutexLock lk(mu_);
  return producersHash_;
}

void Peer::SetCapabilities(const HandshakePayload& hs) {
  uint32_t bits = 0;
  if (HasCapability(hs, kCapAddr)) bits |= 1u;
  capabilities_.store(bits, std::memory_order_relaxed);
  listenPort_.store(hs.ListenPort, std::memory_order_relaxed);
}

// False for names other than kCapAddr, even if the peer listed them; a new capability needs its
// own bit both here and in SetCapabilities.
bool Peer::Speaks(std::string_view capability) const {
  return capability == kCapAddr && (capabilities_.load(std::memory_order_relaxed) & 1u) != 0;
}

std::string Peer::ID() const {
  MutexLock lock(mu_);
  return id_;
}

// The answer may be out of date as soon as the lock is released; SendFrame makes its own check
// under mu_.
bool Peer::Connected() const {
  MutexLock lock(mu_);
  return connected_;
}

}  // namespace vlt::p2p
