// HttpSession: one HTTP/1.1 connection, one request at a time (keep-alive).
//
// State machine: read a header -> (answer 100-continue) -> read the body ->
// route and answer -> wait for the next request -> read its header, until
// the client or the server ends the connection. Every step has a deadline
// (ConnectionLimits): the header from accept (first request) or from its
// first byte (later ones), the body from the end of the header, each answer
// from the start of its write, and the wait between requests; a deadline
// that passes closes the connection. The body limit is applied once the header is known, so
// an oversized Content-Length is answered 413 without reading the body. A
// request the parser refuses is answered 400 (431 for an oversized header)
// outside the request log, and the connection lingers briefly before it
// closes (limits.h). A valid WebSocket handshake on GET "/ws" hands the
// stream over to a WsSession, and this session ends.
//
// Deadlines: the session keeps one deadline (deadline_) and one timer. The
// timer is re-armed only when the deadline moves earlier than the time it is
// set for; when it fires before a later deadline it re-arms itself then. So
// moving the deadline later, as every keep-alive request does, costs a store,
// not a timer operation. When the deadline passes the socket is closed, which
// ends the pending read or write with an error. While no socket operation is
// pending (a call on the worker pool), there is no deadline.
//
// Answers are sent at once with a non-blocking write; only what the socket
// does not take at once is written asynchronously, under the write deadline.
//
// Routing and answers are pure (router.h, envelope.h); this class is only
// the socket side. Failures escaping a route handler are caught here: the
// answer is 500 with an empty body and a recovery diagnostic on standard
// error. A failure anywhere else on the connection's thread ends this
// connection only (the I/O loop catches it, server.cpp).
//
// Ownership: kept alive by the shared_ptr that every pending handler holds;
// the socket closes when the last one lets go. The session registers itself
// with the server (AddSession) for the graceful stop and unregisters in its
// destructor.
//
// Threads: Run may be called from the acceptor's thread; every other member
// runs on the I/O thread of the connection's io_context (Shutdown is posted
// there by Stop).
#pragma once

#include "rpc/response.h"
#include "rpc/server_impl.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::rpc {

// The request parser, refusing a header field whose name or value exceeds
// kFieldLimit with http::error::header_limit (answered 431) instead of
// letting the field container throw.
//
// Fields that neither the server nor the WebSocket handshake ever reads
// (Content-Length, Content-Type, User-Agent, Accept, Accept-Encoding) are
// checked as usual but not kept in the request: keeping each costs an
// allocation per request. The parser reads the framing fields
// (Content-Length, Transfer-Encoding, Connection, Upgrade) itself before
// this choice, so framing and keep-alive do not depend on it.
class RequestParser : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  using Clock = Server::Impl::Clock;

  HttpSession(boost::asio::ip::tcp::socket&& socket, Server::Impl& server, ConnectionSlot slot);
  ~HttpSession();

  // Registers with the server and starts reading on the session's own
  // thread.
  void Run();

  auto GetExecutor() { return socket_.get_executor(); }

  // Part of the graceful stop (on the session's thread): an idle connection is closed
  // now, a busy one after its current response.
  void Shutdown();

 private:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  // Starts reading the next request: at once when its first bytes are
  // buffered or none has been served yet, else after waiting for them.
  void DoRead();
  void OnRequestBegins(boost::beast::error_code ec, size_t n);
  // Feeds the buffered bytes to the parser: up to the end of the header
  // while !headerSeen_, else up to the end of the body. True when that part
  // is complete or the parser refused the input (`ec`); false when more
  // bytes must be read.
  bool ParseBuffered(boost::beast::error_code& ec);
  void DoReadHeader();
  void OnReadHeader(boost::beast::error_code ec, size_t);
  void OnWriteContinue(boost::beast::error_code ec, size_t);
  void DoReadBody();
  void OnReadBody(boost::beast::error_code ec, size_t);
  // A read that ended without a request: a normal close, a vanished peer, or
  // a request the parser refuses (answered 400 or 431 and closed, outside
  // the request log: no route saw it).
  void FailRead(boost::beast::error_code ec);
  void RefuseTooLarge();
  std::string ClientIPOf(const Request& req) const;
  // The path as logged: decoded, with the raw query when there is one.
  void LogPath(std::string_view target);
  void Handle();
  // Runs a JSON-RPC call on the worker pool and answers it on this
  // session's thread (FinishCall); false when the pool's queue is full.
  bool PostCall(PreparedCall call, DispatchOutcome outcome);
  // `reply` empty: the run itself failed (answered 500, empty body).
  void FinishCall(std::optional<RPCReply> reply, DispatchOutcome outcome);
  std::string HealthBody() const;
  // GET /health while the node writes no blocks: the same keys with the
  // status of `problem` (rpc/system.h), then "error": `problem`.
  std::string UnhealthyBody(const std::string& problem) const;
  // Refuses an invalid or disallowed handshake with an HTTP answer (returns
  // false, response prepared), or hands the connection to a WsSession
  // (returns true; this session ends here).
  bool HandleWebSocket(Request& req, const std::string& clientIP, bool cors, unsigned* status);
  // `forceClose` for answers after which the connection cannot be reused.
  // Otherwise the connection is kept alive unless the client asked to close
  // it or the server is stopping (checked now, after the handler ran).
  void PrepareResponse(unsigned status, std::string_view contentType, std::string body, bool cors,
                       bool forceClose);
  void DoWrite();
  void OnWrite(boost::beast::error_code ec, size_t);
  // The deadline of the socket operation about to start: `timeout` from now.
  void SetDeadline(Clock::duration timeout);
  // No deadline until the next SetDeadline.
  void ClearDeadline() { deadline_ = Clock::time_point::max(); }
  void ArmTimer(Clock::time_point at);
  void OnTimer();
  void DoClose();
  void DoLinger();
  void DoLingerRead();
  void OnLinger(boost::beast::error_code ec, size_t n);

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerAt_{};      // when the armed timer fires
  bool timerArmed_ = false;
  // Requests answered in a row without returning to the I/O loop (pipelined
  // requests already in the buffer); bounded so that the stack is.
  unsigned inlineAnswers_ = 0;
  boost::beast::flat_buffer buffer_;
  Server::Impl& server_;
  std::string remote_;
  std::optional<RequestParser> parser_;
  std::optional<boost::beast::http::response<boost::beast::http::empty_body>> continue_;
  // The answer being written: its head, and its body (left out for HEAD).
  ResponseHead head_;
  std::string body_;
  std::string logPath_;
  Clock::time_point start_{};
  bool keepAliveRequested_ = false;  // by the request being answered
  bool headRequest_ = false;         // the request being answered is a HEAD
  bool waiting_ = false;             // reading, no request begun
  bool closeAfterResponse_ = false;  // set by Shutdown
  bool lingerAfterWrite_ = false;    // the response refuses unread input
  bool servedOne_ = false;           // a request has been answered
  bool headerSeen_ = false;          // the parser is past the request's header
  ConnectionSlot slot_;              // counted against the cap while alive
  std::vector<char> lingerBuffer_;
  size_t lingered_ = 0;
};

}  // namespace vlt::rpc
