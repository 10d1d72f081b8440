#include "rpc/http_session.h"

#include "base/version.h"
#include "json/writer.h"
#include "log/plain.h"
#include "metrics/metrics.h"
#include "rpc/limits.h"
#include "rpc/router.h"
#include "rpc/websocket_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <charconv>
#include <cstring>
#include <ctime>

namespace vlt::rpc {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kJSONType = "application/json; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
// Pipelined requests answered in a row before the session yields to the I/O
// loop once.
constexpr unsigned kMaxInlineAnswers = 16;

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

}  // namespace

void CountRequest(metrics::Metrics* m, const DispatchOutcome& outcome,
                  std::chrono::steady_clock::time_point start) {
  if (m == nullptr) return;
  std::string_view status = metrics::kRPCInternal;
  switch (outcome.kind) {
    case DispatchOutcome::Kind::Result: status = metrics::kRPCOk; break;
    case DispatchOutcome::Kind::MethodError: status = metrics::kRPCError; break;
    case DispatchOutcome::Kind::NotFound: status = metrics::kRPCNotFound; break;
    case DispatchOutcome::Kind::ParseError: status = metrics::kRPCParseError; break;
    case DispatchOutcome::Kind::Internal: status = metrics::kRPCInternal; break;
    // Refused for want of a worker: counted with the node's own failures.
    case DispatchOutcome::Kind::Busy: status = metrics::kRPCInternal; break;
  }
  const std::string_view method = outcome.method.empty() ? metrics::kOther : outcome.method;
  m->RPCRequest(method, status,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void RequestParser::on_field_impl(http::field name, beast::string_view nameText,
                                  beast::string_view value, beast::error_code& ec) {
  if (nameText.size() > kFieldLimit || value.size() > kFieldLimit) {
    ec = http::error::header_limit;
    return;
  }
  switch (name) {
    case http::field::content_length:
    case http::field::content_type:
    case http::field::user_agent:
    case http::field::accept:
    case http::field::accept_encoding:
      return;  // never read (see the class comment)
    default:
      get().insert(name, nameText, value);
  }
}

HttpSession::HttpSession(tcp::socket&& socket, Server::Impl& server, ConnectionSlot slot)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), server_(server),
      slot_(std::move(slot)) {
  remote_ = PeerAddress(socket_);
  // Answers are first sent without waiting (DoWrite); asynchronous
  // operations do not depend on this mode.
  beast::error_code ignored;
  socket_.non_blocking(true, ignored);
}

HttpSession::~HttpSession() { server_.RemoveSession(this); }

void HttpSession::Run() {
  server_.AddSession(this, weak_from_this());
  net::dispatch(socket_.get_executor(),
                beast::bind_front_handler(&HttpSession::DoRead, shared_from_this()));
}

void HttpSession::Shutdown() {
  if (waiting_ && buffer_.size() == 0) {
    beast::error_code ignored;
    socket_.close(ignored);
  } else {
    closeAfterResponse_ = true;
  }
}

void HttpSession::DoRead() {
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
  if (!servedOne_ || buffer_.size() > 0) {
    DoReadHeader();
    return;
  }
  // Idle between requests: the idle limit runs until the next request's
  // first bytes, then the header deadline.
  SetDeadline(server_.limits().idleTimeout);
  socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 65536)),
                          beast::bind_front_handler(&HttpSession::OnRequestBegins,
                                                    shared_from_this()));
}

void HttpSession::OnRequestBegins(beast::error_code ec, size_t n) {
  buffer_.commit(n);
  inlineAnswers_ = 0;
  if (ec) {
    DoClose();  // idle limit passed, or the client left
    return;
  }
  DoReadHeader();
}

bool HttpSession::ParseBuffered(beast::error_code& ec) {
  ec = {};
  // The parser is not eager: each put stops after the header, and after
  // each piece of a chunked body.
  while (buffer_.size() > 0 && !parser_->is_done()) {
    const size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec || used == 0 || !headerSeen_) break;
  }
  if (ec == http::error::need_more) ec = {};
  if (ec) return true;
  return headerSeen_ ? parser_->is_done() : parser_->is_header_done();
}

