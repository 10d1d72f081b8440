// The node seen from outside while it runs: /metrics read by the reference
// Prometheus text parser with its counters following blocks, peer traffic and
// requests; the system_* methods and `vlt status` / `vlt peers` over two
// connected nodes.

#include "common/http_client.h"
#include "common/process.h"
#include "common/test_keys.h"
#include "common/test_node.h"
#include "json/reader.h"
#include "json/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace vlt {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testutil::TestNode;

// A miner on its own P2P port, and a follower that dials it.
struct Pair {
  // Members are initialized in the order they are declared, so this has to stay above the two
  // nodes, which both read it.
  std::string minerAddress = testutil::MakeEd25519Key(9).address;
  TestNode miner{{.minerAddress = minerAddress,
                  .extraConfig = "auto_mine: true\nblock_time: 1\n",
                  .p2p = true}};
  // Must stay below miner, since its initializer calls miner.p2pAddress(). With auto_mine off it
  // makes no blocks on the timer, so its height follows the miner's.
  TestNode follower{{.minerAddress = minerAddress,
                     .extraConfig = "auto_mine: false\nblock_time: 1\n",
                     .p2p = true,
                     .bootPeers = {miner.p2pAddress()}}};

  // The miner goes first so that it is up when the follower dials it; if it fails, the follower is
  // not started at all.
  bool Start() { return miner.Start() && follower.Start(); }
};

using Labels = std::map<std::string, std::string>;

// One scrape as the reference parser read it.
struct Scrape {
  std::string error;                        // empty when parsed
  // Keyed by family name, which can differ from the sample name: the family vlt_rpc_requests has
  // samples called vlt_rpc_requests_total.
  std::map<std::string, std::string> types = {};  // family -> type
  std::map<std::pair<std::string, Labels>, double> samples = {};

  // Needs the exact label set, not a subset. An absent sample gives -1, which keeps it apart from
  // a real 0. In a difference of two scrapes this counts too: a series absent at first and at 3
  // later yields 3 - (-1) = 4, so the exact comparisons below need the series to be exposed from
  // the start.
  double Get(const std::string& name, const Labels& labels = {}) const {
    auto it = samples.find({name, labels});
    return it == samples.end() ? -1 : it->second;
  }
  // Looks through the values of all labels on all samples, whatever the label is called, so a
  // leaked name is found wherever it turns up.
  bool AnyLabelValue(const std::string& value) const {
    for (const auto& [key, v] : samples) {
      for (const auto& [k, lv] : key.second) {
        if (lv == value) return true;
      }
    }
    return false;
  }
};

// GET /metrics from `node`, parsed by the Python client's parser.
Scrape ScrapeNode(const TestNode& node) {
  // Every failure on the way returns a Scrape with only error set. Callers must test error first,
  // because the empty maps would otherwise read as missing metrics.
  Scrape s;
  auto client = testutil::HttpClient::Connect(node.rpcPort());
  if (!client.ok()) return {.error = client.error().message()};
  auto res = (*client)->Get("/metrics");
  if (!res.ok()) return {.error = res.error().message()};
  if (res->status != 200) return {.error = "status " + std::to_string(res->status)};
  // Compared as a whole, so a change of format version or charset fails here, before the parser
  // runs.
  if (res->Header("Content-Type") != "text/plain; version=0.0.4; charset=utf-8") {
    return {.error = "content type " + res->Header("Content-Type")};
  }
  // The parser is a separate process and takes a path, so the body goes through a file in the
  // node's directory. Each scrape of the same node overwrites it.
  const std::filesystem::path file = node.dir().path() / "scrape.txt";
  node.dir().WriteFile("scrape.txt", res->body);
  // Debian's interpreter, where python3-prometheus-client installs the parser.
  const std::string script =
      std::filesystem::path(testutil::TestDataDir()).parent_path() / "e2e" / "parse_metrics.py";
  testutil::RunResult r = testutil::RunProcess("/usr/bin/python3", {.args = {script, file}});
  if (!r.status.ExitedWith(0)) return {.error = "parser: " + r.err};
  auto parsed = json::Parse(r.out);
  if (!parsed.ok()) return {.error = "parser output: " + parsed.error().message()};
  for (const auto& [name, type] : parsed->Find("types")->as_object()) {
    s.types[name] = type.as_string();
  }
  // Each sample is an array of name, labels and value: ["vlt_peers", {"direction": "in"}, 1] is
  // stored under the pair of that name and label map with the value 1.
  for (const json::Value& sample : parsed->Find("samples")->as_array()) {
    const auto& a = sample.as_array();
    Labels labels;
    for (const auto& [k, v] : a[1].as_object()) labels[k] = v.as_string();
    s.samples[{a[0].as_string(), labels}] = a[2].as_number();
  }
  return s;
}

