// Server::Impl: the listener and the state that the sessions share.
//
// What it owns: one single-threaded io_context per I/O thread and the
// threads that run them, the listener (listener.h: the accept loop), and the
// bookkeeping of open connections with their cap. Sessions (http_session.h, websocket_session.h) are owned by
// the handlers pending on their io_context, never by the Impl; they refer
// back to it, and it outlives them: ~Impl stops and joins the threads, and
// the contexts (declared last but for the acceptor state) are destroyed
// before the registries the sessions unregister from.
//
// Threads: Start runs on its caller's thread (binds, starts the I/O threads,
// then blocks until Stop). The listener and Admit run on the thread of
// ios_[0]; a connection's handlers run on the thread of the context it was
// accepted onto, one at a time, so no session needs a lock. JSON-RPC methods
// that may block (everything but the few served from the chain's tip
// snapshot, MethodEntry::onIoThread) run on the worker pool (worker_pool.h);
// the answer is posted back to the connection's context. Stop and
// WaitListening run on any thread.
//
// Locks (lock order: mu_, then wsMu_; in practice never held together):
//   mu_    guards state_, stopRequested_, port_, listenError_, sessions_.
//   wsMu_  guards wsClients_.
// Neither is held while a session handler runs on an I/O thread, except
// inside the short Add/Remove calls, nor while a method runs. The worker
// pool and the line limiter have locks of their own, taken under neither.
#pragma once

#include "base/thread_annotations.h"
#include "rpc/diagnostics.h"
#include "rpc/listener.h"
#include "rpc/request_log.h"
#include "rpc/subscriptions.h"
#include "rpc/server.h"
#include "rpc/worker_pool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <unordered_map>
#include <vector>

namespace vlt::rpc {

class HttpSession;
class WsSession;

// One JSON-RPC call, over HTTP or a WebSocket, on the request counters and
// the latency histogram (`m` null: nothing).
void CountRequest(metrics::Metrics* m, const DispatchOutcome& outcome,
                  std::chrono::steady_clock::time_point start);

// Runs a prepared call on `pool` and hands its answer to `finish(reply,
// outcome)` on `executor` (a connection's thread). `reply` is empty when Run
// itself failed (it catches what a method throws; this is an allocation
// failure). False when the pool's queue is full. Whatever the call's views
// point into must be kept alive by `finish`.
template <typename Executor, typename Finish>
bool PostCall(WorkerPool& pool, const Executor& executor, PreparedCall call,
              DispatchOutcome outcome, Finish finish) {
  return pool.TryPost([executor, call = std::move(call), outcome,
                       finish = std::move(finish)]() mutable {
    std::optional<RPCReply> reply;
    try {
      reply = rpc::Run(call, &outcome);
    } catch (...) {
      WriteRecoveryDiagnostic("failure running an RPC method");
    }
    try {
      boost::asio::post(executor, [finish = std::move(finish), reply = std::move(reply),
                                   outcome]() mutable { finish(std::move(reply), outcome); });
    } catch (...) {
      // Nothing can answer: the connection closes when `finish` lets go.
    }
  });
}

// One admitted connection, counted against the connection cap for as long as
// the slot lives. The session that serves the connection owns it; an HTTP
// session that upgrades hands it on to the WebSocket session. Move-only;
// the counter must outlive every slot (the Impl owns it).
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(std::atomic<size_t>* open) : open_(open) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept : open_(std::exchange(other.open_, nullptr)) {}
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
      Release();
      open_ = std::exchange(other.open_, nullptr);
    }
    return *this;
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { Release(); }

 private:
  void Release() {
    if (open_ != nullptr) open_->fetch_sub(1, std::memory_order_relaxed);
    open_ = nullptr;
  }
  std::atomic<size_t>* open_ = nullptr;
};

class Server::Impl {
 public:
  using Clock = std::chrono::steady_clock;

  Impl(ServerSettings settings, MethodTable methods, std::function<uint64_t()> height)
      : settings_(std::move(settings)),
        methods_(std::move(methods)),
        height_(std::move(height)),
        pool_(WorkerCount(settings_), settings_.maxQueuedCalls),
        ios_(MakeContexts(ThreadCount(settings_))),
        listener_(Contexts(ios_), [this](boost::asio::ip::tcp::socket s) { Admit(std::move(s)); }) {}

  ~Impl() {
    {
      MutexLock lk(mu_);
      stopRequested_ = true;
    }
    cv_.notify_all();
    work_.clear();
    for (auto& io : ios_) io->stop();
    for (std::thread& t : threads_) t.join();
    // No handler runs any more: once every client has left the hub, nothing
    // posts to the contexts destroyed below.
    if (settings_.subscriptions != nullptr) {
      MutexLock lk(wsMu_);
      for (const auto& [client, unused] : wsClients_) settings_.subscriptions->DropClient(client);
    }
    // A method still running finishes; its answer is posted to a stopped
    // context and dropped with it. Calls still queued are dropped here.
    pool_.Stop();
    // The contexts are destroyed next (members are destroyed in reverse
    // order), and with them the sessions their pending handlers still hold;
    // those unregister from sessions_ and wsClients_, which outlive them.
  }

