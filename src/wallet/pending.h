// The journal of a key's pending spends: which outputs the wallet has spent
// in transactions the node took but no block has carried yet (see the note
// on pending spends in transfer.h).
//
// It lives beside the key file (KEYFILE.pending) as a small JSON document.
// An entry leaves the journal when any output it spent is no longer listed
// as unspent (a block carried it, or a conflicting transaction), when the
// node reports it in a block, or when it is older than kPendingLifetime.
// An entry whose transaction the node no longer holds (neither pending nor
// in a block: evicted from a full mempool, or lost on a restart, since the
// mempool is not kept across restarts) is marked dropped: it stays listed
// so `vlt pending` can say so, but its outputs are free to spend again.
//
// Thread-safety: pure functions apart from the file system. Two wallet
// processes sending from the same key at the same moment are not
// coordinated; the journal is rewritten whole, by rename.
#pragma once

#include "base/result.h"
#include "ledger/records.h"
#include "wallet/transfer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vlt::wallet {

inline constexpr uint64_t kPendingLifetimeSeconds = 30 * 60;

using Outpoint = std::pair<ledger::Hash32, uint32_t>;

struct PendingSpend {
  ledger::Hash32 txHash{};
  std::vector<Outpoint> inputs;
  uint64_t submittedAt = 0;  // Unix seconds
  bool dropped = false;      // the node no longer holds the transaction
  friend bool operator==(const PendingSpend&, const PendingSpend&) = default;
};

std::string PendingJournalPath(const std::string& keyFilePath);

// The entries of a journal text; a missing file is an empty journal.
Result<std::vector<PendingSpend>> ReadPendingJournal(const std::string& path);
Status WritePendingJournal(const std::string& path, const std::vector<PendingSpend>& entries);
std::string EncodePendingJournal(const std::vector<PendingSpend>& entries);
Result<std::vector<PendingSpend>> DecodePendingJournal(std::string_view text);

// The entries still pending, given the key's unspent outputs now.
std::vector<PendingSpend> PrunePending(const std::vector<PendingSpend>& entries,
                                       const std::vector<Coin>& unspent, uint64_t now);
// Every output the entries not dropped spend.
std::set<Outpoint> PendingOutpoints(const std::vector<PendingSpend>& entries);

// What the node holds of a transaction: chain_getTransaction's answer.
enum class NodeHolds { kPending, kInBlock, kNothing };

// Brings the entries up to what the node holds: an entry it holds nothing
// of is marked dropped, one in a block leaves the journal, a pending one
// stays (and loses a dropped mark: the node took it back). `lookup` gives
// nothing when it could not tell (the node unreachable), which leaves the
// entry as it was. True when the journal changed.
bool RefreshPending(std::vector<PendingSpend>* entries,
                    const std::function<std::optional<NodeHolds>(const ledger::Hash32&)>& lookup);

}  // namespace vlt::wallet
