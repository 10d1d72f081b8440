// The listener and lifecycle of rpc::Server on Boost.Asio: binding, the
// accept loop, the I/O threads, and the graceful stop. The shared state and
// its locks are described in server_impl.h; the two session kinds live in
// http_session.h and websocket_session.h.
//
// Each connection is a session object on one single-threaded io_context (so
// its handlers run one at a time, as on a strand), kept alive by the
// shared_ptr that every pending handler holds; no mutex guards I/O state.

#include "rpc/server.h"

#include "log/plain.h"
#include "rpc/http_session.h"
#include "rpc/limits.h"
#include "rpc/router.h"
#include "rpc/server_impl.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <fmt/format.h>

namespace vlt::rpc {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = Server::Impl::Clock;

Status Server::Impl::Start() {
  {
    std::lock_guard lk(mu_);
    if (state_ != State::Created) return Error("rpc server: Start called twice");
    state_ = State::Binding;
  }
  if (settings_.debugMode) PrintDebugInfo();
  const std::string address = fmt::format("{}:{}", settings_.host, settings_.port);
  log::Plainf("RPC server starting on {}", address);

  if (Status st = Listen(address); !st) {
    {
      std::lock_guard lk(mu_);
      state_ = State::Failed;
      listenError_ = st.error();
    }
    cv_.notify_all();
    return st;
  }
  {
    std::lock_guard lk(mu_);
    beast::error_code ec;
    port_ = acceptor_.local_endpoint(ec).port();
    if (stopRequested_) {  // Stop ran while we were binding
      acceptor_.close(ec);
      state_ = State::Failed;
      listenError_ = Error("rpc server: stopped before serving");
      cv_.notify_all();
      return Ok();
    }
    state_ = State::Serving;
  }
  cv_.notify_all();

  threads_.reserve(ios_.size());
  for (auto& io : ios_) {
    work_.push_back(net::make_work_guard(*io));
    threads_.emplace_back([this, ctx = io.get()] { RunIoLoop(*ctx); });
  }
  net::post(acceptor_.get_executor(), [this] { DoAccept(); });

  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return stopRequested_; });
  return Ok();
}

void Server::Impl::RunIoLoop(net::io_context& io) {
  // A handler that throws unwinds out of run(); the handler and the session
  // it held are destroyed on the way, which ends that one connection. The
  // context itself stays usable, so the thread runs it again.
  for (;;) {
    try {
      io.run();
      return;  // stopped by ~Impl
    } catch (const std::exception& e) {
      ioFailureLog_.Write(fmt::format("RPC connection ended by an unexpected failure: {}", e.what()));
    } catch (...) {
      ioFailureLog_.Write("RPC connection ended by an unexpected failure: unknown exception");
    }
  }
}

Status Server::Impl::Listen(const std::string& address) {
  if (settings_.port < 0 || settings_.port > 65535) {
    return Errorf("listen tcp {}: invalid port", address);
  }
  beast::error_code ec;
  tcp::resolver resolver(*ios_[0]);
  const auto results = resolver.resolve(settings_.host, std::to_string(settings_.port),
                                        tcp::resolver::passive, ec);
  if (ec) return Errorf("listen tcp {}: lookup {}: {}", address, settings_.host, ec.message());
  if (results.empty()) return Errorf("listen tcp {}: lookup {}: no address", address, settings_.host);
  const tcp::endpoint endpoint = results.begin()->endpoint();
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    return Errorf("listen tcp {}: {}", address, ec.message());
  }
  return Ok();
}

void Server::Impl::PrintDebugInfo() {
  Output("[VLT-debug] Router in debug mode (network \"development\"): routes are listed "
         "below; any other network runs it in release mode, quietly.\n");
  Output(fmt::format("[VLT-debug] Filters: request log, failure recovery{}\n",
                     settings_.enableCORS ? ", CORS" : ""));
  for (const RouteEntry& r : Routes()) {
    Output(fmt::format("[VLT-debug] {:<6} {:<25} --> {}\n", r.method, r.path, r.name));
  }
}

void Server::Impl::DoAccept() {
  net::io_context& target = *ios_[nextContext_++ % ios_.size()];
  acceptor_.async_accept(target.get_executor(),
                         beast::bind_front_handler(&Impl::OnAccept, this));
}

void Server::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;  // Stop closed it
  if (ec) {
    // Out of descriptors or similar: keep serving, back off so the loop
    // does not spin while the condition lasts.
    acceptBackoff_ = acceptBackoff_ == Clock::duration{}
                         ? std::chrono::milliseconds(5)
                         : std::min<Clock::duration>(acceptBackoff_ * 2, std::chrono::seconds(1));
    if (!acceptTimer_) acceptTimer_ = std::make_unique<net::steady_timer>(acceptor_.get_executor());
    acceptTimer_->expires_after(acceptBackoff_);
    acceptTimer_->async_wait([this](beast::error_code e) {
      if (!e && acceptor_.is_open()) DoAccept();
    });
    return;
  }
  acceptBackoff_ = {};
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<HttpSession>(std::move(socket), *this)->Run();
  DoAccept();
}

void Server::Impl::Stop() {
  {
    std::lock_guard lk(mu_);
    if (state_ == State::Created || stopRequested_) return;
    stopRequested_ = true;
    if (state_ != State::Serving) {
      cv_.notify_all();
      return;  // Start sees the request after binding, or has failed
    }
    draining_.store(true, std::memory_order_release);
  }
  cv_.notify_all();  // Start returns

  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    if (acceptTimer_) acceptTimer_->cancel();
  });

  std::vector<std::shared_ptr<HttpSession>> open;
  {
    std::lock_guard lk(mu_);
    open.reserve(sessions_.size());
    for (auto& [raw, weak] : sessions_) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  for (auto& s : open) {
    auto executor = s->GetExecutor();
    net::post(executor, [s = std::move(s)] { s->Shutdown(); });
  }
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, Clock::now() + kShutdownGrace, [this] { return sessions_.empty(); });
}

Result<uint16_t> Server::Impl::WaitListening(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  const bool done = cv_.wait_for(lk, timeout, [this] {
    return state_ == State::Serving || state_ == State::Failed;
  });
  if (!done) return Error("rpc server: not listening yet");
  if (state_ == State::Failed) return *listenError_;
  return port_;
}

// ---------------------------------------------------------------------------

Server::Server(ServerSettings settings, MethodTable methods, std::function<uint64_t()> height)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(methods), std::move(height))) {}

Server::~Server() = default;

Status Server::Start() { return impl_->Start(); }
void Server::Stop() { impl_->Stop(); }
Result<uint16_t> Server::WaitListening(std::chrono::milliseconds timeout) const {
  return impl_->WaitListening(timeout);
}
size_t Server::WebSocketClientCount() const { return impl_->WebSocketClientCount(); }

}  // namespace vlt::rpc
