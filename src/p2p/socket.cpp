/*
 * Turns textual addresses into TCP descriptors and a connected descriptor back into text. Dialling
 * and listening share one path: the address is split at its last colon, the parts go to
 * getaddrinfo, and the results are tried in order until one yields a socket, which the caller then
 * owns. A candidate that fails has its descriptor closed and its cause kept, so the last cause is
 * what the caller gets when none works. Nothing is kept between calls.
 */
#include "p2p/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace vlt::p2p {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port".
Result<HostPort> SplitHostPort(std::string_view address) {
  // The last colon separates the port, so "[::1]:80" splits at index 5 into "[::1]" and "80", and
  // the brackets are stripped below.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return Error("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // Without brackets it would be unclear whether the last group of an IPv6 address is a port, so
    // such input is refused.
    return Error("too many colons in address");
  }
  if (port.empty()) return Error("missing port in address");
  return HostPort{std::string(host), std::string(port)};
}

// Frees the whole getaddrinfo list, so the entries walked in the loops below are valid only while
// the owning pointer lives.
struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

Result<AddrInfoPtr> Resolve(const HostPort& hp, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  // An empty host becomes a null node name, which getaddrinfo takes as the wildcard address when
  // passive and as loopback otherwise. The port may be a service name as well as a number.
  const int rc = ::getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(),
                               &hints, &res);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno; gai_strerror would only say that a system error
    // occurred.
    return Errorf("lookup {}: {}", hp.host, rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  }
  return AddrInfoPtr(res);
}

}  // namespace

Error ErrnoError(int err) { return Error(std::strerror(err)); }

void SetNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Connects to `address` within `timeout`; the connected, blocking socket.
Result<int> DialTCP(const std::string& address, std::chrono::milliseconds timeout) {
  auto hp = SplitHostPort(address);
  if (!hp) return Errorf("dial tcp {}: {}", address, hp.error().message());
  auto resolved = Resolve(*hp, false);
  if (!resolved) return Wrap("dial tcp", resolved.error());
  // One deadline covers all candidates: with a 10 s timeout, an address refused after 3 s leaves 7
  // s for the rest.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Error last = Errorf("dial tcp {}: no address", address);
  for (const addrinfo* ai = resolved->get(); ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and the wait happens in poll, where it can be
    // bounded.
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Errorf("dial tcp {}: socket: {}", address, std::strerror(errno));
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        err = 0;
        pollfd p{fd, POLLOUT, 0};
        int rc;
        do {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now());
          // The time left is recomputed on each turn, so signals that interrupt poll cannot extend
          // the wait. Less than a millisecond left rounds to 0 and counts as a timeout.
          rc = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
          ::close(fd);
          // Ends the dial instead of trying the next address, because the shared deadline is used
          // up.
          return Errorf("dial tcp {}: i/o timeout", address);
        }
        socklen_t len = sizeof err;
        if (rc < 0) {
          err = errno;
        } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
          // Writable only means that the attempt has ended; SO_ERROR, read into err, tells whether
          // it succeeded (0) or why it failed.
          err = errno;
        }
      }
    }
    if (err != 0) {
      ::close(fd);
      last = Errorf("dial tcp {}: connect: {}", address, std::strerror(err));
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    SetNoDelay(fd);
    return fd;
  }
  return last;
}

Result<int> ListenTCP(const std::string& address, uint16_t* boundPort) {
  auto hp = SplitHostPort(address);
  if (!hp) return Errorf("listen tcp {}: {}", address, hp.error().message());
  auto resolved = Resolve(*hp, true);
  if (!resolved) return Wrap("listen tcp", resolved.error());
  Error last = Errorf("listen tcp {}: no address", address);
  for (const addrinfo* ai = resolved->get(); ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Errorf("listen tcp {}: socket: {}", address, std::strerror(errno));
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // The message is built before close, which may overwrite errno.
      last = Errorf("listen tcp {}: bind: {}", address, std::strerror(errno));
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = Errorf("listen tcp {}: listen: {}", address, std::strerror(errno));
      ::close(fd);
      continue;
    }
    // The port is read back from the socket because the kernel picks one when port 0 was
    // requested. sockaddr_storage has room for either family.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    *boundPort = ss.ss_family == AF_INET6
                     ? ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port)
                     : ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    return fd;
  }
  return last;
}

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
    // A dual-stack socket reports IPv4 peers as mapped IPv6 addresses. The IPv4 part is the last 4
    // of the 16 bytes, hence the offset of 12, and one host gets the same text over either kind of
    // socket.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&a->sin6_addr) + 12, host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(a->sin6_port));
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return Error("unsupported address family");
}

}  // namespace vlt::p2p
