/*
 * Asks a node over RPC and prints its answers as aligned text or as JSON. The status screen makes
 * three or four calls in a row; the first one that fails puts its message on `err` and ends the
 * command before anything reaches `out`. The peers screen makes a single call, and the list of
 * bans is read from that same answer. Small readers turn an absent member into a dash, so most
 * gaps in an answer show up as "-" rather than stopping the screen.
 */
#include "wallet/node_commands.h"

#include "json/writer.h"
#include "wallet/commands.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vlt::wallet {
namespace {

int Fail(std::ostream& err, const Error& e) {
  err << "vlt: " << e.message() << "\n";
  return kExitFailed;
}

// A string comes back without its quotes, and a number, array or object as its JSON text. A
// missing member, a null and an `obj` that is not an object all give "-", so callers can put the
// result straight into a cell.
std::string Text(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.is_object() ? obj.Find(key) : nullptr;
  if (v == nullptr || v->is_null()) return "-";
  if (v->is_string()) return v->as_string();
  return json::Encode(*v);
}

// Only a JSON true counts: a 1, the text "true" or a missing member all read as false.
bool Flag(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.is_object() ? obj.Find(key) : nullptr;
  return v != nullptr && v->is_bool() && v->as_bool();
}

// "3 s", "4 min 5 s", "2 h 3 min", "3 d 4 h": a duration read at a glance.
std::string Age(const json::Value* seconds) {
  // The sign is tested before the cast, because converting a negative double to an unsigned type
  // is undefined. The two largest units are shown and the rest is cut, not rounded: 7384 gives
  // 7384 / 3600 = 2 and 7384 % 3600 / 60 = 3, so "2 h 3 min".
  if (seconds == nullptr || !seconds->is_number() || seconds->as_number() < 0) return "-";
  const auto s = static_cast<uint64_t>(seconds->as_number());
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{} h {} min", s / 3600, s % 3600 / 60);
  return fmt::format("{} d {} h", s / 86400, s % 86400 / 3600);
}

void PrintRows(std::ostream& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [name, value] : rows) width = std::max(width, name.size());
  // fmt takes its arguments in order, so `width` has to follow `name`: it fills the nested braces
  // that set the padding.
  for (const auto& [name, value] : rows) out << fmt::format("{:<{}}  {}\n", name, width, value);
}

}  // namespace

int PrintNodeStatus(const RpcClient& client, bool json, std::ostream& out, std::ostream& err) {
  Result<json::Value> info = client.Call("chain_getNetworkInfo");
  if (!info.ok()) return Fail(err, info.error());
  Result<json::Value> health = client.Call("system_health");
  if (!health.ok()) return Fail(err, health.error());
  Result<json::Value> mining = client.Call("system_mining");
  if (!mining.ok()) return Fail(err, mining.error());
  std::string tip = "-";
  // The tip hash needs a second request, since it is looked up by the height just received: height
  // 1200 is sent as the parameter list [1200]. Without a numeric height no block is asked for and
  // the tip stays "-". This comes before the JSON branch because both outputs show the tip.
  if (const json::Value* height = info->Find("height"); height != nullptr && height->is_number()) {
    Result<json::Value> block = client.Call("chain_getBlock", "[" + json::Encode(*height) + "]");
    if (!block.ok()) return Fail(err, block.error());
    tip = Text(*block, "hash");
  }

  if (json) {
    json::Value v = *info;
    // An answer that is not an object has nowhere to add members and is printed as it came.
    if (v.is_object()) {
      auto& o = v.as_object();
      o.emplace("tip_hash", json::Value(tip));
      // Members missing from the health or mining answer are left out of the JSON, not written as
      // "-". The "mining" member here comes from system_health, while the text screen takes its on
      // or off from system_mining.
      for (std::string_view key : {"tip_age", "peers", "mining", "uptime", "status", "warnings"}) {
        if (const json::Value* f = health->Find(key)) o.emplace(std::string(key), *f);
      }
      for (std::string_view key : {"next_block_in", "miner_address"}) {
        if (const json::Value* f = mining->Find(key)) o.emplace(std::string(key), *f);
      }
    }
    out << json::Encode(v) << "\n";
    return kExitOk;
  }

  std::string miningLine = "off";
  // The address and the countdown appear only while mining is on, as in "on, to X, next block in
  // 12 s"; a countdown that is not a number is left out.
  if (Flag(*mining, "mining")) {
    miningLine = fmt::format("on, to {}", Text(*mining, "miner_address"));
    if (const json::Value* next = mining->Find("next_block_in"); next && next->is_number()) {
      miningLine += fmt::format(", next block in {}", Age(next));
    }
  }
  std::string status = Text(*health, "status");
  // Each warning follows the status in its own parentheses, so "ok" with warnings "a" and "b"
  // reads "ok (a) (b)". Entries that are not strings are skipped.
  if (const json::Value* w = health->Find("warnings"); w && w->is_array()) {
    for (const json::Value& line : w->as_array()) {
      if (line.is_string()) status += fmt::format(" ({})", line.as_string());
    }
  }
  PrintRows(out, {{"network", Text(*info, "network")},
                  {"height", Text(*info, "height")},
                  {"tip", tip},
                  {"tip age", Age(health->Find("tip_age"))},
                  {"mempool", Text(*info, "mempool_size") + " pending transactions"},
                  {"peers", Text(*health, "peers")},
                  {"mining", miningLine},
                  {"block time", Text(*info, "block_time") + " s"},
                  {"health", status},
                  {"uptime", Age(health->Find("uptime"))},
                  {"version", Text(*info, "version")}});
  return kExitOk;
}

