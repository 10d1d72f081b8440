// The HTTP and WebSocket transport of rpc::Server on Boost.Beast.
//
// Each connection is a session object on one single-threaded io_context (so
// its handlers run one at a time, as on a strand), kept alive by the
// shared_ptr that every pending handler holds; no mutex guards I/O state.
// Handlers read like the connection's state machine (do_x / on_x pairs).
// Request handling itself is pure: router.h decides, envelope.h answers
// JSON-RPC, request_log.h formats the log line.
//
// Shared state of the server (Server::Impl), with its locks:
//   mu_        guards state_, stopRequested_, port_, listenError_, sessions_.
//   wsMutex    guards wsClients; only its exclusive side is used.
// The two are never held together.

#include "rpc/server.h"

#include "json/writer.h"
#include "log/plain.h"
#include "rpc/request_log.h"
#include "rpc/router.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <execinfo.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vlt::rpc {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kHeaderLimit = 1 << 20;      // bytes of request header
constexpr uint64_t kBodyLimit = 8 << 20;        // bytes of request body
constexpr uint64_t kWsMessageLimit = 8 << 20;   // bytes of one WebSocket message
constexpr auto kShutdownGrace = std::chrono::seconds(5);
// A read buffer that grew past this for one large request is released
// afterwards, so a burst of large bodies does not stay resident per
// connection.
constexpr size_t kKeepBufferCapacity = 64 << 10;
// After refusing a request whose bytes are not all read (413, 431, 400), the
// connection is half-closed and what the client still sends is read and
// dropped for a while, so that closing with unread input (which resets the
// connection) cannot destroy the refusal before the client reads it.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 16 << 20;

constexpr std::string_view kJSONType = "application/json; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

// Writes all of `s` to `fd` with as few write(2) calls as the kernel allows
// (one for any line that fits a pipe buffer).
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Diagnostic for a failure escaping a route handler: time, the failure and
// the call stack where it was caught, as one write to standard error.
void WriteRecoveryDiagnostic(std::string_view what) {
  const std::tm tm = LocalNow();
  std::string out = fmt::format(
      "[VLT-recovery] {:04}/{:02}/{:02} - {:02}:{:02}:{:02} failure in request handler: {}\n",
      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, what);
  void* frames[48];
  const int n = backtrace(frames, 48);
  if (char** symbols = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      out += "    ";
      out += symbols[i];
      out += '\n';
    }
    std::free(symbols);  // allocated by backtrace_symbols with malloc
  }
  WriteAll(STDERR_FILENO, out);
}

std::string PeerAddress(const tcp::socket& socket) {
  beast::error_code ec;
  const tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return "";
  net::ip::address a = ep.address();
  // A v4 client of a dual-stack listener shows as itself, not ::ffff:a.b.c.d.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  return a.to_string();
}

bool IsBase64Key(std::string_view key) {
  // 16 random bytes in base64: 22 significant characters and "==".
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Why a request is no valid opening handshake (RFC 6455 section 4.2.1), or ""
// when it is one.
std::string_view HandshakeProblem(const http::request<http::string_body>& req) {
  if (req.version() < 11) return "websocket: the handshake needs HTTP/1.1";
  if (!http::token_list{req[http::field::connection]}.exists("upgrade")) {
    return "websocket: the handshake's Connection header lacks the upgrade token";
  }
  if (!http::token_list{req[http::field::upgrade]}.exists("websocket")) {
    return "websocket: the handshake's Upgrade header does not name websocket";
  }
  if (req[http::field::sec_websocket_version] != "13") {
    return "websocket: unsupported protocol version (13 is supported)";
  }
  if (!IsBase64Key(req[http::field::sec_websocket_key])) {
    return "websocket: the handshake's Sec-WebSocket-Key is missing or malformed";
  }
  return "";
}

}  // namespace

class HttpSession;
class WsSession;

class Server::Impl {
 public:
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

  // --- used by the sessions ---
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

  static std::vector<std::unique_ptr<net::io_context>> MakeContexts(unsigned n) {
    std::vector<std::unique_ptr<net::io_context>> ios;
    for (unsigned i = 0; i < n; ++i) ios.push_back(std::make_unique<net::io_context>(1));
    return ios;
  }

  enum class State { Created, Binding, Serving, Failed };

