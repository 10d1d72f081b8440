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
#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

namespace vlt::rpc {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = Server::Impl::Clock;

namespace {

// A line for a very long path does not keep its buffer resident.
constexpr size_t kKeepLineCapacity = 4096;
// Request-log bytes written at once: PIPE_BUF, up to which a write to a
// pipe is never interleaved with another thread's.
constexpr size_t kLogBatchBytes = PIPE_BUF;

// The request-log lines of one I/O thread not yet written (LogRequest).
struct LogBatch {
  net::io_context* io = nullptr;  // the thread's context; null off the I/O threads
  std::string text;               // whole lines, at most kLogBatchBytes
  bool flushPosted = false;       // a FlushLogBatch is queued on `io`
};
thread_local LogBatch tLogBatch;

void WriteLogBatch() {
  LogBatch& b = tLogBatch;
  if (b.text.empty()) return;
  WriteAll(STDOUT_FILENO, b.text);
  b.text.clear();
}

void FlushLogBatch() {
  tLogBatch.flushPosted = false;
  WriteLogBatch();
}

}  // namespace

void Server::Impl::LogRequest(unsigned status, Clock::time_point start,
                              std::string_view clientIP, std::string_view method,
                              std::string_view path) {
  RequestLogEntry e;
  e.local = LocalNow();
  e.status = status;
  e.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  e.clientIP = clientIP;
  e.method = method;
  e.path = path;
  // One buffer per thread, reused by every line it writes.
  thread_local std::string line;
  line.clear();
  AppendRequestLine(line, e, settings_.color);
  LogBatch& b = tLogBatch;
  if (settings_.output || b.io == nullptr) {
    Output(line);
  } else {
    if (b.text.size() + line.size() > kLogBatchBytes) WriteLogBatch();
    if (line.size() >= kLogBatchBytes) {
      WriteAll(STDOUT_FILENO, line);
    } else {
      b.text += line;
      if (!b.flushPosted) {
        net::post(*b.io, &FlushLogBatch);
        b.flushPosted = true;
      }
    }
  }
  if (line.capacity() > kKeepLineCapacity) std::string().swap(line);
}

Status Server::Impl::Start() {
  {
    MutexLock lk(mu_);
    if (state_ != State::Created) return Error("rpc server: Start called twice");
    state_ = State::Binding;
  }
  if (settings_.debugMode) PrintDebugInfo();
  const std::string address = fmt::format("{}:{}", settings_.host, settings_.port);
  log::Plainf("RPC server starting on {}", address);

  if (Status st = listener_.Bind(settings_.host, settings_.port); !st) {
    {
      MutexLock lk(mu_);
      state_ = State::Failed;
      listenError_ = st.error();
    }
    cv_.notify_all();
    return st;
  }
  {
    MutexLock lk(mu_);
    port_ = listener_.Port();
    if (stopRequested_) {  // Stop ran while we were binding
      listener_.CloseBeforeStart();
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
  listener_.Start();

  MutexLock lk(mu_);
  while (!stopRequested_) cv_.wait(mu_);
  return Ok();
}

void Server::Impl::RunIoLoop(net::io_context& io) {
  // A handler that throws unwinds out of run(); the handler and the session
  // it held are destroyed on the way, which ends that one connection. The
  // context itself stays usable, so the thread runs it again.
  tLogBatch.io = &io;
  for (;;) {
    try {
      io.run();
      // Stopped by ~Impl: a queued FlushLogBatch will not run.
      tLogBatch.flushPosted = false;
      WriteLogBatch();
      tLogBatch.io = nullptr;
      return;
    } catch (const std::exception& e) {
      WriteLimited(lines_, "io-failure",
                   fmt::format("RPC connection ended by an unexpected failure: {}", e.what()));
    } catch (...) {
      WriteLimited(lines_, "io-failure",
                   "RPC connection ended by an unexpected failure: unknown exception");
    }
    // The listener runs here too: make sure the failure did not stop it.
    if (&io == ios_[0].get()) listener_.EnsureAccepting();
  }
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

void Server::Impl::Admit(tcp::socket socket) {
  if (openConnections_.load(std::memory_order_relaxed) >= settings_.limits.maxConnections) {
    Refuse(socket);
    return;
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Only this thread increments, so the cap holds: others only decrement.
  openConnections_.fetch_add(1, std::memory_order_relaxed);
  ConnectionSlot slot(&openConnections_);
  std::make_shared<HttpSession>(std::move(socket), *this, std::move(slot))->Run();
}

void Server::Impl::Refuse(tcp::socket& socket) {
  beast::error_code ignored;
  socket.close(ignored);
  const uint64_t refused = refusedConnections_.fetch_add(1, std::memory_order_relaxed) + 1;
  WriteLimited(lines_, "connection-cap", fmt::format(
      "RPC connection limit reached: {} connections open; new connections are closed at once "
      "({} so far)",
      settings_.limits.maxConnections, refused));
}

void Server::Impl::Stop() {
  {
    MutexLock lk(mu_);
    if (state_ == State::Created || stopRequested_) return;
    stopRequested_ = true;
    if (state_ != State::Serving) {
      cv_.notify_all();
      return;  // Start sees the request after binding, or has failed
    }
    draining_.store(true, std::memory_order_release);
  }
  cv_.notify_all();  // Start returns

  listener_.Close();

  std::vector<std::shared_ptr<HttpSession>> open;
  {
    MutexLock lk(mu_);
    open.reserve(sessions_.size());
    for (auto& [raw, weak] : sessions_) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  for (auto& s : open) {
    auto executor = s->GetExecutor();
    net::post(executor, [s = std::move(s)] { s->Shutdown(); });
  }
  const Clock::time_point deadline = Clock::now() + kShutdownGrace;
  MutexLock lk(mu_);
  while (!sessions_.empty()) {
    if (cv_.wait_until(mu_, deadline) == std::cv_status::timeout) break;
  }
}

Result<uint16_t> Server::Impl::WaitListening(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  MutexLock lk(mu_);
  while (state_ != State::Serving && state_ != State::Failed) {
    if (cv_.wait_until(mu_, deadline) == std::cv_status::timeout) {
      if (state_ == State::Serving || state_ == State::Failed) break;
      return Error("rpc server: not listening yet");
    }
  }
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
size_t Server::OpenConnectionCount() const { return impl_->OpenConnectionCount(); }
uint64_t Server::RefusedConnectionCount() const { return impl_->RefusedConnectionCount(); }
size_t Server::QueuedCallCount() const { return impl_->QueuedCallCount(); }

}  // namespace vlt::rpc
