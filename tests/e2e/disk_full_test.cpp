// A full disk under the real vltd: the data directory on a small tmpfs
// mounted by the test (skipped, with the reason, where mounting is not
// allowed), filled by a file of the test's. Below the reserve mining stops
// with one rate-limited line, reads, /health (503, "disk full") and
// /metrics still answer, and once space is freed mining resumes by itself.
// (A write that fails past the reserve is tested on the store itself, in
// tests/storage/disk_full_test.cpp: the node's reserve always holds.)

#include "common/http_client.h"
#include "common/process.h"
#include "common/small_fs.h"
#include "common/test_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace vlt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::TestNode;

constexpr uint64_t kMiB = uint64_t{1} << 20;
using testutil::SmallFileSystem;

size_t CountLines(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (const std::string& line : testutil::SplitLines(text)) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

testutil::HttpResponse Get(const TestNode& node, std::string_view target) {
  auto client = testutil::HttpClient::Connect(node.rpcPort());
  if (!client) return {};
  auto r = (*client)->Request("GET", target);
  return r ? *r : testutil::HttpResponse{};
}

TEST(DiskFullTest, MiningStopsWhileFullAndResumesWhenSpaceReturns) {
  TestNode node({.extraConfig = "network: testnet\nblock_time: 1\nauto_mine: true\n"
                                "disk_reserve_bytes: 16777216\n"});
  SmallFileSystem disk(node.dataDir(), 64 * kMiB);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs for the data directory: " << disk.error();

  ASSERT_TRUE(node.Start()) << node.Stderr();
  ASSERT_TRUE(node.WaitForHeight(2, 30s)) << node.Stderr();

  disk.FillLeaving(12 * kMiB);
  ASSERT_TRUE(node.WaitForLog("Disk full: not mining", 20s)) << node.Stderr();
  // The round in progress may still finish; then the height holds.
  std::this_thread::sleep_for(1500ms);
  const uint64_t stopped = node.Height();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(node.Height(), stopped);
  EXPECT_EQ(CountLines(node.Stderr(), "Disk full: not mining"), 1u) << node.Stderr();

  // Every read is still served.
  EXPECT_FALSE(node.BlockHash(stopped).empty());
  const testutil::HttpResponse health = Get(node, "/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_THAT(health.body, HasSubstr(R"("status":"disk full")"));
  const testutil::RpcReply sys = node.Call("system_health");
  EXPECT_EQ(sys.Str("status"), "disk full");
  EXPECT_THAT(Get(node, "/metrics").body, HasSubstr("vlt_disk_free_bytes "));

  disk.Empty();
  ASSERT_TRUE(node.WaitForLog("Disk space available again", 20s)) << node.Stderr();
  EXPECT_TRUE(node.WaitForHeight(stopped + 2, 30s)) << node.Stderr();
  EXPECT_EQ(Get(node, "/health").status, 200);
  EXPECT_TRUE(node.Stop()) << node.Stderr();
}

}  // namespace
}  // namespace vlt
