// rpc::Server over real loopback sockets: the JSON-RPC route, routing and
// CORS, body and header limits, the request log, the WebSocket rules, and the
// server's lifecycle. Methods are stand-ins; the real ones are tested in
// methods_test.cpp.

#include "common/http_client.h"
#include "common/test_node.h"
#include "log/plain.h"
#include "metrics/metrics.h"
#include "rpc/line_capture.h"
#include "rpc/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <regex>
#include <thread>

namespace vlt::rpc {
namespace {

using namespace std::chrono_literals;
using testutil::HttpClient;
using testutil::HttpResponse;
using testutil::WebSocketClient;

constexpr std::string_view kJSONType = "application/json; charset=utf-8";

ServerSettings Loopback(int64_t port) {
  ServerSettings s;
  s.host = "127.0.0.1";
  s.port = port;
  s.output = [](std::string_view) {};
  return s;
}

template <typename T>
T Must(Result<T> r, std::string_view what) {
  if (!r.ok()) {
    ADD_FAILURE() << what << ": " << r.error().message();
    std::abort();
  }
  return std::move(r).value();
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetPlainHookForTest([this](std::string_view line) { plain_.Add(line); });
  }

  void TearDown() override {
    StopServer();
    log::SetPlainHookForTest(nullptr);
  }

  MethodTable Methods() {
    MethodTable t;
    t["echo"] = [](const json::Value& params, std::string_view) -> Result<ResultValue> {
      return ResultValue(ResultValue::Object{{"params", ResultValue::FromJSON(params)}});
    };
    t["fail"] = [](const json::Value&, std::string_view) -> Result<ResultValue> {
      return Error("invalid params");
    };
    t["slow"] = [this](const json::Value&, std::string_view) -> Result<ResultValue> {
      slowStarted_.set_value();
      slowRelease_.get_future().wait();
      return ResultValue("done");
    };
    MethodEntry big([](const json::Value&, std::string_view) -> Result<ResultValue> {
      return ResultValue(std::string(32 << 10, 'x'));
    });
    big.onIoThread = true;
    t.emplace("big", std::move(big));
    MethodEntry fast([](const json::Value&, std::string_view) -> Result<ResultValue> {
      return ResultValue("fast");
    });
    fast.onIoThread = true;
    t.emplace("fast", std::move(fast));
    return t;
  }

  void StartServer(ServerSettings s = {}) {
    s.host = "127.0.0.1";
    s.port = 0;
    if (s.threads == 0) s.threads = 2;
    s.output = [this](std::string_view line) {
      // A request log sink that fails for one path: a failure outside any
      // route handler's guard, on the connection's I/O thread.
      if (line.find("\"/boom\"") != std::string_view::npos) {
        throw std::runtime_error("request log sink failed");
      }
      out_.Add(line);
    };
    server_ = std::make_unique<Server>(std::move(s), Methods(), [this]() -> uint64_t {
      if (healthThrows_) throw std::runtime_error("height unavailable");
      return 42;
    });
    thread_ = std::thread([this] { startStatus_ = server_->Start(); });
    port_ = Must(server_->WaitListening(10s), "server did not start");
  }

  void StopServer() {
    if (!server_) return;
    if (thread_.joinable()) {
      server_->Stop();
      thread_.join();
    }
    server_.reset();
  }

  std::unique_ptr<HttpClient> Client() { return Must(HttpClient::Connect(port_), "connect"); }

  // Waits until the server holds `n` WebSocket connections.
  bool WaitWebSocketClients(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (server_->WebSocketClientCount() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testing::LineCapture out_;    // request log and debug output
  testing::LineCapture plain_;  // plain log lines
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Status startStatus_ = Error("Start has not returned");
  uint16_t port_ = 0;
  std::atomic<bool> healthThrows_{false};
  std::promise<void> slowStarted_;
  std::promise<void> slowRelease_;
};

TEST_F(ServerTest, AnswersJSONRPCOnOneKeepAliveConnection) {
  StartServer();
  auto c = Client();
  const struct {
    std::string_view body;
    int status;
    std::string_view want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"echo","params":[1,"<"],"id":1})", 200,
       R"({"jsonrpc":"2.0","result":{"params":[1,"\u003c"]},"id":1})"},
      {R"({"jsonrpc":"2.0","method":"fail","params":[],"id":"a"})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"invalid params"},"id":"a"})"},
      {R"([{"jsonrpc":"2.0","method":"echo","id":1}])", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"},
      {"", 400, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"},
      {R"({"jsonrpc":"2.0","method":"nope","id":1})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})"},
  };
  for (const auto& tc : cases) {
    const HttpResponse r = Must(c->Post("/", tc.body), "post");
    EXPECT_EQ(r.status, tc.status) << tc.body;
    EXPECT_EQ(r.body, tc.want) << tc.body;
    EXPECT_EQ(r.Header("Content-Type"), kJSONType);
    EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Origin"));
  }
}

TEST_F(ServerTest, LogsOneLinePerAnsweredRequest) {
  StartServer();
  auto c = Client();
  ASSERT_EQ(Must(c->Post("/", R"({"method":"echo"})"), "post").status, 200);
  ASSERT_EQ(Must(c->Get("/nowhere?x=1", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}}), "get")
                .status,
            404);
  ASSERT_EQ(Must(c->Get("/health/"), "get").status, 301);  // not logged

