/*
 * Turns the measurements in a BenchReport into a text table for people and a JSON value for
 * programs. Both outputs draw on the same helpers, PerSecond, Percentile and FeeQuartiles, so
 * their figures differ in rounding but not in method. The functions keep no state between calls,
 * and the statistics helpers take their samples by value because they sort them. Figures that were
 * not measured show as a dash, a note or a missing row in the table, while the JSON keeps their
 * keys.
 */
#include "loadgen/report.h"

#include "ledger/amount.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <utility>

namespace vlt::loadgen {

namespace {

constexpr size_t kMaxReasonBytes = 120;

// A phase that took no time gives a rate of 0, which avoids a division by zero and an infinite or
// undefined figure in the output.
double PerSecond(uint64_t count, double seconds) {
  return seconds > 0 ? static_cast<double>(count) / seconds : 0;
}

// One decimal is all a rate or a latency measured this way carries.
double OneDecimal(double v) { return std::round(v * 10) / 10; }

// The separator goes in once s has text, so "a" and "b" joined with "+" give "a+b", and an empty
// list gives an empty string.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string s;
  for (const std::string& p : parts) s += (s.empty() ? "" : std::string(sep)) + p;
  return s;
}

}  // namespace

// Here p is in percent, from 0 to 100. The result is one of the given values, never an average of
// two; with no values it is 0, so callers that must tell "none" from "zero" test for emptiness
// first.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank: the smallest value with at least p% of them at or below it.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
  // The rank counts from 1, the index from 0. Four values at p 50 give rank 2 and index 1; ten
  // values at p 99 give ceil(9.9) = 10 and index 9, the largest. A rank below 1 takes the smallest
  // value, and min keeps a p above 100 inside the array.
  const size_t index = rank < 1 ? 0 : std::min(values.size(), static_cast<size_t>(rank)) - 1;
  return values[index];
}

// Sorts the samples by fee rate and cuts them by rank into four groups, lowest rates first. The
// cut goes by position and not by rate, so samples with equal rates can land in neighbouring
// groups; the stable sort keeps their input order and so makes the split repeatable.
std::array<FeeQuartile, 4> FeeQuartiles(std::vector<FeeSample> samples) {
  std::stable_sort(samples.begin(), samples.end(),
                   [](const FeeSample& a, const FeeSample& b) { return a.feeRate < b.feeRate; });
  std::array<FeeQuartile, 4> quartiles{};
  std::array<std::vector<double>, 4> times;
  const size_t n = samples.size();
  for (size_t rank = 0; rank < n; ++rank) {
    const FeeSample& s = samples[rank];
    // Since rank is below n, q stays within 0 to 3, and with no samples the loop does not divide
    // at all. Ten samples split 3, 2, 3, 2: rank 2 gives 8 / 10 = 0 and rank 3 gives 12 / 10 = 1.
    // With fewer than four samples some groups stay empty.
    const size_t q = rank * 4 / n;
    FeeQuartile& quartile = quartiles[q];
    // The samples arrive in ascending order, so the first in a group has its lowest rate and the
    // latest one its highest so far.
    if (quartile.transfers == 0) quartile.lowestRate = s.feeRate;
    quartile.highestRate = s.feeRate;
    ++quartile.transfers;
    // A sample without a confirmation time counts as a transfer but adds nothing to the latencies,
    // so the percentiles describe confirmed transfers alone.
    if (s.confirmMs) {
      ++quartile.confirmed;
      times[q].push_back(*s.confirmMs);
    }
  }
  for (size_t q = 0; q < 4; ++q) {
    // Skipping keeps the initial p50Ms and p90Ms; Percentile would return 0 here, which would read
    // as an instant confirmation.
    if (times[q].empty()) continue;
    quartiles[q].p50Ms = Percentile(times[q], 50);
    quartiles[q].p90Ms = Percentile(times[q], 90);
  }
  return quartiles;
}

// Keeps the text before the first ": ", so that messages differing in their details share one
// reason: "a: b: c" becomes "a". Without that separator find returns npos and the whole message
// stays, up to the length limit.
std::string RefusalReason(std::string_view message) {
  std::string_view reason = message.substr(0, message.find(": "));
  if (reason.empty()) reason = "(no message)";
  if (reason.size() > kMaxReasonBytes) reason = reason.substr(0, kMaxReasonBytes);
  return std::string(reason);
}

