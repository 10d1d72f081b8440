/*
 * Runs a WebSocket connection as a chain of asynchronous steps: Run accepts the handshake,
 * OnAccept starts the ping timer and the read loop, and OnRead passes requests to Call. Replies
 * and the hub's notifications meet in Send, whose queue DoWrite and OnWrite drain one message at a
 * time. The flags ended_ and closing_ tell handlers that are still outstanding to start nothing
 * new. Failures while reading, writing, pinging or closing lead to End, which leaves the server's
 * set and the hub before the socket closes.
 */
#include "rpc/websocket_session.h"

#include "log/plain.h"
#include "metrics/metrics.h"
#include "rpc/envelope.h"
#include "rpc/limits.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>

namespace vlt::rpc {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

// Checks the shape without decoding. The length test comes first, so both substr calls stay in
// range.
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

// A missing header reads as empty text and so fails its check. The results are string literals and
// may outlive the request.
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

bool OriginAdmitted(std::optional<std::string_view> origin, bool cors,
                    std::span<const std::string> allowed) {
  // Returning here when there is no origin also keeps the lambda below from dereferencing an empty
  // optional.
  if (!origin || cors) return true;
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& a) { return beast::iequals(a, *origin); });
}

WsSession::WsSession(beast::tcp_stream&& stream, Server::Impl& server, ConnectionSlot slot,
                     std::string clientIP, std::string logPath, Clock::time_point start)
    : ws_(std::move(stream)),
      pingTimer_(ws_.get_executor()),
      slot_(std::move(slot)),
      server_(server),
      clientIP_(std::move(clientIP)),
      logPath_(std::move(logPath)),
      start_(start) {}

WsSession::~WsSession() {
  server_.RemoveWsClient(this);
  if (SubscriptionHub* hub = server_.settings().subscriptions) hub->DropClient(this);
}

void WsSession::Run(http::request<http::string_body> req) {
  req_ = std::move(req);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(http::field::server); }));
  ws_.read_message_max(kWsMessageLimit);
  // An answer goes out as one frame: the client reassembles nothing, and a
  // close frame can only follow whole messages.
  ws_.auto_fragment(false);
  // Beast's own timer bounds the handshake answer and the closing handshake;
  // liveness is ours (ArmPingTimer), since Beast counts any incoming data as
  // a sign of life.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = server_.limits().writeTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  // Capturing plain `this` is enough, as the callback lives inside ws_; a shared_ptr here would
  // make the session own itself.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    OnControlFrame(kind);
  });
  ws_.async_accept(req_, beast::bind_front_handler(&WsSession::OnAccept, shared_from_this()));
}

void WsSession::OnAccept(beast::error_code ec) {
  req_ = {};
  // The session has not joined the server's set yet, so Close suffices. It sets ended_, which
  // makes a later End return without logging a second time.
  if (ec) {
    log::Plainf("WebSocket upgrade failed: {}", ec.message());
    Close();
    server_.LogRequest(101, start_, clientIP_, "GET", logPath_);
    return;
  }
  server_.AddWsClient(this);
  ArmPingTimer(server_.limits().wsPingInterval);
  DoRead();
}

void WsSession::ArmPingTimer(std::chrono::milliseconds after) {
  pingTimer_.expires_after(after);  // cancels a wait in progress
  pingTimer_.async_wait(beast::bind_front_handler(&WsSession::OnPingTimer, shared_from_this()));
}

void WsSession::OnPingTimer(beast::error_code ec) {
  if (ec || ended_) return;  // re-armed, or the connection is over
  // One timer serves three waits: the gap between pings, the wait for a pong and the deadline for
  // closing. The flags tell which one has run out.
  if (closing_) {
    End();  // the closing handshake did not finish in time
    return;
  }
  if (awaitingPong_ || pingWriting_) {
    End();  // the client does not read
    return;
  }
  // Two flags are needed because a pong nobody asked for can clear awaitingPong_ while the ping is
  // still being written, and Beast allows one async_ping at a time.
  awaitingPong_ = true;
  pingWriting_ = true;
  ws_.async_ping({}, beast::bind_front_handler(&WsSession::OnPingSent, shared_from_this()));
  ArmPingTimer(server_.limits().wsPongTimeout);
}