  const auto lines = out_.Lines();
  ASSERT_EQ(lines.size(), 2U) << out_.Joined();
  const std::regex post(
      R"(^\[VLT\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \| {0,12}[0-9.]+(ns|µs|ms|s) \|       127\.0\.0\.1 \| POST    "/"\n$)");
  EXPECT_TRUE(std::regex_match(lines[0], post)) << lines[0];
  EXPECT_NE(lines[1].find(" | 404 | "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" |     203.0.113.9 | GET     \"/nowhere?x=1\"\n"), std::string::npos)
      << lines[1];
}

struct RouteCase {
  std::string_view method, target;
  int status;
  std::string_view body;
  std::string_view location = "";
};

void CheckRoutes(uint16_t port, bool cors, const std::vector<RouteCase>& cases,
                 const testing::LineCapture& log) {
  for (const RouteCase& tc : cases) {
    auto c = Must(HttpClient::Connect(port), "connect");
    const size_t before = log.Lines().size();
    const HttpResponse r = Must(c->Request(tc.method, tc.target), "request");
    const std::string what = std::string(tc.method) + " " + std::string(tc.target);
    EXPECT_EQ(r.status, tc.status) << what;
    EXPECT_EQ(r.body, tc.body) << what;
    EXPECT_EQ(r.Header("Location"), tc.location) << what;
    const bool redirect = tc.status == 301 || tc.status == 307;
    if (tc.status == 404) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << what;
    }
    // CORS headers on every filtered answer (404 included), never on redirects.
    const bool wantCORS = cors && !redirect;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), wantCORS ? "*" : "") << what;
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), wantCORS ? "POST, GET, OPTIONS" : "")
        << what;
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), wantCORS ? "Content-Type" : "") << what;
    EXPECT_EQ(log.Lines().size(), before + (redirect ? 0 : 1)) << what;
  }
}

TEST_F(ServerTest, RoutesWithoutCORS) {
  StartServer();
  CheckRoutes(port_, false,
              {
                  {"GET", "/", 404, "404 page not found"},
                  {"PUT", "/health", 404, "404 page not found"},
                  {"DELETE", "/", 404, "404 page not found"},
                  {"OPTIONS", "/", 404, "404 page not found"},
                  {"GET", "/missing", 404, "404 page not found"},
                  {"GET", "/health/", 301, "", "/health"},
                  {"GET", "/health/?a=b", 301, "", "/health?a=b"},
                  {"POST", "//", 307, "", "/"},
              },
              out_);
}

TEST_F(ServerTest, RoutesWithCORS) {
  ServerSettings s;
  s.enableCORS = true;
  StartServer(s);
  CheckRoutes(port_, true,
              {
                  {"OPTIONS", "/", 200, ""},
                  {"OPTIONS", "/no/such/path", 200, ""},
                  {"OPTIONS", "/health/", 200, ""},
                  {"GET", "/", 404, "404 page not found"},
                  {"GET", "/ws/", 301, "", "/ws"},
              },
              out_);
  auto c = Client();
  const HttpResponse r = Must(c->Post("/", R"({"method":"echo","id":1})"), "post");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("Content-Type"), kJSONType);
}

TEST_F(ServerTest, HealthReportsHeightAndTime) {
  StartServer();
  auto c = Client();
  const HttpResponse r = Must(c->Get("/health"), "get");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), kJSONType);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r.body, m,
      std::regex(R"(^\{"height":42,"status":"healthy","timestamp":(\d+),"version":"1\.0\.0-alpha"\}$)")))
      << r.body;
  const int64_t ts = std::stoll(m[1].str());
  const int64_t now = std::time(nullptr);
  EXPECT_LE(std::abs(now - ts), 5);
  // A percent-encoded path routes by its decoded form.
  EXPECT_EQ(Must(c->Get("/%68ealth"), "get").status, 200);
  // HEAD is not routed; its 404 carries no body, so the connection stays in
  // step for the next request.
  const HttpResponse head = Must(c->Request("HEAD", "/health"), "head");
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.Header("Content-Length"), "18");
  EXPECT_EQ(Must(c->Get("/health"), "get").status, 200);
}