  Status Start() EXCLUDES(mu_);
  void Stop() EXCLUDES(mu_);
  Result<uint16_t> WaitListening(std::chrono::milliseconds timeout) EXCLUDES(mu_);
  size_t WebSocketClientCount() EXCLUDES(wsMu_) {
    MutexLock lk(wsMu_);
    return wsClients_.size();
  }
  size_t OpenConnectionCount() const { return openConnections_.load(std::memory_order_relaxed); }
  uint64_t RefusedConnectionCount() const { return refusedConnections_.load(std::memory_order_relaxed); }
  size_t QueuedCallCount() const { return pool_.Queued(); }

  // --- used by the sessions, from their I/O threads ---
  const ServerSettings& settings() const { return settings_; }
  const ConnectionLimits& limits() const { return settings_.limits; }
  const MethodTable& methods() const { return methods_; }
  // Where blocking methods run; tasks must not throw.
  WorkerPool& pool() { return pool_; }
  uint64_t Height() const { return height_(); }
  bool Draining() const { return draining_.load(std::memory_order_acquire); }

  void AddSession(HttpSession* s, std::weak_ptr<HttpSession> w) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    sessions_.emplace(s, std::move(w));
  }
  void RemoveSession(HttpSession* s) EXCLUDES(mu_) {
    bool empty;
    {
      MutexLock lk(mu_);
      sessions_.erase(s);
      empty = sessions_.empty();
    }
    if (empty && Draining()) cv_.notify_all();
  }
  void AddWsClient(WsSession* s) EXCLUDES(wsMu_) {
    MutexLock lk(wsMu_);
    wsClients_.emplace(s, true);
  }
  void RemoveWsClient(WsSession* s) EXCLUDES(wsMu_) {
    MutexLock lk(wsMu_);
    wsClients_.erase(s);
  }

  // The request-log line of an answered request. Written to standard
  // output, an I/O thread's lines are gathered while its loop has ready
  // handlers and written together, in whole lines and at most PIPE_BUF bytes
  // per write (so a reader of a pipe never sees a line split), by a handler
  // posted behind the ready ones: before the thread waits for more work, and
  // when its loop ends. With settings().output, each line goes there at once.
  void LogRequest(unsigned status, Clock::time_point start, std::string_view clientIP,
                  std::string_view method, std::string_view path);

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
  static unsigned WorkerCount(const ServerSettings& s) {
    return s.workers > 0 ? s.workers : ThreadCount(s);
  }

  static std::vector<std::unique_ptr<boost::asio::io_context>> MakeContexts(unsigned n) {
    std::vector<std::unique_ptr<boost::asio::io_context>> ios;
    for (unsigned i = 0; i < n; ++i) ios.push_back(std::make_unique<boost::asio::io_context>(1));
    return ios;
  }

  static std::vector<boost::asio::io_context*> Contexts(
      const std::vector<std::unique_ptr<boost::asio::io_context>>& ios) {
    std::vector<boost::asio::io_context*> out;
    for (const auto& io : ios) out.push_back(io.get());
    return out;
  }

  enum class State { Created, Binding, Serving, Failed };

  // Runs `io` on the calling I/O thread until the context is stopped. An
  // exception escaping a handler ends only the connection whose handler
  // threw; it is logged (rate-limited) and the loop goes on. The thread's
  // gathered request-log lines are written before it returns.
  void RunIoLoop(boost::asio::io_context& io);
  void PrintDebugInfo();
  // Serves an accepted connection (the listener's callback, on the
  // acceptor's thread), or refuses it past the cap.
  void Admit(boost::asio::ip::tcp::socket socket);
  // Closes an accepted connection at once because the cap is reached.
  void Refuse(boost::asio::ip::tcp::socket& socket);

  const ServerSettings settings_;
  const MethodTable methods_;
  const std::function<uint64_t()> height_;

  mutable Mutex mu_ ACQUIRED_BEFORE(wsMu_);
  std::condition_variable_any cv_;  // waits on mu_
  State state_ GUARDED_BY(mu_) = State::Created;
  bool stopRequested_ GUARDED_BY(mu_) = false;
  uint16_t port_ GUARDED_BY(mu_) = 0;
  std::optional<Error> listenError_ GUARDED_BY(mu_);
  // Open HTTP connections (not upgraded ones), for the graceful stop.
  std::unordered_map<HttpSession*, std::weak_ptr<HttpSession>> sessions_ GUARDED_BY(mu_);
  std::atomic<bool> draining_{false};

  // Failures that escaped a handler onto an I/O thread, and connections
  // closed at once because the cap was reached: one line of each per 10 s.
  log::RateLimiter lines_{OneLinePer(std::chrono::seconds(10))};

  // Connections holding a ConnectionSlot; incremented on the acceptor's
  // thread only, decremented by any I/O thread when a session ends.
  std::atomic<size_t> openConnections_{0};
  std::atomic<uint64_t> refusedConnections_{0};

  Mutex wsMu_;
  std::unordered_map<WsSession*, bool> wsClients_ GUARDED_BY(wsMu_);

  // Runs the blocking methods. Stopped by ~Impl once the I/O threads are
  // joined; declared before the contexts so that it outlives them.
  WorkerPool pool_;

  // Declared after everything the sessions touch, so that it is destroyed
  // (with the sessions held by its pending handlers) before those.
  // One single-threaded context per I/O thread. A connection stays on the
  // context it was accepted onto, so its handlers never run concurrently (no
  // strand needed) and the threads share no scheduler queue.
  std::vector<std::unique_ptr<boost::asio::io_context>> ios_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  // Accepts on ios_[0]; destroyed before the contexts.
  Listener listener_;
  std::vector<std::thread> threads_;  // written by Start, joined by ~Impl
};

}  // namespace vlt::rpc
