/*
 * Turns a node URL into host, port and target once, then lets every call run the same exchange
 * from those parts. A call builds the request text, drives a chain of asynchronous steps on an I/O
 * context of its own, and blocks until the chain ends or time runs out. Each step starts the next
 * from its completion handler, so the first failure stops the chain and leaves its stage name
 * behind. That name, together with the error code, picks the message the caller gets. Only after a
 * complete HTTP response is the JSON looked at.
 */
#include "wallet/rpc_client.h"

#include "json/reader.h"
#include "json/writer.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace vlt::wallet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Results of any size the node gives (a long UTXO list) fit; a runaway
// answer does not fill memory.
constexpr uint64_t kMaxResponseBody = 64 * 1024 * 1024;

// The whole text has to be a number from 1 to 65535: "9933" passes, while "", "80a", "0" and
// "65536" fail. Comparing the end pointer is what rejects trailing characters, since from_chars
// stops at the first non-digit without an error.
bool ValidPort(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 65535;
}

}  // namespace

Result<RpcClient> RpcClient::Create(std::string_view url, std::chrono::milliseconds timeout) {
  RpcClient c;
  c.url_ = std::string(url);
  c.timeout_ = timeout;
  std::string_view rest = url;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.find("://") != std::string_view::npos) {
    return Errorf("unsupported RPC URL \"{}\": only http:// is supported", url);
  }
  const size_t slash = rest.find('/');
  std::string_view hostPort = rest.substr(0, slash);
  c.target_ = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view host = hostPort;
  std::string_view port = "80";
  // Brackets are handled first because an IPv6 address contains colons itself, so a search for the
  // port's colon would cut it apart.
  if (hostPort.starts_with('[')) {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return Errorf("bad RPC URL \"{}\"", url);
    host = hostPort.substr(1, close - 1);
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Errorf("bad RPC URL \"{}\"", url);
      port = after.substr(1);
    }
  } else if (const size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  if (host.empty() || !ValidPort(port)) return Errorf("bad RPC URL \"{}\"", url);
  c.host_ = std::string(host);
  c.port_ = std::string(port);
  return c;
}

Result<json::Value> RpcClient::Call(std::string_view method, const json::Array& params) const {
  return Call(method, json::Encode(json::Value(params)));
}

// `paramsJson` goes into the body unchanged, so it must already be valid JSON; the method name is
// escaped as a JSON string.
Result<json::Value> RpcClient::Call(std::string_view method, std::string_view paramsJson) const {
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":)";
  json::AppendString(body, method);
  body += R"(,"params":)";
  body += paramsJson;
  body += "}";

  http::request<http::string_body> req{http::verb::post, target_, 11};
  req.set(http::field::host, host_ + ":" + port_);
  req.set(http::field::user_agent, "vlt");
  req.set(http::field::content_type, "application/json");
  req.set(http::field::connection, "close");
  req.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is in place.
  req.prepare_payload();

  // The handlers below capture these locals by reference. They run only inside run_for, while all
  // of the locals still exist.
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxResponseBody);
  std::optional<beast::error_code> failure;
  std::string stage;  // where a failure happened
  bool done = false;

  const auto fail = [&](const char* where, beast::error_code ec) {
    stage = where;
    failure = ec;
  };
  // The stream's deadline covers connect, write and read; the resolver has
  // none of its own, so run_for bounds the whole exchange as well.
  stream.expires_after(timeout_);
  resolver.async_resolve(host_, port_, [&](beast::error_code ec, tcp::resolver::results_type eps) {
    if (ec) return fail("resolve", ec);
    stream.async_connect(eps, [&](beast::error_code ec2, const tcp::endpoint&) {
      if (ec2) return fail("connect", ec2);
      http::async_write(stream, req, [&](beast::error_code ec3, size_t) {
        if (ec3) return fail("write", ec3);
        http::async_read(stream, buffer, parser, [&](beast::error_code ec4, size_t) {
          if (ec4) return fail("read", ec4);
          done = true;
        });
      });
    });
  });
  // The extra second lets the stream's own deadline fire first and report a timeout; this limit
  // decides only when that one cannot, as in a slow name lookup.
  ioc.run_for(timeout_ + std::chrono::seconds(1));
  const auto seconds = std::chrono::duration<double>(timeout_).count();
  // No recorded failure means run_for gave up with a step still pending, which counts as a timeout
  // too.
  if (!done && (!failure || *failure == beast::error::timeout)) {
    return Errorf("node at {} did not answer within {} s", url_, seconds);
  }
  if (!done) {
    if (stage == "resolve" || stage == "connect") {
      return Errorf("cannot reach node at {}: {}", url_, failure->message());
    }
    // Something listens there but closed without an HTTP answer, or answered
    // in another protocol: most often a node's peer port.
    if (stage == "read" && (*failure == http::error::end_of_stream ||
                            failure->category() == http::make_error_code(http::error::bad_version).category())) {
      // Comparing categories above covers every HTTP parse error, not just a bad version. The port
      // shown is cut from the default URL after its last colon, giving "9933".
      return Errorf("{} answered, but it is not a JSON-RPC endpoint (a node's peer port?); the "
                    "RPC port is {} unless rpc_port says otherwise",
                    url_, kDefaultRpcUrl.substr(kDefaultRpcUrl.rfind(':') + 1));
    }
    return Errorf("lost connection to node at {}: {}", url_, failure->message());
  }
  // The response is already complete in the parser, so an error while shutting down changes
  // nothing.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);

  const auto& res = parser.get();
  // The error object is looked for before the HTTP status is checked, so a node's own message
  // survives even when it comes with a status other than 200.
  Result<json::Value> doc = json::Parse(res.body());
  const json::Value* error = doc.ok() ? doc->Find("error") : nullptr;
  if (error != nullptr && error->is_object()) {
    const json::Value* message = error->Find("message");
    return Errorf("node refused {}: {}", method,
                  message != nullptr && message->is_string() ? message->as_string()
                                                             : json::Encode(*error));
  }
  if (!doc.ok() || !doc->is_object() || res.result() != http::status::ok) {
    return Errorf("unexpected answer from {} (HTTP {}): is this a vltd RPC address?", url_,
                  res.result_int());
  }
  const json::Value* result = doc->Find("result");
  if (result == nullptr) return Errorf("answer from {} to {} has no result", url_, method);
  return *result;
}

}  // namespace vlt::wallet