TEST_F(ServerTest, FailureInAHandlerAnswers500AndKeepsServing) {
  StartServer();
  auto c = Client();
  healthThrows_ = true;
  const HttpResponse failed = Must(c->Get("/health"), "get");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  healthThrows_ = false;
  EXPECT_EQ(Must(c->Get("/health"), "get").status, 200);
  EXPECT_EQ(out_.Count(" | 500 | "), 1U);
}

TEST_F(ServerTest, RefusesOversizedBodiesWithoutReadingThem) {
  StartServer();
  {
    // Declared length above 8 MiB: refused from the header alone.
    auto c = Client();
    ASSERT_TRUE(c->SendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 8388609\r\n\r\n").ok());
    const HttpResponse r = Must(c->ReadResponse(), "read");
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(c->WaitClosed(5s));
  }
  {
    // A chunked body that grows past 8 MiB.
    auto c = Client();
    std::string req = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(1 << 20, ' ');
    for (int i = 0; i < 9; ++i) req += "100000\r\n" + chunk + "\r\n";
    req += "0\r\n\r\n";
    (void)c->SendRaw(req);  // the server may stop reading early
    const HttpResponse r = Must(c->ReadResponse(), "read");
    EXPECT_EQ(r.status, 413);
  }
  {
    // Exactly 8 MiB is allowed: a JSON-RPC call padded with white space.
    auto c = Client();
    std::string body = R"({"method":"echo","id":1})";
    body.resize(8 << 20, ' ');
    const HttpResponse r = Must(c->Post("/", body), "post");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","result":{"params":null},"id":1})");
  }
  EXPECT_EQ(out_.Count(" | 413 | "), 2U);
}

TEST_F(ServerTest, MalformedAndOversizedHeadersAreRefused) {
  StartServer();
  {
    auto c = Client();
    ASSERT_TRUE(c->SendRaw("this is not http\r\n\r\n").ok());
    EXPECT_EQ(Must(c->ReadResponse(), "read").status, 400);
    EXPECT_TRUE(c->WaitClosed(5s));
  }
  {
    auto c = Client();
    ASSERT_TRUE(c->SendRaw("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "zz\r\n{}\r\n0\r\n\r\n")
                    .ok());
    EXPECT_EQ(Must(c->ReadResponse(), "read").status, 400);
  }
  {
    auto c = Client();
    const std::string big(1100 << 10, 'a');
    (void)c->SendRaw("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n");
    EXPECT_EQ(Must(c->ReadResponse(), "read").status, 431);
  }
  EXPECT_EQ(out_.Lines().size(), 0U);  // no route saw them
}

// The HTTP library keeps a header field in 16-bit offsets and throws for a
// longer one; that used to escape onto the I/O thread and end the process.
TEST_F(ServerTest, OversizedHeaderFieldIs431AndTheServerLivesOn) {
  StartServer();
  const std::string longest(65533, 'n');
  const struct {
    std::string_view what;
    std::string header;
    int status;
  } cases[] = {
      {"70,000-byte value", "X-Big: " + std::string(70000, 'v'), 431},
      {"70,000-byte name", std::string(70000, 'n') + ": v", 431},
      {"value one byte over the field limit", "X-Big: " + std::string(65534, 'v'), 431},
      {"name one byte over the field limit", std::string(65534, 'n') + ": v", 431},
      {"value at the field limit", "X-Big: " + std::string(65533, 'v'), 200},
      {"name at the field limit", longest + ": v", 200},
  };
  for (const auto& tc : cases) {
    auto c = Client();
    (void)c->SendRaw("GET /health HTTP/1.1\r\nHost: x\r\n" + tc.header + "\r\n\r\n");
    const Result<HttpResponse> r = c->ReadResponse();
    ASSERT_TRUE(r.ok()) << tc.what << ": " << r.error().message();
    EXPECT_EQ(r->status, tc.status) << tc.what;
    if (tc.status == 431) {
      EXPECT_TRUE(c->WaitClosed(5s)) << tc.what;
    }
  }
  EXPECT_EQ(Must(Client()->Get("/health"), "get").status, 200);
}

TEST_F(ServerTest, RedirectTooLongForALocationIs414) {
  StartServer();
  auto c = Client();
  const HttpResponse shortOne = Must(c->Get("/health/?q=1"), "get");
  EXPECT_EQ(shortOne.status, 301);
  EXPECT_EQ(shortOne.Header("Location"), "/health?q=1");
  // The query is kept in the location, so a long one cannot be redirected.
  const HttpResponse longOne = Must(c->Get("/health/?q=" + std::string(70000, 'a')), "get");
  EXPECT_EQ(longOne.status, 414);
  EXPECT_FALSE(longOne.HasHeader("Location"));
  EXPECT_EQ(Must(c->Get("/health"), "get").status, 200);  // same connection, still usable
}

// A failure that escapes a handler on an I/O thread (here the request log
// sink throws for "/boom") ends that connection only; every I/O thread keeps
// serving and the failure is logged once, not once per occurrence.
TEST_F(ServerTest, FailureOutsideARouteEndsOnlyItsConnection) {
  StartServer();  // two I/O threads; connections alternate between them
  for (int i = 0; i < 6; ++i) {
    auto c = Client();
    ASSERT_TRUE(c->SendRaw("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n").ok());
    EXPECT_FALSE(c->ReadResponse().ok()) << "connection " << i << " was answered";
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Must(Client()->Get("/health"), "get").status, 200) << "connection " << i;
  }
  EXPECT_EQ(plain_.Count("RPC connection ended by an unexpected failure: request log sink failed"),
            1U);
}