void PrintBenchTable(std::ostream& out, const BenchReport& r) {
  // The rows are gathered as name and value before printing, because the width of the name column
  // depends on the longest name.
  std::vector<std::pair<std::string, std::string>> rows;
  // Room for every row up front (GCC 12 at -O3 also misreads the first
  // insertion into an empty vector as out of bounds).
  rows.reserve(20 + r.refused.size());
  rows.emplace_back("setup",
                    fmt::format("{} transfers, {} {} keys, {} connections, block time {} s{}, {}",
                                r.transactions, r.keys, Join(r.keyTypes, "+"), r.connections,
                                r.blockTime,
                                r.blockTransactions
                                    ? fmt::format(", at most {} transactions a block",
                                                  *r.blockTransactions)
                                    : std::string(),
                                r.ownNode ? "own node" : "remote node"));
  // The row needs both bounds; with one of them missing it is left out.
  if (r.mempoolTransactions && r.mempoolBytes) {
    rows.emplace_back("node mempool",
                      fmt::format("at most {} transactions, {:.0f} MiB", *r.mempoolTransactions,
                                  static_cast<double>(*r.mempoolBytes) / 1048576));
  }
  rows.emplace_back("submitted/s", fmt::format("{:.1f}  ({} in {:.3f} s)",
                                               PerSecond(r.submitted, r.submitSeconds),
                                               r.submitted, r.submitSeconds));
  // Accepted transfers are divided by the same submit time as submitted ones, so the two rates
  // compare directly; confirmations have their own time span.
  rows.emplace_back("accepted/s", fmt::format("{:.1f}  ({})", PerSecond(r.accepted, r.submitSeconds),
                                              r.accepted));
  rows.emplace_back("confirmed/s", fmt::format("{:.1f}  ({} in {:.3f} s)",
                                               PerSecond(r.confirmed, r.confirmSeconds),
                                               r.confirmed, r.confirmSeconds));
  if (r.confirmLatencyMs.empty()) {
    rows.emplace_back("confirm p50/p99", "-");
  } else {
    rows.emplace_back("confirm p50/p99", fmt::format("{:.0f} ms / {:.0f} ms",
                                                     Percentile(r.confirmLatencyMs, 50),
                                                     Percentile(r.confirmLatencyMs, 99)));
  }
  if (r.feeSpread) {
    rows.emplace_back("fee spread", fmt::format("{} to {} coins a transfer, drawn evenly",
                                                ledger::FormatAmount(r.feeSpread->first),
                                                ledger::FormatAmount(r.feeSpread->second)));
    // These column widths must match those of the quartile rows below, or the headings no longer
    // line up.
    rows.emplace_back("fee quartiles", fmt::format("{:<10}  {:>9}  {:>9}  {:>9}  {:>9}",
                                                   "rate/byte", "transfers", "confirmed",
                                                   "p50 ms", "p90 ms"));
    const auto ms = [](const std::optional<double>& v) {
      return v ? fmt::format("{:.0f}", *v) : std::string("-");
    };
    // In the order FeeQuartiles returns its groups, since both are read with the same index.
    constexpr std::string_view kNames[] = {"lowest", "second", "third", "highest"};
    const std::array<FeeQuartile, 4> quartiles = FeeQuartiles(r.feeSamples);
    for (size_t q = 0; q < 4; ++q) {
      const FeeQuartile& f = quartiles[q];
      const std::string rates =
          f.transfers == 0 ? "-" : fmt::format("{}-{}", f.lowestRate, f.highestRate);
      rows.emplace_back(fmt::format("  {}", kNames[q]),
                        fmt::format("{:<10}  {:>9}  {:>9}  {:>9}  {:>9}", rates, f.transfers,
                                    f.confirmed, ms(f.p50Ms), ms(f.p90Ms)));
    }
  }
  uint64_t refusedTotal = 0;
  for (const auto& [reason, n] : r.refused) refusedTotal += n;
  // This total is the sum of the counts per reason, and it appears even when it is 0.
  rows.emplace_back("refused", std::to_string(refusedTotal));
  // One line per reason under the total, in the value column so that a
  // long reason does not widen the names.
  for (const auto& [reason, n] : r.refused) rows.emplace_back("", fmt::format("{:>7}  {}", n, reason));
  rows.emplace_back("blocks", fmt::format("{} (largest {} transactions)", r.blocks, r.largestBlock));
  // The share is CPU time over wall time and can pass 100% when several threads work: 6 s over 4 s
  // is 150%.
  if (r.nodeCpuSeconds) {
    rows.emplace_back("node CPU",
                      fmt::format("{:.2f} s over {:.1f} s ({:.0f}% of one core)", *r.nodeCpuSeconds,
                                  r.measuredSeconds,
                                  r.measuredSeconds > 0
                                      ? *r.nodeCpuSeconds / r.measuredSeconds * 100
                                      : 0.0));
  } else {
    rows.emplace_back("node CPU", "n/a (remote node)");
  }
  if (r.clientCpuSeconds) {
    rows.emplace_back("vlt CPU", fmt::format("{:.2f} s ({:.0f}% of one core)", *r.clientCpuSeconds,
                                             r.measuredSeconds > 0
                                                 ? *r.clientCpuSeconds / r.measuredSeconds * 100
                                                 : 0.0));
  }
  if (r.nodePeakRssBytes) {
    rows.emplace_back("node peak RSS",
                      fmt::format("{:.1f} MiB", static_cast<double>(*r.nodePeakRssBytes) / 1048576));
  } else {
    rows.emplace_back("node peak RSS", "n/a (remote node)");
  }
  // An interruption takes precedence, so a run with both flags set shows a single note.
  if (r.interrupted) {
    rows.emplace_back("note", "interrupted: the figures cover the run until Ctrl+C");
  } else if (r.timedOut) {
    rows.emplace_back("note", "--duration ended the run before every accepted transfer was confirmed");
  }
  // The row "confirm p50/p99" is present in both of its branches, so the width is at least 15.
  // Rows with an empty name are padded to the same width, which puts the reasons under the values.
  size_t width = 0;
  for (const auto& [name, value] : rows) width = std::max(width, name.size());
  for (const auto& [name, value] : rows) out << fmt::format("{:<{}}  {}\n", name, width, value);
}