void WsSession::OnPingSent(beast::error_code ec) {
  pingWriting_ = false;
  if (ec && !ended_) End();
}

void WsSession::OnControlFrame(websocket::frame_type kind) {
  // While closing, the timer holds the closing deadline, which a late pong must not push back.
  if (kind != websocket::frame_type::pong || ended_ || closing_) return;
  awaitingPong_ = false;
  ArmPingTimer(server_.limits().wsPingInterval);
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
  // The text is copied because the view points into buffer_, which is emptied next, while a call
  // on the pool runs on.
  if (!closing_ && ws_.got_text() && NamesAMethod(message)) Call(std::string(message));
  buffer_.consume(buffer_.size());
  // One large message should not pin its memory for the rest of a long connection.
  if (buffer_.capacity() > kKeepBufferCapacity) buffer_.shrink_to_fit();
  if (ended_) return;
  if (callsInFlight_ >= kWsCallsInFlight) {
    readPaused_ = true;  // FinishCall reads on
    return;
  }
  DoRead();
}

void WsSession::Call(std::string text) {
  const Clock::time_point start = Clock::now();
  // The prepared call holds views into the text: both travel together.
  auto body = std::make_shared<const std::string>(std::move(text));
  DispatchOutcome outcome;
  PreparedCall call = Prepare(server_.methods(), *body, &outcome);
  if (!call.reply &&
      (call.request.method == "chain_subscribe" || call.request.method == "chain_unsubscribe")) {
    const bool subscribe = call.request.method == "chain_subscribe";
    // This entry lives on the stack and call.method points at it, so the call has to run right
    // here, before the block ends.
    MethodEntry here([this, subscribe](const json::Value& params, std::string_view) {
      return subscribe ? Subscribe(params) : Unsubscribe(params);
    });
    call.method = &here;
    FinishCall(rpc::Run(call, &outcome), outcome, start);
    return;
  }
  if (!call.reply && !call.method->onIoThread) {
    json::Value id = call.request.id;  // `call` is gone once posted
    const bool posted = PostCall(
        server_.pool(), ws_.get_executor(), std::move(call), outcome,
        [self = shared_from_this(), body, start](std::optional<RPCReply> reply,
                                                 DispatchOutcome outcome) {
          // The slot is freed even when no reply came; otherwise such calls would use up the limit
          // and reading would stay paused.
          --self->callsInFlight_;
          if (reply) self->FinishCall(std::move(*reply), outcome, start);
          // With the limit reached, the first answer clears readPaused_ and reads on; the second
          // finds it false. This keeps a single async_read outstanding, as Beast requires.
          if (self->readPaused_ && !self->ended_) {
            self->readPaused_ = false;
            self->DoRead();
          }
        });
    if (posted) {
      ++callsInFlight_;  // the answer is posted to this thread, so it comes later
      return;
    }
    // A refused call now carries a ready reply and takes the same path as one that failed in
    // Prepare, so it is counted too.
    call.reply = BusyReply(id);
    outcome.kind = DispatchOutcome::Kind::Busy;
  }
  FinishCall(rpc::Run(call, &outcome), outcome, start);
}

Result<ResultValue> WsSession::Subscribe(const json::Value& params) {
  SubscriptionHub* hub = server_.settings().subscriptions;
  if (hub == nullptr) return Error("subscriptions are not offered by this server");
  auto filter = ParseSubscribeParams(params);
  if (!filter) return filter.error();
  // Notifications are posted to this thread, so they run after the current handler: the client
  // gets the subscription's id before its first notification.
  auto id = hub->Subscribe(this, MakeDeliver(), std::move(*filter),
                           server_.limits().wsMaxSubscriptions);
  if (!id) return id.error();
  return ResultValue(std::move(*id));
}