void HttpSession::DoReadHeader() {
  // A request already in the buffer (the usual case: it came with the bytes
  // that ended the idle wait) is parsed here, without a round trip through
  // the I/O loop and a timer; the parser keeps its state if more must be read.
  headerSeen_ = false;
  if (beast::error_code ec; buffer_.size() > 0 && ParseBuffered(ec)) {
    OnReadHeader(ec, 0);
    return;
  }
  SetDeadline(server_.limits().headerTimeout);
  http::async_read_header(socket_, buffer_, *parser_,
                          beast::bind_front_handler(&HttpSession::OnReadHeader,
                                                    shared_from_this()));
}

void HttpSession::OnReadHeader(beast::error_code ec, size_t) {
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
  if (parser_->is_done()) {
    Handle();  // no body (a GET): no read to wait for
    return;
  }
  if (beast::iequals(req[http::field::expect], "100-continue")) {
    continue_.emplace(http::status::continue_, req.version());
    SetDeadline(server_.limits().writeTimeout);
    http::async_write(socket_, *continue_,
                      beast::bind_front_handler(&HttpSession::OnWriteContinue,
                                                shared_from_this()));
    return;
  }
  DoReadBody();
}

void HttpSession::OnWriteContinue(beast::error_code ec, size_t) {
  continue_.reset();
  if (ec) {
    DoClose();
    return;
  }
  DoReadBody();
}

void HttpSession::DoReadBody() {
  headerSeen_ = true;
  if (beast::error_code ec; buffer_.size() > 0 && ParseBuffered(ec)) {
    OnReadBody(ec, 0);
    return;
  }
  SetDeadline(server_.limits().bodyTimeout);
  http::async_read(socket_, buffer_, *parser_,
                   beast::bind_front_handler(&HttpSession::OnReadBody, shared_from_this()));
}

