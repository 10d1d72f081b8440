// `vlt bench` against the real programs: a small run on a node it starts
// itself, a run against a node started by the test (--rpc), and the block
// cap it hands to its own node.

#include "common/process.h"
#include "common/test_node.h"
#include "json/reader.h"
#include "json/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace vlt {
namespace {

using ::testing::HasSubstr;
using testutil::RunProcess;
using testutil::RunResult;
using testutil::TempDir;
using testutil::VltdPath;
using testutil::VltPath;

// Funding and confirming take a few block times; the machine may be loaded.
constexpr auto kRunLimit = std::chrono::minutes(4);

RunResult Bench(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "bench");
  return RunProcess(VltPath(), {.args = std::move(args), .cwd = dir.path()}, kRunLimit);
}

double Num(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_number() ? m->as_number() : -1;
}

// The members every --json answer has, whatever the run.
void ExpectShape(const json::Value& v) {
  ASSERT_TRUE(v.is_object());
  for (const char* key : {"submitted_per_s", "accepted_per_s", "confirmed_per_s", "confirm_p50_ms",
                          "confirm_p99_ms", "block_time", "submitted", "accepted", "confirmed"}) {
    SCOPED_TRACE(key);
    ASSERT_NE(v.Find(key), nullptr);
    EXPECT_TRUE(v.Find(key)->is_number());
  }
  ASSERT_NE(v.Find("refused"), nullptr);
  EXPECT_TRUE(v.Find("refused")->is_object());
  EXPECT_LE(Num(v, "confirm_p50_ms"), Num(v, "confirm_p99_ms"));
}

TEST(BenchCliTest, OwnNodeConfirmsEveryTransfer) {
  TempDir dir;
  // Two key types in turn, more transfers than keys: several transfers per
  // key, each spending an output of its own.
  RunResult r = Bench(dir, {"--vltd", VltdPath(), "--transactions", "20", "--keys", "3", "--type",
                            "ml-dsa-44,ed25519", "--connections", "2", "--block-time", "1",
                            "--json"});
  ASSERT_TRUE(r.status.ExitedWith(0)) << r.status.ToString() << "\n" << r.err;
  Result<json::Value> v = json::Parse(r.out);
  ASSERT_TRUE(v.ok()) << r.out;
  ExpectShape(*v);
  EXPECT_EQ(Num(*v, "submitted"), 20);
  EXPECT_EQ(Num(*v, "accepted"), 20);
  EXPECT_EQ(Num(*v, "confirmed"), 20);
  EXPECT_EQ(Num(*v, "block_time"), 1);
  EXPECT_TRUE(v->Find("refused")->as_object().empty()) << r.out;
  EXPECT_GT(Num(*v, "confirmed_per_s"), 0);
  // Its own node: the node's figures are there, and it is gone afterwards.
  EXPECT_GT(Num(*v, "node_peak_rss_mib"), 0);
  EXPECT_GE(Num(*v, "node_cpu_s"), 0);
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one JSON object on one line";
  EXPECT_THAT(r.err, HasSubstr("signing 20 transfers"));
}

