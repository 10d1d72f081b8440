// rpc::Server: the node's client-facing HTTP server.
//
// One address serves four routes: POST "/" (JSON-RPC 2.0, see envelope.h),
// GET "/ws" (JSON-RPC over a WebSocket, websocket_session.h), GET "/health" and GET "/metrics" (the metrics registry in the
// Prometheus text format; 404 when the server was given none). Everything else is "404 page not found"; see
// router.h for redirects and CORS preflights. Every answered request is
// logged as one line on standard output (request_log.h).
//
// I/O is asynchronous on a small pool of threads (one per core): an idle
// keep-alive connection costs a socket and a few kilobytes, not a thread.
// /health and the JSON-RPC methods that read only the chain's tip snapshot
// are answered on those threads; every other method runs on a small worker
// pool with a bounded queue, so a method waiting on the chain lock or the
// store never holds up other connections. When the queue is full a call is
// answered at once with HTTP 503 and a JSON-RPC error (envelope.h,
// BusyReply) instead of waiting.
// Each connection is bounded: request headers up to 1 MiB in all and 65,533
// bytes per field name or value (431 beyond), bodies up to 8 MiB (413 beyond,
// refused from the Content-Length or while reading a chunked body, never read
// whole), WebSocket messages up to 8 MiB (a larger one ends the connection).
// Each is bounded in time too, and their number is capped (ConnectionLimits
// in limits.h): a request header must arrive within the header deadline, a
// body within the body deadline, an answer be written within the write
// deadline; a keep-alive connection waits for its next request at most the
// idle limit; a WebSocket client that leaves a ping unanswered is closed.
// Past the connection cap, a new connection is closed as soon as it is
// accepted and counted. When the process runs out of descriptors, accepting
// backs off and a descriptor held in reserve sheds the waiting connections
// cleanly; the log says so once per episode (listener.h).
//
// Failures: one that escapes a route handler is answered 500; one anywhere
// else on an I/O thread (Beast, Asio, the request log) ends that connection
// only and is logged at most once per 10 seconds ("RPC connection ended by an
// unexpected failure: ..."). No failure of a connection ends the process.
//
// Lifecycle: created -> serving (Start) -> stopped (Stop). Start blocks its
// calling thread until Stop; Stop closes the listener and idle connections
// and waits at most 5 seconds for requests in progress. Upgraded WebSocket
// connections are outside that bookkeeping: they stay open after Stop until
// the peer leaves or the Server is destroyed. The destructor ends every
// connection and joins the I/O threads; it must not run while Start is still
// blocked (call Stop and join Start's thread first).
//
// Ownership: the Server owns its I/O threads, sockets and sessions. The
// methods and the height callback it is given must stay valid until the
// Server is destroyed.
//
// Thread-safety: Start, Stop, WaitListening and the counts may be called from
// any thread.
#pragma once

#include "base/result.h"
#include "rpc/envelope.h"
#include "rpc/limits.h"
#include "rpc/system.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::config {
struct Config;
}
namespace vlt::blockchain {
class Chain;
}
namespace vlt::metrics {
class Metrics;
}

namespace vlt::rpc {

class SubscriptionHub;

struct ServerSettings {
  std::string host = "0.0.0.0";
  // 0 binds any free port (WaitListening tells which); outside 0..65535 Start
  // fails.
  int64_t port = 9933;
  // The CORS filter (three headers on every routed answer, OPTIONS answered
  // 200); when on, every WebSocket origin is admitted too.
  bool enableCORS = false;
  // Browser origins admitted on /ws while enableCORS is off, compared with
  // the Origin header ignoring ASCII case. A handshake without an Origin
  // header (a program, not a browser page) is always admitted.
  std::vector<std::string> wsAllowedOrigins;
  // Debug mode ("development" network): a few start-up lines and the route
  // listing on standard output. Release mode prints neither.
  bool debugMode = false;
  unsigned threads = 0;  // I/O threads; 0 means one per core
  // Threads that run the JSON-RPC methods which may block (all but those
  // marked onIoThread); 0 means as many as I/O threads. At most
  // maxQueuedCalls calls wait for one; past that a call is answered 503
  // "server busy, try again later" at once.
  unsigned workers = 0;
  size_t maxQueuedCalls = 1024;
  bool color = false;    // ANSI colours in the request log
  ConnectionLimits limits;
  // Receives every request log line and debug line, newline included.
  // Empty: standard output, one write(2) per line.
  std::function<void(std::string_view)> output;
  // Served on GET /metrics, and where every JSON-RPC request is counted by
  // method and outcome and timed (null: neither). Outlives the Server.
  metrics::Metrics* metrics = nullptr;
  // Why the node writes no blocks ("disk full: ..." or a failed store
  // write), "" while it does; GET /health then answers 503 with a status of
  // "disk full" (or "store failed") and this text as "error". Called on the
  // I/O threads. Empty: never.
  std::function<std::string()> storeProblem;
  // Where chain_subscribe over /ws registers (subscriptions.h); null: the
  // server offers no subscriptions. Outlives the Server.
  SubscriptionHub* subscriptions = nullptr;
};

class Server {
 public:
  // `height` answers /health. It is called on the I/O threads, so it must
  // not wait on a lock held across slow work (the node reads its tip
  // snapshot).
  Server(ServerSettings settings, MethodTable methods, std::function<uint64_t()> height);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves until Stop. Returns the listen error at once when the
  // address cannot be resolved or bound; returns no error when ended by Stop.
  // Writes the plain log line "RPC server starting on <host>:<port>".
  // Called at most once.
  Status Start();
  // Closes the listener and idle connections, then waits at most 5 seconds
  // for requests in progress. No effect before Start has built the server,
  // or when called a second time.
  void Stop();

  // Blocks until Start has bound its listener (gives the bound port) or
  // failed (its error), or the timeout passes.
  Result<uint16_t> WaitListening(std::chrono::milliseconds timeout) const;
  // Open WebSocket connections (tests).
  size_t WebSocketClientCount() const;
  // Open connections, HTTP and WebSocket (counted against the cap), and
  // connections closed at once because the cap was reached (tests).
  size_t OpenConnectionCount() const;
  uint64_t RefusedConnectionCount() const;
  // JSON-RPC calls waiting for a worker (tests).
  size_t QueuedCallCount() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The server settings from the configuration: rpc_host, rpc_port,
// enable_cors, the rpc_* connection limits (a timeout above one day counts
// as one day); debug mode when network is exactly "development".
ServerSettings SettingsFromConfig(const config::Config& config);

// The node's server: settings from the configuration (SettingsFromConfig), the
// methods over `chain` (the system_* three see no peers and no miner
// schedule), and /health from the height of its tip snapshot (no lock). Nothing is
// started. Both references must outlive the Server.
std::unique_ptr<Server> NewServer(const config::Config& config, blockchain::Chain& chain);

// What the node adds to the server beyond the chain: the metrics registry
// (served on /metrics, counting every request; may be null) and its view of
// peers, miner and uptime for the system_* methods.
struct NodeServices {
  metrics::Metrics* metrics = nullptr;
  SystemInfo system;
  // The hub the node set as the chain's observer (may be null).
  SubscriptionHub* subscriptions = nullptr;
};
std::unique_ptr<Server> NewServer(const config::Config& config, blockchain::Chain& chain,
                                  NodeServices services);

}  // namespace vlt::rpc
