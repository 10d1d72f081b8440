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

}  // namespace

const Error& ErrMempoolFull() {
  static const Error err =
      Error::Sentinel("failed to add transaction to mempool (mempool full)");
  return err;
}

Mempool::Mempool(MempoolLimits limits) : limits_(Effective(limits)) {}

std::shared_ptr<const ledger::Transaction> Mempool::eraseLocked(Entries::iterator it) {
  for (const auto& key : it->second.spends) {
    if (auto s = spentBy_.find(key); s != spentBy_.end() && s->second == it->first) spentBy_.erase(s);
  }
  bytes_ -= it->second.bytes;
  order_.erase(it->second.place);
  std::shared_ptr<const ledger::Transaction> tx = std::move(it->second.tx);
  transactions_.erase(it);
  return tx;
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

  // A replaced entry is freed after the lock is released.
  std::shared_ptr<const ledger::Transaction> replacedTx;
  WriterLock lock(mu_);
  if (transactions_.size() >= limits_.maxCount) return ErrMempoolFull();
  const auto existing = transactions_.find(key);
  const size_t replaced = existing == transactions_.end() ? 0 : existing->second.bytes;
  if (bytes_ - replaced + entry.bytes > limits_.maxBytes) return ErrMempoolFull();
  for (const auto& spent : entry.spends) {
    if (auto s = spentBy_.find(spent); s != spentBy_.end() && s->second != key) {
      return Errorf("input already spent by pending transaction {}", ledger::HexHash(s->second));
    }
  }
  if (existing != transactions_.end()) replacedTx = eraseLocked(existing);
  for (const auto& spent : entry.spends) spentBy_[spent] = key;
  bytes_ += entry.bytes;
  entry.place = order_.insert(order_.end(), key);
  transactions_.emplace(key, std::move(entry));
  return Ok();
}

void Mempool::Remove(const ledger::Hash32& txHash) {
  std::shared_ptr<const ledger::Transaction> removed;  // freed after the lock
  WriterLock lock(mu_);
  if (auto it = transactions_.find(txHash); it != transactions_.end()) removed = eraseLocked(it);
}

std::vector<ledger::Hash32> Mempool::RemoveForBlock(
    const ledger::Block& block, std::vector<std::shared_ptr<const ledger::Transaction>>* released,
    std::span<const std::optional<ledger::TypedRecord>> payloads) {
  std::vector<ledger::Hash32> evicted;
  if (!block.Transactions) return evicted;
  const std::vector<ledger::Transaction>& txs = *block.Transactions;
  // The carried transactions the pool does not hold: only their inputs can
  // be spent by another pending transaction, and only they need their
  // payload read. One that is admitted or removed between the two holds
  // below is still handled: the second hold looks each hash up again, and a
  // pending transaction left spending a spent output is judged again, and
  // dropped, by the next mining round.
  std::vector<size_t> foreign;
  {
    ReaderLock lock(mu_);
    for (size_t i = 0; i < txs.size(); ++i) {
      if (!transactions_.contains(txs[i].TxHash)) foreign.push_back(i);
    }
  }
  std::vector<ledger::UTXOKey> spent;
  auto spends = [&spent](const std::vector<ledger::TxInput>& inputs) {
    for (const auto& in : inputs) spent.push_back(ledger::makeUTXOKey(in.PrevTxHash, in.OutputIndex));
  };
  // Payloads the caller already read are used in place (a coinbase record
  // has no inputs, the others may); a list of another length is ignored.
  const bool havePayloads = payloads.size() == txs.size();
  for (size_t i : foreign) {
    if (!havePayloads) {
      spends(ledger::getTransactionInputs(txs[i]));
      continue;
    }
    if (!payloads[i]) continue;
    std::visit(
        [&spends](const auto& r) {
          if constexpr (requires { r.Inputs; }) {
            if (r.Inputs) spends(*r.Inputs);
          }
        },
        *payloads[i]);
  }
  // Declared before the lock, so destroyed (and the entries freed) after it.
  std::vector<std::shared_ptr<const ledger::Transaction>> own;
  std::vector<std::shared_ptr<const ledger::Transaction>>& removed =
      released != nullptr ? *released : own;
  removed.reserve(removed.size() + txs.size() - foreign.size());
  WriterLock lock(mu_);
  for (const auto& tx : txs) {
    if (auto it = transactions_.find(tx.TxHash); it != transactions_.end()) {
      removed.push_back(eraseLocked(it));
    }
  }
  for (const auto& key : spent) {
    auto s = spentBy_.find(key);
    if (s == spentBy_.end()) continue;
    const ledger::Hash32 loser = s->second;
    if (auto it = transactions_.find(loser); it != transactions_.end()) {
      removed.push_back(eraseLocked(it));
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
  for (const ledger::Hash32& hash : order_) {
    if (out.size() >= static_cast<size_t>(n)) break;
    out.push_back(*transactions_.find(hash)->second.tx);
  }
  return out;
}

std::vector<Mempool::Pending> Mempool::GetPending(size_t n) const {
  std::vector<Pending> out;
  if (n == 0) return out;
  ReaderLock lock(mu_);
  out.reserve(std::min(n, transactions_.size()));
  for (const ledger::Hash32& hash : order_) {
    if (out.size() >= n) break;
    const Entry& entry = transactions_.find(hash)->second;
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
  for (const ledger::Hash32& hash : order_) visit(*transactions_.find(hash)->second.tx);
}

}  // namespace vlt::blockchain
