// The journal of a key's pending spends: which outputs the wallet has spent
// in transactions the node took but no block has carried yet (see the note
// on pending spends in transfer.h).
//
// It lives beside the key file (KEYFILE.pending) as a small JSON document.
// An entry leaves the journal when any output it spent is no longer listed
// as unspent (a block carried it, or a conflicting transaction), or when it
// is older than kPendingLifetime (the node lost it, e.g. on a restart, since
// the mempool is not kept across restarts).
//
// Thread-safety: pure functions apart from the file system. Two wallet
// processes sending from the same key at the same moment are not
// coordinated; the journal is rewritten whole, by rename.
#pragma once

#include "base/result.h"
#include "ledger/records.h"
#include "wallet/transfer.h"

#include <cstdint>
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
// Every output the entries spend.
std::set<Outpoint> PendingOutpoints(const std::vector<PendingSpend>& entries);

}  // namespace vlt::wallet