// Every stage of a connection has its own deadline (short here): a client
// that stalls anywhere is closed, whatever it sent so far.
TEST_F(ServerTest, DeadlinesCloseStalledConnections) {
  ServerSettings s;
  s.limits.headerTimeout = 300ms;
  s.limits.bodyTimeout = 300ms;
  s.limits.idleTimeout = 300ms;
  StartServer(s);
  const struct {
    std::string_view what;
    std::string_view send;
    bool answeredFirst;  // one whole request precedes the stall
  } cases[] = {
      {"nothing sent", "", false},
      {"half a request line", "GET /hea", false},
      {"header without its end", "GET /health HTTP/1.1\r\nHost: x\r\n", false},
      {"body shorter than its length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"method\"", false},
      {"idle after an answer", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"half a second request", "GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /hea", true},
  };
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (const auto& tc : cases) {
    clients.push_back(Client());
    if (!tc.send.empty()) {
      ASSERT_TRUE(clients.back()->SendRaw(tc.send).ok()) << tc.what;
    }
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    if (cases[i].answeredFirst) {
      EXPECT_EQ(Must(clients[i]->ReadResponse(), "read").status, 200) << cases[i].what;
    }
    EXPECT_TRUE(clients[i]->WaitClosed(5s)) << cases[i].what;
  }
  // The server forgets a connection just after closing it, so the count may
  // trail the clients' view by a moment.
  EXPECT_TRUE(testutil::WaitUntil([&] { return server_->OpenConnectionCount() == 0; }, 5s))
      << server_->OpenConnectionCount() << " still open";
}

// The deadlines bound each step, not the connection: a keep-alive client
// that keeps pace stays served for longer than any one deadline.
TEST_F(ServerTest, DeadlinesDoNotEndAClientThatKeepsPace) {
  ServerSettings s;
  s.limits.headerTimeout = 600ms;
  s.limits.bodyTimeout = 600ms;
  s.limits.idleTimeout = 600ms;
  s.limits.writeTimeout = 600ms;
  StartServer(s);
  auto c = Client();
  for (int i = 0; i < 8; ++i) {
    const Result<HttpResponse> r = c->Post("/", R"({"method":"echo","id":1})");
    ASSERT_TRUE(r.ok()) << "request " << i << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    std::this_thread::sleep_for(100ms);
  }
}

// An answer the client does not read is abandoned when the write deadline
// passes, so a client cannot pin a large answer in memory.
TEST_F(ServerTest, UnreadAnswerIsAbandonedAtTheWriteDeadline) {
  ServerSettings s;
  s.limits.writeTimeout = 300ms;
  StartServer(s);
  auto c = Client();
  // Echoed back: an answer far larger than the loopback socket buffers.
  const std::string body = R"({"method":"echo","params":[")" + std::string(7 << 20, 'x') + R"("]})";
  ASSERT_TRUE(c->SendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body)
                  .ok());
  ASSERT_TRUE(testutil::WaitUntil([&] { return server_->OpenConnectionCount() == 0; }, 10s));
  EXPECT_FALSE(c->ReadResponse().ok());  // cut short
}

