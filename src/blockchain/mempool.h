// The mempool: transactions waiting to be carried by a block, at most one
// per TxHash, bounded in count and in encoded bytes.
//
// It validates, orders, expires and persists nothing against the ledger; it
// keeps two rules of its own: no two pending transactions spend the same
// output (the first one seen stays, a later one is refused), and the bounds.
// A transaction leaves when Remove is called for its hash or when a block
// that carries it, or spends one of its inputs, is passed to RemoveForBlock.
// It logs nothing: callers word the refusal.
//
// Ownership: the chain manager owns one for the life of the process; it
// starts empty at every start. Transactions are copied in and copied out, so
// callers never share an entry with the pool.
//
// Thread-safety: safe for concurrent use. `mu_` guards every member below
// it: Admit, Remove and RemoveForBlock hold it exclusively, GetTransactions
// and Size shared, each for the whole call. Lock order (chain.h): the chain
// lock may be held while `mu_` is taken, never the reverse; `mu_` is a leaf:
// the pool never calls out while holding it.
#pragma once

#include "base/result.h"
#include "base/thread_annotations.h"
#include "ledger/records.h"
#include "ledger/utxo.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace vlt::blockchain {

struct MempoolLimits {
  static constexpr size_t kDefaultMaxCount = 50'000;
  static constexpr size_t kDefaultMaxBytes = size_t{64} << 20;
  size_t maxCount = kDefaultMaxCount;  // 0 means the default
  size_t maxBytes = kDefaultMaxBytes;  // encoded bytes of every pending transaction; 0: default
};

class Mempool {
 public:
  static constexpr int kMaxSize = static_cast<int>(MempoolLimits::kDefaultMaxCount);

  explicit Mempool(MempoolLimits limits = {});
  Mempool(const Mempool&) = delete;
  Mempool& operator=(const Mempool&) = delete;

  // Stores the transaction under its TxHash as it carries it (not
  // recomputed), replacing one already stored there. `judged`: the caller
  // validated it (signatures included) against the UTXO set while holding
  // the chain lock, so a mining round need only check that its inputs are
  // still unspent; anything else is judged in full by the round. Refusals, changing
  // nothing, in this order: the count bound is reached (checked first, so
  // even a hash already pending is refused then) or the bytes bound would be
  // passed: "failed to add transaction to mempool (mempool full)"; an input
  // that another pending transaction spends: "input already spent by pending
  // transaction <hex hash>".
  Status Admit(ledger::Transaction tx, bool judged = false);
  // Admit without the reason.
  bool Add(ledger::Transaction tx) { return Admit(std::move(tx)).ok(); }
  // Deletes the entry stored under `txHash`, if any.
  void Remove(const ledger::Hash32& txHash);
  // Deletes every transaction `block` carries and every pending transaction
  // that spends an output one of the block's transactions spends (it can no
  // longer be carried). Returns the hashes of the latter.
  std::vector<ledger::Hash32> RemoveForBlock(const ledger::Block& block);
  // The same from payloads the caller already read: `payloads[k]` must be
  // ledger::TypedPayload of transaction k (ledger::TypedPayloads); a list of
  // another length is ignored and each payload is read from the block.
  std::vector<ledger::Hash32> RemoveForBlock(
      const ledger::Block& block, std::span<const std::optional<ledger::TypedRecord>> payloads);
  // Copies of at most n pending transactions (none for n <= 0), in the map's
  // own order: which ones and in what order is not fixed. Stops after n
  // rather than walking the whole pool. Removes nothing.
  std::vector<ledger::Transaction> GetTransactions(int n) const;
  // What a mining round takes: at most n pending transactions (shared, not
  // copied), the outputs each spends and whether it was admitted judged.
  struct Pending {
    std::shared_ptr<const ledger::Transaction> tx;
    std::vector<ledger::UTXOKey> spends;
    bool judged = false;
  };
  std::vector<Pending> GetPending(size_t n) const;
  int Size() const;
  size_t Bytes() const;
  // Calls `visit` for every pending transaction, under the pool's shared
  // lock: `visit` must not call into the chain or the pool.
  void Visit(const std::function<void(const ledger::Transaction&)>& visit) const;
  // A copy of the pending transaction stored under `txHash`, if any.
  std::optional<ledger::Transaction> Find(const ledger::Hash32& txHash) const;

 private:
  struct Entry {
    std::shared_ptr<const ledger::Transaction> tx;  // never changed once stored
    size_t bytes = 0;
    std::vector<ledger::UTXOKey> spends;
    bool judged = false;
  };
  void eraseLocked(std::unordered_map<ledger::Hash32, Entry, ledger::Hash32Hash>::iterator it)
      REQUIRES(mu_);

  const MempoolLimits limits_;
  // The chain names mu_ in its lock-order declaration.
  friend class Chain;

  mutable vlt::SharedMutex mu_;
  std::unordered_map<ledger::Hash32, Entry, ledger::Hash32Hash> transactions_ GUARDED_BY(mu_);
  // Which pending transaction spends each output.
  std::unordered_map<ledger::UTXOKey, ledger::Hash32, ledger::UTXOKeyHash> spentBy_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

inline Mempool NewMempool() { return Mempool(); }

}  // namespace vlt::blockchain
