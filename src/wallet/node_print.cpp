/*
 * Turns answers already fetched from a node into the status and peers screens, as text or as JSON,
 * and makes no request itself. Failures are therefore the caller's to handle before it gets here,
 * and neither printer returns a result. Status merges three answers and a tip hash into one
 * screen; peers lays out one row for each entry of a single answer. Text output puts a dash where
 * a time is missing or unusable.
 */
#include "wallet/node_print.h"

#include "json/writer.h"
#include "wallet/cli.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vlt::wallet::cli {
namespace {

// A member of another type, such as 1 or "true", reads as false, the same as a missing one.
bool Flag(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// "3 s", "4 min 5 s", "2 h 3 min", "3 d 4 h": a duration read at a glance.
std::string Age(const json::Value* seconds) {
  // Negative input is turned away before the cast to unsigned, which would be undefined for it.
  // Smaller units are cut off: 93784 gives 93784 / 86400 = 1 and 93784 % 86400 / 3600 = 2, so "1 d
  // 2 h".
  if (seconds == nullptr || !seconds->is_number() || seconds->as_number() < 0) return "-";
  const auto s = static_cast<uint64_t>(seconds->as_number());
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{} h {} min", s / 3600, s % 3600 / 60);
  return fmt::format("{} d {} h", s / 86400, s % 86400 / 3600);
}

}  // namespace

void PrintNodeStatus(const NodeStatusAnswers& answers, bool json, std::ostream& out) {
  const json::Value& info = answers.info;
  const json::Value& health = answers.health;
  const json::Value& mining = answers.mining;
  if (json) {
    // The additions go into a copy, as `answers` is const. If `info` is not an object, the copy is
    // printed without them.
    json::Value v = info;
    if (v.is_object()) {
      auto& o = v.as_object();
      o.emplace("tip_hash", json::Value(answers.tip));
      // "mining" is taken from the health answer here, whereas the text line below is built from
      // the mining answer. Absent members are skipped, so the JSON has no placeholder for them.
      for (std::string_view key : {"tip_age", "peers", "mining", "uptime", "status", "warnings"}) {
        if (const json::Value* f = health.Find(key)) o.emplace(std::string(key), *f);
      }
      for (std::string_view key : {"next_block_in", "miner_address"}) {
        if (const json::Value* f = mining.Find(key)) o.emplace(std::string(key), *f);
      }
    }
    out << json::Encode(v) << "\n";
    return;
  }

  std::string miningLine = "off";
  if (Flag(mining, "mining")) {
    miningLine = fmt::format("on, to {}", Text(mining, "miner_address"));
    if (const json::Value* next = mining.Find("next_block_in"); next && next->is_number()) {
      miningLine += fmt::format(", next block in {}", Age(next));
    }
  }
  std::string status = Text(health, "status");
  // Warnings are joined to the status on one line, each in parentheses; entries that are not
  // strings are passed over.
  if (const json::Value* w = health.Find("warnings"); w && w->is_array()) {
    for (const json::Value& line : w->as_array()) {
      if (line.is_string()) status += fmt::format(" ({})", line.as_string());
    }
  }
  PrintTable(out, {{"network", Text(info, "network")},
                   {"height", Text(info, "height")},
                   {"tip", answers.tip},
                   {"tip age", Age(health.Find("tip_age"))},
                   {"mempool", Text(info, "mempool_size") + " pending transactions"},
                   {"peers", Text(health, "peers")},
                   {"mining", miningLine},
                   {"block time", Text(info, "block_time") + " s"},
                   {"health", status},
                   {"uptime", Age(health.Find("uptime"))},
                   {"version", Text(info, "version")}});
}

void PrintPeers(const json::Value& answer, bool json, uint64_t now, std::ostream& out) {
  if (json) {
    out << json::Encode(answer) << "\n";
    return;
  }
  const json::Value* peers = answer.Find("peers");
  // A missing list, a member of the wrong type and an empty array all end in the same message,
  // with no headings printed.
  if (peers == nullptr || !peers->is_array() || peers->as_array().empty()) {
    out << "no peers\n";
    return;
  }
  std::vector<std::vector<std::string>> rows = {
      {"ADDRESS", "DIR", "HEIGHT", "LAST SEEN", "BYTES IN", "BYTES OUT"}};
  for (const json::Value& p : peers->as_array()) {
    std::string seen = "-";
    if (const json::Value* at = p.Find("last_seen"); at && at->is_number()) {
      // Both times are taken as doubles so that a `last_seen` later than `now` gives a negative
      // number, not a wrapped one. It is then raised to 0: `now` 500 and `last_seen` 503 print "0
      // s ago".
      const double ago = static_cast<double>(now) - at->as_number();
      const json::Value agoValue(ago > 0 ? ago : 0.0);
      seen = Age(&agoValue) + " ago";
    }
    rows.push_back({Text(p, "address"), Text(p, "direction"), Text(p, "height"), seen,
                    Text(p, "bytes_in"), Text(p, "bytes_out")});
  }
  // The heading row sets the column count, so each peer row must keep to its six cells. Widths are
  // found in a full pass first, because a long value in the last row widens the rows above it too.
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += i + 1 < row.size() ? fmt::format("{:<{}}  ", row[i], width[i]) : row[i];
    }
    out << line << "\n";
  }
}

}  // namespace vlt::wallet::cli
