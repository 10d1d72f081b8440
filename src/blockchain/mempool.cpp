#include "blockchain/mempool.h"

#include "blockchain/fees.h"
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

constexpr std::string_view kFullPrefix = "mempool full: ";

}  // namespace

Mempool::Mempool(MempoolLimits limits) : limits_(Effective(limits)) {}

bool Mempool::IsFull(const Status& st) {
  return !st.ok() && st.error().message().starts_with(kFullPrefix);
}

std::shared_ptr<const ledger::Transaction> Mempool::eraseLocked(Entries::iterator it) {
  for (const auto& key : it->second.spends) {
    if (auto s = spentBy_.find(key); s != spentBy_.end() && s->second == it->first) spentBy_.erase(s);
  }
  bytes_ -= it->second.bytes;
  fees_ -= it->second.fee;
  ranking_.erase(it->second.place);
  std::shared_ptr<const ledger::Transaction> tx = std::move(it->second.tx);
  transactions_.erase(it);
  return tx;
}

Status Mempool::Admit(ledger::Transaction tx, bool judged, Admission* admission) {
  // Worked out before the lock: encoding and reading the payload are the
  // costly part and touch nothing shared.
  Entry entry;
  entry.bytes = ledger::Encode(tx).size();
  if (std::optional<ledger::TypedRecord> record = ledger::TypedPayload(tx)) {
    entry.fee = DeclaredFee(*record);
    for (const auto& in : ledger::getTransactionInputs(std::move(*record))) {
      entry.spends.push_back(ledger::makeUTXOKey(in.PrevTxHash, in.OutputIndex));
    }
  }
  const uint64_t rate = FeeRate(entry.fee, entry.bytes);
  if (rate < limits_.minFeeRate) {
    return Errorf("fee rate {} below the minimum relay fee rate {}", rate, limits_.minFeeRate);
  }
  if (entry.bytes > limits_.maxBytes) {
    return Errorf("transaction of {} bytes is larger than the mempool's bound of {}", entry.bytes,
                  limits_.maxBytes);
  }
  const ledger::Hash32 key = tx.TxHash;
  entry.tx = std::make_shared<const ledger::Transaction>(std::move(tx));
  entry.judged = judged;

  // The replaced and evicted entries are freed after the lock is released.
  std::vector<std::shared_ptr<const ledger::Transaction>> dropped;
  WriterLock lock(mu_);
  for (const auto& spent : entry.spends) {
    if (auto s = spentBy_.find(spent); s != spentBy_.end() && s->second != key) {
      return Errorf("input already spent by pending transaction {}", ledger::HexHash(s->second));
    }
  }
  const auto existing = transactions_.find(key);
  const bool replaces = existing != transactions_.end();
  uint64_t fees = fees_ - (replaces ? existing->second.fee : 0);
  if (!AddFee(&fees, entry.fee)) {
    return Errorf("fee {} would take the mempool's fee total past 64 bits", entry.fee);
  }
  // Room: counted as if the replaced entry were gone already, then taken
  // from the bottom of the ranking while what goes pays less.
  size_t count = transactions_.size() - (replaces ? 1 : 0);
  size_t bytes = bytes_ - (replaces ? existing->second.bytes : 0);
  std::vector<Ranking::iterator> victims;
  for (auto low = ranking_.end();
       count + 1 > limits_.maxCount || bytes + entry.bytes > limits_.maxBytes;) {
    // The byte bound alone holds the entry, so the walk finds room before
    // it runs out of entries.
    --low;
    if (replaces && low == existing->second.place) continue;
    if (low->first.rate >= rate) {
      return Errorf("{}fee rate {} below the lowest kept {}", kFullPrefix, rate, low->first.rate);
    }
    const Entry& victim = transactions_.find(low->second)->second;
    --count;
    bytes -= victim.bytes;
    victims.push_back(low);
  }
  for (const auto& low : victims) {
    const ledger::Hash32 hash = low->second;  // copied: the erase frees it
    dropped.push_back(eraseLocked(transactions_.find(hash)));
    if (admission != nullptr) admission->evicted.push_back(hash);
  }
  if (!victims.empty()) evictions_.fetch_add(victims.size(), std::memory_order_relaxed);
  if (replaces) dropped.push_back(eraseLocked(existing));
  for (const auto& spent : entry.spends) spentBy_[spent] = key;
  bytes_ += entry.bytes;
  fees_ += entry.fee;
  entry.place = ranking_.emplace(Rank{rate, nextSeq_++}, key).first;
  if (admission != nullptr) admission->stored = entry.tx;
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
  CarriedBlock carried;
  for (const auto& tx : txs) carried.transactions += tx.Type == ledger::TxTypeCoinbase ? 0 : 1;
  WriterLock lock(mu_);
  for (const auto& tx : txs) {
    if (auto it = transactions_.find(tx.TxHash); it != transactions_.end()) {
      const uint64_t rate = it->second.place->first.rate;
      if (!carried.lowestRate || rate < *carried.lowestRate) carried.lowestRate = rate;
      removed.push_back(eraseLocked(it));
    }
  }
  recent_.push_back(carried);
  if (recent_.size() > kRecentBlocks) recent_.pop_front();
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
  for (const auto& [rank, hash] : ranking_) {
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
  for (const auto& [rank, hash] : ranking_) {
    if (out.size() >= n) break;
    const Entry& entry = transactions_.find(hash)->second;
    out.push_back(Pending{entry.tx, entry.spends, entry.judged, entry.fee});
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
  for (const auto& [rank, hash] : ranking_) visit(*transactions_.find(hash)->second.tx);
}

std::vector<uint64_t> Mempool::Rates(size_t n) const {
  std::vector<uint64_t> out;
  ReaderLock lock(mu_);
  out.reserve(std::min(n, ranking_.size()));
  for (const auto& [rank, hash] : ranking_) {
    if (out.size() >= n) break;
    out.push_back(rank.rate);
  }
  return out;
}

std::vector<Mempool::CarriedBlock> Mempool::RecentBlocks() const {
  ReaderLock lock(mu_);
  return {recent_.begin(), recent_.end()};
}

}  // namespace vlt::blockchain