  Status Listen(const std::string& address);
  void PrintDebugInfo();
  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket socket);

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

  std::shared_mutex wsMutex;
  std::unordered_map<WsSession*, bool> wsClients;  // guarded by wsMutex

  // Declared after everything the sessions touch, so that it is destroyed
  // (with the sessions held by its pending handlers) before those.
  // One single-threaded context per I/O thread. A connection stays on the
  // context it was accepted onto, so its handlers never run concurrently (no
  // strand needed) and the threads share no scheduler queue.
  std::vector<std::unique_ptr<net::io_context>> ios_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  tcp::acceptor acceptor_;  // on ios_[0]; used only from there once serving
  size_t nextContext_ = 0;  // round-robin over ios_; acceptor's thread only
  Clock::duration acceptBackoff_{};  // acceptor's thread only
  std::unique_ptr<net::steady_timer> acceptTimer_;  // acceptor's thread only
  std::vector<std::thread> threads_;  // written by Start, joined by ~Impl
};

// ---------------------------------------------------------------------------
// WebSocket session: handshake already validated; reads messages, checks each
// is a JSON object (or null) and drops it; never writes a data message.

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream&& stream, Server::Impl& server, std::string clientIP,
            std::string logPath, Clock::time_point start)
      : ws_(std::move(stream)),
        server_(server),
        clientIP_(std::move(clientIP)),
        logPath_(std::move(logPath)),
        start_(start) {}

  // A session the server drops without End (destruction) still leaves the
  // set.
  ~WsSession() { server_.RemoveWsClient(this); }

  void Run(http::request<http::string_body> req) {
    req_ = std::move(req);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(http::field::server); }));
    ws_.read_message_max(kWsMessageLimit);
    ws_.async_accept(req_, beast::bind_front_handler(&WsSession::OnAccept, shared_from_this()));
  }

 private:
  void OnAccept(beast::error_code ec) {
    req_ = {};
    if (ec) {
      log::Plainf("WebSocket upgrade failed: {}", ec.message());
      Close();
      server_.LogRequest(101, start_, clientIP_, "GET", logPath_);
      return;
    }
    server_.AddWsClient(this);
    DoRead();
  }

  void DoRead() {
    ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t) {
    const std::string_view message(static_cast<const char*>(buffer_.data().data()),
                                   buffer_.size());
    if (ec || !IsJSONObjectOrNull(message)) {
      End();
      return;
    }
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kKeepBufferCapacity) buffer_.shrink_to_fit();
    DoRead();
  }

  // Leaves the read loop, however it was left: unregister, then close the
  // connection without a close frame.
  void End() {
    server_.RemoveWsClient(this);
    Close();
    server_.LogRequest(101, start_, clientIP_, "GET", logPath_);
  }

  void Close() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  Server::Impl& server_;
  http::request<http::string_body> req_;  // alive until the handshake completes
  const std::string clientIP_;
  const std::string logPath_;
  const Clock::time_point start_;
};