// A WebSocket client is pinged; one that never answers (it sends but does
// not read) is closed, one that answers stays.
TEST_F(ServerTest, WebSocketClientThatLeavesPingsUnansweredIsClosed) {
  ServerSettings s;
  s.enableCORS = true;
  s.limits.wsPingInterval = 200ms;
  s.limits.wsPongTimeout = 300ms;
  StartServer(s);
  auto silent = Must(WebSocketClient::Connect(port_), "ws connect");
  auto polite = Must(WebSocketClient::Connect(port_, "/ws", 300ms), "ws connect");
  ASSERT_TRUE(WaitWebSocketClients(2));

  std::atomic<bool> stop{false};
  int pingsAnswered = 0;
  std::thread answerer([&] {
    while (!stop) {
      Result<WebSocketClient::Frame> f = polite->ReadFrame();  // times out quietly
      if (f.ok() && f->opcode == 9 && polite->SendFrame(10, f->payload).ok()) ++pingsAnswered;
    }
  });
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until && silent->SendText("{}").ok()) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(silent->WaitClosed(5s));
  stop = true;
  answerer.join();
  EXPECT_GE(pingsAnswered, 2);  // pinged again after each pong
  EXPECT_EQ(server_->WebSocketClientCount(), 1U);
  EXPECT_NE(out_.WaitFor("\"/ws\""), "");  // the closed one is logged when it ends
}

TEST_F(ServerTest, ConnectionsPastTheCapAreClosedAtOnceAndCounted) {
  ServerSettings s;
  s.enableCORS = true;
  s.limits.maxConnections = 3;
  StartServer(s);
  auto a = Client();
  auto b = Client();
  ASSERT_EQ(Must(a->Get("/health"), "get").status, 200);
  ASSERT_EQ(Must(b->Get("/health"), "get").status, 200);
  auto ws = Must(WebSocketClient::Connect(port_), "ws connect");  // counts too
  ASSERT_TRUE(WaitWebSocketClients(1));
  EXPECT_EQ(server_->OpenConnectionCount(), 3U);

  for (int i = 0; i < 3; ++i) {
    auto extra = Client();
    EXPECT_TRUE(extra->WaitClosed(5s)) << "extra connection " << i;
  }
  // Counted just after the close the client saw.
  EXPECT_TRUE(testutil::WaitUntil([&] { return server_->RefusedConnectionCount() == 3; }, 5s));
  EXPECT_EQ(plain_.Count("RPC connection limit reached: 3 connections open"), 1U);  // rate-limited
  EXPECT_EQ(Must(a->Get("/health"), "get").status, 200);  // admitted ones unaffected

  a.reset();  // a slot frees up
  ASSERT_TRUE(testutil::WaitUntil([&] { return server_->OpenConnectionCount() == 2; }, 5s));
  EXPECT_EQ(Must(Client()->Get("/health"), "get").status, 200);
}

TEST_F(ServerTest, AnswersExpectContinue) {
  StartServer();
  auto c = Client();
  const std::string body = R"({"method":"echo","params":[7],"id":9})";
  ASSERT_TRUE(c->SendRaw("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n")
                  .ok());
  EXPECT_EQ(Must(c->ReadResponse(), "interim").status, 100);
  ASSERT_TRUE(c->SendRaw(body).ok());
  const HttpResponse r = Must(c->ReadResponse(), "final");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","result":{"params":[7]},"id":9})");
}

TEST_F(ServerTest, DebugModeListsRoutesAndReleaseModeIsQuiet) {
  ServerSettings debug;
  debug.debugMode = true;
  StartServer(debug);
  const std::string all = out_.Joined();
  EXPECT_NE(all.find("[VLT-debug] POST   /                         --> handleJSONRPC\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("[VLT-debug] GET    /ws                       --> handleWebSocket\n"),
            std::string::npos);
  EXPECT_NE(all.find("[VLT-debug] GET    /health                   --> handleHealth\n"),
            std::string::npos);
  EXPECT_EQ(plain_.Count("RPC server starting on 127.0.0.1:0"), 1U);
  StopServer();

  testing::LineCapture quiet;
  ServerSettings release;
  release.host = "127.0.0.1";
  release.port = 0;
  release.output = [&](std::string_view l) { quiet.Add(l); };
  Server s(release, Methods(), [] { return uint64_t{0}; });
  std::thread t([&] { (void)s.Start(); });
  const uint16_t port = Must(s.WaitListening(10s), "start");
  auto c = Must(HttpClient::Connect(port), "connect");
  ASSERT_EQ(Must(c->Get("/health"), "get").status, 200);
  s.Stop();
  t.join();
  const auto lines = quiet.Lines();
  ASSERT_EQ(lines.size(), 1U);  // only the request line
  EXPECT_EQ(lines[0].find("[VLT] "), 0U);
}

TEST_F(ServerTest, WebSocketOriginRules) {
  // A program sends no Origin and is admitted whatever the CORS setting; a
  // browser page is admitted with CORS on or when its origin is listed.
  const struct {
    bool cors;
    std::vector<std::string> allowed;
    std::optional<std::string> origin;
    int status;
  } cases[] = {
      {false, {}, std::nullopt, 101},
      {false, {}, "https://evil.example", 403},
      {false, {"https://Wallet.example"}, "https://wallet.example", 101},
      {false, {"https://wallet.example"}, "https://wallet.example:8443", 403},
      {false, {"https://wallet.example"}, "", 403},
      {true, {}, "https://any.example", 101},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "cors " << tc.cors << ", origin "
                                    << tc.origin.value_or("(none)"));
    ServerSettings s;
    s.enableCORS = tc.cors;
    s.wsAllowedOrigins = tc.allowed;
    StartServer(s);
    auto c = Client();
    testutil::Headers h = testutil::WebSocketHandshakeHeaders();
    if (tc.origin) h.emplace_back("Origin", *tc.origin);
    const HttpResponse r = Must(c->Get("/ws", h), "handshake");
    EXPECT_EQ(r.status, tc.status);
    if (tc.status == 403) {
      EXPECT_EQ(r.body, "websocket: request origin not allowed");
      EXPECT_NE(plain_.WaitFor("WebSocket upgrade failed: websocket: request origin not allowed"), "");
      EXPECT_EQ(server_->WebSocketClientCount(), 0U);
      // The connection stays usable for plain HTTP.
      EXPECT_EQ(Must(c->Get("/health"), "get").status, 200);
    } else {
      EXPECT_TRUE(WaitWebSocketClients(1));
    }
    c.reset();
    StopServer();
  }
}

