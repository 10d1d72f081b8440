// The figures of a `vlt bench` run: percentiles, refusal reasons, and the
// JSON object scripts read.

#include "loadgen/report.h"

#include "loadgen/bench.h"

#include "json/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <sstream>
#include <utility>

namespace vlt::loadgen {
namespace {

using ::testing::HasSubstr;

// Nearest rank sorts the values and takes the one at rank p/100 times the count, rounded up and at
// least 1. For four values p50 gives rank 2, and p99 gives 3.96, so rank 4. No values give 0, and
// p0 gives the smallest.
TEST(BenchReportTest, PercentileByNearestRank) {
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);  // unsorted on purpose
  struct Case {
    std::vector<double> values;
    double p;
    double want;
  };
  const Case cases[] = {
      {{}, 50, 0},
      {{7}, 50, 7},
      {{7}, 99, 7},
      {{3, 1, 2}, 50, 2},
      {{1, 2, 3, 4}, 50, 2},
      {{1, 2, 3, 4}, 99, 4},
      {hundred, 50, 50},
      {hundred, 99, 99},
      {hundred, 100, 100},
      {hundred, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values.size()) + " values, p" + std::to_string(c.p));
    // Exact comparison of doubles works here because the result is one of the inputs, never a
    // value interpolated between two.
    EXPECT_EQ(Percentile(c.values, c.p), c.want);
  }
}

