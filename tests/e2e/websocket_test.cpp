// The real node's WebSocket endpoint as clients use it: admitted without an
// Origin at the default settings, a browser origin only when listed, JSON-RPC
// answered as POST "/" answers it, and a client that does not read closed
// with status 1008 and counted in /metrics.

#include "common/http_client.h"
#include "common/test_node.h"

#include <gtest/gtest.h>

#include <string>

namespace vlt {
namespace {

using namespace std::chrono_literals;
using testutil::HttpClient;
using testutil::TestNode;
using testutil::WebSocketClient;

TEST(WebSocketEndToEnd, AnswersProgramsAndListedOriginsLikePost) {
  // enable_cors stays off: the endpoint must still serve programs.
  TestNode node({.extraConfig = "ws_allowed_origins:\n  - https://page.example\n"});
  ASSERT_TRUE(node.Start()) << node.Stderr();

  auto program = WebSocketClient::Connect(node.rpcPort());
  ASSERT_TRUE(program.ok()) << program.error().message();
  auto listed = WebSocketClient::Connect(node.rpcPort(), "/ws", HttpClient::kDefaultTimeout,
                                         {{"Origin", "https://page.example"}});
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  auto other = WebSocketClient::Connect(node.rpcPort(), "/ws", HttpClient::kDefaultTimeout,
                                        {{"Origin", "https://other.example"}});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "HTTP 403: websocket: request origin not allowed");

  auto http = HttpClient::Connect(node.rpcPort());
  ASSERT_TRUE(http.ok()) << http.error().message();
  for (std::string_view body : {
           R"({"jsonrpc":"2.0","method":"chain_getBlockHeight","id":1})",
           R"({"jsonrpc":"2.0","method":"chain_getBlock","params":[0],"id":"g"})",
           R"({"jsonrpc":"2.0","method":"chain_getBalance","params":["nope"],"id":3})",
           R"({"jsonrpc":"2.0","method":"chain_noSuchMethod","id":4})",
       }) {
    SCOPED_TRACE(body);
    auto post = (*http)->Post("/", body);
    ASSERT_TRUE(post.ok()) << post.error().message();
    for (auto* ws : {program->get(), listed->get()}) {
      ASSERT_TRUE(ws->SendText(body).ok());
      auto answer = ws->ReadText();
      ASSERT_TRUE(answer.ok()) << answer.error().message();
      EXPECT_EQ(*answer, post->body);
    }
  }
  EXPECT_TRUE(node.Stop()) << node.Stderr();
}

TEST(WebSocketEndToEnd, ClientThatDoesNotReadIsClosedWith1008AndCounted) {
  TestNode node({.extraConfig = "rpc_ws_queue_bytes: 65536\n"});
  ASSERT_TRUE(node.Start()) << node.Stderr();
  auto ws = WebSocketClient::Connect(node.rpcPort());
  ASSERT_TRUE(ws.ok()) << ws.error().message();

  auto closedCount = [&]() -> std::string {
    auto c = HttpClient::Connect(node.rpcPort());
    if (!c.ok()) return "";
    auto r = (*c)->Get("/metrics");
    if (!r.ok()) return "";
    const std::string name = "vlt_rpc_ws_slow_clients_closed_total ";
    const size_t at = r->body.find("\n" + name);
    if (at == std::string::npos) return "";
    const size_t from = at + 1 + name.size();
    return r->body.substr(from, r->body.find('\n', from) - from);
  };
  EXPECT_EQ(closedCount(), "0");

  // Requests whose answers are never read, until the node gives up on the
  // client: the socket buffers fill, then the queue behind them.
  constexpr std::string_view kRequest =
      R"({"jsonrpc":"2.0","method":"chain_getBlock","params":[0],"id":1})";
  int sent = 0;
  bool closed = false;
  bool sendFailed = false;
  while (!closed && !sendFailed && sent < 400'000) {
    for (int i = 0; i < 1000 && !sendFailed; ++i, ++sent) {
      sendFailed = !(*ws)->SendText(kRequest).ok();
    }
    closed = closedCount() == "1";
  }
  ASSERT_TRUE(closed) << "still open after " << sent << " requests";

  // What the socket held arrives, then the close frame with its status.
  int answers = 0;
  for (;;) {
    auto text = (*ws)->ReadText();
    if (!text.ok()) {
      EXPECT_EQ(text.error().message(), "close 1008") << "after " << answers << " answers";
      break;
    }
    ++answers;
  }
  EXPECT_LT(answers, sent);
  // The node serves others meanwhile.
  EXPECT_TRUE(node.Call("chain_getBlockHeight").ok());
  EXPECT_TRUE(node.Stop()) << node.Stderr();
}

}  // namespace
}  // namespace vlt
