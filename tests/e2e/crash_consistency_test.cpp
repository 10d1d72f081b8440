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

#include "common/build_kind.h"
#include "common/process.h"
#include "common/test_node.h"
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
using testutil::TestNode;

// Half as many under a sanitizer: the normal build runs all of them, and each
// kill there takes the same paths.
constexpr int kKills = testutil::kSanitizerBuild ? 25 : 50;

// The "result" member of a call, or nothing when the node does not answer
// (not up yet, or just killed).
std::optional<json::Value> Call(const TestNode& node, const std::string& method,
                                const std::string& params = "[]") {
  testutil::RpcReply r = node.Call(method, params);
  if (!r.ok() || r.result.is_null()) return std::nullopt;
  return r.result;
}

std::optional<uint64_t> Height(const TestNode& node) {
  auto r = Call(node, "chain_getBlockHeight");
  if (!r || !r->is_object()) return std::nullopt;
  const json::Value* h = r->Find("height");
  if (h == nullptr || !h->is_number()) return std::nullopt;
  return static_cast<uint64_t>(h->as_number());
}

std::optional<std::string> HashAt(const TestNode& node, uint64_t height) {
  const std::string hash = node.BlockHash(height);
  if (hash.empty()) return std::nullopt;
  return hash;
}

// Checks the index against the chain up to `tip` through the RPC methods
// that read it.
void ExpectIndexAgrees(const TestNode& node, uint64_t tip) {
  for (uint64_t h = 0; h <= tip; ++h) {
    auto block = Call(node, "chain_getBlock", "[" + std::to_string(h) + "]");
    ASSERT_TRUE(block && block->is_object()) << "block " << h;
    const json::Value* hashes = block->Find("tx_hashes");
    ASSERT_TRUE(hashes != nullptr && hashes->is_array()) << "block " << h;
    for (size_t i = 0; i < hashes->as_array().size(); ++i) {
      const std::string hash = json::Encode(hashes->as_array()[i]);
      auto tx = Call(node, "chain_getTransaction", "[" + hash + "]");
      ASSERT_TRUE(tx && tx->is_object()) << "transaction " << hash << " of block " << h;
      EXPECT_EQ(*tx->Find("block_height"), json::Value(static_cast<double>(h))) << hash;
      EXPECT_EQ(*tx->Find("position"), json::Value(static_cast<double>(i))) << hash;
    }
    auto byHash =
        Call(node, "chain_getBlockByHash", "[" + json::Encode(*block->Find("hash")) + "]");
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

  TestNode node({.extraConfig = "network: testnet\nblock_time: 1\nauto_mine: true\n"});

  uint64_t highestSeen = 0;                 // highest height reported over RPC
  std::map<uint64_t, std::string> hashes;  // hash reported at each height

  // Records what the node reports now; false when it did not answer.
  auto observe = [&]() -> bool {
    auto h = Height(node);
    if (!h) return false;
    if (*h > highestSeen) highestSeen = *h;
    if (!hashes.contains(*h)) {
      if (auto hash = HashAt(node, *h)) hashes.emplace(*h, *hash);
    }
    return true;
  };

  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", highest height seen " +
                 std::to_string(highestSeen));
    // Readiness: the ready line is logged and the RPC port answers.
    ASSERT_TRUE(node.Start()) << "node did not come up:\n" << node.Stderr();
    std::optional<uint64_t> loaded = Height(node);
    ASSERT_TRUE(loaded.has_value()) << "no RPC answer\n" << node.Stderr();

    // Nothing reported before the kill went missing.
    ASSERT_GE(*loaded, highestSeen) << node.Stderr();
    if (round > 0) {
      // The log is read by a thread of the test; under load it may lag the
      // RPC answer a little, so wait for the line rather than look once.
      EXPECT_TRUE(node.WaitForLog("Blockchain state loaded: height="))
          << node.Stderr();
      EXPECT_THAT(node.Stderr(), Not(HasSubstr("Creating genesis block...")));
      EXPECT_THAT(node.Stderr(), Not(HasSubstr("Rebuilding transaction index")));
    }
    ExpectIndexAgrees(node, *loaded);
    for (const auto& [height, hash] : hashes) {
      EXPECT_EQ(HashAt(node, height), hash) << "block " << height << " changed";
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

    ASSERT_TRUE(node.Running()) << "node ended on its own:\n" << node.Stderr();
    testutil::ExitStatus status = node.Kill();
    EXPECT_EQ(status.signal, SIGKILL) << status.ToString();
    EXPECT_THAT(ErrorLines(node.Stderr()), ::testing::IsEmpty()) << node.Stderr();
  }

  // The run mined across the kills rather than standing still.
  EXPECT_GE(highestSeen, static_cast<uint64_t>(kKills) / 2);

  // A last start, ended by a signal this time, still sees every block.
  ASSERT_TRUE(node.Start()) << node.Stderr();
  std::optional<uint64_t> finalHeight = Height(node);
  ASSERT_TRUE(finalHeight.has_value());
  EXPECT_GE(*finalHeight, highestSeen);
  for (const auto& [height, hash] : hashes) {
    EXPECT_EQ(HashAt(node, height), hash) << "block " << height << " changed";
  }
  testutil::ExitStatus st = node.StopWith({SIGTERM});
  EXPECT_TRUE(st.ExitedWith(0)) << st.ToString();
  EXPECT_THAT(ErrorLines(node.Stderr()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vlt
