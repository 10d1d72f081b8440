#include "rpc/websocket_session.h"

#include "log/plain.h"
#include "rpc/envelope.h"
#include "rpc/limits.h"

#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket.hpp>

namespace vlt::rpc {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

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

}  // namespace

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

WsSession::WsSession(beast::tcp_stream&& stream, Server::Impl& server, std::string clientIP,
                     std::string logPath, Clock::time_point start)
    : ws_(std::move(stream)),
      server_(server),
      clientIP_(std::move(clientIP)),
      logPath_(std::move(logPath)),
      start_(start) {}

WsSession::~WsSession() { server_.RemoveWsClient(this); }

void WsSession::Run(http::request<http::string_body> req) {
  req_ = std::move(req);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(http::field::server); }));
  ws_.read_message_max(kWsMessageLimit);
  ws_.async_accept(req_, beast::bind_front_handler(&WsSession::OnAccept, shared_from_this()));
}

void WsSession::OnAccept(beast::error_code ec) {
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

void WsSession::DoRead() {
  ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::OnRead, shared_from_this()));
}

void WsSession::OnRead(beast::error_code ec, size_t) {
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

void WsSession::End() {
  server_.RemoveWsClient(this);
  Close();
  server_.LogRequest(101, start_, clientIP_, "GET", logPath_);
}

void WsSession::Close() {
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

}  // namespace vlt::rpc