namespace {

// `rows` as columns two spaces apart, the last one unpadded.
void PrintTable(const std::vector<std::vector<std::string>>& rows, std::ostream& out) {
  // The first row, the headings, fixes the number of columns. `rows` must therefore not be empty,
  // and no later row may have more cells than the first, or `width` is indexed past its end.
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      // The last cell gets no padding, which keeps trailing spaces off the line.
      line += i + 1 < row.size() ? fmt::format("{:<{}}  ", row[i], width[i]) : row[i];
    }
    out << line << "\n";
  }
}

int PrintBans(const json::Value& r, bool json, uint64_t now, std::ostream& out) {
  const json::Value* bans = r.is_object() ? r.Find("banned") : nullptr;
  if (json) {
    // A missing "banned" member prints as an empty array, so a reader of the JSON gets a value
    // either way.
    out << (bans != nullptr ? json::Encode(*bans) : "[]") << "\n";
    return kExitOk;
  }
  if (bans == nullptr || !bans->is_array() || bans->as_array().empty()) {
    out << "no bans\n";
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows = {{"ADDRESS", "REASON", "OFFENCES", "ENDS IN"}};
  for (const json::Value& b : bans->as_array()) {
    std::string left = "-";
    if (const json::Value* at = b.Find("expires"); at && at->is_number()) {
      // The subtraction is done in doubles because unsigned arithmetic would wrap once the ban has
      // passed its end. With `now` 1065, an end of 1190 leaves 125, shown as "2 min 5 s"; an end
      // of 1000 gives -65, which is raised to 0 and shown as "0 s" instead of Age's "-".
      const double in = at->as_number() - static_cast<double>(now);
      const json::Value inValue(in > 0 ? in : 0.0);
      left = Age(&inValue);
    }
    rows.push_back({Text(b, "address"), Text(b, "reason"), Text(b, "offences"), left});
  }
  PrintTable(rows, out);
  return kExitOk;
}

}  // namespace

int PrintPeers(const RpcClient& client, bool json, uint64_t now, std::ostream& out,
               std::ostream& err, bool banned) {
  Result<json::Value> r = client.Call("system_peers");
  if (!r.ok()) return Fail(err, r.error());
  // Tested before `json`, since PrintBans handles both output forms itself and its JSON holds the
  // bans alone.
  if (banned) return PrintBans(*r, json, now, out);
  if (json) {
    out << json::Encode(*r) << "\n";
    return kExitOk;
  }
  const json::Value* peers = r->is_object() ? r->Find("peers") : nullptr;
  if (peers == nullptr || !peers->is_array() || peers->as_array().empty()) {
    out << "no peers\n";
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows = {
      {"ADDRESS", "DIR", "HEIGHT", "LAST SEEN", "BYTES IN", "BYTES OUT"}};
  for (const json::Value& p : peers->as_array()) {
    std::string seen = "-";
    if (const json::Value* at = p.Find("last_seen"); at && at->is_number()) {
      // A node clock ahead of `now` makes this negative; it is then raised to 0, so the peer reads
      // "0 s ago".
      const double ago = static_cast<double>(now) - at->as_number();
      const json::Value agoValue(ago > 0 ? ago : 0.0);
      seen = Age(&agoValue) + " ago";
    }
    rows.push_back({Text(p, "address"), Text(p, "direction"), Text(p, "height"), seen,
                    Text(p, "bytes_in"), Text(p, "bytes_out")});
  }
  PrintTable(rows, out);
  return kExitOk;
}

}  // namespace vlt::wallet
