// SeenSet: the hashes of the most recent blocks or transactions a node has
// taken in, so that an item that comes back over another connection is
// dropped without being judged or passed on again.
//
// Bounded: it holds at most `capacity` hashes and forgets the oldest first.
// Forgetting only costs work (the item is judged again and refused by the
// ledger rules); it never lets an item through that the rules would refuse.
//
// Thread-safety: safe for concurrent use; `mu_` guards both containers for
// the whole of each call and nothing is called out while it is held.
#pragma once

#include "ledger/records.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <unordered_set>

namespace vlt::blockchain {

class SeenSet {
 public:
  explicit SeenSet(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // True when `hash` was already in the set; inserts it otherwise.
  bool CheckAndInsert(const ledger::Hash32& hash) {
    std::lock_guard lock(mu_);
    if (!set_.insert(hash).second) return true;
    order_.push_back(hash);
    if (order_.size() > capacity_) {
      set_.erase(order_.front());
      order_.pop_front();
    }
    return false;
  }
  bool Contains(const ledger::Hash32& hash) const {
    std::lock_guard lock(mu_);
    return set_.count(hash) != 0;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return set_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_set<ledger::Hash32, ledger::Hash32Hash> set_;  // guarded by mu_
  std::deque<ledger::Hash32> order_;                           // guarded by mu_, oldest first
};

}  // namespace vlt::blockchain
