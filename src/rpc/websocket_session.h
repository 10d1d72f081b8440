// WsSession: one upgraded connection on GET "/ws".
//
// The HTTP session validates the opening handshake (HandshakeProblem) and
// the origin (OriginAdmitted), then hands its stream and the request over;
// from there the WsSession completes the handshake, registers itself in the
// server's wsClients_ and reads messages. Each must be a JSON object (or
// null); anything else, or a read failure, ends the connection without a
// close frame of ours, and the connection is logged once then (status 101).
// A text message that names a method (NamesAMethod) is a JSON-RPC request:
// it is answered with a text message holding exactly the body POST "/" would
// answer (same methods, errors and worker pool; counted in /metrics like
// one). Any other message is read and dropped.
//
// Calls: those marked onIoThread are answered at once; the others run on the
// worker pool, at most kWsCallsInFlight per connection (the next message is
// read when one is answered), and their answers may overtake each other
// (clients match them by id). A full pool queue answers the busy error.
//
// Outbound queue: answers wait in a queue written one message at a time.
// Its bytes are bounded (ConnectionLimits::wsQueueBytes): a message that
// would pass the bound while another still waits closes the client with
// status 1008 (policy violation), counts it in /metrics and frees the queue
// at once, keeping only the message the socket is writing. Beast bounds the
// closing handshake by writeTimeout, and a timer of the same length ends the
// connection if it is still open then.
//
// Liveness: the session pings the client wsPingInterval after the handshake
// and after each pong, and ends the connection when a ping stays unanswered
// for wsPongTimeout. Messages do not count: a client that sends but never
// reads never answers a ping, so it is closed like a vanished one. The
// handshake answer and the closing handshake are bounded by writeTimeout.
//
// Ownership: kept alive by the shared_ptr that every pending handler holds;
// the last one to let go closes the socket. Upgraded connections are outside
// the server's graceful-stop bookkeeping: they stay open after Stop.
//
// Threads: every member function runs on the I/O thread of the connection's
// io_context (Run included: the HTTP session calls it from a handler there);
// a call on the worker pool posts its answer back there.
//
// Subscriptions (subscriptions.h): chain_subscribe and chain_unsubscribe are
// answered on the I/O thread; the hub posts each notification to this
// thread, where it joins the outbound queue like an answer (so a client
// that does not read its notifications is closed with 1008 as above). The
// session leaves the hub when it ends, or at the latest when destroyed.
#pragma once

#include "rpc/server_impl.h"
#include "rpc/subscriptions.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vlt::rpc {

// Why a request is no valid opening handshake (RFC 6455 section 4.2.1), or ""
// when it is one.
std::string_view HandshakeProblem(
    const boost::beast::http::request<boost::beast::http::string_body>& req);

// Whether a handshake with this Origin header (nullopt: none sent) is
// admitted: always without one (a program, not a browser page), else when
// `cors` is on or the origin is one of `allowed`, ignoring ASCII case.
bool OriginAdmitted(std::optional<std::string_view> origin, bool cors,
                    std::span<const std::string> allowed);

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  using Clock = Server::Impl::Clock;

  WsSession(boost::beast::tcp_stream&& stream, Server::Impl& server, ConnectionSlot slot,
            std::string clientIP, std::string logPath, Clock::time_point start);

  // A session the server drops without End (destruction) still leaves the
  // set.
  ~WsSession();

  // Completes the handshake for `req` (already validated) and starts reading.
  void Run(boost::beast::http::request<boost::beast::http::string_body> req);

  // Queues one text message for the client (see the queue bound above).
  // Nothing once the connection is ending.
  void Send(std::shared_ptr<const std::string> text);

 private:
  void OnAccept(boost::beast::error_code ec);
  void DoRead();
  void OnRead(boost::beast::error_code ec, size_t);
  // Answers one JSON-RPC request (the message's text, owned from here).
  void Call(std::string text);
  // chain_subscribe and chain_unsubscribe, answered here on the I/O thread:
  // the subscriptions belong to this connection.
  Result<ResultValue> Subscribe(const json::Value& params);
  Result<ResultValue> Unsubscribe(const json::Value& params);
  // Hands a notification to this session from the hub's thread.
  SubscriptionHub::Deliver MakeDeliver();
  // Counts the call and queues its answer.
  void FinishCall(RPCReply reply, DispatchOutcome outcome, Clock::time_point start);
  void DoWrite();
  void OnWrite(boost::beast::error_code ec, size_t);
  // The client does not read: close it with 1008 and free the queue.
  void CloseSlow();
  void OnClose(boost::beast::error_code ec);
  // Frees the queue but for the message being written.
  void DropQueued();
  // The liveness timer: waits `after`, then pings or, when a ping is still
  // unanswered, ends the connection.
  void ArmPingTimer(std::chrono::milliseconds after);
  void OnPingTimer(boost::beast::error_code ec);
  void OnPingSent(boost::beast::error_code ec);
  void OnControlFrame(boost::beast::websocket::frame_type kind);
  // Leaves the read loop, however it was left: unregister, then close the
  // connection without a close frame.
  void End();
  void Close();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::asio::steady_timer pingTimer_;
  bool awaitingPong_ = false;  // a ping was sent and no pong has come since
  bool pingWriting_ = false;   // an async_ping is in progress
  bool ended_ = false;         // End or Close ran; nothing more is started
  bool closing_ = false;       // CloseSlow ran: no more calls or messages
  bool readPaused_ = false;    // at kWsCallsInFlight; DoRead once one is answered
  size_t callsInFlight_ = 0;   // posted to the worker pool, not yet answered
  // Messages not yet written; the front one is being written while writing_.
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queuedBytes_ = 0;
  bool writing_ = false;
  ConnectionSlot slot_;        // counted against the cap while alive
  boost::beast::flat_buffer buffer_;
  Server::Impl& server_;
  // Alive until the handshake completes.
  boost::beast::http::request<boost::beast::http::string_body> req_;
  const std::string clientIP_;
  const std::string logPath_;
  const Clock::time_point start_;
};

}  // namespace vlt::rpc