TEST(BenchCliTest, LoadsARunningNodeFromAFundedKey) {
  TempDir dir;
  dir.WriteFile("pass", "bench passphrase\n");
  RunResult made = RunProcess(VltPath(), {.args = {"key", "new", "--type", "ed25519", "--out",
                                                   "funds.key", "--passphrase-file", "pass",
                                                   "--scrypt-log-n", "10"},
                                          .cwd = dir.path()});
  ASSERT_TRUE(made.status.ExitedWith(0)) << made.err;
  const std::string address = made.out.substr(0, made.out.size() - 1);
  testutil::TestNode node(
      {.minerAddress = address, .extraConfig = "auto_mine: true\nblock_time: 1\n"});
  ASSERT_TRUE(node.Start()) << node.Stderr();
  const std::string url = "http://127.0.0.1:" + std::to_string(node.rpcPort());

  RunResult r = Bench(dir, {"--rpc", url, "--key", "funds.key", "--passphrase-file", "pass",
                            "--transactions", "10", "--keys", "2", "--json"});
  ASSERT_TRUE(r.status.ExitedWith(0)) << r.status.ToString() << "\n" << r.err;
  Result<json::Value> v = json::Parse(r.out);
  ASSERT_TRUE(v.ok()) << r.out;
  ExpectShape(*v);
  EXPECT_EQ(Num(*v, "confirmed"), 10);
  EXPECT_EQ(Num(*v, "block_time"), 1);
  // Nothing of a node it did not start.
  EXPECT_TRUE(v->Find("node_cpu_s")->is_null());
  EXPECT_TRUE(v->Find("node_peak_rss_mib")->is_null());

  // The table form, and a wrong passphrase refused before anything is sent.
  RunResult table = Bench(dir, {"--rpc", url, "--key", "funds.key", "--passphrase-file", "pass",
                                "--transactions", "2", "--keys", "1"});
  ASSERT_TRUE(table.status.ExitedWith(0)) << table.err;
  for (const char* row : {"submitted/s ", "accepted/s ", "confirmed/s ", "confirm p50/p99 ",
                          "refused ", "node CPU         n/a (remote node)\n"}) {
    EXPECT_THAT(table.out, HasSubstr(row));
  }
  dir.WriteFile("wrong", "not it\n");
  RunResult wrong = Bench(dir, {"--rpc", url, "--key", "funds.key", "--passphrase-file", "wrong",
                                "--transactions", "2"});
  EXPECT_TRUE(wrong.status.ExitedWith(1));
  EXPECT_THAT(wrong.err, HasSubstr("wrong passphrase"));
}

TEST(BenchCliTest, HandsTheBlockCapToItsNode) {
  TempDir dir;
  RunResult r = Bench(dir, {"--vltd", VltdPath(), "--transactions", "12", "--keys", "2",
                            "--block-transactions", "5", "--json"});
  ASSERT_TRUE(r.status.ExitedWith(0)) << r.status.ToString() << "\n" << r.err;
  Result<json::Value> v = json::Parse(r.out);
  ASSERT_TRUE(v.ok()) << r.out;
  EXPECT_EQ(Num(*v, "confirmed"), 12);
  EXPECT_EQ(Num(*v, "block_transactions"), 5);
  // Five transfers a block at most (and the coinbase).
  EXPECT_LE(Num(*v, "largest_block"), 6);
  EXPECT_GE(Num(*v, "blocks"), 3);
}

// Fees drawn over a range: every transfer's output carries its fee, so all
// of them are valid and confirmed, and the report groups them in four
// quartiles of rising rates.
TEST(BenchCliTest, FeeSpreadReportsQuartiles) {
  TempDir dir;
  RunResult r = Bench(dir, {"--vltd", VltdPath(), "--transactions", "16", "--keys", "4", "--type",
                            "ed25519", "--block-transactions", "4", "--fee-spread", "0.0001:0.01",
                            "--json"});
  ASSERT_TRUE(r.status.ExitedWith(0)) << r.status.ToString() << "\n" << r.err;
  Result<json::Value> v = json::Parse(r.out);
  ASSERT_TRUE(v.ok()) << r.out;
  EXPECT_EQ(Num(*v, "confirmed"), 16);
  EXPECT_TRUE(v->Find("refused")->as_object().empty()) << r.out;
  EXPECT_EQ(v->Find("fee_spread")->Find("min")->as_string(), "0.00010000");
  const json::Value* quartiles = v->Find("fee_quartiles");
  ASSERT_TRUE(quartiles != nullptr && quartiles->is_array()) << r.out;
  ASSERT_EQ(quartiles->as_array().size(), 4u);
  double previous = 0;
  for (const json::Value& q : quartiles->as_array()) {
    EXPECT_EQ(Num(q, "transfers"), 4) << r.out;
    EXPECT_EQ(Num(q, "confirmed"), 4) << r.out;
    // 0.0001 coins over an Ed25519 transfer's under 1000 bytes: 10 a byte at least.
    EXPECT_GE(Num(q, "lowest_fee_rate"), std::max(previous, 10.0)) << r.out;
    EXPECT_LE(Num(q, "confirm_p50_ms"), Num(q, "confirm_p90_ms"));
    previous = Num(q, "highest_fee_rate");
  }
}

}  // namespace
}  // namespace vlt