TEST_F(ServerTest, WebSocketAnswersRequestsAsPostDoes) {
  StartServer();
  auto ws = Must(WebSocketClient::Connect(port_), "ws connect");
  auto c = Client();
  // On the worker pool, on the I/O thread, a method's error, an unknown
  // method, and a request whose "jsonrpc" is of the wrong kind.
  for (std::string_view body : {
           R"({"jsonrpc":"2.0","method":"echo","params":[1,"<"],"id":1})",
           R"({"jsonrpc":"2.0","method":"fast","id":"f"})",
           R"({"jsonrpc":"2.0","method":"fail","params":[],"id":[2]})",
           R"({"jsonrpc":"2.0","method":"nope","id":3})",
           R"({"jsonrpc":2,"method":"echo","id":4})",
       }) {
    SCOPED_TRACE(body);
    const HttpResponse post = Must(c->Post("/", body), "post");
    ASSERT_TRUE(ws->SendText(body).ok());
    EXPECT_EQ(Must(ws->ReadText(), "answer"), post.body);
  }
  // Messages that are no request are dropped: the next answer is the last
  // request's.
  for (std::string_view dropped : {R"({"subscribe":"blocks"})", R"({"method":""})",
                                   R"({"method":5,"id":1})", "null"}) {
    ASSERT_TRUE(ws->SendText(dropped).ok());
  }
  ASSERT_TRUE(ws->SendBinary(R"({"method":"fast","id":"binary"})").ok());
  ASSERT_TRUE(ws->SendText(R"({"method":null,"id":"x","METHOD":"fast","method":null})").ok());
  EXPECT_EQ(Must(ws->ReadText(), "answer"), R"({"jsonrpc":"2.0","result":"fast","id":"x"})");
}

TEST_F(ServerTest, WebSocketClientThatDoesNotReadIsClosedWith1008) {
  metrics::Metrics m(metrics::Options{});
  ServerSettings s;
  s.metrics = &m;
  s.limits.wsQueueBytes = 64 << 10;
  StartServer(s);
  auto ws = Must(WebSocketClient::Connect(port_), "ws connect");
  // Answers of 32 KiB each, far more than the socket buffers hold, none read.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(ws->SendText(R"({"jsonrpc":"2.0","method":"big","id":1})").ok()) << i;
  }
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        return m.Render().find("vlt_rpc_ws_slow_clients_closed_total 1\n") != std::string::npos;
      },
      10s));
  // What the socket already held arrives, then the close frame.
  int answers = 0;
  for (;;) {
    Result<std::string> text = ws->ReadText();
    if (!text.ok()) {
      EXPECT_EQ(text.error().message(), "close 1008");
      break;
    }
    ++answers;
  }
  EXPECT_LT(answers, 2000);
  ws.reset();
  EXPECT_TRUE(WaitWebSocketClients(0));
}