void HttpSession::OnReadBody(beast::error_code ec, size_t) {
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

void HttpSession::FailRead(beast::error_code ec) {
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

void HttpSession::RefuseTooLarge() {
  // The rest of the body stays unread, so the connection cannot be reused.
  const auto& req = parser_->get();
  PrepareResponse(413, kTextType, "413 request body too large", server_.settings().enableCORS,
                  /*forceClose=*/true);
  lingerAfterWrite_ = true;
  LogPath(req.target());
  server_.LogRequest(413, start_, ClientIPOf(req), req.method_string(), logPath_);
  DoWrite();
}

std::string HttpSession::ClientIPOf(const Request& req) const {
  return ClientIP(req["X-Forwarded-For"], req["X-Real-IP"], remote_);
}

void HttpSession::LogPath(std::string_view target) {
  if (auto t = ParseTarget(target)) {
    logPath_ = t->path;
    if (!t->query.empty()) logPath_ += '?' + t->query;
  } else {
    logPath_ = std::string(target);
  }
}

void HttpSession::Handle() {
  // No socket operation is pending until the answer is written; a call on
  // the worker pool may take its time.
  ClearDeadline();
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
        // A location too long for a header field (a long query is kept)
        // cannot be sent: the target is refused instead.
        if (d.location.size() > kFieldLimit) {
          PrepareResponse(414, kTextType, "414 URI Too Long", false, /*forceClose=*/false);
        } else {
          PrepareResponse(d.status, "", "", false, /*forceClose=*/false);
          head_.Add(http::field::location, d.location);
        }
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
            DispatchOutcome outcome;
            PreparedCall call = Prepare(server_.methods(), req.body(), &outcome);
            if (!call.reply && !call.method->onIoThread) {
              json::Value id = call.request.id;  // `call` is gone once posted
              if (PostCall(std::move(call), outcome)) return;  // answered by FinishCall
              call.reply = BusyReply(id);
              outcome.kind = DispatchOutcome::Kind::Busy;
            }
            RPCReply reply = rpc::Run(call, &outcome);
            CountRequest(server_.settings().metrics, outcome, start_);
            status = reply.status;
            PrepareResponse(status, kJSONType, std::move(reply.body), cors, /*forceClose=*/false);
            if (outcome.kind == DispatchOutcome::Kind::Busy) head_.Add(http::field::retry_after, "1");
            break;
          }
          case Handler::Health:
            status = 200;
            PrepareResponse(200, kJSONType, HealthBody(), cors, /*forceClose=*/false);
            break;
          case Handler::Metrics:
            if (metrics::Metrics* m = server_.settings().metrics) {
              status = 200;
              PrepareResponse(200, metrics::Metrics::kContentType, m->Render(), cors,
                              /*forceClose=*/false);
            } else {
              status = 404;
              PrepareResponse(404, kTextType, "404 page not found", cors, /*forceClose=*/false);
            }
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

bool HttpSession::PostCall(PreparedCall call, DispatchOutcome outcome) {
  // The call holds views into the request body, which the parser keeps
  // until the answer is written; the session does nothing else meanwhile.
  // An empty reply is answered 500 like any escaped failure.
  return rpc::PostCall(server_.pool(), socket_.get_executor(), std::move(call), outcome,
                       [self = shared_from_this()](std::optional<RPCReply> reply,
                                                   DispatchOutcome outcome) {
                         self->FinishCall(std::move(reply), outcome);
                       });
}

void HttpSession::FinishCall(std::optional<RPCReply> reply, DispatchOutcome outcome) {
  const auto& req = parser_->get();
  const bool cors = server_.settings().enableCORS;
  unsigned status = 500;
  if (reply) {
    CountRequest(server_.settings().metrics, outcome, start_);
    status = reply->status;
    PrepareResponse(status, kJSONType, std::move(reply->body), cors, /*forceClose=*/false);
  } else {
    PrepareResponse(500, "", "", cors, /*forceClose=*/false);
  }
  server_.LogRequest(status, start_, ClientIPOf(req), req.method_string(), logPath_);
  DoWrite();
}

std::string HttpSession::HealthBody() const {
  constexpr std::string_view kHead = R"({"height":)";
  constexpr std::string_view kMiddle = R"(,"status":"healthy","timestamp":)";
  constexpr std::string_view kVersionKey = R"(,"version":")";
  constexpr std::string_view kTail = R"("})";
  char text[kHead.size() + kMiddle.size() + kVersionKey.size() + kVersion.size() + kTail.size() +
            2 * 24];
  char* p = text;
  const auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  put(kHead);
  p = std::to_chars(p, p + 24, server_.Height()).ptr;
  put(kMiddle);
  p = std::to_chars(p, p + 24, static_cast<int64_t>(std::time(nullptr))).ptr;
  put(kVersionKey);
  put(kVersion);
  put(kTail);
  return std::string(text, p);
}

bool HttpSession::HandleWebSocket(Request& req, const std::string& clientIP, bool cors,
                                  unsigned* status) {
  std::string_view problem = HandshakeProblem(req);
  *status = 400;
  std::optional<std::string_view> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) origin = it->value();
  if (problem.empty() && !OriginAdmitted(origin, cors, server_.settings().wsAllowedOrigins)) {
    problem = "websocket: request origin not allowed";
    *status = 403;
  }
  if (!problem.empty()) {
    log::Plainf("WebSocket upgrade failed: {}", problem);
    PrepareResponse(*status, kTextType, std::string(problem), cors, /*forceClose=*/false);
    if (*status == 400) head_.Add(http::field::sec_websocket_version, "13");
    return false;
  }
  // The WebSocket session keeps its own time limits.
  ClearDeadline();
  beast::error_code ignored;
  socket_.non_blocking(false, ignored);
  auto ws = std::make_shared<WsSession>(beast::tcp_stream(std::move(socket_)), server_,
                                        std::move(slot_), clientIP, logPath_, start_);
  ws->Run(parser_->release());
  return true;
}

void HttpSession::PrepareResponse(unsigned status, std::string_view contentType, std::string body,
                                  bool cors, bool forceClose) {
  const bool close = forceClose || !keepAliveRequested_ || closeAfterResponse_ ||
                     server_.Draining();
  const unsigned version = parser_ && parser_->get().version() == 10 ? 10 : 11;
  head_.Begin(version, status, contentType, cors, !close);
  body_ = std::move(body);
}

