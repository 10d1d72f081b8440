// The request log of the real node on standard output: the I/O threads
// gather lines and write them in batches, which must neither lose, split,
// repeat nor hold back a line, lines longer than a batch included.

#include "common/http_client.h"
#include "common/process.h"
#include "common/test_node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace vlt::rpc {
namespace {

using testutil::HttpClient;

TEST(NodeRequestLog, EveryAnswerLoggedOnceInWholeLines) {
  testutil::TestNode node;
  ASSERT_TRUE(node.Start()) << node.Stderr();

  // Two connections, each sending its requests pipelined in one write, so
  // that one turn of an I/O loop answers many (batches past PIPE_BUF); some
  // paths make lines longer than a batch.
  constexpr int kPerConnection = 120;
  const std::string longPath = "/" + std::string(5000, 'p');
  std::vector<std::string> targets;
  for (int i = 0; i < kPerConnection; ++i) {
    targets.push_back(i % 40 == 7 ? longPath + std::to_string(i) : "/health?n=" + std::to_string(i));
  }
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int c = 0; c < 2; ++c) {
    auto client = HttpClient::Connect(node.rpcPort());
    ASSERT_TRUE(client.ok()) << client.error().message();
    std::string burst;
    for (const std::string& t : targets) burst += "GET " + t + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE((*client)->SendRaw(burst).ok());
    clients.push_back(std::move(*client));
  }
  for (auto& client : clients) {
    for (int i = 0; i < kPerConnection; ++i) {
      auto res = client->ReadResponse();
      ASSERT_TRUE(res.ok()) << "response " << i << ": " << res.error().message();
    }
  }
  // The lines of these requests (Start made requests of its own).
  auto logged = [&node] {
    std::vector<std::string> lines;
    for (const std::string& line : testutil::SplitLines(node.Stdout())) {
      if (line.rfind("[VLT] ", 0) != 0) continue;
      if (line.find("\"/health?n=") != std::string::npos ||
          line.find("\"/ppp") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  };
  // Written soon after the answers, not held until the node stops.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (logged().size() < 2 * targets.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(logged().size(), 2 * targets.size());
  EXPECT_TRUE(node.StopWith({SIGTERM}).ExitedWith(0)) << node.Stderr();
  const std::vector<std::string> lines = logged();
  ASSERT_EQ(lines.size(), 2 * targets.size());
  for (const std::string& t : targets) {
    int found = 0;
    for (const std::string& line : lines) {
      const std::string tail = " | GET     \"" + t + "\"";
      found += line.size() >= tail.size() &&
               line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    }
    EXPECT_EQ(found, 2) << t.substr(0, 40);
  }
}

}  // namespace
}  // namespace vlt::rpc