Result<ResultValue> WsSession::Unsubscribe(const json::Value& params) {
  auto id = ParseUnsubscribeParams(params);
  if (!id) return id.error();
  SubscriptionHub* hub = server_.settings().subscriptions;
  // An unknown id, or a server without a hub, answers false rather than an error.
  return ResultValue(hub != nullptr && hub->Unsubscribe(this, *id));
}

SubscriptionHub::Deliver WsSession::MakeDeliver() {
  // The weak pointer keeps the hub from prolonging the session's life. Posting, never calling Send
  // directly, matters because the hub holds mu_ here and a path into End would take it again
  // through DropClient.
  return [weak = weak_from_this(), executor = ws_.get_executor()](
             std::shared_ptr<const std::string> text) {
    net::post(executor, [weak, text = std::move(text)]() mutable {
      if (auto self = weak.lock()) self->Send(std::move(text));
    });
  };
}

void WsSession::FinishCall(RPCReply reply, DispatchOutcome outcome, Clock::time_point start) {
  // A call answered after the end is neither counted nor sent.
  if (ended_) return;
  CountRequest(server_.settings().metrics, outcome, start);
  Send(std::make_shared<const std::string>(std::move(reply.body)));
}

void WsSession::Send(std::shared_ptr<const std::string> text) {
  if (ended_ || closing_) return;
  // With a bound of 1000 and 700 bytes queued, 300 more fit but 400 close the client. An empty
  // queue takes a message of any size, so one big answer can still go out.
  if (!queue_.empty() && queuedBytes_ + text->size() > server_.limits().wsQueueBytes) {
    CloseSlow();
    return;
  }
  queuedBytes_ += text->size();
  queue_.push_back(std::move(text));
  if (!writing_) DoWrite();
}

void WsSession::DoWrite() {
  writing_ = true;
  ws_.text(true);
  // The buffer refers to the front string without copying it, so that entry must stay queued until
  // OnWrite.
  ws_.async_write(net::buffer(*queue_.front()),
                  beast::bind_front_handler(&WsSession::OnWrite, shared_from_this()));
}

void WsSession::OnWrite(beast::error_code ec, size_t) {
  writing_ = false;
  // The front is still the message just written, even after DropQueued, which spares it.
  queuedBytes_ -= queue_.front()->size();
  queue_.pop_front();
  if (ec) {
    End();
    return;
  }
  if (!queue_.empty()) DoWrite();
}

void WsSession::DropQueued() {
  // The message being written stays until its write ends: the socket still
  // reads from it.
  std::deque<std::shared_ptr<const std::string>> keep;
  queuedBytes_ = 0;
  if (writing_) {
    queuedBytes_ = queue_.front()->size();
    // Moving the shared_ptr leaves the string at its address. With 300, 500 and 200 bytes queued
    // and the first being written, 300 remain and OnWrite brings the count to 0.
    keep.push_back(std::move(queue_.front()));
  }
  queue_.swap(keep);
}

void WsSession::CloseSlow() {
  // Set first, so that Send refuses further messages and nothing is queued behind the close frame.
  closing_ = true;
  DropQueued();
  if (metrics::Metrics* m = server_.settings().metrics) m->WebSocketSlowClientClosed();
  // Sent once the write in progress ends; Beast's handshake timeout bounds
  // the close, and the timer ends the connection should that not be enough.
  ws_.async_close(websocket::close_reason(websocket::close_code::policy_error),
                  beast::bind_front_handler(&WsSession::OnClose, shared_from_this()));
  ArmPingTimer(server_.limits().writeTimeout);
}

void WsSession::OnClose(beast::error_code) { End(); }

void WsSession::End() {
  // Several outstanding handlers can fail once the socket closes, and each may call End; the first
  // does the work and writes the log line.
  if (ended_) return;
  server_.RemoveWsClient(this);
  if (SubscriptionHub* hub = server_.settings().subscriptions) hub->DropClient(this);
  Close();
  server_.LogRequest(101, start_, clientIP_, "GET", logPath_);
}

void WsSession::Close() {
  // Handlers woken by the cancel and the close below find this set and stop, letting go of their
  // shared_ptr to the session.
  ended_ = true;
  DropQueued();
  pingTimer_.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

}  // namespace vlt::rpc
