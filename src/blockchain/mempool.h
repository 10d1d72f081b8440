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
// Order: pending transactions are kept in the order they were admitted (a
// replacement goes to the back), and GetPending hands out the oldest first,
// so that under a steady load each transaction waits for the blocks that
// the ones before it fill, not for as long as a hash order happens to put
// it last.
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
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace vlt::blockchain {

// The refusal of a full mempool, "failed to add transaction to mempool
// (mempool full)"; compare with Error::Is.
const Error& ErrMempoolFull();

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
  // The first refusal is ErrMempoolFull().
  Status Admit(ledger::Transaction tx, bool judged = false);
  // Admit without the reason.
  bool Add(ledger::Transaction tx) { return Admit(std::move(tx)).ok(); }
  // Deletes the entry stored under `txHash`, if any.
  void Remove(const ledger::Hash32& txHash);
  // Deletes every transaction `block` carries and every pending transaction
  // that spends an output one of the block's transactions spends (it can no
  // longer be carried). Returns the hashes of the latter. Work is linear in
  // the block: a carried transaction that is pending is found by its hash
  // (its entry knows its inputs, and no other pending transaction spends
  // them); only the inputs of the others are read, with the pool's lock not
  // held: from `payloads` when the caller already read them (`payloads[k]`
  // is ledger::TypedPayload of transaction k, as ledger::TypedPayloads
  // gives; a list of another length is ignored), else from the block. The
  // entries removed are freed after the lock is released, or, with
  // `released`, handed over there, so that a caller that holds a lock of its
  // own can free them after releasing it.
  std::vector<ledger::Hash32> RemoveForBlock(
      const ledger::Block& block,
      std::vector<std::shared_ptr<const ledger::Transaction>>* released = nullptr,
      std::span<const std::optional<ledger::TypedRecord>> payloads = {});
  // Copies of at most n pending transactions (none for n <= 0), oldest
  // first. Stops after n rather than walking the whole pool. Removes
  // nothing.
  std::vector<ledger::Transaction> GetTransactions(int n) const;
  // What a mining round takes: at most n pending transactions (shared, not
  // copied), oldest first, the outputs each spends and whether it was
  // admitted judged.
  struct Pending {
    std::shared_ptr<const ledger::Transaction> tx;
    std::vector<ledger::UTXOKey> spends;
    bool judged = false;
  };
  std::vector<Pending> GetPending(size_t n) const;
  int Size() const;
  size_t Bytes() const;
  // Calls `visit` for every pending transaction, oldest first, under the
  // pool's shared lock: `visit` must not call into the chain or the pool.
  void Visit(const std::function<void(const ledger::Transaction&)>& visit) const;
  // A copy of the pending transaction stored under `txHash`, if any.
  std::optional<ledger::Transaction> Find(const ledger::Hash32& txHash) const;

 private:
  struct Entry {
    std::shared_ptr<const ledger::Transaction> tx;  // never changed once stored
    size_t bytes = 0;
    std::vector<ledger::UTXOKey> spends;
    bool judged = false;
    std::list<ledger::Hash32>::iterator place;  // its place in order_
  };
  using Entries = std::unordered_map<ledger::Hash32, Entry, ledger::Hash32Hash>;
  // Unlinks the entry from every index; returns its transaction so that the
  // caller may free it once the lock is released.
  std::shared_ptr<const ledger::Transaction> eraseLocked(Entries::iterator it) REQUIRES(mu_);

  const MempoolLimits limits_;
  // The chain names mu_ in its lock-order declaration.
  friend class Chain;

  mutable vlt::SharedMutex mu_;
  Entries transactions_ GUARDED_BY(mu_);
  // The hash of every entry, oldest admission first.
  std::list<ledger::Hash32> order_ GUARDED_BY(mu_);
  // Which pending transaction spends each output.
  std::unordered_map<ledger::UTXOKey, ledger::Hash32, ledger::UTXOKeyHash> spentBy_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

inline Mempool NewMempool() { return Mempool(); }

}  // namespace vlt::blockchain
