// Hostile input against the real vltd's RPC interface, from loopback: a
// table of attacks, each followed by the same check that /health answers
// within one second and the process is still alive. Each attack also prints
// the node's peak resident memory while it ran (VmHWM, reset before it).
//
// The node runs with short deadlines so that stalled connections are closed
// within the test's time: header 1 s, WebSocket ping after 0.5 s and a pong
// due 0.5 s later.

#include "common/http_client.h"
#include "common/test_node.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vlt::testutil {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The node and this test program each hold several hundred connections.
void RaiseDescriptorLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Starts a new peak-memory measurement for `pid` (VmHWM back to VmRSS).
void ResetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

bool Alive(TestNode& node) { return !node.process()->Wait(0ms).has_value(); }

// /health answered 200 on a fresh connection within one second.
::testing::AssertionResult HealthWithinOneSecond(const TestNode& node) {
  const auto start = Clock::now();
  auto c = HttpClient::Connect(node.rpcPort(), 1000ms);
  if (!c.ok()) return ::testing::AssertionFailure() << "connect: " << c.error().message();
  Result<HttpResponse> r = (*c)->Get("/health");
  if (!r.ok()) return ::testing::AssertionFailure() << "/health: " << r.error().message();
  if (r->status != 200) return ::testing::AssertionFailure() << "/health: HTTP " << r->status;
  const auto took = Clock::now() - start;
  if (took > 1s) {
    return ::testing::AssertionFailure()
           << "/health took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
           << " ms";
  }
  return ::testing::AssertionSuccess();
}

// True when every client's connection is closed by `deadline`.
template <typename ClientPtr>
bool AllClosedBy(std::vector<ClientPtr>& clients, Clock::time_point deadline) {
  for (auto& c : clients) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!c->WaitClosed(std::max(left, 50ms))) return false;
  }
  return true;
}

long Ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

struct Attack {
  const char* name;
  // Runs the attack against the node; checks what the attacker sees.
  std::function<void(TestNode&)> run;
};

// An oversized header: answered 431 or closed, never a crash.
void OversizedHeader(TestNode& node, const std::string& header) {
  auto c = HttpClient::Connect(node.rpcPort());
  ASSERT_TRUE(c.ok());
  (void)(*c)->SendRaw("GET /health HTTP/1.1\r\nHost: x\r\n" + header + "\r\n\r\n");
  Result<HttpResponse> r = (*c)->ReadResponse();
  if (r.ok()) {
    EXPECT_EQ(r->status, 431);
  }
  EXPECT_TRUE((*c)->WaitClosed(5s));
}

void HalfOpenConnections(TestNode& node) {
  constexpr int kClients = 400;
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = HttpClient::Connect(node.rpcPort());
    ASSERT_TRUE(c.ok()) << "client " << i << ": " << c.error().message();
    ASSERT_TRUE((*c)->SendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Le").ok());
    clients.push_back(std::move(*c));
  }
  const auto sent = Clock::now();
  // Fresh clients are served while the half-open ones are held.
  EXPECT_TRUE(HealthWithinOneSecond(node));
  EXPECT_TRUE(AllClosedBy(clients, sent + 10s)) << "half-open connections still open";
  std::printf("  400 half-open connections closed %ld ms after the last was sent "
              "(header deadline 1000 ms)\n",
              Ms(Clock::now() - sent));
}

void HugeBody(TestNode& node) {
  auto c = HttpClient::Connect(node.rpcPort());
  ASSERT_TRUE(c.ok());
  const std::string body(20 << 20, ' ');
  // The node answers from the declared length and stops reading; the rest
  // of the send may fail.
  (void)(*c)->SendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  Result<HttpResponse> r = (*c)->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 413);
}

