// The real node's WebSocket endpoint as clients use it: admitted without an
// Origin at the default settings, a browser origin only when listed, JSON-RPC
// answered as POST "/" answers it, and a client that does not read closed
// with status 1008 and counted in /metrics; subscriptions that follow the
// mined blocks and a wallet's transfer from pending to confirmed.

#include "common/http_client.h"
#include "common/process.h"
#include "common/test_node.h"
#include "common/test_paths.h"
#include "json/reader.h"
#include "json/value.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace vlt {
namespace {

using namespace std::chrono_literals;
using testutil::HttpClient;
using testutil::TestNode;
using testutil::WebSocketClient;

// One WebSocket connection that sends calls and sets aside the notifications
// that arrive before their answers.
class WsCaller {
 public:
  explicit WsCaller(WebSocketClient& ws) : ws_(ws) {}

  // The answer to `method` with `params`, or a null value on a broken
  // connection.
  json::Value Call(std::string_view method, std::string_view params = "[]") {
    const std::string body = fmt::format(
        R"({{"jsonrpc":"2.0","method":"{}","params":{},"id":{}}})", method, params, ++id_);
    if (!ws_.SendText(body).ok()) return {};
    for (;;) {
      json::Value m = Read();
      if (m.is_null() || m.Find("id") != nullptr) return m;
      notifications_.push_back(std::move(m));
    }
  }
  // The next notification (set aside or read now), or null.
  json::Value Next() {
    if (!notifications_.empty()) {
      json::Value m = std::move(notifications_.front());
      notifications_.pop_front();
      return m;
    }
    return Read();
  }

