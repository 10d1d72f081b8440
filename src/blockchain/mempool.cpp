#include "blockchain/mempool.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace vlt::blockchain {

bool Mempool::Add(ledger::Transaction tx) {
  std::unique_lock lock(mu_);
  if (transactions_.size() >= static_cast<size_t>(maxSize_)) return false;
  const ledger::Hash32 key = tx.TxHash;
  transactions_.insert_or_assign(key, std::move(tx));
  return true;
}

void Mempool::Remove(const ledger::Hash32& txHash) {
  std::unique_lock lock(mu_);
  transactions_.erase(txHash);
}

std::vector<ledger::Transaction> Mempool::GetTransactions(int n) const {
  std::vector<ledger::Transaction> out;
  if (n <= 0) return out;
  std::shared_lock lock(mu_);
  out.reserve(std::min(static_cast<size_t>(n), transactions_.size()));
  for (const auto& [hash, tx] : transactions_) {
    if (out.size() >= static_cast<size_t>(n)) break;
    out.push_back(tx);
  }
  return out;
}

int Mempool::Size() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(transactions_.size());
}

std::optional<ledger::Transaction> Mempool::Find(const ledger::Hash32& txHash) const {
  std::shared_lock lock(mu_);
  auto it = transactions_.find(txHash);
  if (it == transactions_.end()) return std::nullopt;
  return it->second;
}

void Mempool::Visit(const std::function<void(const ledger::Transaction&)>& visit) const {
  std::shared_lock lock(mu_);
  for (const auto& [hash, tx] : transactions_) visit(tx);
}

}  // namespace vlt::blockchain