TEST(ObservabilityE2ETest, MetricsParseAndFollowBlocksPeersAndRequests) {
  Pair nodes;
  ASSERT_TRUE(nodes.Start());
  // A follower at height 1 has already received a block, so the peer connection is working before
  // the first scrape is taken.
  ASSERT_TRUE(nodes.follower.WaitForHeight(1, std::chrono::seconds(60)));

  const Scrape before = ScrapeNode(nodes.miner);
  ASSERT_EQ(before.error, "");
  // at() throws for a family that is missing, which fails the test just as a wrong type does.
  EXPECT_EQ(before.types.at("vlt_rpc_requests"), "counter");
  EXPECT_EQ(before.types.at("vlt_rpc_request_duration_seconds"), "histogram");
  EXPECT_EQ(before.types.at("vlt_block_save_duration_seconds"), "histogram");
  EXPECT_EQ(before.types.at("vlt_block_validation_duration_seconds"), "histogram");
  EXPECT_EQ(before.types.at("vlt_chain_height"), "gauge");
  EXPECT_EQ(before.types.at("vlt_store_size_bytes"), "gauge");

  // Requests of every outcome, one of them naming a method that does not
  // exist: it must be counted without becoming a label.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(nodes.miner.Call("chain_getNetworkInfo").ok());
  EXPECT_FALSE(nodes.miner.Call("no_such_method_4711").ok());
  // The method exists but gets a string where a height belongs, so it is counted under its own
  // name with status "error", unlike the unknown method above.
  EXPECT_FALSE(nodes.miner.Call("chain_getBlock", "[\"x\"]").ok());
  {
    // Sent as a raw HTTP post because the body is not JSON. No method can be read from it, so it
    // is expected under "other" with status "parse_error".
    auto client = testutil::HttpClient::Connect(nodes.miner.rpcPort());
    ASSERT_TRUE(client.ok());
    auto res = (*client)->Post("/", "{not json");
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, 400);
  }
  const uint64_t height = nodes.miner.Height();
  // Two more blocks after this reading guarantee that the block counters rise by at least 2
  // between the scrapes. Waiting for the follower as well means those blocks have crossed the
  // connection.
  ASSERT_TRUE(nodes.miner.WaitForHeight(height + 2, std::chrono::seconds(60)));
  ASSERT_TRUE(nodes.follower.WaitForHeight(height + 2, std::chrono::seconds(60)));

  const Scrape after = ScrapeNode(nodes.miner);
  ASSERT_EQ(after.error, "");
  auto delta = [&](const std::string& name, const Labels& labels) {
    return after.Get(name, labels) - before.Get(name, labels);
  };
  EXPECT_EQ(delta("vlt_rpc_requests_total", {{"method", "chain_getNetworkInfo"}, {"status", "ok"}}),
            3);
  EXPECT_EQ(delta("vlt_rpc_requests_total", {{"method", "other"}, {"status", "not_found"}}), 1);
  EXPECT_EQ(delta("vlt_rpc_requests_total", {{"method", "chain_getBlock"}, {"status", "error"}}), 1);
  EXPECT_EQ(delta("vlt_rpc_requests_total", {{"method", "other"}, {"status", "parse_error"}}), 1);
  EXPECT_FALSE(after.AnyLabelValue("no_such_method_4711"));
  // The requests above add up to 3 + 1 + 1 + 1 = 6. It is a lower bound, since other requests to
  // the miner between the scrapes may count too.
  EXPECT_GE(delta("vlt_rpc_request_duration_seconds_count", {}), 6);

  EXPECT_GE(delta("vlt_blocks_accepted_total", {}), 2);
  EXPECT_GE(delta("vlt_block_save_duration_seconds_count", {}), 2);
  // Lower bounds here and for the block counters, because the miner keeps adding a block about
  // every second while the scrape is taken.
  EXPECT_GE(after.Get("vlt_chain_height"), static_cast<double>(height + 2));
  EXPECT_GT(after.Get("vlt_store_size_bytes"), 0);
  // The follower dialled, so the miner sees one inbound peer. The outbound count has to be exposed
  // as 0; a missing series would read as -1 and fail.
  EXPECT_EQ(after.Get("vlt_peers", {{"direction", "in"}}), 1);
  EXPECT_EQ(after.Get("vlt_peers", {{"direction", "out"}}), 0);
  // The miner broadcasts each block it makes.
  const Labels blockOut{{"direction", "out"}, {"type", "block"}};
  EXPECT_GE(delta("vlt_peer_messages_total", blockOut), 2);
  EXPECT_GT(delta("vlt_peer_message_bytes_total", blockOut), 0);

  // The follower took those blocks from its peer, validated and stored them.
  const Scrape follower = ScrapeNode(nodes.follower);
  ASSERT_EQ(follower.error, "");
  // The follower is scraped only once, so its values are totals since its start and not
  // differences. It stands at height 2 or more by now, which is where the lower bounds of 2 come
  // from.
  EXPECT_EQ(follower.Get("vlt_peers", {{"direction", "out"}}), 1);
  EXPECT_GE(follower.Get("vlt_peer_messages_total", {{"direction", "in"}, {"type", "block"}}), 2);
  EXPECT_GE(follower.Get("vlt_blocks_accepted_total"), 2);
  EXPECT_GE(follower.Get("vlt_block_validation_duration_seconds_count"), 2);
  EXPECT_EQ(follower.Get("vlt_blocks_refused_total", {{"reason", "invalid"}}), 0);
}

