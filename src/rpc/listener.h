// rpc::Listener: the RPC server's accept loop.
//
// Binds the listening socket, accepts connections on the acceptor's context
// and hands each one, already moved onto the I/O context it will live on
// (round-robin), to the `admit` callback. Accepting never stops while the
// listener is open:
//   - Out of descriptors (EMFILE, ENFILE) or kernel memory: the first time
//     in an episode it logs one line (rate-limited), sheds the connections
//     waiting in the backlog with the one descriptor it keeps in reserve (the
//     client sees a clean close instead of hanging), and retries after a
//     back-off that doubles from 10 ms to 500 ms; the first successful
//     accept ends the episode.
//   - Any other accept error: accepts again at once (after a few in a row,
//     with the same back-off, so a persistent error cannot spin).
//   - A failure thrown by its own handlers or by `admit` is caught, logged
//     (rate-limited), and accepting resumes; the connection in hand is
//     closed.
// Every I/O context is set up in Bind, so that handing a connection over
// never needs a descriptor of its own.
//
// Ownership: owns the acceptor, the back-off timer and the reserve
// descriptor. The contexts and `admit` must outlive it; it must be destroyed
// before the contexts are.
//
// Threads: Bind and CloseBeforeStart run on the caller's thread while no I/O
// thread runs the acceptor's context; Start and Close may be called from any
// thread and post their work; every other member runs on the thread of the
// acceptor's context (contexts[0]). No locks.
#pragma once

#include "base/result.h"
#include "rpc/diagnostics.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vlt::rpc {

class Listener {
 public:
  using Admit = std::function<void(boost::asio::ip::tcp::socket)>;

  // contexts[0] runs the acceptor; connections are spread over all of them.
  Listener(std::vector<boost::asio::io_context*> contexts, Admit admit);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Resolves and binds `host`:`port`, sets up every context and takes the
  // reserve descriptor. Errors read "listen tcp <host>:<port>: <cause>".
  Status Bind(const std::string& host, int64_t port);
  uint16_t Port() const { return port_; }

  // Starts accepting (posted to the acceptor's context).
  void Start();
  // Stops accepting (posted); connections already handed over are not
  // touched.
  void Close();
  // Closes the acceptor at once; only while no thread runs its context.
  void CloseBeforeStart();

  // Called by the acceptor context's I/O loop after a failure escaped one
  // of its handlers: accepting resumes if that failure stopped it.
  void EnsureAccepting();

 private:
  using Clock = std::chrono::steady_clock;

  void DoAccept();
  void OnAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);
  void OnOutOfResources(boost::beast::error_code ec);
  // Accepts and closes what waits in the backlog, using the reserve
  // descriptor to make room.
  void ShedWaiting();
  void RetryAfter(Clock::duration delay);
  // The connection moved onto the next context in turn.
  boost::asio::ip::tcp::socket HandOver(boost::asio::ip::tcp::socket socket);

  const std::vector<boost::asio::io_context*> contexts_;
  const Admit admit_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retryTimer_;
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
  uint16_t port_ = 0;
  int reserveFd_ = -1;          // an open /dev/null, given up to shed a connection
  bool closed_ = false;         // Close ran
  bool armed_ = false;          // an accept or a retry is pending
  bool outOfResources_ = false; // in an out-of-descriptors episode
  unsigned errorsInARow_ = 0;
  Clock::duration backoff_{};
  size_t next_ = 0;             // round-robin over contexts_
  // Out-of-descriptor episodes and unexpected accept failures: one line of
  // each kind per 10 s.
  log::RateLimiter lines_{OneLinePer(std::chrono::seconds(10))};
};

}  // namespace vlt::rpc