void WebSocketSendersThatNeverRead(TestNode& node) {
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<WebSocketClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto ws = WebSocketClient::Connect(node.rpcPort());
    ASSERT_TRUE(ws.ok()) << "client " << i << ": " << ws.error().message();
    clients.push_back(std::move(*ws));
  }
  const auto start = Clock::now();
  const std::string message = R"({"pad":")" + std::string(1000, 'x') + R"("})";
  // Send for two seconds, round-robin; never read (so never answer a ping).
  size_t open = clients.size();
  std::vector<bool> failed(clients.size());
  while (Clock::now() - start < 2s && open > 0) {
    for (size_t i = 0; i < clients.size(); ++i) {
      if (!failed[i] && !clients[i]->SendText(message).ok()) {
        failed[i] = true;
        --open;
      }
    }
    EXPECT_TRUE(HealthWithinOneSecond(node));  // the node keeps serving meanwhile
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(AllClosedBy(clients, start + 10s)) << "WebSocket senders still open";
  std::printf("  200 WebSocket senders closed within %ld ms (ping after 500 ms, pong due "
              "500 ms later)\n",
              Ms(Clock::now() - start));
}

TEST(RpcHostileTest, AttackTable) {
  RaiseDescriptorLimit();
  TestNode node({.extraConfig = "enable_cors: true\n"
                                "rpc_header_timeout_ms: 1000\n"
                                "rpc_ws_ping_interval_ms: 500\n"
                                "rpc_ws_pong_timeout_ms: 500\n"});
  ASSERT_TRUE(node.Start());
  const pid_t pid = node.process()->pid();
  const Attack attacks[] = {
      {"70 KB header value",
       [](TestNode& n) { OversizedHeader(n, "X-Big: " + std::string(70000, 'v')); }},
      {"70 KB header name", [](TestNode& n) { OversizedHeader(n, std::string(70000, 'n') + ": v"); }},
      {"long redirect target",
       [](TestNode& n) {
         auto c = HttpClient::Connect(n.rpcPort());
         ASSERT_TRUE(c.ok());
         Result<HttpResponse> r = (*c)->Get("/health/?q=" + std::string(70000, 'a'));
         ASSERT_TRUE(r.ok()) << r.error().message();
         EXPECT_EQ(r->status, 414);
       }},
      {"400 half-open connections", HalfOpenConnections},
      {"20 MiB body", HugeBody},
      {"200 WebSocket clients sending without reading", WebSocketSendersThatNeverRead},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.name);
    ResetPeak(pid);
    const auto start = Clock::now();
    a.run(node);
    ASSERT_TRUE(Alive(node)) << node.process()->Stderr();
    EXPECT_TRUE(HealthWithinOneSecond(node));
    std::printf("%-48s %6ld ms, peak RSS %6.1f MiB, now %6.1f MiB\n", a.name,
                Ms(Clock::now() - start), StatusKiB(pid, "VmHWM") / 1024.0,
                StatusKiB(pid, "VmRSS") / 1024.0);
  }
  EXPECT_TRUE(node.Stop()) << node.process()->Stderr();
}

// Past a small cap, extra connections are closed at once and counted, and
// those admitted are unaffected.
TEST(RpcHostileTest, ConnectionsPastASmallCap) {
  TestNode node({.extraConfig = "rpc_max_connections: 20\n"});
  ASSERT_TRUE(node.Start());
  std::this_thread::sleep_for(300ms);  // the start-up probes' connections are gone
  std::vector<std::unique_ptr<HttpClient>> admitted;
  for (int i = 0; i < 20; ++i) {
    auto c = HttpClient::Connect(node.rpcPort());
    ASSERT_TRUE(c.ok());
    ASSERT_EQ((*c)->Get("/health")->status, 200);  // admitted and served
    admitted.push_back(std::move(*c));
  }
  int closed = 0;
  for (int i = 0; i < 10; ++i) {
    auto c = HttpClient::Connect(node.rpcPort());
    ASSERT_TRUE(c.ok());
    closed += (*c)->WaitClosed(2s);
  }
  EXPECT_EQ(closed, 10);
  EXPECT_TRUE(node.process()->WaitForStderr(
      "RPC connection limit reached: 20 connections open; new connections are closed at once",
      5s));
  Result<HttpResponse> again = admitted[0]->Get("/health");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->status, 200);
  admitted.clear();
  ASSERT_TRUE(Alive(node));
  EXPECT_TRUE(WaitUntil([&] { return HealthWithinOneSecond(node); }, 5s));
}

// Out of descriptors: the node neither ends nor hangs its clients; waiting
// connections are closed at once, the log says so once, and service
// resumes when descriptors are free.
TEST(RpcHostileTest, DescriptorsRunOut) {
  TestNode node;
  ASSERT_TRUE(node.Start());
  const pid_t pid = node.process()->pid();
  rlimit saved{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = OpenDescriptors(pid) + 4;  // room for a few connections only
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 40; ++i) {
    auto c = HttpClient::Connect(node.rpcPort());
    ASSERT_TRUE(c.ok());
    clients.push_back(std::move(*c));
  }
  // A few fit; every other one is closed instead of waiting for a
  // descriptor that does not come. The retries back off up to 500 ms, and
  // other tests may load the machine, so the closes get a few seconds.
  int closed = 0;
  const auto deadline = Clock::now() + 5s;
  for (auto& c : clients) {
    closed += c->WaitClosed(std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), 50ms));
  }
  EXPECT_GE(closed, 30);
  EXPECT_TRUE(node.process()->WaitForStderr("RPC accept: Too many open files", 5s));
  ASSERT_TRUE(Alive(node)) << node.process()->Stderr();

  clients.clear();
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0);
  EXPECT_TRUE(WaitUntil([&] { return HealthWithinOneSecond(node); }, 5s));
  // One line for the episode, not one per attempt.
  const std::string err = node.process()->Stderr();
  size_t lines = 0;
  for (size_t at = err.find("RPC accept: "); at != std::string::npos;
       at = err.find("RPC accept: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1U);
  EXPECT_TRUE(node.Stop());
}

}  // namespace
}  // namespace vlt::testutil
