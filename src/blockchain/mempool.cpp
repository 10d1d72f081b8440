#include "blockchain/mempool.h"

#include "ledger/codec.h"
#include "ledger/transaction.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

namespace vlt::blockchain {

namespace {

MempoolLimits Effective(MempoolLimits l) {
  if (l.maxCount == 0) l.maxCount = MempoolLimits::kDefaultMaxCount;
  if (l.maxBytes == 0) l.maxBytes = MempoolLimits::kDefaultMaxBytes;
  return l;
}

constexpr std::string_view kFull = "failed to add transaction to mempool (mempool full)";

}  // namespace

Mempool::Mempool(MempoolLimits limits) : limits_(Effective(limits)) {}

void Mempool::eraseLocked(
    std::unordered_map<ledger::Hash32, Entry, ledger::Hash32Hash>::iterator it) {
  for (const auto& key : it->second.spends) {
    if (auto s = spentBy_.find(key); s != spentBy_.end() && s->second == it->first) spentBy_.erase(s);
  }
  bytes_ -= it->second.bytes;
  transactions_.erase(it);
}

Status Mempool::Admit(ledger::Transaction tx, bool judged) {
  // Worked out before the lock: encoding and reading the inputs are the
  // costly part and touch nothing shared.
  Entry entry;
  entry.bytes = ledger::Encode(tx).size();
  for (const auto& in : ledger::getTransactionInputs(tx)) {
    entry.spends.push_back(ledger::makeUTXOKey(in.PrevTxHash, in.OutputIndex));
  }
  const ledger::Hash32 key = tx.TxHash;
  entry.tx = std::make_shared<const ledger::Transaction>(std::move(tx));
  entry.judged = judged;

  WriterLock lock(mu_);
  if (transactions_.size() >= limits_.maxCount) return Error(std::string(kFull));
  const auto existing = transactions_.find(key);
  const size_t replaced = existing == transactions_.end() ? 0 : existing->second.bytes;
  if (bytes_ - replaced + entry.bytes > limits_.maxBytes) return Error(std::string(kFull));
  for (const auto& spent : entry.spends) {
    if (auto s = spentBy_.find(spent); s != spentBy_.end() && s->second != key) {
      return Errorf("input already spent by pending transaction {}", ledger::HexHash(s->second));
    }
  }
  if (existing != transactions_.end()) eraseLocked(existing);
  for (const auto& spent : entry.spends) spentBy_[spent] = key;
  bytes_ += entry.bytes;
  transactions_.emplace(key, std::move(entry));
  return Ok();
}

void Mempool::Remove(const ledger::Hash32& txHash) {
  WriterLock lock(mu_);
  if (auto it = transactions_.find(txHash); it != transactions_.end()) eraseLocked(it);
}

std::vector<ledger::Hash32> Mempool::RemoveForBlock(const ledger::Block& block) {
  return RemoveForBlock(block, {});
}

std::vector<ledger::Hash32> Mempool::RemoveForBlock(
    const ledger::Block& block, std::span<const std::optional<ledger::TypedRecord>> payloads) {
  std::vector<ledger::Hash32> evicted;
  if (!block.Transactions) return evicted;
  const auto& txs = *block.Transactions;
  std::vector<ledger::UTXOKey> spent;
  auto spends = [&spent](const std::vector<ledger::TxInput>& inputs) {
    for (const auto& in : inputs) spent.push_back(ledger::makeUTXOKey(in.PrevTxHash, in.OutputIndex));
  };
  if (payloads.size() == txs.size()) {
    // Read in place: a coinbase record has no inputs, the others may.
    for (const auto& record : payloads) {
      if (!record) continue;
      std::visit(
          [&spends](const auto& r) {
            if constexpr (requires { r.Inputs; }) {
              if (r.Inputs) spends(*r.Inputs);
            }
          },
          *record);
    }
  } else {
    for (const auto& tx : txs) spends(ledger::getTransactionInputs(tx));
  }
  WriterLock lock(mu_);
  for (const auto& tx : *block.Transactions) {
    if (auto it = transactions_.find(tx.TxHash); it != transactions_.end()) eraseLocked(it);
  }
  for (const auto& key : spent) {
    auto s = spentBy_.find(key);
    if (s == spentBy_.end()) continue;
    const ledger::Hash32 loser = s->second;
    if (auto it = transactions_.find(loser); it != transactions_.end()) {
      eraseLocked(it);
      evicted.push_back(loser);
    }
  }
  return evicted;
}

std::vector<ledger::Transaction> Mempool::GetTransactions(int n) const {
  std::vector<ledger::Transaction> out;
  if (n <= 0) return out;
  ReaderLock lock(mu_);
  out.reserve(std::min(static_cast<size_t>(n), transactions_.size()));
  for (const auto& [hash, entry] : transactions_) {
    if (out.size() >= static_cast<size_t>(n)) break;
    out.push_back(*entry.tx);
  }
  return out;
}

std::vector<Mempool::Pending> Mempool::GetPending(size_t n) const {
  std::vector<Pending> out;
  if (n == 0) return out;
  ReaderLock lock(mu_);
  out.reserve(std::min(n, transactions_.size()));
  for (const auto& [hash, entry] : transactions_) {
    if (out.size() >= n) break;
    out.push_back(Pending{entry.tx, entry.spends, entry.judged});
  }
  return out;
}

int Mempool::Size() const {
  ReaderLock lock(mu_);
  return static_cast<int>(transactions_.size());
}

size_t Mempool::Bytes() const {
  ReaderLock lock(mu_);
  return bytes_;
}

std::optional<ledger::Transaction> Mempool::Find(const ledger::Hash32& txHash) const {
  ReaderLock lock(mu_);
  auto it = transactions_.find(txHash);
  if (it == transactions_.end()) return std::nullopt;
  return *it->second.tx;
}

void Mempool::Visit(const std::function<void(const ledger::Transaction&)>& visit) const {
  ReaderLock lock(mu_);
  for (const auto& [hash, entry] : transactions_) visit(*entry.tx);
}

}  // namespace vlt::blockchain
