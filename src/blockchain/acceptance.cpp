// Block acceptance: judging a block against the UTXO set and appending it.
#include "blockchain/chain.h"
#include "blockchain/identity.h"
#include "blockchain/mempool.h"
#include "json/value.h"
#include "ledger/block.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"
#include "ledger/validation.h"
#include "log/plain.h"
#include "metrics/metrics.h"
#include "storage/db.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

namespace vlt::blockchain {

Status Blockchain::ValidateBlock(const ledger::Block* block) const {
  metrics::ScopedTimer timing(metrics_, &metrics::Metrics::ObserveBlockValidation);
  std::shared_lock lock(mu_);
  if (block == nullptr) return Error("block is nil");
  if (!block->Transactions || block->Transactions->empty()) {
    return Error("block has no transactions");
  }
  const auto& txs = *block->Transactions;
  if (txs[0].Type != ledger::TxTypeCoinbase) return Error("first transaction must be coinbase");
  // The block hash commits to the transactions only through the Merkle root,
  // so a block whose root or count does not describe its transactions could
  // carry anything under an honest-looking header.
  if (block->Header.TxCount != txs.size()) {
    return Errorf("block transaction count {} does not match its {} transactions",
                  block->Header.TxCount, txs.size());
  }
  if (block->Header.MerkleRoot != ledger::CalculateMerkleRoot(*block)) {
    return Error("block merkle root does not match its transactions");
  }

  std::set<ledger::UTXOKey> spent;
  auto recordInputs = [&spent](size_t, const ledger::Transaction& tx) -> Status {
    for (const auto& in : ledger::getTransactionInputs(tx)) {
      const auto key = ledger::makeUTXOKey(in.PrevTxHash, in.OutputIndex);
      if (!spent.insert(key).second) {
        return Errorf("double-spend in block: UTXO {} spent multiple times",
                      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
      }
    }
    return Ok();
  };
  // Signature checks run on every core; the first failing check in block
  // order still decides the error.
  if (auto failure = ledger::ValidateBlockTransactions(txs, *utxoSet_, recordInputs)) {
    if (failure->FromValidate) {
      return Wrap(fmt::format("invalid transaction {} in block", failure->Index), failure->Cause);
    }
    return failure->Cause;
  }
  return Ok();
}

Status Blockchain::AddBlock(std::shared_ptr<const ledger::Block> block, bool broadcast) {
  std::unique_lock lock(mu_);
  // Only a block that extends the tip keeps "one stored block per height up
  // to the tip": anything else would overwrite a stored block or leave a gap
  // that start-up cannot read past.
  if (block->Header.Height != height_ + 1) {
    if (metrics_) metrics_->BlockRefused(metrics::RefuseReason::NotNext);
    return Errorf("block height {} does not extend the tip at height {}", block->Header.Height,
                  height_);
  }
  Status saved = [&] {
    metrics::ScopedTimer timing(metrics_, &metrics::Metrics::ObserveBlockSave);
    return db_.SaveBlock(*block);
  }();
  if (!saved) {
    if (metrics_) metrics_->BlockRefused(metrics::RefuseReason::StoreError);
    return saved;
  }
  (void)utxoSet_->ApplyBlock(*block);

  const uint64_t blockHeight = block->Header.Height;
  size_t txCount = 0;
  if (block->Transactions) {
    txCount = block->Transactions->size();
    for (const auto& tx : *block->Transactions) {
      if (auto st = identityRegistry_->ProcessIdentityTransaction(tx, blockHeight); !st) {
        log::Plainf("⚠️  Warning processing identity transaction: {}", st.error().message());
      }
    }
    for (const auto& tx : *block->Transactions) mempool_->Remove(tx.TxHash);
  }

  bestBlock_ = block;
  height_ = blockHeight;
  if (metrics_) metrics_->BlockAccepted();
  log::Plainf("✅ Block {} added: {} ({} txs)", blockHeight, ledger::HashString(*block), txCount);

  if (broadcast && network_.BroadcastBlock) {
    // The broadcast runs on its own task, outside the chain lock, and holds
    // only copies: the block record and the capability.
    std::thread([send = network_.BroadcastBlock, block] { send(*block); }).detach();
  }
  return Ok();
}

void Blockchain::BroadcastBlock(const ledger::Block& block) const {
  if (network_.BroadcastBlock) network_.BroadcastBlock(block);
}

namespace {

// How deeply a generic payload may nest. A block wraps each transaction's
// payload in three more levels, and the decoder refuses texts nested deeper
// than it accepts; a transaction near that limit would make every block that
// carries it unreadable, and the miner would fail on it round after round.
constexpr size_t kMaxPayloadDepth = 500;

size_t Depth(const json::Value& v) {
  size_t deepest = 0;
  if (v.is_array()) {
    for (const auto& e : v.as_array()) deepest = std::max(deepest, Depth(e));
    return deepest + 1;
  }
  if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) deepest = std::max(deepest, Depth(e));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

Status Blockchain::judgeTransactionLocked(const ledger::Transaction& tx) const {
  if (tx.Type == ledger::TxTypeCoinbase) return Error("coinbase transactions cannot be submitted");
  if (const auto* generic = std::get_if<json::Value>(&tx.Data);
      generic != nullptr && Depth(*generic) > kMaxPayloadDepth) {
    return Errorf("transaction payload nested deeper than {} levels", kMaxPayloadDepth);
  }
  return ledger::Validate(tx, *utxoSet_);
}

Status Blockchain::SubmitTransaction(const ledger::Transaction& tx) {
  {
    std::shared_lock lock(mu_);
    if (auto st = judgeTransactionLocked(tx); !st) return st;
  }
  if (!mempool_->Add(tx)) return Error("failed to add transaction to mempool (mempool full)");
  return Ok();
}

}  // namespace vlt::blockchain
