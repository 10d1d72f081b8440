/*
 * Keeps one WebSocket connection whose I/O context runs only while a caller is inside one of the
 * functions here; there is no background thread. Opening runs a chain of asynchronous steps to its
 * end, checks the node's answer and hands over a ready subscription. Waiting for a notification
 * then runs the context in short slices around a single outstanding read, which may outlive the
 * call that started it. The connection, the receive buffer and the state of that read therefore
 * live together in one heap object with a stable address.
 */
#include "wallet/subscription_client.h"

#include "json/reader.h"
#include "json/writer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <optional>
#include <string>

namespace vlt::wallet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A notification carries one block's worth of events at most; a runaway
// message does not fill memory.
constexpr uint64_t kMaxMessage = 64 * 1024 * 1024;

// Copies the bytes out, so the buffer can be emptied while the text is still in use.
std::string MessageText(const beast::flat_buffer& buffer) {
  return beast::buffers_to_string(buffer.data());
}

}  // namespace

// Member order matters: the resolver and the stream are built on `ioc` and have to be destroyed
// before it. The client is a copy, so the caller's own may go away while the subscription lives.
struct Subscription::Impl {
  explicit Impl(const RpcClient& n) : node(n), resolver(ioc), ws(ioc) {}
  const RpcClient node;
  asio::io_context ioc;
  tcp::resolver resolver;
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::string id;
  bool reading = false;                     // an async_read is in progress
  std::optional<beast::error_code> readEnd;  // how the last read ended
};