// Quartiles by fee rate: ranked (equal rates in the order given), cut by
// rank, times over the confirmed transfers of each.
TEST(BenchReportTest, FeeQuartilesRankByRate) {
  using Ms = std::optional<double>;
  // Expected figures of one quartile. The times stay empty when none of its transfers confirmed,
  // which is different from a time of 0.
  struct Want {
    uint64_t lowest, highest, transfers, confirmed;
    Ms p50, p90;
  };
  struct Case {
    std::string name;
    std::vector<FeeSample> samples;
    std::array<Want, 4> want;
  };
  // A quartile that received no transfers has zero rates and counts, and no times.
  const Want none{0, 0, 0, 0, {}, {}};
  // Eight transfers given out of order: the two cheapest waited longest.
  const std::vector<FeeSample> eight = {{40, 900}, {5, 3000}, {70, 800}, {10, 2500},
                                        {20, 1900}, {30, 1100}, {90, 700}, {3, {}}};
  // Forty: rate r waits 100 * (40 - r) ms, every fifth of the lowest
  // quartile never confirmed.
  std::vector<FeeSample> forty;
  // Built from the highest rate down, so the quartiles come out right only if the samples are
  // sorted first.
  for (uint64_t r = 40; r >= 1; --r) {
    // Rates 5 and 10 get no time, which leaves eight waits in the lowest quartile: 3100 to 3400
    // and 3600 to 3900. Its p50 is the fourth, 3400, and its p90 is rank 7.2 rounded up, the
    // eighth, 3900.
    forty.push_back({r, r <= 10 && r % 5 == 0 ? Ms{} : Ms{100.0 * static_cast<double>(40 - r)}});
  }
  // In these cases the transfer at zero-based rank i of n falls in quartile i * 4 / n, rounded
  // down. With two transfers the second goes to 1 * 4 / 2 = 2, the third quartile, so the second
  // and fourth stay empty. The equal rates carry different times to show that ties keep their
  // input order.
  const Case cases[] = {
      {"none", {}, {none, none, none, none}},
      {"one", {{7, 1000}}, {Want{7, 7, 1, 1, 1000, 1000}, none, none, none}},
      {"two", {{9, 100}, {2, {}}}, {Want{2, 2, 1, 0, {}, {}}, none, Want{9, 9, 1, 1, 100, 100}, none}},
      {"eight",
       eight,
       {Want{3, 5, 2, 1, 3000, 3000}, Want{10, 20, 2, 2, 1900, 2500}, Want{30, 40, 2, 2, 900, 1100},
        Want{70, 90, 2, 2, 700, 800}}},
      {"equal rates split by rank",
       {{4, 10}, {4, 20}, {4, 30}, {4, 40}},
       {Want{4, 4, 1, 1, 10, 10}, Want{4, 4, 1, 1, 20, 20}, Want{4, 4, 1, 1, 30, 30},
        Want{4, 4, 1, 1, 40, 40}}},
      {"forty",
       forty,
       {Want{1, 10, 10, 8, 3400, 3900}, Want{11, 20, 10, 10, 2400, 2800},
        Want{21, 30, 10, 10, 1400, 1800}, Want{31, 40, 10, 10, 400, 800}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::array<FeeQuartile, 4> got = FeeQuartiles(c.samples);
    for (size_t q = 0; q < 4; ++q) {
      SCOPED_TRACE(q);
      EXPECT_EQ(got[q].lowestRate, c.want[q].lowest);
      EXPECT_EQ(got[q].highestRate, c.want[q].highest);
      EXPECT_EQ(got[q].transfers, c.want[q].transfers);
      EXPECT_EQ(got[q].confirmed, c.want[q].confirmed);
      // Comparing optionals means an empty time matches only an empty one, so a quartile without
      // confirmations can't pass by reporting 0.
      EXPECT_EQ(got[q].p50Ms, c.want[q].p50);
      EXPECT_EQ(got[q].p90Ms, c.want[q].p90);
    }
  }
}

TEST(BenchReportTest, FeeQuartilesInTheTableAndJson) {
  BenchReport r;
  // The spread is held in the smallest unit and printed with eight decimals, so 100000 becomes
  // 0.00100000 coins.
  r.feeSpread = std::pair<uint64_t, uint64_t>{0, 100000};
  // Four samples put one in each quartile, so both percentiles of a row equal that sample's time.
  r.feeSamples = {{1, 2100}, {2, 2000}, {50, 900}, {120, 800}};
  std::ostringstream table;
  PrintBenchTable(table, r);
  EXPECT_THAT(table.str(), HasSubstr("fee spread       0.00000000 to 0.00100000 coins a transfer"));
  // The columns are the rate range, transfers, confirmed, p50 and p90. Their widths are part of
  // the match.
  EXPECT_THAT(table.str(), HasSubstr("  lowest         1-1                 1          1       2100       2100\n"));
  EXPECT_THAT(table.str(), HasSubstr("  highest        120-120             1          1        800        800\n"));
  const std::string j = json::Encode(BenchJson(r));
  // Members are expected in alphabetical order, which is why max precedes min.
  EXPECT_THAT(j, HasSubstr("\"fee_spread\":{\"max\":\"0.00100000\",\"min\":\"0.00000000\"}"));
  EXPECT_THAT(j, HasSubstr("{\"confirm_p50_ms\":900,\"confirm_p90_ms\":900,\"confirmed\":1,"
                           "\"highest_fee_rate\":50,\"lowest_fee_rate\":50,\"transfers\":1}"));
  // Without a spread neither appears in the table, and both are null.
  std::ostringstream plain;
  PrintBenchTable(plain, BenchReport{});
  // This rejects the letters "fee" anywhere in the table, so a new row containing them would fail
  // here even if it has nothing to do with the spread.
  EXPECT_THAT(plain.str(), ::testing::Not(HasSubstr("fee")));
  EXPECT_THAT(json::Encode(BenchJson(BenchReport{})), HasSubstr("\"fee_quartiles\":null,\"fee_spread\":null"));
}

// The reason is the text before the first colon, cut to 120 characters, or a placeholder when that
// text is empty. Dropping the detail puts "5 < 6" and other amounts in one group instead of one
// group per message.
TEST(BenchReportTest, RefusalReasonsGroupByTheirLeadingText) {
  const std::pair<std::string, std::string> cases[] = {
      {"failed to add transaction to mempool (mempool full)",
       "failed to add transaction to mempool (mempool full)"},
      {"insufficient inputs: 5 < 6", "insufficient inputs"},
      {"invalid transaction: bad json: x", "invalid transaction"},
      {"", "(no message)"},
      {": nothing before", "(no message)"},
      {std::string(500, 'x'), std::string(120, 'x')},
  };
  for (const auto& [message, reason] : cases) {
    EXPECT_EQ(RefusalReason(message), reason) << message;
  }
}

// A finished run whose figures divide evenly: 9 submitted in 0.5 s is 18 a second, 8 accepted is
// 16, and 8 confirmed in 2 s is 4. The tests below depend on these numbers, so changing one here
// changes their expected text.
BenchReport Sample() {
  BenchReport r;
  r.keyTypes = {"ML-DSA-44"};
  r.keys = 4;
  r.transactions = 10;
  r.connections = 2;
  r.blockTime = 1;
  r.submitted = 9;
  r.accepted = 8;
  r.confirmed = 8;
  // These are finished reasons, printed as they stand. The colon in the second is not a place to
  // cut.
  r.refused = {{"invalid transaction", 1}, {"transport: Connection reset by peer", 1}};
  r.submitSeconds = 0.5;
  r.confirmSeconds = 2;
  // Eight values: p50 is the fourth, 1200, and p99 is rank 7.92 rounded up, the eighth, 2000.
  r.confirmLatencyMs = {900, 1000, 1100, 1200, 1300, 1400, 1500, 2000};
  r.blocks = 2;
  r.largestBlock = 7;
  // Over the 2 measured seconds this is 15% of one core.
  r.nodeCpuSeconds = 0.3;
  r.measuredSeconds = 2;
  r.nodePeakRssBytes = 100 * 1048576;
  return r;
}

TEST(BenchReportTest, JsonCarriesTheRatesLatencyAndRefusals) {
  const std::string json = json::Encode(BenchJson(Sample()));
  // The trailing comma closes each number, so 18 can't match 180. The null for block_transactions
  // comes from Sample leaving it unset.
  for (const char* member :
       {"\"submitted_per_s\":18,", "\"accepted_per_s\":16,", "\"confirmed_per_s\":4,",
        "\"confirm_p50_ms\":1200,", "\"confirm_p99_ms\":2000,", "\"block_time\":1,",
        "\"refused\":{\"invalid transaction\":1,\"transport: Connection reset by peer\":1}",
        "\"node_cpu_s\":0.3,", "\"node_peak_rss_mib\":100,", "\"block_transactions\":null,"}) {
    EXPECT_THAT(json, HasSubstr(member));
  }
  // A remote node: no figures of its own, and no latency without a
  // confirmation.
  BenchReport remote = Sample();
  remote.ownNode = false;
  remote.nodeCpuSeconds.reset();
  remote.nodePeakRssBytes.reset();
  // Only the latencies are cleared, while confirmed stays 8. Percentile returns 0 for an empty
  // list, so BenchJson has to write null for this case itself.
  remote.confirmLatencyMs.clear();
  const std::string r = json::Encode(BenchJson(remote));
  for (const char* member : {"\"node_cpu_s\":null", "\"node_peak_rss_mib\":null",
                             "\"confirm_p50_ms\":null", "\"node\":\"remote\""}) {
    EXPECT_THAT(r, HasSubstr(member));
  }
}

TEST(BenchReportTest, TableShowsOneRowPerFigure) {
  std::ostringstream own;
  PrintBenchTable(own, Sample());
  // The newline at the end of each row pins its whole tail, units included.
  for (const char* row : {"submitted/s      18.0  (9 in 0.500 s)\n",
                          "confirmed/s      4.0  (8 in 2.000 s)\n",
                          "confirm p50/p99  1200 ms / 2000 ms\n", "refused          2\n",
                          "                       1  invalid transaction\n",
                          "node CPU         0.30 s over 2.0 s (15% of one core)\n",
                          "node peak RSS    100.0 MiB\n"}) {
    EXPECT_THAT(own.str(), HasSubstr(row));
  }
  BenchReport remote = Sample();
  // The optional figure alone decides this row: ownNode is not changed here, and the missing CPU
  // time is enough to print n/a.
  remote.nodeCpuSeconds.reset();
  remote.nodePeakRssBytes.reset();
  std::ostringstream r;
  PrintBenchTable(r, remote);
  EXPECT_THAT(r.str(), HasSubstr("node CPU         n/a (remote node)\n"));
}

// The node's own figures the bench adds: the mempool bounds it gave its
// node and its own CPU time, in both forms; null for a remote node.
TEST(BenchReportTest, ShowsTheMempoolItGaveItsNodeAndItsOwnCpu) {
  BenchReport own = Sample();
  own.mempoolTransactions = 40082;
  // 323 MiB is 338690048 bytes; the table shows the first form and the JSON the second.
  own.mempoolBytes = uint64_t{323} << 20;
  // 0.1 s over the 2 measured seconds gives the 5% in the table.
  own.clientCpuSeconds = 0.1;
  std::ostringstream table;
  PrintBenchTable(table, own);
  for (const char* row : {"node mempool     at most 40082 transactions, 323 MiB\n",
                          "vlt CPU          0.10 s (5% of one core)\n"}) {
    EXPECT_THAT(table.str(), HasSubstr(row));
  }
  const std::string json = json::Encode(BenchJson(own));
  for (const char* member :
       {"\"mempool_max_txs\":40082,", "\"mempool_max_bytes\":338690048,", "\"client_cpu_s\":0.1,"}) {
    EXPECT_THAT(json, HasSubstr(member));
  }
  const std::string remote = json::Encode(BenchJson(Sample()));
  for (const char* member : {"\"mempool_max_txs\":null", "\"mempool_max_bytes\":null"}) {
    EXPECT_THAT(remote, HasSubstr(member));
  }
}

// The pool of the node the bench starts holds the whole run, never less
// than a default node's.
TEST(BenchReportTest, MempoolBoundsHoldTheWholeRun) {
  struct Case {
    uint64_t transfers;
    uint64_t transactions;
    uint64_t bytes;
  };
  // The byte bound allows 8192 for each transfer and 131072 for each transaction on top of them.
  // For 40,000 transfers that is 327,680,000 + 10,747,904 = 338,427,904, well above the 64 MiB
  // floor that small runs get.
  const Case cases[] = {
      {1, 50'000, uint64_t{64} << 20},          // the defaults
      {1000, 50'000, uint64_t{64} << 20},
      {40'000, 40'000 + 82, 40'000 * 8192 + 82 * 131072},
      {100'000, 100'000 + 202, 100'000 * 8192 + 202 * 131072},
  };
  for (const Case& c : cases) {
    const BenchMempoolBounds b = MempoolBoundsFor(c.transfers);
    // The two bounds have separate floors. For 40,000 transfers the count of 40,082 is still
    // raised to 50,000, although the byte bound already exceeds its own default.
    EXPECT_EQ(b.transactions, std::max<uint64_t>(c.transactions, 50'000)) << c.transfers;
    EXPECT_EQ(b.bytes, c.bytes) << c.transfers;
    // An ML-DSA-44 transfer is about 5.6 KB encoded.
    EXPECT_GE(b.bytes, c.transfers * 5700) << c.transfers;
  }
}

}  // namespace
}  // namespace vlt::loadgen
