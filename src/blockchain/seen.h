// SeenSet: the hashes of the most recent blocks or transactions a node has
// taken in, so that an item that comes back over another connection is
// dropped without being judged or passed on again.
//
// Bounded: it holds at most `capacity` hashes and forgets the oldest first.
// Forgetting only costs work (the item is judged again and refused by the
// ledger rules); it never lets an item through that the rules would refuse.
//
// Thread-safety: safe for concurrent use; `mu_` guards both containers for
// the whole of each call and nothing is called out while it is held (a leaf
// in the lock order of chain.h).
#pragma once

#include "base/thread_annotations.h"
#include "ledger/records.h"

#include <cstddef>
#include <deque>
#include <unordered_set>

namespace vlt::blockchain {

class SeenSet {
 public:
  explicit SeenSet(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // True when `hash` was already in the set; inserts it otherwise.
  bool CheckAndInsert(const ledger::Hash32& hash) {
    MutexLock lock(mu_);
    if (!set_.insert(hash).second) return true;
    order_.push_back(hash);
    if (order_.size() > capacity_) {
      set_.erase(order_.front());
      order_.pop_front();
    }
    return false;
  }
  bool Contains(const ledger::Hash32& hash) const {
    MutexLock lock(mu_);
    return set_.count(hash) != 0;
  }
  size_t Size() const {
    MutexLock lock(mu_);
    return set_.size();
  }

 private:
  const size_t capacity_;
  mutable vlt::Mutex mu_;
  std::unordered_set<ledger::Hash32, ledger::Hash32Hash> set_ GUARDED_BY(mu_);
  std::deque<ledger::Hash32> order_ GUARDED_BY(mu_);  // oldest first
};

}  // namespace vlt::blockchain
