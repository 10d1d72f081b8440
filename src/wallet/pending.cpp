/*
 * Keeps a wallet's unconfirmed spends in a JSON file and decides which of them still hold their
 * outputs back. Reading gives a list of entries; pruning compares them with the unspent outputs
 * and the clock, refreshing compares them with what the node reports, and writing stores the
 * result. The steps share no state: the caller passes the list from one to the next and must write
 * it back for a change to last. Outputs of entries marked dropped are not held back, though the
 * entries remain in the list.
 */
#include "wallet/pending.h"

#include "json/reader.h"
#include "json/writer.h"
#include "keys/hex.h"
#include "keys/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vlt::wallet {

std::string PendingJournalPath(const std::string& keyFilePath) { return keyFilePath + ".pending"; }

// Writes the form DecodePendingJournal reads, so a member added here needs a matching read there.
// Numbers pass through double, which is exact for whole numbers up to 2^53, far above any Unix
// time in seconds.
std::string EncodePendingJournal(const std::vector<PendingSpend>& entries) {
  json::Array list;
  for (const PendingSpend& e : entries) {
    json::Array inputs;
    for (const auto& [hash, index] : e.inputs) {
      inputs.emplace_back(json::Object{{"output_index", json::Value(static_cast<double>(index))},
                                       {"tx_hash", json::Value(keys::ToHex(hash))}});
    }
    json::Object entry{
        {"inputs", json::Value(std::move(inputs))},
        {"submitted_at", json::Value(static_cast<double>(e.submittedAt))},
        {"tx_hash", json::Value(keys::ToHex(e.txHash))},
    };
    // Written only when set, so journals of older wallets read the same.
    if (e.dropped) entry["dropped"] = json::Value(true);
    list.emplace_back(std::move(entry));
  }
  return json::Encode(json::Value(json::Object{{"pending", json::Value(std::move(list))}})) + "\n";
}

