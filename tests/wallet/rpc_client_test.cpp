// The wallet's JSON-RPC client against a scripted one-connection server:
// answers, JSON-RPC errors, foreign answers, silence, and URL forms.

#include "common/process.h"
#include "wallet/rpc_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace vlt::wallet {
namespace {

using ::testing::HasSubstr;

// Accepts one connection on 127.0.0.1, reads the request headers and
// answers `response` (or nothing, when it is empty, until destroyed).
class OneShotServer {
 public:
  // The thread starts in the constructor body, after all members are built, so Serve finds the
  // listener and the flag ready.
  explicit OneShotServer(std::string response) : response_(std::move(response)), listener_(1) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotServer() {
    // The flag ends the wait of a server that stays silent, and the shutdown wakes a thread still
    // blocked in Accept because no client came. Without them the join could wait forever.
    done_ = true;
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  // Read it after Call has returned with an answer: by then Serve has finished reading and leaves
  // the string alone.
  std::string request() const { return request_; }

 private:
  void Serve() {
    const int c = listener_.Accept();
    if (c < 0) return;
    char buf[4096];
    // A read can end anywhere, even inside the blank line, so the search covers all bytes received
    // so far. The body is not waited for; only what arrives along with the headers is kept.
    while (request_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    // Closing the connection at once would show the client an end of stream, not silence. It is
    // therefore held open, and the flag is polled every 10 ms so that destruction is not delayed
    // much.
    if (!response_.empty()) {
      (void)!::write(c, response_.data(), response_.size());
    } else {
      while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(c);
  }

  std::string response_;
  testutil::LoopbackListener listener_;
  std::atomic<bool> done_{false};
  std::string request_;
  std::thread thread_;
};

std::string HttpOk(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(RpcClientTest, ResultsAndErrorsOfTheNode) {
  {
    OneShotServer server(HttpOk(R"({"jsonrpc":"2.0","result":{"height":7},"id":1})"));
    auto client = RpcClient::Create(server.Url());
    ASSERT_TRUE(client.ok());
    Result<json::Value> r = client->Call("chain_getBlockHeight", json::Array{json::Value("a<b")});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Find("height")->as_number(), 7);
    EXPECT_THAT(server.request(), ::testing::StartsWith("POST / HTTP/1.1\r\n"));
  }
  {
    OneShotServer server(HttpOk(
        R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"insufficient inputs: 1 < 2 + 0"},"id":1})"));
    auto client = RpcClient::Create(server.Url());
    Result<json::Value> r = client->Call("chain_submitTransaction", "[{}]");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "node refused chain_submitTransaction: insufficient inputs: 1 < 2 + 0");
  }
  {
    // The body is plain text of exactly 18 bytes, so the HTTP message is complete and only its
    // status and content are foreign to JSON-RPC.
    OneShotServer server(
        "HTTP/1.1 404 Not Found\r\nContent-Length: 18\r\nConnection: close\r\n\r\n404 page not found");
    auto client = RpcClient::Create(server.Url());
    Result<json::Value> r = client->Call("chain_getBlockHeight");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unexpected answer from " + server.Url() +
                                       " (HTTP 404): is this a vltd RPC address?");
  }
}

TEST(RpcClientTest, SilentNodeHitsTheTimeLimit) {
  OneShotServer server("");
  // The server would stay silent until the end of the test, so the client's own limit has to end
  // the call. The 300 ms appear as "0.3 s" in the message.
  auto client = RpcClient::Create(server.Url(), std::chrono::milliseconds(300));
  ASSERT_TRUE(client.ok());
  const auto start = std::chrono::steady_clock::now();
  Result<json::Value> r = client->Call("chain_getBlockHeight");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "node at " + server.Url() + " did not answer within 0.3 s");
  // The bound is far above 0.3 s so that a slow machine passes, yet it still catches a call that
  // overruns its limit by seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(RpcClientTest, UrlForms) {
  struct Case {
    std::string url;
    bool ok;
  };
  // Scheme, port and path may each be left out, and an IPv6 host goes in brackets. Refused are
  // https, an empty host, an unclosed bracket, and ports that are not numbers from 1 to 65535. No
  // server runs here: Create has to accept a good URL with nobody listening.
  const Case cases[] = {
      {"http://127.0.0.1:9933", true},
      {"http://127.0.0.1:9933/", true},
      {"http://localhost", true},
      {"127.0.0.1:9933", true},
      {"http://[::1]:9933/rpc", true},
      {"https://127.0.0.1:9933", false},
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:x", false},
      {"http://:9933", false},
      {"http://[::1:9933", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RpcClient::Create(c.url).ok(), c.ok);
  }
}

}  // namespace
}  // namespace vlt::wallet