Subscription::Subscription(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Subscription::~Subscription() {
  // Ends a read in progress here, while the stream it reads still exists.
  beast::error_code ignored;
  // Closing the socket cancels the pending read, but its handler runs only when the context does.
  // restart and poll run it now, while the Impl it writes to is still alive.
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
  impl_->ioc.restart();
  impl_->ioc.poll();
}
const std::string& Subscription::id() const { return impl_->id; }

Result<std::unique_ptr<Subscription>> Subscription::Open(const RpcClient& node,
                                                         std::string_view paramsJson) {
  auto impl = std::make_unique<Impl>(node);
  auto& ws = impl->ws;
  auto& buffer = impl->buffer;
  ws.read_message_max(kMaxMessage);
  // The params are spliced in as they are, so they must be valid JSON text.
  std::string request = R"({"jsonrpc":"2.0","id":1,"method":"chain_subscribe","params":)";
  request.append(paramsJson);
  request.push_back('}');

  // Opening, upgrading, subscribing: within the client's time limit, which
  // the stream's deadline and run_for both bound.
  std::optional<beast::error_code> failure;
  std::string stage;
  bool answered = false;
  const auto fail = [&](const char* where, beast::error_code ec) {
    stage = where;
    failure = ec;
  };
  // Set once before the lookup, so all the steps share one deadline instead of getting a fresh one
  // each.
  beast::get_lowest_layer(ws).expires_after(node.timeout());
  impl->resolver.async_resolve(node.host(), node.port(), [&](beast::error_code ec,
                                                             tcp::resolver::results_type eps) {
    if (ec) return fail("resolve", ec);
    beast::get_lowest_layer(ws).async_connect(eps, [&](beast::error_code ec2, const tcp::endpoint&) {
      if (ec2) return fail("connect", ec2);
      // The upgrade always asks for "/ws"; a path in the client's URL plays no part here.
      ws.async_handshake(node.host() + ":" + node.port(), "/ws", [&](beast::error_code ec3) {
        if (ec3) return fail("handshake", ec3);
        ws.text(true);
        // The write does not copy the text, so `request` has to outlive it, which it does as a
        // local of this function.
        ws.async_write(asio::buffer(request), [&](beast::error_code ec4, size_t) {
          if (ec4) return fail("write", ec4);
          // The first message to arrive is taken as the answer to the subscribe request.
          ws.async_read(buffer, [&](beast::error_code ec5, size_t) {
            if (ec5) return fail("read", ec5);
            answered = true;
          });
        });
      });
    });
  });
  impl->ioc.run_for(node.timeout() + std::chrono::seconds(1));
  if (!answered) {
    if (!failure || *failure == beast::error::timeout) {
      return Errorf("node at {} did not answer within {} s", node.url(),
                    std::chrono::duration<double>(node.timeout()).count());
    }
    if (stage == "resolve" || stage == "connect") {
      return Errorf("cannot reach node at {}: {}", node.url(), failure->message());
    }
    if (stage == "handshake") {
      return Errorf("node at {} refused the WebSocket upgrade of /ws: {}", node.url(),
                    failure->message());
    }
    return Errorf("lost connection to node at {}: {}", node.url(), failure->message());
  }

  Result<json::Value> answer = json::Parse(MessageText(buffer));
  // A read appends to the buffer, so what is left in it would become the start of the next
  // message.
  buffer.consume(buffer.size());
  if (!answer.ok() || !answer->is_object()) {
    return Errorf("unexpected answer from {} to chain_subscribe", node.url());
  }
  if (const json::Value* error = answer->Find("error"); error != nullptr && error->is_object()) {
    const json::Value* message = error->Find("message");
    return Errorf("node refused chain_subscribe: {}",
                  message != nullptr && message->is_string() ? message->as_string()
                                                             : json::Encode(*error));
  }
  const json::Value* id = answer->Find("result");
  if (id == nullptr || !id->is_string()) {
    return Errorf("answer from {} to chain_subscribe has no subscription id", node.url());
  }
  impl->id = id->as_string();
  // Following: no deadline of the stream's; Beast's client timeouts ping an
  // idle node and end a connection that stays silent.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  return std::unique_ptr<Subscription>(new Subscription(std::move(impl)));
}

// Gives a notification, an empty optional when `until` or `stop` ends the wait, or an error when
// the connection is over. Messages that are no notification of this subscription are skipped and
// the wait goes on.
Result<std::optional<json::Value>> Subscription::Next(std::chrono::steady_clock::time_point until,
                                                      const std::function<bool()>& stop) {
  Impl& s = *impl_;
  for (;;) {
    // A WebSocket stream allows one read at a time. If an earlier call left its read pending, this
    // one waits for that read instead of starting another.
    if (!s.reading) {
      s.reading = true;
      s.readEnd.reset();
      s.ws.async_read(s.buffer, [&s](beast::error_code e, size_t) {
        s.reading = false;
        s.readEnd = e;
      });
    }
    // The flag is tested before the clock, so a message that completes just as `until` passes is
    // still returned.
    while (s.reading) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until || (stop && stop())) return std::optional<json::Value>();
      // A context that ran out of work stays stopped, and run_for would return at once without
      // this.
      s.ioc.restart();
      // Slices last 200 ms at most, so `stop` is asked again soon; with `until` 50 ms away the
      // slice is 50 ms.
      s.ioc.run_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(200),
                                                                   until - now));
    }
    if (!s.readEnd || *s.readEnd) {
      if (s.readEnd && *s.readEnd == websocket::error::closed) {
        return Errorf("connection to node at {} ended: closed by the node ({})", s.node.url(),
                      s.ws.reason().code);
      }
      return Errorf("connection to node at {} ended: {}", s.node.url(),
                    s.readEnd ? s.readEnd->message() : "no answer");
    }
    Result<json::Value> message = json::Parse(MessageText(s.buffer));
    // Emptied before the checks below, since each `continue` leads straight to a new read into the
    // same buffer.
    s.buffer.consume(s.buffer.size());
    if (!message.ok()) continue;
    const json::Value* params = message->Find("params");
    if (params == nullptr || !params->is_object()) continue;
    const json::Value* sub = params->Find("subscription");
    const json::Value* result = params->Find("result");
    if (sub == nullptr || result == nullptr || !sub->is_string() || sub->as_string() != s.id) {
      continue;
    }
    return std::optional<json::Value>(*result);
  }
}

// The closing handshake may run beside a pending read. Its outcome is ignored, and run_for limits
// how long a silent node can hold up the caller.
void Subscription::Close() {
  Impl& s = *impl_;
  s.ioc.restart();
  s.ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
  s.ioc.run_for(s.node.timeout());
}

// `each` runs on the calling thread between reads. While it works the context stands still, so a
// slow callback also delays the answers to the node's pings.
Status Watch(const RpcClient& node, std::string_view paramsJson,
             const std::function<bool(const json::Value& result)>& each,
             const std::function<void(const std::string& id)>& subscribed) {
  auto sub = Subscription::Open(node, paramsJson);
  if (!sub.ok()) return sub.error();
  if (subscribed) subscribed((*sub)->id());
  for (;;) {
    auto next = (*sub)->Next(std::chrono::steady_clock::time_point::max());
    if (!next.ok()) return next.error();
    // With no `stop` and an unreachable `until`, an empty result is not expected; the test keeps
    // the dereference below valid in any case.
    if (!*next) continue;
    if (!each(**next)) {
      (*sub)->Close();
      return Ok();
    }
  }
}

}  // namespace vlt::wallet
