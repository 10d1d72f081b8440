// The mempool: transactions waiting to be carried by a block, at most one
// per TxHash, bounded in count and in encoded bytes, ranked by fee rate.
//
// It validates, orders, expires and persists nothing against the ledger; it
// keeps rules of its own: no two pending transactions spend the same output
// (the first one seen stays, a later one is refused), a floor on the fee
// rate, a fee total that fits in 64 bits, and the bounds. A transaction
// leaves when Remove is called for its hash, when a block that carries it,
// or spends one of its inputs, is passed to RemoveForBlock, or when a
// transaction paying a higher rate needs its room. It logs nothing: callers
// word the refusals and the evictions.
//
// Rank: the fee rate is the declared fee divided by the encoded size (base
// units per byte, rounded down). Pending transactions are ranked by rate,
// highest first, and among equal rates by admission, oldest first (a
// replacement counts as a new admission). GetPending hands them out in that
// order, so a block carries the best-paying transactions, and under a
// steady load of equal fees each transaction waits only for the blocks that
// the ones before it fill. A full pool admits a transaction only if its
// rate beats the lowest kept, evicting from the bottom to make room.
//
// Ownership: the chain manager owns one for the life of the process; it
// starts empty at every start. Transactions are copied in and copied out, so
// callers never share an entry with the pool.
//
// Thread-safety: safe for concurrent use. `mu_` guards every member below
// it: Admit, Remove and RemoveForBlock hold it exclusively, the readers
// shared, each for the whole call. Lock order (chain.h): the chain lock may
// be held while `mu_` is taken, never the reverse; `mu_` is a leaf: the pool
// never calls out while holding it.
#pragma once

#include "base/result.h"
#include "base/thread_annotations.h"
#include "ledger/records.h"
#include "ledger/utxo.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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
  uint64_t minFeeRate = 0;             // base units per byte a transaction must pay at least
};

class Mempool {
 public:
  static constexpr int kMaxSize = static_cast<int>(MempoolLimits::kDefaultMaxCount);

  explicit Mempool(MempoolLimits limits = {});
  Mempool(const Mempool&) = delete;
  Mempool& operator=(const Mempool&) = delete;

  // What an admission did besides storing: the hashes of the transactions
  // it evicted to make room (lowest rate first), for the caller to log.
  struct Admission {
    std::vector<ledger::Hash32> evicted;
    std::shared_ptr<const ledger::Transaction> stored;  // the entry as kept
  };
  // Stores the transaction under its TxHash as it carries it (not
  // recomputed), replacing one already stored there (judged as if that one
  // were gone). `judged`: the caller validated it (signatures included)
  // against the UTXO set while holding the chain lock, so a mining round
  // need only check that its inputs are still unspent; anything else is
  // judged in full by the round. Refusals, changing nothing, in this order:
  // a rate below the floor: "fee rate <r> below the minimum relay fee rate
  // <m>"; an input that another pending transaction spends: "input already
  // spent by pending transaction <hex hash>"; a fee that would take the
  // pool's fee total past 64 bits: "fee <f> would take the mempool's fee
  // total past 64 bits"; a transaction larger than the byte bound:
  // "transaction of <n> bytes is larger than the mempool's bound of <m>";
  // a full pool (count or bytes) where the transactions that would have to
  // go do not all pay less: "mempool full: fee rate <r> below the lowest
  // kept <k>" (k the first of them that the new rate does not beat).
  // Otherwise the lowest-ranked are evicted until it fits, and named in
  // `admission` when given.
  Status Admit(ledger::Transaction tx, bool judged = false, Admission* admission = nullptr);
  // Whether `st` is Admit's refusal of a full pool.
  static bool IsFull(const Status& st);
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
  // Copies of at most n pending transactions (none for n <= 0), highest
  // rank first. Stops after n rather than walking the whole pool. Removes
  // nothing.
  std::vector<ledger::Transaction> GetTransactions(int n) const;
  // What a mining round takes: at most n pending transactions (shared, not
  // copied), highest rank first, the outputs each spends, whether it was
  // admitted judged, and its declared fee.
  struct Pending {
    std::shared_ptr<const ledger::Transaction> tx;
    std::vector<ledger::UTXOKey> spends;
    bool judged = false;
    uint64_t fee = 0;
  };
  std::vector<Pending> GetPending(size_t n) const;
  int Size() const;
  size_t Bytes() const;
  // Calls `visit` for every pending transaction, highest rank first, under the
  // pool's shared lock: `visit` must not call into the chain or the pool.
  void Visit(const std::function<void(const ledger::Transaction&)>& visit) const;
  // A copy of the pending transaction stored under `txHash`, if any.
  std::optional<ledger::Transaction> Find(const ledger::Hash32& txHash) const;

  // The rates of the pending transactions, highest rank first, at most n.
  std::vector<uint64_t> Rates(size_t n) const;
  // Transactions evicted for a better-paying one since the pool was made.
  uint64_t Evictions() const { return evictions_.load(std::memory_order_relaxed); }
  // What RemoveForBlock saw of a block: the transactions it carried besides
  // its coinbase, and the lowest rate among those the pool held (none when
  // it held none of them: the rate of a stranger is not worked out).
  struct CarriedBlock {
    size_t transactions = 0;
    std::optional<uint64_t> lowestRate;
  };
  static constexpr size_t kRecentBlocks = 20;
  // The last kRecentBlocks blocks passed to RemoveForBlock, oldest first.
  std::vector<CarriedBlock> RecentBlocks() const;

 private:
  // Rank order: higher rate first, then earlier admission. `seq` is unique,
  // so the order is total.
  struct Rank {
    uint64_t rate = 0;
    uint64_t seq = 0;
    bool operator<(const Rank& o) const { return rate != o.rate ? rate > o.rate : seq < o.seq; }
  };
  using Ranking = std::map<Rank, ledger::Hash32>;
  struct Entry {
    std::shared_ptr<const ledger::Transaction> tx;  // never changed once stored
    size_t bytes = 0;
    uint64_t fee = 0;
    std::vector<ledger::UTXOKey> spends;
    bool judged = false;
    Ranking::iterator place;  // its place in ranking_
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
  // Every entry's hash, in rank order.
  Ranking ranking_ GUARDED_BY(mu_);
  // Which pending transaction spends each output.
  std::unordered_map<ledger::UTXOKey, ledger::Hash32, ledger::UTXOKeyHash> spentBy_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  // Sum of the pending fees; Admit keeps it within 64 bits, so the fees of
  // any set of pending transactions fit too.
  uint64_t fees_ GUARDED_BY(mu_) = 0;
  uint64_t nextSeq_ GUARDED_BY(mu_) = 0;
  std::deque<CarriedBlock> recent_ GUARDED_BY(mu_);
  // Written under mu_, read without it (a scrape).
  std::atomic<uint64_t> evictions_{0};
};

inline Mempool NewMempool() { return Mempool(); }

}  // namespace vlt::blockchain