 private:
  json::Value Read() {
    auto text = ws_.ReadText();
    if (!text.ok()) return {};
    auto v = json::Parse(*text);
    return v.ok() ? *v : json::Value();
  }
  WebSocketClient& ws_;
  int id_ = 0;
  std::deque<json::Value> notifications_;
};

std::string Text(const json::Value* v) { return v != nullptr && v->is_string() ? v->as_string() : ""; }
double Number(const json::Value* v) { return v != nullptr && v->is_number() ? v->as_number() : -1; }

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

TEST(WebSocketEndToEnd, SubscriptionsFollowHeadsAndATransfer) {
  testutil::TempDir dir;
  dir.WriteFile("pass", "pw\n");
  auto newKey = [&](const std::string& file) {
    testutil::RunResult r = testutil::RunProcess(
        testutil::VltPath(), {.args = {"key", "new", "--type", "ed25519", "--out", file,
                                       "--passphrase-file", "pass", "--scrypt-log-n", "10"},
                              .cwd = dir.path()});
    EXPECT_TRUE(r.status.ExitedWith(0)) << r.err;
    return r.out.empty() ? std::string() : r.out.substr(0, r.out.size() - 1);
  };
  const std::string miner = newKey("m.key");
  const std::string payee = newKey("p.key");
  TestNode node({.minerAddress = miner,
                 .extraConfig = "network: testnet\nblock_time: 2\nauto_mine: true\n"});
  ASSERT_TRUE(node.Start()) << node.Stderr();

  // Over POST the methods say where they live.
  EXPECT_EQ(node.Call("chain_subscribe", R"(["newHeads"])").ErrorMessage(),
            "chain_subscribe is only available over a WebSocket (GET /ws)");

  auto ws = WebSocketClient::Connect(node.rpcPort());
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  WsCaller c(**ws);
  const std::string heads = Text(c.Call("chain_subscribe", R"(["newHeads"])").Find("result"));
  const std::string paid =
      Text(c.Call("chain_subscribe", R"(["address",")" + payee + R"("])").Find("result"));
  const std::string pending =
      Text(c.Call("chain_subscribe", R"(["pendingTransactions"])").Find("result"));
  ASSERT_FALSE(heads.empty() || paid.empty() || pending.empty());
  json::Value bad = c.Call("chain_subscribe", R"(["heads"])");
  EXPECT_THAT(Text(bad.Find("error")->Find("message")),
              testing::StartsWith("invalid params: unknown subscription kind \"heads\""));

  // A mined block arrives as a head that names the node's block.
  json::Value head = c.Next();
  ASSERT_EQ(Text(head.Find("method")), "chain_subscription");
  const json::Value* params = head.Find("params");
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(Text(params->Find("subscription")), heads);
  const json::Value* r = params->Find("result");
  const double height = Number(r->Find("height"));
  ASSERT_GE(height, 1);
  EXPECT_EQ(Text(r->Find("hash")), node.BlockHash(static_cast<uint64_t>(height)));
  EXPECT_GE(Number(r->Find("tx_count")), 1);
  EXPECT_GT(Number(r->Find("time")), 0);

  // A transfer to the subscribed address: pending, then confirmed in a block.
  testutil::RunResult sent = testutil::RunProcess(
      testutil::VltPath(), {.args = {"send", "--key", "m.key", "--to", payee, "--amount", "2",
                                     "--passphrase-file", "pass", "--rpc", node.rpcUrl()},
                            .cwd = dir.path()},
      std::chrono::seconds(90));
  ASSERT_TRUE(sent.status.ExitedWith(0)) << sent.err;
  const std::string tx = sent.out.substr(0, sent.out.find('\n'));
  std::vector<std::string> statuses;
  bool batched = false;
  double confirmedAt = -1;
  std::string confirmedIn;
  while (confirmedAt < 0) {
    json::Value n = c.Next();
    ASSERT_FALSE(n.is_null()) << "the connection ended; statuses so far: " << statuses.size();
    const json::Value* p = n.Find("params");
    const json::Value* res = p->Find("result");
    const std::string sub = Text(p->Find("subscription"));
    if (sub == paid) {
      EXPECT_EQ(Text(res->Find("tx")), tx);
      statuses.push_back(Text(res->Find("status")));
      if (statuses.back() == "confirmed") {
        confirmedAt = Number(res->Find("height"));
        confirmedIn = Text(res->Find("block"));
      }
    } else if (sub == pending) {
      for (const auto& h : res->Find("transactions")->as_array()) batched |= h.as_string() == tx;
    }
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"pending", "confirmed"}));
  EXPECT_TRUE(batched);
  EXPECT_EQ(confirmedIn, node.BlockHash(static_cast<uint64_t>(confirmedAt)));

  // Unsubscribed, nothing more comes: two blocks later the next message is
  // the answer to a call.
  for (const std::string& id : {heads, paid, pending}) {
    EXPECT_EQ(*c.Call("chain_unsubscribe", R"([")" + id + R"("])").Find("result"),
              json::Value(true));
  }
  EXPECT_EQ(*c.Call("chain_unsubscribe", R"([")" + heads + R"("])").Find("result"),
            json::Value(false));
  ASSERT_TRUE(node.WaitForHeight(node.Height() + 2, 30s));
  ASSERT_TRUE((*ws)->SendText(R"({"jsonrpc":"2.0","method":"chain_getBlockHeight","id":"h"})").ok());
  auto next = json::Parse(*(*ws)->ReadText());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(Text(next->Find("id")), "h");

  // The bound: 64 subscriptions on one connection, the 65th refused.
  auto full = WebSocketClient::Connect(node.rpcPort());
  ASSERT_TRUE(full.ok()) << full.error().message();
  WsCaller f(**full);
  for (int i = 0; i < 64; ++i) {
    ASSERT_NE(f.Call("chain_subscribe", R"(["pendingTransactions"])").Find("result"), nullptr) << i;
  }
  json::Value refused = f.Call("chain_subscribe", R"(["newHeads"])");
  EXPECT_EQ(Text(refused.Find("error")->Find("message")),
            "too many subscriptions on this connection (at most 64)");
  EXPECT_TRUE(node.Stop()) << node.Stderr();
}

}  // namespace
}  // namespace vlt