TEST(ObservabilityE2ETest, SystemMethodsAndWalletSummaries) {
  Pair nodes;
  ASSERT_TRUE(nodes.Start());
  ASSERT_TRUE(nodes.follower.WaitForHeight(1, std::chrono::seconds(60)));

  // The follower dialled the miner: one outbound peer, with traffic both
  // ways.
  testutil::RpcReply peers = nodes.follower.Call("system_peers");
  ASSERT_TRUE(peers.ok()) << peers.ErrorMessage();
  EXPECT_EQ(peers.Num("count"), 1);
  const json::Value& peer = peers.result.Find("peers")->as_array().at(0);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // port is left open.
  EXPECT_EQ(peer.Find("address")->as_string().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(peer.Find("direction")->as_string(), "out");
  // The genesis the peer announced: the miner's own (each node stamps its
  // genesis with its start time).
  const std::string genesis = nodes.miner.Call("chain_getBlock", "[0]").Str("hash");
  EXPECT_EQ(peer.Find("genesis_hash")->as_string(), genesis);
  EXPECT_GT(peer.Find("bytes_in")->as_number(), 0);
  EXPECT_GT(peer.Find("bytes_out")->as_number(), 0);
  // A bound for a Unix time in seconds: zero or a small number such as an age in seconds would
  // fail.
  EXPECT_GT(peer.Find("last_seen")->as_number(), 1.7e9);
  testutil::RpcReply minerPeers = nodes.miner.Call("system_peers");
  ASSERT_TRUE(minerPeers.ok());
  EXPECT_EQ(minerPeers.result.Find("peers")->as_array().at(0).Find("direction")->as_string(), "in");

  testutil::RpcReply mining = nodes.miner.Call("system_mining");
  ASSERT_TRUE(mining.ok());
  EXPECT_TRUE(mining.result.Find("mining")->as_bool());
  EXPECT_EQ(mining.Num("block_time"), 1);
  EXPECT_EQ(mining.Str("miner_address"), nodes.minerAddress);
  // With a block time of 1 s the wait for the next block lies between 0 and 1. A node that does
  // not mine reports null instead, as the follower does below.
  EXPECT_THAT(mining.Num("next_block_in"), ::testing::AllOf(::testing::Ge(0), ::testing::Le(1)));
  testutil::RpcReply idle = nodes.follower.Call("system_mining");
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE(idle.result.Find("mining")->as_bool());
  EXPECT_TRUE(idle.result.Find("next_block_in")->is_null());

  testutil::RpcReply health = nodes.follower.Call("system_health");
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health.Str("status"), "healthy");
  EXPECT_EQ(health.Num("peers"), 1);
  EXPECT_GE(health.Num("height"), 1);
  EXPECT_GE(health.Num("uptime"), 0);
  EXPECT_TRUE(health.result.Find("warnings")->as_array().empty());

  const std::string url = "http://127.0.0.1:" + std::to_string(nodes.follower.rpcPort());
  testutil::RunResult status = testutil::RunProcess(testutil::VltPath(), {.args = {"status", "--rpc", url}});
  ASSERT_TRUE(status.status.ExitedWith(0)) << status.err;
  // MatchesRegex has to match the entire output, so (.|\n)* on both sides takes up the other
  // lines. The spaces are literal, which makes the column layout part of the check.
  EXPECT_THAT(status.out, MatchesRegex("(.|\n)*tip         [0-9a-f]{64}\n(.|\n)*"));
  EXPECT_THAT(status.out, MatchesRegex("(.|\n)*tip age     [0-9]+ (s|min)(.|\n)*"));
  EXPECT_THAT(status.out, HasSubstr("peers       1\n"));
  EXPECT_THAT(status.out, HasSubstr("mining      off\n"));
  EXPECT_THAT(status.out, HasSubstr("health      healthy\n"));
  testutil::RunResult minerStatus = testutil::RunProcess(
      testutil::VltPath(),
      {.args = {"status", "--rpc", "http://127.0.0.1:" + std::to_string(nodes.miner.rpcPort())}});
  // The range [01] follows from the block time of 1 s; a longer block time in Pair would need a
  // wider pattern.
  EXPECT_THAT(minerStatus.out,
              MatchesRegex("(.|\n)*mining      on, to " + nodes.minerAddress +
                           ", next block in [01] s\n(.|\n)*"));

  testutil::RunResult statusJson =
      testutil::RunProcess(testutil::VltPath(), {.args = {"status", "--json", "--rpc", url}});
  ASSERT_TRUE(statusJson.status.ExitedWith(0)) << statusJson.err;
  auto sj = json::Parse(statusJson.out);
  ASSERT_TRUE(sj.ok()) << statusJson.out;
  EXPECT_EQ(sj->Find("peers")->as_number(), 1);
  EXPECT_FALSE(sj->Find("mining")->as_bool());
  // 64 hex digits stand for a hash of 32 bytes.
  EXPECT_EQ(sj->Find("tip_hash")->as_string().size(), 64u);
  EXPECT_TRUE(sj->Find("tip_age")->is_number());

  testutil::RunResult list = testutil::RunProcess(testutil::VltPath(), {.args = {"peers", "--rpc", url}});
  ASSERT_TRUE(list.status.ExitedWith(0)) << list.err;
  // Nothing surrounds this pattern, so the output must be the header and exactly one peer row.
  // Column widths may vary, because the gaps are matched with " +".
  EXPECT_THAT(list.out, MatchesRegex("ADDRESS +DIR +HEIGHT +LAST SEEN +BYTES IN +BYTES OUT\n"
                                     "127\\.0\\.0\\.1:[0-9]+ +out +[0-9]+ +[0-9]+ s ago +[0-9]+ +"
                                     "[0-9]+\n"));
  testutil::RunResult listJson =
      testutil::RunProcess(testutil::VltPath(), {.args = {"peers", "--json", "--rpc", url}});
  ASSERT_TRUE(listJson.status.ExitedWith(0)) << listJson.err;
  auto lj = json::Parse(listJson.out);
  ASSERT_TRUE(lj.ok()) << listJson.out;
  EXPECT_EQ(lj->Find("count")->as_number(), 1);
}

}  // namespace
}  // namespace vlt
