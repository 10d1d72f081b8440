// What one `vlt bench` run measured, and its two printed forms: a table for
// people and one JSON object for scripts.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include "json/value.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlt::loadgen {

// One accepted transfer of a run with --fee-spread: the rate its fee pays
// and, when a block carried it, the time from sending it to seeing it there.
struct FeeSample {
  uint64_t feeRate = 0;  // base units per byte, rounded down as the node ranks it
  std::optional<double> confirmMs;
};

// The transfers of one fee quartile: the rates they paid, how many a block
// carried, and the median and 90th percentile of their confirm times (over
// those carried; nothing when none was).
struct FeeQuartile {
  uint64_t lowestRate = 0;
  uint64_t highestRate = 0;
  uint64_t transfers = 0;
  uint64_t confirmed = 0;
  std::optional<double> p50Ms;
  std::optional<double> p90Ms;
};

// The samples in four quartiles by fee rate, lowest first: ranked by rate
// (equal rates in the order given) and the one of rank r among n put in
// quartile r * 4 / n, so sizes differ by one at most. Fewer than four
// samples leave some quartiles empty (all zero, no times).
std::array<FeeQuartile, 4> FeeQuartiles(std::vector<FeeSample> samples);

struct BenchReport {
  // How the run was set up.
  std::vector<std::string> keyTypes;  // display names, in the order keys take them
  uint64_t keys = 0;
  uint64_t transactions = 0;  // transfers signed for the run
  uint64_t connections = 0;
  uint64_t blockTime = 0;                     // seconds, as the node runs
  std::optional<uint64_t> blockTransactions;  // the block cap given to the node, if any
  bool ownNode = true;                        // false: a node named by --rpc
  // --fee-spread: each transfer paid a fee drawn evenly from [first, second]
  // units; nothing: every transfer paid 0.
  std::optional<std::pair<uint64_t, uint64_t>> feeSpread;
  // The mempool bounds given to the node the bench started; nothing for a
  // remote node.
  std::optional<uint64_t> mempoolTransactions;
  std::optional<uint64_t> mempoolBytes;

  // What happened. A transfer is submitted once the node has answered its
  // request, accepted or refused; one that got no answer (connection lost,
  // time limit) counts under `refused` with a "transport" reason.
  uint64_t submitted = 0;
  uint64_t accepted = 0;
  uint64_t confirmed = 0;
  std::map<std::string, uint64_t> refused;  // by reason
  double submitSeconds = 0;   // first request sent to the last answer
  double confirmSeconds = 0;  // first request sent to the last confirmation seen
  std::vector<double> confirmLatencyMs;  // per confirmed transfer: sent to seen in a block
  std::vector<FeeSample> feeSamples;     // per accepted transfer, with --fee-spread only
  uint64_t blocks = 0;        // blocks made during the run
  uint64_t largestBlock = 0;  // most transactions in one of them (coinbase included)
  bool timedOut = false;      // --duration ended the run before everything was confirmed
  bool interrupted = false;   // Ctrl+C ended it

  // The node's resources over the run, when vlt bench started the node
  // (read from /proc); nothing for a remote node.
  std::optional<double> nodeCpuSeconds;
  double measuredSeconds = 0;  // the wall time nodeCpuSeconds was taken over
  std::optional<uint64_t> nodePeakRssBytes;
  // The CPU time vlt bench itself used over measuredSeconds (its submitting
  // and watching threads share the machine with a node it started).
  std::optional<double> clientCpuSeconds;
};

// The value below which `p` percent (0..100) of `values` lie, by nearest
// rank; 0 for no values.
double Percentile(std::vector<double> values, double p);

// A node's refusal message as a reason to count: the text before the first
// ": " (the details of one refusal, such as an amount, would otherwise make
// every reason distinct), at most 120 bytes.
std::string RefusalReason(std::string_view message);

// The one table `vlt bench` prints.
void PrintBenchTable(std::ostream& out, const BenchReport& report);

// The same as one JSON object: submitted_per_s, accepted_per_s,
// confirmed_per_s, confirm_p50_ms, confirm_p99_ms, refused (reason ->
// count), block_time, and the counts and set-up beside them; node figures
// are null for a remote node. With --fee-spread, fee_spread and
// fee_quartiles besides (null without).
json::Value BenchJson(const BenchReport& report);

}  // namespace vlt::loadgen