// Builds one object whose set of keys does not depend on the run: a figure that is missing gets an
// empty or null value instead of being dropped, so readers need not test for the key.
json::Value BenchJson(const BenchReport& r) {
  json::Object refused;
  for (const auto& [reason, n] : r.refused) refused.emplace(reason, json::Value(static_cast<double>(n)));
  json::Array types;
  for (const std::string& t : r.keyTypes) types.emplace_back(t);
  // Counts go through double, which holds whole numbers exactly up to 2^53.
  const auto count = [](uint64_t n) { return json::Value(static_cast<double>(n)); };
  const bool anyConfirmed = !r.confirmLatencyMs.empty();
  const auto ms = [](const std::optional<double>& v) {
    return v ? json::Value(OneDecimal(*v)) : json::Value();
  };
  // Both stay as default values when the run had no fee spread.
  json::Value spread;
  json::Value quartiles;
  if (r.feeSpread) {
    spread = json::Value(json::Object{{"max", json::Value(ledger::FormatAmount(r.feeSpread->second))},
                                      {"min", json::Value(ledger::FormatAmount(r.feeSpread->first))}});
    json::Array list;
    // The entries carry no name; their position tells the quartile, lowest rates first. A group
    // without transfers still gets its entry, so the list has four.
    for (const FeeQuartile& f : FeeQuartiles(r.feeSamples)) {
      list.emplace_back(json::Object{
          {"confirm_p50_ms", ms(f.p50Ms)},
          {"confirm_p90_ms", ms(f.p90Ms)},
          {"confirmed", count(f.confirmed)},
          {"highest_fee_rate", count(f.highestRate)},
          {"lowest_fee_rate", count(f.lowestRate)},
          {"transfers", count(f.transfers)},
      });
    }
    quartiles = json::Value(std::move(list));
  }
  // Rates and latencies are rounded to one decimal, CPU seconds to two: 1.2345 becomes
  // round(123.45) / 100 = 1.23. Unlike in the table, the two mempool bounds are independent here,
  // and one can be given without the other.
  json::Object o{
      {"accepted", count(r.accepted)},
      {"accepted_per_s", json::Value(OneDecimal(PerSecond(r.accepted, r.submitSeconds)))},
      {"block_time", count(r.blockTime)},
      {"block_transactions",
       r.blockTransactions ? count(*r.blockTransactions) : json::Value(nullptr)},
      {"blocks", count(r.blocks)},
      {"client_cpu_s", r.clientCpuSeconds
                           ? json::Value(std::round(*r.clientCpuSeconds * 100) / 100)
                           : json::Value()},
      {"confirm_p50_ms",
       anyConfirmed ? json::Value(OneDecimal(Percentile(r.confirmLatencyMs, 50))) : json::Value()},
      {"confirm_p99_ms",
       anyConfirmed ? json::Value(OneDecimal(Percentile(r.confirmLatencyMs, 99))) : json::Value()},
      {"confirmed", count(r.confirmed)},
      {"confirmed_per_s", json::Value(OneDecimal(PerSecond(r.confirmed, r.confirmSeconds)))},
      {"connections", count(r.connections)},
      {"fee_quartiles", std::move(quartiles)},
      {"fee_spread", std::move(spread)},
      {"interrupted", json::Value(r.interrupted)},
      {"key_types", json::Value(std::move(types))},
      {"keys", count(r.keys)},
      {"largest_block", count(r.largestBlock)},
      {"measured_s", json::Value(OneDecimal(r.measuredSeconds))},
      {"mempool_max_bytes",
       r.mempoolBytes ? count(*r.mempoolBytes) : json::Value(nullptr)},
      {"mempool_max_txs",
       r.mempoolTransactions ? count(*r.mempoolTransactions) : json::Value(nullptr)},
      {"node", json::Value(r.ownNode ? "own" : "remote")},
      {"node_cpu_s", r.nodeCpuSeconds ? json::Value(std::round(*r.nodeCpuSeconds * 100) / 100)
                                      : json::Value()},
      {"node_peak_rss_mib",
       r.nodePeakRssBytes
           ? json::Value(OneDecimal(static_cast<double>(*r.nodePeakRssBytes) / 1048576))
           : json::Value()},
      {"refused", json::Value(std::move(refused))},
      {"submitted", count(r.submitted)},
      {"submitted_per_s", json::Value(OneDecimal(PerSecond(r.submitted, r.submitSeconds)))},
      {"timed_out", json::Value(r.timedOut)},
      {"transactions", count(r.transactions)},
  };
  return json::Value(std::move(o));
}

}  // namespace vlt::loadgen
