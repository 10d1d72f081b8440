// The mempool: transactions waiting to be carried by a block, at most one
// per TxHash and at most maxSize (10000) in all.
//
// It validates, orders, expires and persists nothing; a transaction leaves
// only when Remove is called for its hash (block acceptance does that for
// every transaction of an appended block). The only refusal is a full pool.
// It logs nothing: callers word the refusal.
//
// Ownership: the chain manager owns one for the life of the process; it
// starts empty at every start. Transactions are copied in and copied out, so
// callers never share an entry with the pool.
//
// Thread-safety: safe for concurrent use. `mu_` guards `transactions_`: Add
// and Remove hold it exclusively, GetTransactions and Size shared, each for
// the whole call. Lock order: the chain lock may be held while `mu_` is
// taken, never the reverse; the pool never calls out while holding `mu_`.
#pragma once

#include "ledger/records.h"
#include "ledger/utxo.h"

#include <functional>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace vlt::blockchain {

class Mempool {
 public:
  static constexpr int kMaxSize = 10000;

  Mempool() = default;
  Mempool(const Mempool&) = delete;
  Mempool& operator=(const Mempool&) = delete;

  // False, changing nothing, when kMaxSize transactions are already held;
  // this is checked first, so even a hash already pending is refused then.
  // Otherwise stores the transaction under its TxHash as it carries it (not
  // recomputed), replacing one already stored there, and returns true.
  bool Add(ledger::Transaction tx);
  // Deletes the entry stored under `txHash`, if any.
  void Remove(const ledger::Hash32& txHash);
  // Copies of at most n pending transactions (none for n <= 0), in the map's
  // own order: which ones and in what order is not fixed. Stops after n
  // rather than walking the whole pool. Removes nothing.
  std::vector<ledger::Transaction> GetTransactions(int n) const;
  int Size() const;
  // Calls `visit` for every pending transaction, under the pool's shared
  // lock: `visit` must not call into the chain or the pool.
  void Visit(const std::function<void(const ledger::Transaction&)>& visit) const;
  // A copy of the pending transaction stored under `txHash`, if any.
  std::optional<ledger::Transaction> Find(const ledger::Hash32& txHash) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<ledger::Hash32, ledger::Transaction, ledger::Hash32Hash>
      transactions_;  // guarded by mu_
  const int maxSize_ = kMaxSize;
};

inline Mempool NewMempool() { return Mempool(); }

}  // namespace vlt::blockchain
