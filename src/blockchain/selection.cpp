// The miner's choice of pending transactions for the next block.
#include "blockchain/chain.h"
#include "blockchain/mempool.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"
#include "log/plain.h"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <vector>

namespace vlt::blockchain {

Chain::Selection Chain::SelectTransactions(size_t max) {
  Selection out;
  std::vector<std::shared_ptr<const ledger::Transaction>> kept;
  {
    ReaderLock lock(mu_);
    const std::vector<Mempool::Pending> pending = mempool_->GetPending(max);
    out.height = height_ + 1;
    out.tip = bestBlock_;
    kept.reserve(pending.size());

    std::unordered_set<ledger::UTXOKey, ledger::UTXOKeyHash> spent;
    for (const auto& p : pending) {
      const ledger::Transaction& tx = *p.tx;
      // Admission judged it against the set of its moment. Since then the
      // set only lost outputs (blocks spend, adoption replaces): with every
      // input still there, that judgement stands.
      bool stands = p.judged;
      for (size_t i = 0; stands && i < p.spends.size(); ++i) stands = utxoSet_->Exists(p.spends[i]);
      if (!stands) {
        if (auto st = judgeTransactionLocked(tx); !st) {
          // It can never be carried as it stands: drop it so that invalid
          // transactions cannot fill the mempool for good.
          mempool_->Remove(tx.TxHash);
          log::Plainf("Removed invalid transaction {} from mempool: {}", ledger::HashString(tx),
                      st.error().message());
          continue;
        }
      }
      bool selfConflict = false;
      bool conflict = false;
      for (size_t i = 0; i < p.spends.size() && !selfConflict; ++i) {
        const auto& key = p.spends[i];
        selfConflict = std::find(p.spends.begin(), p.spends.begin() + i, key) != p.spends.begin() + i;
        if (!selfConflict && spent.count(key) != 0) conflict = true;
      }
      if (selfConflict) {
        mempool_->Remove(tx.TxHash);
        log::Plainf("Removed invalid transaction {} from mempool: {}", ledger::HashString(tx),
                    "it spends the same output twice");
        continue;
      }
      // Passed over but kept pending: it may become valid once the
      // transaction it conflicts with is carried or dropped.
      if (conflict) continue;
      spent.insert(p.spends.begin(), p.spends.end());
      kept.push_back(p.tx);
    }
  }
  // The copies the block will hold, made with no lock held.
  out.transactions.reserve(kept.size());
  for (const auto& tx : kept) out.transactions.push_back(*tx);
  return out;
}

}  // namespace vlt::blockchain
