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

std::string MessageText(const beast::flat_buffer& buffer) {
  return beast::buffers_to_string(buffer.data());
}

}  // namespace

Status Watch(const RpcClient& node, std::string_view paramsJson,
             const std::function<bool(const json::Value& result)>& each,
             const std::function<void(const std::string& id)>& subscribed) {
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  websocket::stream<beast::tcp_stream> ws(ioc);
  ws.read_message_max(kMaxMessage);
  beast::flat_buffer buffer;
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
  beast::get_lowest_layer(ws).expires_after(node.timeout());
  resolver.async_resolve(node.host(), node.port(), [&](beast::error_code ec,
                                                       tcp::resolver::results_type eps) {
    if (ec) return fail("resolve", ec);
    beast::get_lowest_layer(ws).async_connect(eps, [&](beast::error_code ec2, const tcp::endpoint&) {
      if (ec2) return fail("connect", ec2);
      ws.async_handshake(node.host() + ":" + node.port(), "/ws", [&](beast::error_code ec3) {
        if (ec3) return fail("handshake", ec3);
        ws.text(true);
        ws.async_write(asio::buffer(request), [&](beast::error_code ec4, size_t) {
          if (ec4) return fail("write", ec4);
          ws.async_read(buffer, [&](beast::error_code ec5, size_t) {
            if (ec5) return fail("read", ec5);
            answered = true;
          });
        });
      });
    });
  });
  ioc.run_for(node.timeout() + std::chrono::seconds(1));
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

  if (subscribed) subscribed(id->as_string());

  // Following: no deadline of ours; Beast's client timeouts ping an idle
  // node and end a connection that stays silent.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  for (;;) {
    std::optional<beast::error_code> ended;
    ioc.restart();
    ws.async_read(buffer, [&](beast::error_code e, size_t) { ended = e; });
    ioc.run();
    if (!ended || *ended) {
      const std::string why = !ended ? "no answer" : ended->message();
      if (ended && *ended == websocket::error::closed) {
        return Errorf("connection to node at {} ended: closed by the node ({})", node.url(),
                      ws.reason().code);
      }
      return Errorf("connection to node at {} ended: {}", node.url(), why);
    }
    Result<json::Value> message = json::Parse(MessageText(buffer));
    buffer.consume(buffer.size());
    if (!message.ok()) continue;
    const json::Value* params = message->Find("params");
    if (params == nullptr || !params->is_object()) continue;
    const json::Value* sub = params->Find("subscription");
    const json::Value* result = params->Find("result");
    if (sub == nullptr || result == nullptr || *sub != *id) continue;
    if (!each(*result)) {
      ioc.restart();
      ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
      ioc.run_for(node.timeout());
      return Ok();
    }
  }
}

}  // namespace vlt::wallet