TEST_F(ServerTest, WebSocketInvalidHandshakeIs400) {
  ServerSettings s;
  s.enableCORS = true;
  StartServer(s);
  auto c = Client();
  const struct {
    std::string_view drop;  // the handshake header left out
  } cases[] = {{"Connection"}, {"Upgrade"}, {"Sec-WebSocket-Version"}, {"Sec-WebSocket-Key"}};
  for (const auto& tc : cases) {
    testutil::Headers h;
    for (auto& kv : testutil::WebSocketHandshakeHeaders()) {
      if (kv.first != tc.drop) h.push_back(kv);
    }
    const HttpResponse r = Must(c->Get("/ws", h), "handshake");
    EXPECT_EQ(r.status, 400) << "without " << tc.drop;
  }
  EXPECT_EQ(plain_.Count("WebSocket upgrade failed: "), 4U);
}

TEST_F(ServerTest, WebSocketReadsSilentlyAndEndsOnANonObject) {
  ServerSettings s;
  s.enableCORS = true;
  StartServer(s);
  auto ws = Must(WebSocketClient::Connect(port_), "ws connect");
  ASSERT_TRUE(WaitWebSocketClients(1));

  ASSERT_TRUE(ws->SendText(R"({"subscribe":"blocks"})").ok());
  ASSERT_TRUE(ws->SendBinary("null").ok());
  ASSERT_TRUE(ws->SendText(" {} ").ok());
  // A pong is the first frame back: no message was answered before it.
  ASSERT_TRUE(ws->SendPing("p").ok());
  const WebSocketClient::Frame f = Must(ws->ReadFrame(), "pong");
  EXPECT_EQ(f.opcode, 10);
  EXPECT_EQ(f.payload, "p");
  EXPECT_EQ(server_->WebSocketClientCount(), 1U);
  EXPECT_EQ(out_.Count("\"/ws\""), 0U);  // logged when it ends

  // A list ends the connection: closed without a close frame.
  ASSERT_TRUE(ws->SendText("[1,2]").ok());
  Result<WebSocketClient::Frame> after = ws->ReadFrame();
  EXPECT_FALSE(after.ok()) << "unexpected frame with opcode " << int(after.ok() ? after->opcode : 0);
  EXPECT_TRUE(WaitWebSocketClients(0));
  const std::string line = out_.WaitFor("\"/ws\"");
  EXPECT_NE(line.find(" | 101 | "), std::string::npos) << line;
  EXPECT_NE(line.find(" | GET     \"/ws\"\n"), std::string::npos) << line;
}

TEST_F(ServerTest, WebSocketEndsOnBadOrOversizedMessages) {
  ServerSettings s;
  s.enableCORS = true;
  StartServer(s);
  const std::string oversized = "{\"pad\":\"" + std::string(8 << 20, 'x') + "\"}";
  for (std::string_view message : {std::string_view("not json"), std::string_view("5"),
                                   std::string_view(R"({"a":1} {})"), std::string_view(oversized)}) {
    auto ws = Must(WebSocketClient::Connect(port_), "ws connect");
    ASSERT_TRUE(WaitWebSocketClients(1));
    (void)ws->SendText(message);  // the server may close before reading it all
    EXPECT_TRUE(ws->WaitClosed(10s)) << message.substr(0, 20);
    ws.reset();  // after a close frame the server waits for our end of the stream
    EXPECT_TRUE(WaitWebSocketClients(0)) << message.substr(0, 20);
  }
}

TEST_F(ServerTest, StopBeforeStartHasNoEffect) {
  Server s(Loopback(0), Methods(), [] { return uint64_t{0}; });
  s.Stop();
  std::thread t([&] { startStatus_ = s.Start(); });
  const uint16_t port = Must(s.WaitListening(10s), "start");
  auto c = Must(HttpClient::Connect(port), "connect");
  EXPECT_EQ(Must(c->Get("/health"), "get").status, 200);
  s.Stop();
  t.join();
  EXPECT_TRUE(startStatus_.ok());
}

TEST_F(ServerTest, StartOnABusyAddressFailsAtOnce) {
  StartServer();
  Server second(Loopback(port_), Methods(),
                [] { return uint64_t{0}; });
  const Status st = second.Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("listen tcp 127.0.0.1:" + std::to_string(port_) + ": ", 0),
            0U)
      << st.error().message();
  EXPECT_FALSE(second.WaitListening(1s).ok());
  second.Stop();  // harmless after a failed Start

  Server badPort(Loopback(70000), Methods(),
                 [] { return uint64_t{0}; });
  EXPECT_FALSE(badPort.Start().ok());
}

