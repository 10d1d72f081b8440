#include "rpc/listener.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vlt::rpc {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto kFirstBackoff = std::chrono::milliseconds(10);
constexpr auto kMaxBackoff = std::chrono::milliseconds(500);
// Accept errors other than running out of resources are retried at once up
// to this many times in a row, then with the back-off.
constexpr unsigned kImmediateRetries = 8;
// Connections shed per attempt while out of descriptors.
constexpr int kShedBatch = 64;

bool OutOfResources(const beast::error_code& ec) {
  if (ec.category() != beast::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

int OpenReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

Listener::Listener(std::vector<net::io_context*> contexts, Admit admit)
    : contexts_(std::move(contexts)),
      admit_(std::move(admit)),
      acceptor_(*contexts_.at(0)),
      retryTimer_(*contexts_[0]) {}

Listener::~Listener() {
  if (reserveFd_ >= 0) ::close(reserveFd_);
}

Status Listener::Bind(const std::string& host, int64_t port) {
  const std::string address = fmt::format("{}:{}", host, port);
  if (port < 0 || port > 65535) return Errorf("listen tcp {}: invalid port", address);
  try {
    // Sockets of every context need its reactor, which takes descriptors
    // when it is made. Make them all now, while descriptors are plenty, so
    // that handing a connection over later cannot fail for want of one.
    for (net::io_context* io : contexts_) tcp::socket prime(*io);
  } catch (const std::exception& e) {
    return Errorf("listen tcp {}: set up I/O: {}", address, e.what());
  }
  beast::error_code ec;
  tcp::resolver resolver(*contexts_[0]);
  const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  if (ec) return Errorf("listen tcp {}: lookup {}: {}", address, host, ec.message());
  if (results.empty()) return Errorf("listen tcp {}: lookup {}: no address", address, host);
  const tcp::endpoint endpoint = results.begin()->endpoint();
  protocol_ = endpoint.protocol();
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  // Shedding accepts with accept4 directly; it must never block.
  if (!ec) acceptor_.non_blocking(true, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    return Errorf("listen tcp {}: {}", address, ec.message());
  }
  port_ = acceptor_.local_endpoint(ec).port();
  reserveFd_ = OpenReserve();
  return Ok();
}

void Listener::Start() {
  net::post(acceptor_.get_executor(), [this] { DoAccept(); });
}

void Listener::Close() {
  net::post(acceptor_.get_executor(), [this] {
    closed_ = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    retryTimer_.cancel();
  });
}

void Listener::CloseBeforeStart() {
  closed_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
}

void Listener::EnsureAccepting() {
  if (armed_ || closed_ || !acceptor_.is_open()) return;
  RetryAfter(kFirstBackoff);
}

void Listener::DoAccept() {
  if (closed_ || !acceptor_.is_open()) return;
  try {
    acceptor_.async_accept(beast::bind_front_handler(&Listener::OnAccept, this));
    armed_ = true;
  } catch (const std::exception& e) {
    WriteLimited(lines_, "accept-failure", fmt::format("RPC accept: unexpected failure: {}", e.what()));
    RetryAfter(kMaxBackoff);
  }
}

void Listener::OnAccept(beast::error_code ec, tcp::socket socket) {
  armed_ = false;
  if (ec == net::error::operation_aborted || closed_ || !acceptor_.is_open()) return;
  if (ec) {
    if (OutOfResources(ec)) {
      OnOutOfResources(ec);
    } else if (++errorsInARow_ <= kImmediateRetries) {
      DoAccept();  // a client that left before we took it, and the like
    } else {
      backoff_ = std::min<Clock::duration>(std::max<Clock::duration>(backoff_ * 2, kFirstBackoff),
                                           kMaxBackoff);
      RetryAfter(backoff_);
    }
    return;
  }
  errorsInARow_ = 0;
  backoff_ = {};
  if (outOfResources_) {
    outOfResources_ = false;
    if (reserveFd_ < 0) reserveFd_ = OpenReserve();
  }
  try {
    admit_(HandOver(std::move(socket)));
  } catch (const std::exception& e) {
    // The socket, wherever it was, has been destroyed and so closed.
    WriteLimited(lines_, "accept-failure", fmt::format("RPC accept: unexpected failure: {}", e.what()));
  }
  DoAccept();
}

void Listener::OnOutOfResources(beast::error_code ec) {
  if (!outOfResources_) {
    outOfResources_ = true;
    backoff_ = kFirstBackoff;
    WriteLimited(lines_, "out-of-descriptors", fmt::format(
        "RPC accept: {}; closing new connections at once and retrying until resources free up",
        ec.message()));
  } else {
    backoff_ = std::min<Clock::duration>(backoff_ * 2, kMaxBackoff);
  }
  ShedWaiting();
  RetryAfter(backoff_);
}

void Listener::ShedWaiting() {
  if (reserveFd_ < 0) reserveFd_ = OpenReserve();
  if (reserveFd_ < 0) return;  // someone else took the descriptor we gave up
  ::close(reserveFd_);
  reserveFd_ = -1;
  for (int i = 0; i < kShedBatch; ++i) {
    const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;  // none waiting, or the freed descriptor went elsewhere
    ::close(fd);
  }
  reserveFd_ = OpenReserve();
}

void Listener::RetryAfter(Clock::duration delay) {
  if (closed_) return;
  retryTimer_.expires_after(delay);
  retryTimer_.async_wait([this](beast::error_code e) {
    if (e) return;  // cancelled by Close
    armed_ = false;
    DoAccept();
  });
  armed_ = true;
}

tcp::socket Listener::HandOver(tcp::socket socket) {
  net::io_context& target = *contexts_[next_++ % contexts_.size()];
  if (&target == contexts_[0]) return socket;
  // Release the descriptor from the acceptor's context and register it with
  // the target's; neither step needs a new descriptor.
  beast::error_code ec;
  const int fd = socket.release(ec);
  if (ec) throw beast::system_error(ec);  // the socket still owns it
  try {
    tcp::socket moved(target);
    moved.assign(protocol_, fd, ec);
    if (ec) throw beast::system_error(ec);
    return moved;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

}  // namespace vlt::rpc
