// WsSession: one upgraded connection on GET "/ws".
//
// The HTTP session validates the opening handshake (HandshakeProblem) and
// then hands its stream and the request over; from there the WsSession
// completes the handshake, registers itself in the server's wsClients_, reads
// messages, checks each is a JSON object (or null) and drops it. It never
// writes a data message; Beast answers pings with pongs and a close frame
// with a close frame. The first read or decode failure ends the connection
// without a close frame of ours, and the connection is logged once then
// (status 101).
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
// io_context (Run included: the HTTP session calls it from a handler there).
#pragma once

#include "rpc/server_impl.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace vlt::rpc {

// Why a request is no valid opening handshake (RFC 6455 section 4.2.1), or ""
// when it is one.
std::string_view HandshakeProblem(
    const boost::beast::http::request<boost::beast::http::string_body>& req);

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

 private:
  void OnAccept(boost::beast::error_code ec);
  void DoRead();
  void OnRead(boost::beast::error_code ec, size_t);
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
