// The node's metrics registry in-process: label values outside the fixed
// sets fold into "other", scrape-time gauges read their sources at each
// Render, and the miner's countdown.

#include "cmd/vltd/observability.h"
#include "metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vlt::node {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(NodeMetrics, OutsideValuesFoldIntoOtherAndAddNoSeries) {
  std::unique_ptr<metrics::Metrics> m = NewNodeMetrics();
  // Rendered before anything is counted, as the baseline for the line count at the end.
  const std::string empty = m->Render();
  m->PeerMessage(metrics::Direction::In, "block", 100);
  m->PeerMessage(metrics::Direction::In, "made_up_type", 7);
  m->PeerMessage(metrics::Direction::Out, "", 5);  // an undecodable line
  m->RPCRequest("chain_getBlock", metrics::kRPCOk, 0.002);
  m->RPCRequest("made_up_method", metrics::kRPCNotFound, 0.001);
  // Method and status fold separately: here the known method keeps its label and only the status
  // becomes "other".
  m->RPCRequest("chain_getBlock", "made_up_status", 0.001);
  m->BlockRefused(metrics::RefuseReason::NotNext);
  const std::string text = m->Render();

  EXPECT_THAT(text, HasSubstr("vlt_peer_messages_total{direction=\"in\",type=\"block\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("vlt_peer_message_bytes_total{direction=\"in\",type=\"block\"} 100\n"));
  EXPECT_THAT(text, HasSubstr("vlt_peer_messages_total{direction=\"in\",type=\"other\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("vlt_peer_message_bytes_total{direction=\"out\",type=\"other\"} 5\n"));
  EXPECT_THAT(text, HasSubstr("vlt_rpc_requests_total{method=\"chain_getBlock\",status=\"ok\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("vlt_rpc_requests_total{method=\"other\",status=\"not_found\"} 1\n"));
  EXPECT_THAT(text,
              HasSubstr("vlt_rpc_requests_total{method=\"chain_getBlock\",status=\"other\"} 1\n"));
  // The duration count has no labels, so it takes in all three requests, including the two with a
  // folded label.
  EXPECT_THAT(text, HasSubstr("vlt_rpc_request_duration_seconds_count 3\n"));
  EXPECT_THAT(text, HasSubstr("vlt_blocks_refused_total{reason=\"not_next\"} 1\n"));
  EXPECT_THAT(text, Not(HasSubstr("made_up")));
  // Counting changed values, never the set of series.
  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  // Each series takes a line of its own, so equal counts show that the unknown names changed
  // existing lines and added none. Names sent from outside therefore cannot make the output grow.
  EXPECT_EQ(lines(text), lines(empty));
  // Every method the node serves has its own label.
  EXPECT_THAT(text, HasSubstr("method=\"system_health\""));
}

TEST(NodeMetrics, RequestsCountInTheirOwnRegistry) {
  // Two registries in turn on one thread, one of them made again where the
  // other was freed: each request lands in the registry it was given to.
  const std::string okLine = "vlt_rpc_requests_total{method=\"chain_getBlock\",status=\"ok\"} ";
  const std::string errorLine =
      "vlt_rpc_requests_total{method=\"chain_getBlock\",status=\"error\"} ";
  std::unique_ptr<metrics::Metrics> a = NewNodeMetrics();
  std::unique_ptr<metrics::Metrics> b = NewNodeMetrics();
  // The calls alternate between the registries, so a counter remembered per thread without regard
  // to its registry would send a later call to the wrong one. In the end a has to show 2 ok and 1
  // error, and b has to show 1 ok.
  a->RPCRequest("chain_getBlock", metrics::kRPCOk, 0.001);
  b->RPCRequest("chain_getBlock", metrics::kRPCOk, 0.001);
  a->RPCRequest("chain_getBlock", metrics::kRPCError, 0.001);
  a->RPCRequest("chain_getBlock", metrics::kRPCOk, 0.001);
  EXPECT_THAT(a->Render(), HasSubstr(okLine + "2\n"));
  EXPECT_THAT(a->Render(), HasSubstr(errorLine + "1\n"));
  EXPECT_THAT(b->Render(), HasSubstr(okLine + "1\n"));
  // b is freed before c is made, so c may get the same address. Anything remembered by address
  // alone would then take c for b; c has to start at zero and show exactly 1 after its single
  // request.
  b.reset();
  std::unique_ptr<metrics::Metrics> c = NewNodeMetrics();
  c->RPCRequest("chain_getBlock", metrics::kRPCOk, 0.001);
  EXPECT_THAT(c->Render(), HasSubstr(okLine + "1\n"));
  EXPECT_THAT(a->Render(), HasSubstr(okLine + "2\n"));
}

TEST(NodeMetrics, GaugesReadTheirSourcesAtEachScrape) {
  std::unique_ptr<metrics::Metrics> m = NewNodeMetrics();
  // The sources capture height and evictions by reference, so both variables have to be alive at
  // every Render, and a change to them shows up in the next one without another SetSources.
  uint64_t height = 3;
  metrics::Sources s;
  s.height = [&] { return height; };
  s.peersOut = [] { return uint64_t{2}; };
  uint64_t evictions = 3;
  s.mempoolEvictions = [&] { return evictions; };
  m->SetSources(std::move(s));
  const std::string first = m->Render();
  EXPECT_THAT(first, HasSubstr("vlt_chain_height 3\n"));
  // This value is read from a source like the gauges, but it has to be announced as a counter.
  EXPECT_THAT(first, HasSubstr("# TYPE vlt_mempool_evictions_total counter\n"));
  EXPECT_THAT(first, HasSubstr("vlt_mempool_evictions_total 3\n"));
  height = 4;
  evictions = 5;
  const std::string text = m->Render();
  EXPECT_THAT(text, HasSubstr("vlt_mempool_evictions_total 5\n"));
  EXPECT_THAT(text, HasSubstr("vlt_chain_height 4\n"));
  EXPECT_THAT(text, HasSubstr("vlt_peers{direction=\"out\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("vlt_peers{direction=\"in\"} 0\n"));  // no source: 0
}

TEST(SecondsToNextTick, RoundsUpWithinThePeriod) {
  using namespace std::chrono;
  // A fixed start instead of the clock's current reading keeps the cases independent of when the
  // test runs.
  const steady_clock::time_point start{seconds(1000)};
  // With a period of 5 s the result stays between 1 and 5. 4001 ms leaves 999 ms, rounded up to 1.
  // Exactly 5000 ms starts a new period and gives 5, not 0. 12500 ms is 2500 ms into the third
  // period, so 2500 ms are left, rounded up to 3.
  const struct {
    milliseconds elapsed;
    uint64_t want;
  } cases[] = {
      {milliseconds(0), 5},    {milliseconds(1), 5},    {milliseconds(999), 5},
      {milliseconds(1000), 4}, {milliseconds(4001), 1}, {milliseconds(5000), 5},
      {milliseconds(12500), 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecondsToNextTick(start, start + c.elapsed, seconds(5)), c.want) << c.elapsed.count();
  }
  // A clock reading before the start counts as the start.
  EXPECT_EQ(SecondsToNextTick(start, start - seconds(3), seconds(5)), 5u);
}

}  // namespace
}  // namespace vlt::node