TEST_F(ServerTest, StopEndsStartClosesIdleConnectionsAndWaitsForBusyOnes) {
  StartServer();
  auto idle = Client();
  ASSERT_EQ(Must(idle->Get("/health"), "get").status, 200);

  // A request in progress when Stop begins still gets its answer.
  auto busy = Client();
  auto answer = std::async(std::launch::async, [&] {
    return busy->Post("/", R"({"method":"slow","id":1})");
  });
  slowStarted_.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  EXPECT_TRUE(idle->WaitClosed(5s));
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);  // still waiting for "slow"
  slowRelease_.set_value();
  stopped.get();
  thread_.join();
  EXPECT_TRUE(startStatus_.ok());

  Result<HttpResponse> r = answer.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_FALSE(HttpClient::Connect(port_).ok());  // the listener is gone
  server_->Stop();                                // a second Stop does nothing
}

// A method that blocks holds a worker, not the I/O thread: with one I/O
// thread, reads answered there (/health, onIoThread methods) go on. Calls
// beyond the workers wait in the bounded queue; past it they are refused at
// once with 503 and a JSON-RPC error, and the queued ones are answered once
// a worker frees up.
TEST_F(ServerTest, BlockingMethodsHoldAWorkerAndAFullQueueAnswersBusy) {
  ServerSettings s;
  s.threads = 1;
  s.workers = 1;
  s.maxQueuedCalls = 1;
  StartServer(s);
  auto blocked = Client();
  auto answer = std::async(std::launch::async, [&] {
    return blocked->Post("/", R"({"jsonrpc":"2.0","method":"slow","id":1})");
  });
  slowStarted_.get_future().wait();

  auto reader = Client();
  EXPECT_EQ(Must(reader->Get("/health"), "health").status, 200);
  EXPECT_EQ(Must(reader->Post("/", R"({"jsonrpc":"2.0","method":"fast","id":2})"), "fast").body,
            R"({"jsonrpc":"2.0","result":"fast","id":2})");

  auto queued = Client();
  ASSERT_TRUE(queued
                  ->SendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n"
                            R"({"jsonrpc":"2.0","method":"echo","id":3})")
                  .ok());
  for (int i = 0; i < 500 && server_->QueuedCallCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->QueuedCallCount(), 1U);

  const HttpResponse busy =
      Must(reader->Post("/", R"({"jsonrpc":"2.0","method":"echo","id":"b"})"), "busy");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  EXPECT_EQ(busy.body,
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"server busy, try again later"},"id":"b"})");
  // Unknown methods and parse errors need no worker: answered as always.
  EXPECT_EQ(Must(reader->Post("/", R"({"jsonrpc":"2.0","method":"none","id":4})"), "none").status, 200);

  slowRelease_.set_value();
  const Result<HttpResponse> slow = answer.get();
  ASSERT_TRUE(slow.ok()) << slow.error().message();
  EXPECT_EQ(slow->body, R"({"jsonrpc":"2.0","result":"done","id":1})");
  const HttpResponse echoed = Must(queued->ReadResponse(), "queued");
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body, R"({"jsonrpc":"2.0","result":{"params":null},"id":3})");
  // The connection that was refused serves its next request.
  EXPECT_EQ(Must(reader->Post("/", R"({"jsonrpc":"2.0","method":"echo","id":5})"), "echo").status,
            200);
}

TEST_F(ServerTest, WebSocketOutlivesStop) {
  ServerSettings s;
  s.enableCORS = true;
  StartServer(s);
  auto ws = Must(WebSocketClient::Connect(port_), "ws connect");
  ASSERT_TRUE(WaitWebSocketClients(1));
  server_->Stop();
  thread_.join();
  ASSERT_TRUE(ws->SendText("{}").ok());
  ASSERT_TRUE(ws->SendPing("still here").ok());
  const WebSocketClient::Frame f = Must(ws->ReadFrame(), "pong after Stop");
  EXPECT_EQ(f.opcode, 10);
  EXPECT_EQ(f.payload, "still here");
  EXPECT_EQ(server_->WebSocketClientCount(), 1U);
}

TEST_F(ServerTest, ServesConcurrentClients) {
  StartServer();
  constexpr int kClients = 8, kRequests = 100;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      auto c = HttpClient::Connect(port_);
      if (!c.ok()) return;
      for (int j = 0; j < kRequests; ++j) {
        const std::string body =
            R"({"method":"echo","params":[)" + std::to_string(i * 1000 + j) + R"(],"id":1})";
        auto r = (*c)->Post("/", body);
        if (r.ok() && r->status == 200 &&
            r->body == R"({"jsonrpc":"2.0","result":{"params":[)" + std::to_string(i * 1000 + j) +
                           R"(]},"id":1})") {
          ++ok;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kClients * kRequests);
  EXPECT_EQ(out_.Lines().size(), static_cast<size_t>(kClients * kRequests));
}

}  // namespace
}  // namespace vlt::rpc