Result<std::vector<PendingSpend>> DecodePendingJournal(std::string_view text) {
  // Decoding is all or nothing: one malformed entry rejects the whole journal with this error, so
  // a caller never works from a partial list of spends.
  const Error bad("not a pending-spends journal");
  Result<json::Value> doc = json::Parse(text);
  if (!doc.ok()) return bad;
  const json::Value* list = doc->Find("pending");
  if (list == nullptr || !list->is_array()) return bad;
  std::vector<PendingSpend> out;
  for (const json::Value& e : list->as_array()) {
    PendingSpend p;
    const json::Value* hash = e.Find("tx_hash");
    const json::Value* inputs = e.Find("inputs");
    const auto at = keys::WholeNumber(e.Find("submitted_at"), UINT64_MAX);
    std::optional<ledger::Hash32> h;
    if (hash != nullptr && hash->is_string()) h = keys::HashFromHex(hash->as_string());
    if (!h || !at || inputs == nullptr || !inputs->is_array()) return bad;
    const json::Value* dropped = e.Find("dropped");
    // A missing mark means not dropped, which matches the encoder leaving it out when false. A
    // mark of another type is an error, not a false.
    if (dropped != nullptr && !dropped->is_bool()) return bad;
    p.txHash = *h;
    p.submittedAt = *at;
    p.dropped = dropped != nullptr && dropped->as_bool();
    for (const json::Value& in : inputs->as_array()) {
      const json::Value* ih = in.Find("tx_hash");
      // The limit passed here is what lets the cast to uint32_t below keep the full value.
      const auto index = keys::WholeNumber(in.Find("output_index"), UINT32_MAX);
      std::optional<ledger::Hash32> prev;
      if (ih != nullptr && ih->is_string()) prev = keys::HashFromHex(ih->as_string());
      if (!prev || !index) return bad;
      p.inputs.emplace_back(*prev, static_cast<uint32_t>(*index));
    }
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<PendingSpend>> ReadPendingJournal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A key with no pending spends has no file, because WritePendingJournal removes it when the
    // list is empty. Other failures to open are reported, so an unreadable journal is not mistaken
    // for an empty one.
    if (errno == ENOENT) return std::vector<PendingSpend>{};
    return Errorf("cannot read {}: {}", path, std::strerror(errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  Result<std::vector<PendingSpend>> entries = DecodePendingJournal(text.str());
  if (!entries.ok()) return Wrap(path, entries.error());
  return entries;
}

Status WritePendingJournal(const std::string& path, const std::vector<PendingSpend>& entries) {
  if (entries.empty()) {
    // A file that is already gone counts as success, so writing an empty list twice works.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Errorf("cannot remove {}: {}", path, std::strerror(errno));
    }
    return Ok();
  }
  const std::string text = EncodePendingJournal(entries);
  const std::string tmp = path + ".tmp";
  // The text goes to a temporary file in the same directory, and the rename then swaps it in, so a
  // reader finds the old journal or the new one and not a half-written one. O_TRUNC clears what an
  // interrupted run left behind, O_NOFOLLOW refuses a symbolic link at that name, and 0600 keeps a
  // newly created file to its owner.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("cannot write {}: {}", tmp, std::strerror(errno));
  int err = keys::WriteAllAndClose(fd, text);
  if (err == 0 && std::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  // The error code is already saved in `err`, as the unlink may change errno before the message is
  // built.
  if (err != 0) {
    ::unlink(tmp.c_str());
    return Errorf("cannot write {}: {}", path, std::strerror(err));
  }
  return Ok();
}

std::vector<PendingSpend> PrunePending(const std::vector<PendingSpend>& entries,
                                       const std::vector<Coin>& unspent, uint64_t now) {
  std::set<Outpoint> live;
  for (const Coin& c : unspent) live.emplace(c.txHash, c.outputIndex);
  std::vector<PendingSpend> kept;
  for (const PendingSpend& e : entries) {
    // The first test guards the unsigned subtraction: with the clock set back before `submittedAt`
    // the difference would wrap to a huge age and drop the entry. For an entry submitted at 1000,
    // `now` 2800 is an age of 1800 and keeps it, 2801 expires it, and 900 keeps it.
    const bool expired = now >= e.submittedAt && now - e.submittedAt > kPendingLifetimeSeconds;
    // An entry without inputs starts as false and is removed, since no output could ever show that
    // it was spent.
    bool allUnspent = !e.inputs.empty();
    for (const Outpoint& o : e.inputs) allUnspent = allUnspent && live.count(o) != 0;
    if (!expired && allUnspent) kept.push_back(e);
  }
  return kept;
}

std::set<Outpoint> PendingOutpoints(const std::vector<PendingSpend>& entries) {
  std::set<Outpoint> out;
  for (const PendingSpend& e : entries) {
    if (!e.dropped) out.insert(e.inputs.begin(), e.inputs.end());
  }
  return out;
}

bool RefreshPending(std::vector<PendingSpend>* entries,
                    const std::function<std::optional<NodeHolds>(const ledger::Hash32&)>& lookup) {
  bool changed = false;
  std::vector<PendingSpend> kept;
  for (PendingSpend& e : *entries) {
    const std::optional<NodeHolds> holds = lookup(e.txHash);
    // An empty `holds` compares unequal to kInBlock, so a failed lookup passes both tests and the
    // entry is kept untouched.
    if (holds == NodeHolds::kInBlock) {
      changed = true;
      continue;
    }
    if (holds) {
      const bool dropped = *holds == NodeHolds::kNothing;
      // Only a mark that flips counts as a change. An entry already dropped that the node still
      // lacks leaves `changed` alone, while one the node holds again as pending sets it.
      changed = changed || dropped != e.dropped;
      e.dropped = dropped;
    }
    kept.push_back(std::move(e));
  }
  *entries = std::move(kept);
  return changed;
}

}  // namespace vlt::wallet