// ---------------------------------------------------------------------------
// HTTP session: one keep-alive connection, one request at a time.

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, Server::Impl& server)
      : stream_(std::move(socket)), server_(server) {
    remote_ = PeerAddress(stream_.socket());
  }

  ~HttpSession() { server_.RemoveSession(this); }

  void Run() {
    server_.AddSession(this, weak_from_this());
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&HttpSession::DoRead, shared_from_this()));
  }

  auto GetExecutor() { return stream_.get_executor(); }

  // Part of the graceful stop (on the session's thread): an idle connection is closed
  // now, a busy one after its current response.
  void Shutdown() {
    if (waiting_ && buffer_.size() == 0) {
      beast::error_code ignored;
      stream_.socket().close(ignored);
    } else {
      closeAfterResponse_ = true;
    }
  }

 private:
  void DoRead() {
    if (server_.Draining() && buffer_.size() == 0) {
      DoClose();
      return;
    }
    waiting_ = true;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body limit is applied once the header is known (OnReadHeader), so
    // that an oversized Content-Length is answered 413 rather than failing
    // the header read.
    parser_->body_limit(boost::none);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&HttpSession::OnReadHeader,
                                                      shared_from_this()));
  }

  void OnReadHeader(beast::error_code ec, size_t) {
    waiting_ = false;
    keepAliveRequested_ = false;
    headRequest_ = false;
    if (ec) {
      FailRead(ec);
      return;
    }
    start_ = Clock::now();
    const auto& req = parser_->get();
    keepAliveRequested_ = req.keep_alive();
    headRequest_ = req.method() == http::verb::head;
    if (const auto length = parser_->content_length(); length && *length > kBodyLimit) {
      RefuseTooLarge();
      return;
    }
    parser_->body_limit(kBodyLimit);  // bounds chunked bodies too
    if (!parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
      continue_.emplace(http::status::continue_, req.version());
      http::async_write(stream_, *continue_,
                        beast::bind_front_handler(&HttpSession::OnWriteContinue,
                                                  shared_from_this()));
      return;
    }
    DoReadBody();
  }

  void OnWriteContinue(beast::error_code ec, size_t) {
    continue_.reset();
    if (ec) {
      DoClose();
      return;
    }
    DoReadBody();
  }

  void DoReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::OnReadBody, shared_from_this()));
  }

  void OnReadBody(beast::error_code ec, size_t) {
    if (ec == http::error::body_limit) {
      RefuseTooLarge();
      return;
    }
    if (ec) {
      FailRead(ec);  // a malformed chunked body is a bad request too
      return;
    }
    Handle();
  }

  // A read that ended without a request: a normal close, a vanished peer, or
  // a request the parser refuses (answered 400 or 431 and closed, outside
  // the request log: no route saw it).
  void FailRead(beast::error_code ec) {
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      const bool tooLarge = ec == http::error::header_limit;
      PrepareResponse(tooLarge ? 431 : 400, kTextType,
                      tooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request",
                      /*cors=*/false, /*forceClose=*/true);
      lingerAfterWrite_ = true;
      DoWrite();
      return;
    }
    DoClose();
  }

  void RefuseTooLarge() {
    // The rest of the body stays unread, so the connection cannot be reused.
    const auto& req = parser_->get();
    PrepareResponse(413, kTextType, "413 request body too large", server_.settings().enableCORS,
                    /*forceClose=*/true);
    lingerAfterWrite_ = true;
    LogPath(req.target());
    server_.LogRequest(413, start_, ClientIPOf(req), req.method_string(), logPath_);
    DoWrite();
  }

  std::string ClientIPOf(const http::request<http::string_body>& req) const {
    return ClientIP(req["X-Forwarded-For"], req["X-Real-IP"], remote_);
  }

  // The path as logged: decoded, with the raw query when there is one.
  void LogPath(std::string_view target) {
    if (auto t = ParseTarget(target)) {
      logPath_ = t->path;
      if (!t->query.empty()) logPath_ += '?' + t->query;
    } else {
      logPath_ = std::string(target);
    }
  }

  void Handle() {
    auto& req = parser_->get();
    const bool cors = server_.settings().enableCORS;
    std::optional<Target> target = ParseTarget(req.target());
    if (!target) {
      PrepareResponse(400, kTextType, "400 Bad Request", false, /*forceClose=*/true);
      DoWrite();
      return;
    }
    logPath_ = target->path;
    if (!target->query.empty()) logPath_ += '?' + target->query;
    const std::string method(req.method_string());
    const std::string clientIP = ClientIPOf(req);

    unsigned status = 500;
    try {
      const RouteDecision d = Route(method, target->path, target->query, cors);
      switch (d.kind) {
        case RouteDecision::Kind::Redirect:
          // Redirects are answered before any filter: no CORS headers, no log.
          PrepareResponse(d.status, "", "", false, /*forceClose=*/false);
          res_.set(http::field::location, d.location);
          DoWrite();
          return;
        case RouteDecision::Kind::Preflight:
          status = 200;
          PrepareResponse(200, "", "", cors, /*forceClose=*/false);
          break;
        case RouteDecision::Kind::NotFound:
          status = 404;
          PrepareResponse(404, kTextType, "404 page not found", cors, /*forceClose=*/false);
          break;
        case RouteDecision::Kind::Handle:
          switch (d.handler) {
            case Handler::JSONRPC: {
              RPCReply reply = Dispatch(server_.methods(), req.body());
              status = reply.status;
              PrepareResponse(status, kJSONType, std::move(reply.body), cors, /*forceClose=*/false);
              break;
            }
            case Handler::Health:
              status = 200;
              PrepareResponse(200, kJSONType, HealthBody(), cors, /*forceClose=*/false);
              break;
            case Handler::WebSocket:
              if (HandleWebSocket(req, clientIP, cors, &status)) return;
              break;
          }
          break;
      }
    } catch (const std::exception& e) {
      WriteRecoveryDiagnostic(e.what());
      status = 500;
      PrepareResponse(500, "", "", cors, /*forceClose=*/false);
    } catch (...) {
      WriteRecoveryDiagnostic("unknown exception");
      status = 500;
      PrepareResponse(500, "", "", cors, /*forceClose=*/false);
    }
    server_.LogRequest(status, start_, clientIP, method, logPath_);
    DoWrite();
  }

  std::string HealthBody() const {
    std::string out = R"({"height":)";
    json::AppendUint(out, server_.Height());
    out += R"(,"status":"healthy","timestamp":)";
    json::AppendInt(out, static_cast<int64_t>(std::time(nullptr)));
    out += R"(,"version":"1.0.0-alpha"})";
    return out;
  }

  // Refuses an invalid or disallowed handshake with an HTTP answer (returns
  // false, response prepared), or hands the connection to a WsSession
  // (returns true; this session ends here).
  bool HandleWebSocket(http::request<http::string_body>& req, const std::string& clientIP,
                       bool cors, unsigned* status) {
    std::string_view problem = HandshakeProblem(req);
    *status = 400;
    if (problem.empty() && !cors) {
      problem = "websocket: request origin not allowed";
      *status = 403;
    }
    if (!problem.empty()) {
      log::Plainf("WebSocket upgrade failed: {}", problem);
      PrepareResponse(*status, kTextType, std::string(problem), cors, /*forceClose=*/false);
      if (*status == 400) res_.set(http::field::sec_websocket_version, "13");
      return false;
    }
    auto ws = std::make_shared<WsSession>(std::move(stream_), server_, clientIP, logPath_, start_);
    ws->Run(parser_->release());
    return true;
  }

  // `forceClose` for answers after which the connection cannot be reused.
  // Otherwise the connection is kept alive unless the client asked to close
  // it or the server is stopping (checked now, after the handler ran).
  void PrepareResponse(unsigned status, std::string_view contentType, std::string body, bool cors,
                       bool forceClose) {
    const bool close = forceClose || !keepAliveRequested_ || closeAfterResponse_ ||
                       server_.Draining();
    res_ = {};
    res_.result(status);
    res_.version(parser_ && parser_->get().version() == 10 ? 10 : 11);
    if (!contentType.empty()) res_.set(http::field::content_type, contentType);
    if (cors) {
      res_.set(http::field::access_control_allow_origin, "*");
      res_.set(http::field::access_control_allow_methods, "POST, GET, OPTIONS");
      res_.set(http::field::access_control_allow_headers, "Content-Type");
    }
    res_.body() = std::move(body);
    res_.keep_alive(!close);
    res_.prepare_payload();
    // An answer to HEAD states the length of the body it leaves out.
    if (headRequest_) res_.body().clear();
  }

  void DoWrite() {
    http::async_write(stream_, res_,
                      beast::bind_front_handler(&HttpSession::OnWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, size_t) {
    if (ec) {
      DoClose();
      return;
    }
    if (lingerAfterWrite_) {
      DoLinger();
      return;
    }
    if (!res_.keep_alive() || closeAfterResponse_) {
      DoClose();
      return;
    }
    res_ = {};
    parser_.reset();
    if (buffer_.capacity() > kKeepBufferCapacity) buffer_.shrink_to_fit();
    DoRead();
  }

  void DoClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // The socket closes when the last handler lets go of this session.
  }

  void DoLinger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);  // the stream closes itself then
    lingerBuffer_.resize(16 << 10);
    DoLingerRead();
  }

  void DoLingerRead() {
    stream_.async_read_some(net::buffer(lingerBuffer_),
                            beast::bind_front_handler(&HttpSession::OnLinger, shared_from_this()));
  }

  void OnLinger(beast::error_code ec, size_t n) {
    lingered_ += n;
    if (ec || lingered_ > kLingerBytes) {
      beast::error_code ignored;
      stream_.socket().close(ignored);
      return;
    }
    DoLingerRead();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Server::Impl& server_;
  std::string remote_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  http::response<http::string_body> res_;
  std::string logPath_;
  Clock::time_point start_{};
  bool keepAliveRequested_ = false;  // by the request being answered
  bool headRequest_ = false;         // the request being answered is a HEAD
  bool waiting_ = false;             // reading, no request begun
  bool closeAfterResponse_ = false;  // set by Shutdown
  bool lingerAfterWrite_ = false;    // the response refuses unread input
  std::vector<char> lingerBuffer_;
  size_t lingered_ = 0;
};

// ---------------------------------------------------------------------------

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
    threads_.emplace_back([ctx = io.get()] { ctx->run(); });
  }
  net::post(acceptor_.get_executor(), [this] { DoAccept(); });

  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return stopRequested_; });
  return Ok();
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
