// Transaction admission: judging a transaction from outside against the
// UTXO set and taking it into the mempool.
#include "blockchain/chain.h"
#include "blockchain/mempool.h"
#include "blockchain/seen.h"
#include "json/value.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"
#include "ledger/validation.h"
#include "log/plain.h"

#include <optional>
#include <utility>
#include <variant>

namespace vlt::blockchain {

Status Chain::checkStateless(const ledger::Transaction& tx) {
  if (tx.Type == ledger::TxTypeCoinbase) return Error("coinbase transactions cannot be submitted");
  if (const auto* generic = std::get_if<json::Value>(&tx.Data);
      generic != nullptr && json::NestsDeeperThan(*generic, ledger::kMaxPayloadDepth)) {
    return Errorf("transaction payload nested deeper than {} levels", ledger::kMaxPayloadDepth);
  }
  return Ok();
}

Status Chain::judgeTransactionLocked(const ledger::Transaction& tx) const {
  if (auto st = checkStateless(tx); !st) return st;
  return ledger::Validate(tx, *utxoSet_);
}

Status Chain::admitJudged(ledger::Transaction&& tx, bool* intrinsic) {
  // The same checks in the same order as judgeTransactionLocked, so the
  // first failure gives the same message; only the signatures, most of the
  // cost, run with no lock held.
  if (auto st = checkStateless(tx); !st) {
    if (intrinsic != nullptr) *intrinsic = true;
    return st;
  }
  const ledger::Hash32 hash = tx.TxHash;
  std::optional<ledger::DeferredValidation> judged;
  uint64_t version = 0;
  Mempool::Admission admission;
  {
    ReaderLock lock(mu_);
    judged.emplace(ledger::ValidateDeferringSignatures(tx, *utxoSet_));
    version = utxoVersion_;
  }
  if (auto st = judged->Finish(); !st) {
    // With every other check passed, the failure is a signature's.
    if (intrinsic != nullptr) *intrinsic = judged->Rest().ok();
    return st;
  }
  {
    ReaderLock lock(mu_);
    // A block appended in between may have spent an input: the judgement is
    // made again, whole, against the set the admission sees.
    if (utxoVersion_ != version) {
      if (auto st = judgeTransactionLocked(tx); !st) return st;
    }
    // Admitted under the same hold as the last judgement, so that no block
    // can spend the inputs in between. Moved, not copied: the payload is
    // several kilobytes of decoded JSON.
    if (auto st = mempool_->Admit(std::move(tx), /*judged=*/true, &admission); !st) return st;
    // Still under the lock: no block can carry it before this is queued, so
    // an observer hears "pending" before "in a block" (events.h).
    if (observer_ != nullptr) observer_->TransactionAdmitted(std::move(admission.stored));
  }
  LogEvictions(admission, hash);
  (void)seenTxs_->CheckAndInsert(hash);
  return Ok();
}

Status Chain::SubmitTransaction(ledger::Transaction tx) {
  // The peers need the transaction after the mempool took it; only then is
  // a copy kept.
  std::optional<ledger::Transaction> forPeers;
  if (network_.BroadcastTransaction) forPeers.emplace(tx);
  const ledger::Hash32 hash = tx.TxHash;
  if (auto st = admitJudged(std::move(tx)); !st) return st;
  log::PlainDebugf("Transaction {} accepted into the mempool from rpc", ledger::HexHash(hash));
  if (forPeers) network_.BroadcastTransaction(*forPeers, nullptr);
  return Ok();
}

Status Chain::AdmitPeerTransaction(const ledger::Transaction& tx, bool* intrinsic) {
  return admitJudged(ledger::Transaction(tx), intrinsic);
}

Status Chain::AdmitOwnTransaction(const ledger::Transaction& tx) {
  Mempool::Admission admission;
  {
    // Under the shared lock, as admitJudged: the observer hears of it before
    // any block that carries it.
    ReaderLock lock(mu_);
    if (auto st = mempool_->Admit(tx, /*judged=*/false, &admission); !st) {
      // The refusal its callers have always reported, and on a line of its
      // own what the pool said.
      if (Mempool::IsFull(st)) {
        return Errorf("failed to add transaction to mempool (mempool full)\n{}",
                      st.error().message());
      }
      return st;
    }
    if (observer_ != nullptr) observer_->TransactionAdmitted(std::move(admission.stored));
  }
  LogEvictions(admission, tx.TxHash);
  log::PlainDebugf("Transaction {} accepted into the mempool from rpc", ledger::HashString(tx));
  (void)seenTxs_->CheckAndInsert(tx.TxHash);
  if (network_.BroadcastTransaction) network_.BroadcastTransaction(tx, nullptr);
  return Ok();
}

}  // namespace vlt::blockchain
