// Server::Impl: the listener and the state that the sessions share.
//
// What it owns: one single-threaded io_context per I/O thread and the
// threads that run them, the acceptor, and the bookkeeping of open
// connections. Sessions (http_session.h, websocket_session.h) are owned by
// the handlers pending on their io_context, never by the Impl; they refer
// back to it, and it outlives them: ~Impl stops and joins the threads, and
// the contexts (declared last but for the acceptor state) are destroyed
// before the registries the sessions unregister from.
//
// Threads: Start runs on its caller's thread (binds, starts the I/O threads,
// then blocks until Stop). The acceptor and its handlers run on the thread of
// ios_[0]; a connection's handlers run on the thread of the context it was
// accepted onto, one at a time, so no session needs a lock. Stop and
// WaitListening run on any thread.
//
// Locks:
//   mu_        guards state_, stopRequested_, port_, listenError_, sessions_.
//   wsMutex    guards wsClients; only its exclusive side is used.
// The two are never held together. Neither is held while a session handler
// runs on an I/O thread, except inside the short Add/Remove calls.
#pragma once

#include "rpc/diagnostics.h"
#include "rpc/request_log.h"
#include "rpc/server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vlt::rpc {

class HttpSession;
class WsSession;

class Server::Impl {
 public:
  using Clock = std::chrono::steady_clock;

  Impl(ServerSettings settings, MethodTable methods, std::function<uint64_t()> height)
      : settings_(std::move(settings)),
        methods_(std::move(methods)),
        height_(std::move(height)),
        ios_(MakeContexts(ThreadCount(settings_))),
        acceptor_(*ios_[0]) {}

  ~Impl() {
    {
      std::lock_guard lk(mu_);
      stopRequested_ = true;
    }
    cv_.notify_all();
    work_.clear();
    for (auto& io : ios_) io->stop();
    for (std::thread& t : threads_) t.join();
    // The contexts are destroyed next (members are destroyed in reverse
    // order), and with them the sessions their pending handlers still hold;
    // those unregister from sessions_ and wsClients, which outlive them.
  }

  Status Start();
  void Stop();
  Result<uint16_t> WaitListening(std::chrono::milliseconds timeout);
  size_t WebSocketClientCount() {
    std::unique_lock lk(wsMutex);
    return wsClients.size();
  }

  // --- used by the sessions, from their I/O threads ---
  const ServerSettings& settings() const { return settings_; }
  const MethodTable& methods() const { return methods_; }
  uint64_t Height() const { return height_(); }
  bool Draining() const { return draining_.load(std::memory_order_acquire); }

  void AddSession(HttpSession* s, std::weak_ptr<HttpSession> w) {
    std::lock_guard lk(mu_);
    sessions_.emplace(s, std::move(w));
  }
  void RemoveSession(HttpSession* s) {
    bool empty;
    {
      std::lock_guard lk(mu_);
      sessions_.erase(s);
      empty = sessions_.empty();
    }
    if (empty && Draining()) cv_.notify_all();
  }
  void AddWsClient(WsSession* s) {
    std::unique_lock lk(wsMutex);
    wsClients.emplace(s, true);
  }
  void RemoveWsClient(WsSession* s) {
    std::unique_lock lk(wsMutex);
    wsClients.erase(s);
  }

  void LogRequest(unsigned status, Clock::time_point start, std::string_view clientIP,
                  std::string_view method, std::string_view path) {
    RequestLogEntry e;
    e.local = LocalNow();
    e.status = status;
    e.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    e.clientIP = clientIP;
    e.method = method;
    e.path = path;
    Output(FormatRequestLine(e, settings_.color));
  }

  void Output(std::string_view line) {
    if (settings_.output) {
      settings_.output(line);
    } else {
      WriteAll(STDOUT_FILENO, line);
    }
  }

 private:
  static unsigned ThreadCount(const ServerSettings& s) {
    if (s.threads > 0) return s.threads;
    return std::max(1U, std::thread::hardware_concurrency());
  }

  static std::vector<std::unique_ptr<boost::asio::io_context>> MakeContexts(unsigned n) {
    std::vector<std::unique_ptr<boost::asio::io_context>> ios;
    for (unsigned i = 0; i < n; ++i) ios.push_back(std::make_unique<boost::asio::io_context>(1));
    return ios;
  }

  enum class State { Created, Binding, Serving, Failed };

  // Runs `io` on the calling I/O thread until the context is stopped. An
  // exception escaping a handler ends only the connection whose handler
  // threw; it is logged (rate-limited) and the loop goes on.
  void RunIoLoop(boost::asio::io_context& io);
  Status Listen(const std::string& address);
  void PrintDebugInfo();
  void DoAccept();
  void OnAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);

  const ServerSettings settings_;
  const MethodTable methods_;
  const std::function<uint64_t()> height_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Created;          // guarded by mu_
  bool stopRequested_ = false;            // guarded by mu_
  uint16_t port_ = 0;                     // guarded by mu_
  std::optional<Error> listenError_;      // guarded by mu_
  // Open HTTP connections (not upgraded ones), for the graceful stop.
  std::unordered_map<HttpSession*, std::weak_ptr<HttpSession>> sessions_;  // guarded by mu_
  std::atomic<bool> draining_{false};

  // Failures that escaped a handler onto an I/O thread: one line per 10 s.
  RateLimitedLog ioFailureLog_{std::chrono::seconds(10)};

  std::shared_mutex wsMutex;
  std::unordered_map<WsSession*, bool> wsClients;  // guarded by wsMutex

  // Declared after everything the sessions touch, so that it is destroyed
  // (with the sessions held by its pending handlers) before those.
  // One single-threaded context per I/O thread. A connection stays on the
  // context it was accepted onto, so its handlers never run concurrently (no
  // strand needed) and the threads share no scheduler queue.
  std::vector<std::unique_ptr<boost::asio::io_context>> ios_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::ip::tcp::acceptor acceptor_;  // on ios_[0]; used only from there once serving
  size_t nextContext_ = 0;  // round-robin over ios_; acceptor's thread only
  Clock::duration acceptBackoff_{};  // acceptor's thread only
  std::unique_ptr<boost::asio::steady_timer> acceptTimer_;  // acceptor's thread only
  std::vector<std::thread> threads_;  // written by Start, joined by ~Impl
};

}  // namespace vlt::rpc
