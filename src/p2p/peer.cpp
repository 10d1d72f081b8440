#include "p2p/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace vlt::p2p {
namespace {

Error ErrnoError(int err) { return Error(std::strerror(err)); }

}  // namespace

Result<std::string> RemoteAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return ErrnoError(errno);
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&a->sin6_addr) + 12, host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(a->sin6_port));
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return Error("unsupported address family");
}

Peer::Peer(int fd, std::shared_ptr<log::Logger> logger, PeerOptions options)
    : options_(std::move(options)),
      address_([fd] {
        auto a = RemoteAddress(fd);
        return a.ok() ? *a : std::string();
      }()),
      fd_(fd),
      logger_(std::move(logger)) {
  SetLastSeen(Now());
  wbuf_.reserve(kBufferSize);
  if (options_.sendTimeout.count() > 0) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(options_.sendTimeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((options_.sendTimeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
}

Peer::~Peer() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<Peer> NewPeer(int fd, std::shared_ptr<log::Logger> logger, PeerOptions options) {
  return std::make_shared<Peer>(fd, std::move(logger), std::move(options));
}

Status Peer::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Error("i/o timeout");
      return ErrnoError(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status Peer::FlushLocked() {
  if (wbuf_.empty()) return Ok();
  Status s = WriteAll(wbuf_);
  // After a failed write the connection is useless; drop what is pending so
  // the buffer never grows.
  wbuf_.clear();
  return s;
}

Status Peer::Send(const Message& msg) {
  std::unique_lock lock(mu_);
  if (!connected_) return Error("peer not connected");
  std::string line;
  if (Status s = AppendMessage(line, msg); !s.ok()) return Wrap("marshal message", s.error());
  line += '\n';

  // A buffered writer of kBufferSize bytes: small messages collect in the
  // buffer, larger ones go straight to the socket once it is empty.
  std::string_view data = line;
  while (data.size() > kBufferSize - wbuf_.size()) {
    if (wbuf_.empty()) {
      if (Status s = WriteAll(data); !s.ok()) return Wrap("write message", s.error());
      data = {};
      break;
    }
    const size_t room = kBufferSize - wbuf_.size();
    wbuf_.append(data.substr(0, room));
    data.remove_prefix(room);
    if (Status s = FlushLocked(); !s.ok()) return Wrap("write message", s.error());
  }
  wbuf_.append(data);
  if (Status s = FlushLocked(); !s.ok()) return Wrap("flush writer", s.error());
  return Ok();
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
    if (line.size() + take > options_.maxLineBytes + (nl ? 1 : 0)) {
      rbuf_.clear();
      rpos_ = 0;
      return Error(fmt::format("read message: message line longer than {} bytes",
                               options_.maxLineBytes));
    }
    line.append(start, take);
    rpos_ += take;
    if (nl) break;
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
  auto msg = DecodeMessage(line);
  if (!msg.ok()) return Wrap("unmarshal message", msg.error());
  SetLastSeen(Now());
  return msg;
}

Status Peer::Close() {
  std::unique_lock lock(mu_);
  connected_ = false;
  if (shutDown_) return Error("use of closed network connection");
  shutDown_ = true;
  // Shut down rather than close: the descriptor stays ours until the last
  // owner lets go, so a blocked reader never sees it reused.
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return ErrnoError(errno);
  return Ok();
}

void Peer::UpdateInfo(const std::string& nodeID, uint64_t chainHeight,
                      const std::string& genesisHash) {
  std::unique_lock lock(mu_);
  nodeID_ = nodeID;
  chainHeight_ = chainHeight;
  genesisHash_ = genesisHash;
  id_ = nodeID;
}

std::tuple<std::string, uint64_t, std::string> Peer::GetInfo() const {
  std::shared_lock lock(mu_);
  return {nodeID_, chainHeight_, genesisHash_};
}

std::string Peer::ID() const {
  std::shared_lock lock(mu_);
  return id_;
}

bool Peer::Connected() const {
  std::shared_lock lock(mu_);
  return connected_;
}

}  // namespace vlt::p2p