void HttpSession::DoWrite() {
  const std::string_view head = head_.Finish(body_.size());
  // An answer to HEAD states the length of the body it leaves out.
  std::array<net::const_buffer, 2> buffers{
      net::buffer(head.data(), head.size()),
      headRequest_ ? net::const_buffer() : net::buffer(body_.data(), body_.size())};
  const size_t total = buffers[0].size() + buffers[1].size();
  // The usual answer fits the socket's send buffer: send it now, with no
  // trip through the I/O loop and no deadline.
  beast::error_code ec;
  const size_t sent = socket_.write_some(buffers, ec);
  if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
  if (ec || sent == total) {
    if (buffer_.size() > 0 && ++inlineAnswers_ > kMaxInlineAnswers) {
      // Pipelined requests: let the loop run between some of them.
      inlineAnswers_ = 0;
      net::post(socket_.get_executor(),
                beast::bind_front_handler(&HttpSession::OnWrite, shared_from_this(), ec, sent));
      return;
    }
    OnWrite(ec, sent);
    return;
  }
  // The rest waits for room in the socket's send buffer.
  if (sent < buffers[0].size()) {
    buffers[0] += sent;
  } else {
    buffers[1] += sent - buffers[0].size();
    buffers[0] = net::const_buffer();
  }
  SetDeadline(server_.limits().writeTimeout);
  net::async_write(socket_, buffers,
                   beast::bind_front_handler(&HttpSession::OnWrite, shared_from_this()));
}

void HttpSession::OnWrite(beast::error_code ec, size_t) {
  if (ec) {
    DoClose();
    return;
  }
  if (lingerAfterWrite_) {
    DoLinger();
    return;
  }
  if (!head_.keepAlive() || closeAfterResponse_) {
    DoClose();
    return;
  }
  body_ = {};
  parser_.reset();
  servedOne_ = true;
  if (buffer_.capacity() > kKeepBufferCapacity) buffer_.shrink_to_fit();
  DoRead();
}

void HttpSession::DoClose() {
  ClearDeadline();
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  // The socket closes when the last handler lets go of this session.
}

void HttpSession::DoLinger() {
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  SetDeadline(kLingerTime);  // the socket is closed then
  lingerBuffer_.resize(16 << 10);
  DoLingerRead();
}

void HttpSession::DoLingerRead() {
  socket_.async_read_some(net::buffer(lingerBuffer_),
                          beast::bind_front_handler(&HttpSession::OnLinger, shared_from_this()));
}

void HttpSession::OnLinger(beast::error_code ec, size_t n) {
  lingered_ += n;
  if (ec || lingered_ > kLingerBytes) {
    ClearDeadline();
    beast::error_code ignored;
    socket_.close(ignored);
    return;
  }
  DoLingerRead();
}

void HttpSession::SetDeadline(Clock::duration timeout) {
  deadline_ = Clock::now() + timeout;
  // A timer that fires no later than the deadline re-arms itself then.
  if (timerArmed_ && timerAt_ <= deadline_) return;
  ArmTimer(deadline_);
}

void HttpSession::ArmTimer(Clock::time_point at) {
  timerArmed_ = true;
  timerAt_ = at;
  timer_.expires_at(at);  // a wait already pending ends with operation_aborted
  // The timer does not keep the session alive: a session whose socket work
  // is over is destroyed, and its timer with it, at once.
  timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    if (ec) return;  // re-armed, or the session is going
    if (auto self = weak.lock()) self->OnTimer();
  });
}

void HttpSession::OnTimer() {
  timerArmed_ = false;
  if (deadline_ == Clock::time_point::max()) return;
  if (Clock::now() < deadline_) {
    ArmTimer(deadline_);
    return;
  }
  // The pending read or write ends with an error, which ends the session.
  ClearDeadline();
  beast::error_code ignored;
  socket_.close(ignored);
}

}  // namespace vlt::rpc
