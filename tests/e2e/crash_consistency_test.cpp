// Crash consistency of the block store under the real vltd: a node that
// mines every second is killed with SIGKILL at random moments, again and
// again on the same data directory. A block the node has answered with over
// RPC has been saved with a synchronous commit, so after every restart:
//   - the node loads the chain and answers RPC again;
//   - its height is never below the highest height it had reported;
//   - every block hash it had reported at a height is still the hash there;
//   - it starts without error lines and without making a new genesis block;
//   - the transaction index agrees with the stored chain: every transaction
//     of every block is found at that block and position, every block by its
//     hash, and the index never needs rebuilding (it is written with the
//     block, in the same commit).
//
// The seed of the random kill schedule is printed with every failure so a
// failing schedule can be replayed (VLT_CRASH_SEED=<seed>).

#include "common/http_client.h"
#include "common/process.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vlt {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::HttpClient;
using testutil::kStartTimeout;
using testutil::kStopTimeout;
using testutil::Process;
using testutil::TempDir;
using testutil::VltdPath;

constexpr int kKills = 50;

// One JSON-RPC call on a fresh connection; the "result" member, or nothing
// when the node does not answer (not up yet, or just killed).
std::optional<json::Value> Call(uint16_t port, const std::string& method,
                                const std::string& params = "[]") {
  auto client = HttpClient::Connect(port, 5s);
  if (!client.ok()) return std::nullopt;
  auto resp = (*client)->Post(
      "/", R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
  if (!resp.ok() || resp->status != 200) return std::nullopt;
  auto v = json::Parse(resp->body);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  const json::Value* result = v->Find("result");
  if (result == nullptr) return std::nullopt;
  return *result;
}

std::optional<uint64_t> Height(uint16_t port) {
  auto r = Call(port, "chain_getBlockHeight");
  if (!r || !r->is_object()) return std::nullopt;
  const json::Value* h = r->Find("height");
  if (h == nullptr || !h->is_number()) return std::nullopt;
  return static_cast<uint64_t>(h->as_number());
}

std::optional<std::string> HashAt(uint16_t port, uint64_t height) {
  auto r = Call(port, "chain_getBlock", "[" + std::to_string(height) + "]");
  if (!r || !r->is_object()) return std::nullopt;
  const json::Value* h = r->Find("hash");
  if (h == nullptr || !h->is_string()) return std::nullopt;
  return h->as_string();
}

// Checks the index against the chain up to `tip` through the RPC methods
// that read it.
void ExpectIndexAgrees(uint16_t port, uint64_t tip) {
  for (uint64_t h = 0; h <= tip; ++h) {
    auto block = Call(port, "chain_getBlock", "[" + std::to_string(h) + "]");
    ASSERT_TRUE(block && block->is_object()) << "block " << h;
    const json::Value* hashes = block->Find("tx_hashes");
    ASSERT_TRUE(hashes != nullptr && hashes->is_array()) << "block " << h;
    for (size_t i = 0; i < hashes->as_array().size(); ++i) {
      const std::string hash = json::Encode(hashes->as_array()[i]);
      auto tx = Call(port, "chain_getTransaction", "[" + hash + "]");
      ASSERT_TRUE(tx && tx->is_object()) << "transaction " << hash << " of block " << h;
      EXPECT_EQ(*tx->Find("block_height"), json::Value(static_cast<double>(h))) << hash;
      EXPECT_EQ(*tx->Find("position"), json::Value(static_cast<double>(i))) << hash;
    }
    auto byHash =
        Call(port, "chain_getBlockByHash", "[" + json::Encode(*block->Find("hash")) + "]");
    ASSERT_TRUE(byHash && byHash->is_object()) << "block " << h << " by hash";
    EXPECT_EQ(*byHash->Find("height"), json::Value(static_cast<double>(h)));
  }
}

// Lines a store in need of repair, a failed load or a crashed round would
// leave: error and fatal entries of the structured logger (one JSON object
// per line in production mode) and the chain's failure lines.
std::vector<std::string> ErrorLines(const std::string& err) {
  std::vector<std::string> bad;
  for (const std::string& line : testutil::SplitLines(err)) {
    if (line.find(R"("level":"error")") != std::string::npos ||
        line.find(R"("level":"fatal")") != std::string::npos ||
        line.find(R"("level":"warn")") != std::string::npos ||
        line.find("❌") != std::string::npos) {
      bad.push_back(line);
    }
  }
  return bad;
}

uint64_t Seed() {
  if (const char* s = std::getenv("VLT_CRASH_SEED"); s != nullptr && *s != '\0') {
    return std::strtoull(s, nullptr, 10);
  }
  return std::random_device{}();
}

TEST(CrashConsistencyTest, SigkillAtRandomMomentsLosesNoReportedBlock) {
  const uint64_t seed = Seed();
  SCOPED_TRACE("VLT_CRASH_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);

  TempDir dir;
  const uint16_t port = testutil::PickFreePort();
  dir.WriteFile("node.yaml", "network: testnet\nblock_time: 1\nauto_mine: true\n"
                             "miner_address: vlt1zfp3xmkt2uhxw9x5ltz7ljkkm2r5t3v54pjk3e6fkk8mkhrq0x9gqwefqus\nrpc_host: 127.0.0.1\n"
                             "rpc_port: " + std::to_string(port) + "\n");
  const std::vector<std::string> args = {"-config", "node.yaml", "-data", "data", "-dev=false"};

  uint64_t highestSeen = 0;                 // highest height reported over RPC
  std::map<uint64_t, std::string> hashes;  // hash reported at each height

  // Records what the node reports now; false when it did not answer.
  auto observe = [&]() -> bool {
    auto h = Height(port);
    if (!h) return false;
    if (*h > highestSeen) highestSeen = *h;
    if (!hashes.contains(*h)) {
      if (auto hash = HashAt(port, *h)) hashes.emplace(*h, *hash);
    }
    return true;
  };

  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", highest height seen " +
                 std::to_string(highestSeen));
    auto started = Process::Start(VltdPath(), {.args = args, .cwd = dir.path()});
    ASSERT_TRUE(started.ok()) << started.error().message();
    Process& node = **started;

    // Readiness: the RPC port answers.
    std::optional<uint64_t> loaded;
    const auto readyBy = std::chrono::steady_clock::now() + kStartTimeout;
    while (!(loaded = Height(port)) && std::chrono::steady_clock::now() < readyBy) {
      ASSERT_FALSE(node.Wait(0ms).has_value()) << "node ended before answering RPC:\n"
                                               << node.Stderr();
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(loaded.has_value()) << "no RPC answer\n" << node.Stderr();

    // Nothing reported before the kill went missing.
    ASSERT_GE(*loaded, highestSeen) << node.Stderr();
    if (round > 0) {
      // The log is read by a thread of the test; under load it may lag the
      // RPC answer a little, so wait for the line rather than look once.
      EXPECT_TRUE(node.WaitForStderr("Blockchain state loaded: height=", kStartTimeout))
          << node.Stderr();
      EXPECT_THAT(node.Stderr(), Not(HasSubstr("Creating genesis block...")));
      EXPECT_THAT(node.Stderr(), Not(HasSubstr("Rebuilding transaction index")));
    }
    ExpectIndexAgrees(port, *loaded);
    for (const auto& [height, hash] : hashes) {
      EXPECT_EQ(HashAt(port, height), hash) << "block " << height << " changed";
    }
    ASSERT_FALSE(::testing::Test::HasFailure()) << node.Stderr();
    observe();

    // Half of the kills land at a random moment after readiness; the other
    // half at a random point after the height advanced, which spreads them
    // over the phases of a mining round (the save is one of them).
    const auto delay =
        std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 2500)(rng));
    if (round % 2 == 1) {
      const uint64_t from = highestSeen;
      const auto advanceBy = std::chrono::steady_clock::now() + 10s;
      while (highestSeen <= from && std::chrono::steady_clock::now() < advanceBy) {
        std::this_thread::sleep_for(20ms);
        observe();
      }
      ASSERT_GT(highestSeen, from) << "no block mined within 10 s\n" << node.Stderr();
    }
    const auto killAt = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < killAt) {
      observe();
      std::this_thread::sleep_for(
          std::min<std::chrono::nanoseconds>(30ms, killAt - std::chrono::steady_clock::now()));
    }

    ASSERT_FALSE(node.Wait(0ms).has_value()) << "node ended on its own:\n" << node.Stderr();
    ASSERT_TRUE(node.Signal(SIGKILL));
    auto status = node.Wait(kStopTimeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL) << status->ToString();
    EXPECT_THAT(ErrorLines(node.Stderr()), ::testing::IsEmpty()) << node.Stderr();
  }

  // The run mined across the kills rather than standing still.
  EXPECT_GE(highestSeen, static_cast<uint64_t>(kKills) / 2);

  // A last start, ended by a signal this time, still sees every block.
  auto last = Process::Start(VltdPath(), {.args = args, .cwd = dir.path()});
  ASSERT_TRUE(last.ok());
  ASSERT_TRUE((*last)->WaitForStderr("Press Ctrl+C to stop...", kStartTimeout)) << (*last)->Stderr();
  std::optional<uint64_t> finalHeight;
  const auto readyBy = std::chrono::steady_clock::now() + kStartTimeout;
  while (!(finalHeight = Height(port)) && std::chrono::steady_clock::now() < readyBy) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(finalHeight.has_value());
  EXPECT_GE(*finalHeight, highestSeen);
  for (const auto& [height, hash] : hashes) {
    EXPECT_EQ(HashAt(port, height), hash) << "block " << height << " changed";
  }
  ASSERT_TRUE((*last)->Signal(SIGTERM));
  auto st = (*last)->Wait(kStopTimeout);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->ExitedWith(0)) << st->ToString();
  EXPECT_THAT(ErrorLines((*last)->Stderr()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vlt
