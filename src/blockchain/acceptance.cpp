// Block acceptance: judging a block against the UTXO set and appending it.
#include "blockchain/chain.h"
#include "base/clock.h"
#include "base/parallel.h"
#include "blockchain/fees.h"
#include "blockchain/identity.h"
#include "blockchain/mempool.h"
#include "blockchain/producers.h"
#include "blockchain/seal.h"
#include "blockchain/seen.h"
#include "json/value.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"
#include "ledger/validation.h"
#include "log/plain.h"
#include "metrics/metrics.h"
#include "storage/db.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>

namespace vlt::blockchain {

namespace {

// A block may be stamped at most this far past the node's own clock.
constexpr uint64_t kMaxFutureSeconds = 2 * 60 * 60;
constexpr uint32_t kBlockVersion = 1;
constexpr uint64_t kInitialReward = 5000000000;
constexpr uint64_t kHalvingInterval = 210000;

// The input list of a typed payload (none for a coinbase or an unreadable
// payload), read in place.
const ledger::InputList* InputsOf(const std::optional<ledger::TypedRecord>& record) {
  if (!record) return nullptr;
  return std::visit(
      [](const auto& r) -> const ledger::InputList* {
        if constexpr (requires { r.Inputs; }) {
          return &r.Inputs;
        } else {
          return nullptr;
        }
      },
      *record);
}

}  // namespace

uint64_t Chain::calculateBlockReward(uint64_t height) {
  const uint64_t halvings = height / kHalvingInterval;
  return halvings >= 64 ? 0 : kInitialReward >> halvings;
}

Status Chain::checkBlockLocked(const ledger::Block& block, Payloads* payloads) const {
  const ledger::BlockHeader& h = block.Header;
  const ledger::BlockHeader& tip = bestBlock_->Header;
  // Height and link first: a stale or unrelated block costs no more than this.
  if (h.Height != height_ + 1) {
    return Errorf("block height {} does not extend the tip at height {}", h.Height, height_);
  }
  if (h.PrevBlockHash != ledger::Hash(*bestBlock_)) {
    return Errorf("block previous hash {} does not match the tip's hash {}",
                  ledger::HexHash(h.PrevBlockHash), ledger::HashString(*bestBlock_));
  }
  if (h.Version != kBlockVersion) return Errorf("unsupported block version {}", h.Version);
  if (h.Difficulty != tip.Difficulty) {
    return Errorf("block difficulty {} does not match the tip's {}", h.Difficulty, tip.Difficulty);
  }
  if (h.Timestamp < tip.Timestamp) {
    return Errorf("block timestamp {} is before the tip's {}", h.Timestamp, tip.Timestamp);
  }
  if (const uint64_t now = UnixNow(); h.Timestamp > now && h.Timestamp - now > kMaxFutureSeconds) {
    return Errorf("block timestamp {} is more than 2 hours ahead of the node's clock {}",
                  h.Timestamp, now);
  }
  // Named producers: the seal is judged before any transaction is read.
  if (!producers_->empty()) {
    if (auto st = CheckSeal(*producers_, block, tip, ProducerTimeoutSeconds(config_), UnixNow());
        !st) {
      return st;
    }
  }
  if (!block.Transactions || block.Transactions->empty()) {
    return Error("block has no transactions");
  }
  const auto& txs = *block.Transactions;
  // The block hash commits to the transactions only through the Merkle root,
  // so a block whose root or count does not describe its transactions could
  // carry anything under an honest-looking header.
  if (h.TxCount != txs.size()) {
    return Errorf("block transaction count {} does not match its {} transactions", h.TxCount,
                  txs.size());
  }
  if (h.MerkleRoot != ledger::CalculateMerkleRoot(block)) {
    return Error("block merkle root does not match its transactions");
  }
  if (txs[0].Type != ledger::TxTypeCoinbase) return Error("first transaction must be coinbase");
  for (size_t i = 1; i < txs.size(); ++i) {
    if (txs[i].Type == ledger::TxTypeCoinbase) {
      return Errorf("block transaction {} is a second coinbase", i);
    }
  }
  // From here on every payload is read, once for all the checks below.
  *payloads = ledger::TypedPayloads(block);
  const auto& record = (*payloads)[0];
  if (!record || !std::holds_alternative<ledger::Coinbase>(*record)) {
    return Error("invalid coinbase data format");
  }
  const auto& coinbase = std::get<ledger::Coinbase>(*record);
  if (coinbase.BlockHeight != h.Height) {
    return Errorf("coinbase block height {} does not match the block height {}",
                  coinbase.BlockHeight, h.Height);
  }
  uint64_t payout = 0;
  if (coinbase.Outputs) {
    for (const auto& out : *coinbase.Outputs) {
      if (out.Amount > UINT64_MAX - payout) return Error("coinbase output total overflows 64 bits");
      payout += out.Amount;
    }
  }
  const uint64_t reward = calculateBlockReward(h.Height);
  uint64_t fees = 0;
  for (size_t i = 1; i < txs.size(); ++i) {
    const uint64_t fee = DeclaredFee((*payloads)[i]);
    fees = fee > UINT64_MAX - fees ? UINT64_MAX : fees + fee;
  }
  const uint64_t allowed = fees > UINT64_MAX - reward ? UINT64_MAX : reward + fees;
  if (payout > allowed) {
    return Errorf("coinbase pays {}, more than the reward {} plus fees {}", payout, reward, fees);
  }
  return Ok();
}

Status Chain::ValidateBlock(const ledger::Block* block) const {
  return ValidateBlock(block, nullptr);
}

Status Chain::ValidateBlock(const ledger::Block* block, ValidatedBlock* validated) const {
  Payloads payloads;
  {
    metrics::ScopedTimer timing(metrics_, &metrics::Metrics::ObserveBlockValidation);
    ReaderLock lock(mu_);
    if (block == nullptr) return Error("block is nil");
    if (auto st = validateLocked(*block, &payloads); !st) return st;
  }
  if (validated != nullptr) {
    validated->block_ = block;
    validated->payloads_ = std::move(payloads);
  }
  return Ok();
}

Status Chain::validateLocked(const ledger::Block& block, Payloads* out) const {
  if (auto st = checkBlockLocked(block, out); !st) return st;
  return validateTransactionsLocked(block, out);
}

Status Chain::validateTransactionsLocked(const ledger::Block& block, Payloads* out) const {
  Payloads& payloads = *out;
  const auto& txs = *block.Transactions;

  std::unordered_set<ledger::UTXOKey, ledger::UTXOKeyHash> spent;
  spent.reserve(txs.size());
  auto recordInputs = [&spent, &payloads](size_t k, const ledger::Transaction&) -> Status {
    const ledger::InputList* inputs = InputsOf(payloads[k]);
    if (inputs == nullptr || !*inputs) return Ok();
    for (const auto& in : **inputs) {
      const auto key = ledger::makeUTXOKey(in.PrevTxHash, in.OutputIndex);
      if (!spent.insert(key).second) {
        return Errorf("double-spend in block: UTXO {} spent multiple times",
                      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
      }
    }
    return Ok();
  };
  // Every check runs on every core; the first failing check in block order
  // still decides the error. Signatures are verified for every transaction,
  // also for those this node already verified at admission: the hash a
  // transaction carries leaves its input signatures out (they sign it), so
  // an equal hash says nothing of the signatures a block carries.
  if (auto failure = ledger::ValidateBlockTransactions(txs, payloads, *utxoSet_, recordInputs)) {
    if (failure->FromValidate) {
      return Wrap(fmt::format("invalid transaction {} in block", failure->Index), failure->Cause);
    }
    return failure->Cause;
  }
  return Ok();
}

Status Chain::AddBlock(std::shared_ptr<const ledger::Block> block, bool broadcast,
                       const PeerHandle& except, std::string_view source) {
  return AddBlock(std::move(block), ValidatedBlock(), broadcast, except, source);
}

// A block's store encoding (ledger::Encode) in pieces, its transactions
// written on every core: a block of large transfers is megabytes of base64,
// and the store takes the pieces as they are, so the text is never joined
// in a buffer of its own. The pieces point into the strings held here, so
// the value stays where it was made.
class BlockText {
 public:
  // `parallel`: a large block's transactions are written on every core
  // (else all on this thread, for a caller running beside other work).
  explicit BlockText(const ledger::Block& block, bool parallel = true)
      : around_(ledger::EncodeAround(block)) {
    const size_t count = block.Transactions ? block.Transactions->size() : 0;
    texts_.resize(count);
    auto write = [&](size_t k) { ledger::AppendEncoded(texts_[k], (*block.Transactions)[k]); };
    constexpr size_t kWorthSharing = 64;  // transactions; fewer are written on this thread
    if (parallel && count >= kWorthSharing) {
      ParallelFor(count, write);
    } else {
      for (size_t k = 0; k < count; ++k) write(k);
    }
    pieces_.reserve(2 * count + 1);
    pieces_.push_back(around_.first);
    for (size_t k = 0; k < count; ++k) {
      if (k != 0) pieces_.push_back(",");
      pieces_.push_back(texts_[k]);
    }
    if (!around_.second.empty()) pieces_.push_back(around_.second);
  }
  BlockText(const BlockText&) = delete;
  BlockText& operator=(const BlockText&) = delete;

  std::span<const std::string_view> Pieces() const { return pieces_; }

 private:
  std::pair<std::string, std::string> around_;
  std::vector<std::string> texts_;
  std::vector<std::string_view> pieces_;
};

Status Chain::AddBlock(std::shared_ptr<const ledger::Block> block, ValidatedBlock validated,
                       bool broadcast, const PeerHandle& except, std::string_view source) {
  std::vector<ledger::Hash32> evicted;
  // The mempool entries the block took, freed once the chain lock is released.
  std::vector<std::shared_ptr<const ledger::Transaction>> released;
  const uint64_t blockHeight = block->Header.Height;
  {
    // appendMu_ keeps every other change of the chain out until the block is
    // applied, so the tip checked here is still the tip then; queries and
    // admissions only wait for the exclusive lock of the apply.
    MutexLock append(appendMu_);
    {
      ReaderLock lock(mu_);
      if (auto st = extendsTipLocked(*block); !st) return st;
    }
    // The typed payloads (ValidateBlock's when it made them for this block)
    // and the store's text, made with no chain lock held: for a block of
    // large transfers they take milliseconds that readers need not wait.
    const size_t count = block->Transactions ? block->Transactions->size() : 0;
    Payloads payloads = validated.block_ == block.get() && validated.payloads_.size() == count
                            ? std::move(validated.payloads_)
                            : ledger::TypedPayloads(*block);
    const BlockText text(*block);
    if (auto st = storeAndApply(block, text, &payloads, false, source, &evicted, &released); !st) {
      return st;
    }
  }
  finishAppend(*block, blockHeight, evicted, released, broadcast, except);
  return Ok();
}

Status Chain::storeAndApply(const std::shared_ptr<const ledger::Block>& block,
                            const BlockText& text, const Payloads* payloads, bool textStaged,
                            std::string_view source, std::vector<ledger::Hash32>* evicted,
                            std::vector<std::shared_ptr<const ledger::Transaction>>* released) {
  {
    // The store write, the costly part of an append, runs under the shared
    // lock.
    ReaderLock lock(mu_);
    if (auto st = storeNextLocked(*block, &text, payloads, textStaged); !st) return st;
  }
  WriterLock lock(mu_);
  applyStoredLocked(block, source, evicted, released, payloads);
  return Ok();
}

void Chain::finishAppend(const ledger::Block& block, uint64_t blockHeight,
                         const std::vector<ledger::Hash32>& evicted,
                         std::vector<std::shared_ptr<const ledger::Transaction>>& released,
                         bool broadcast, const PeerHandle& except) {
  released.clear();
  (void)seenBlocks_->CheckAndInsert(ledger::Hash(block));
  for (const auto& hash : evicted) {
    log::Plainf("Removed transaction {} from mempool: block {} spent its input",
                ledger::HexHash(hash), blockHeight);
  }
  // Outside the chain lock: the network only queues.
  if (network_.UpdateChainInfo) network_.UpdateChainInfo(blockHeight, GenesisHash(), false);
  if (broadcast && network_.BroadcastBlock) network_.BroadcastBlock(block, except);
}

namespace {

// A block text at least this long is staged (Chain::AcceptBlock): below it
// the second write and sync cost more than the overlap gains.
constexpr size_t kStageFromBytes = size_t{1} << 20;
// Blocks with fewer transactions are encoded after validation, on the
// validating thread: their text is small.
constexpr size_t kEncodeAheadFrom = 64;

}  // namespace

Status Chain::AcceptBlock(std::shared_ptr<const ledger::Block> block, bool* refused,
                          bool broadcast, const PeerHandle& except, std::string_view source) {
  const auto refuse = [refused](bool invalid, Status st) {
    if (refused != nullptr) *refused = invalid;
    return st;
  };
  if (block == nullptr) return refuse(true, Error("block is nil"));
  std::vector<ledger::Hash32> evicted;
  std::vector<std::shared_ptr<const ledger::Transaction>> released;
  const uint64_t blockHeight = block->Header.Height;
  const uint64_t tipBefore = TipHeight();
  {
    // Held from the first check to the apply: the tip the block was judged
    // against stays the tip, and no other append writes a block key while
    // this block's text is staged.
    MutexLock append(appendMu_);
    {
      // Another block appended while this one waited for the lock (the same
      // block from a second peer, most often) refuses the append, not the
      // block, as when the two were judged side by side.
      ReaderLock lock(mu_);
      if (height_ != tipBefore) {
        if (auto st = extendsTipLocked(*block); !st) return refuse(false, st);
      }
    }
    Payloads payloads;
    std::optional<metrics::ScopedTimer> timing(std::in_place, metrics_,
                                               &metrics::Metrics::ObserveBlockValidation);
    // A large block's text is made and written to the store on a thread of
    // its own while the block is judged here, so that the disk writes the
    // megabytes during the signature checks. Only a block that names the
    // tip as its parent gets a thread: its text goes above the tip, where
    // nothing reads it as a block of the chain, and is deleted again if the
    // block is refused. (Waiting for the other header checks would protect
    // nothing: a block with a sound header and one bad signature costs the
    // same write.) Named producers save with an undo record, so their
    // blocks are made but not staged.
    std::optional<BlockText> text;
    bool staged = false;
    // Set once the block is judged invalid: a text not staged by then is
    // not staged at all.
    std::atomic<bool> refusedEarly{false};
    std::jthread stager;
    const size_t count = block->Transactions ? block->Transactions->size() : 0;
    bool linked = false;
    {
      ReaderLock lock(mu_);
      linked = block->Header.Height == height_ + 1 &&
               block->Header.PrevBlockHash == ledger::Hash(*bestBlock_);
    }
    if (count >= kEncodeAheadFrom && linked) {
      const bool mayStage = producers_->empty();
      try {
        stager = std::jthread([this, &block, &text, &staged, &refusedEarly, mayStage] {
          text.emplace(*block, /*parallel=*/false);
          size_t size = 0;
          for (std::string_view p : text->Pieces()) size += p.size();
          if (!mayStage || size < kStageFromBytes || refusedEarly.load()) return;
          staged = db_.StageBlock(*block, text->Pieces()).ok();
          // A head start only: the save's own synced write covers the text
          // if this fails.
          if (staged) (void)db_.SyncLog();
        });
      } catch (const std::system_error&) {
        // No thread to spare: the text is made after validation.
      }
    }
    // Every return below joins the stager first (its destructor).
    Status valid = Ok();
    {
      ReaderLock lock(mu_);
      valid = validateLocked(*block, &payloads);
    }
    timing.reset();
    if (!valid) refusedEarly.store(true);
    // The index writes, built here while the text is still being written.
    if (valid && stager.joinable()) db_.PrepareIndex(*block, payloads);
    if (stager.joinable()) stager.join();
    const auto unstage = [&] {
      if (!staged) return;
      if (auto st = db_.DropStaged(*block, text->Pieces()); !st) {
        log::Plainf("⚠️  Warning: could not delete the staged text of refused block {}: {}",
                    blockHeight, st.error().message());
      }
    };
    if (!valid) {
      unstage();
      return refuse(true, valid);
    }
    if (!text) text.emplace(*block);
    if (auto st = storeAndApply(block, *text, &payloads, staged, source, &evicted, &released);
        !st) {
      unstage();
      return refuse(false, st);
    }
  }
  finishAppend(*block, blockHeight, evicted, released, broadcast, except);
  return Ok();
}

Status Chain::appendLocked(const std::shared_ptr<const ledger::Block>& block,
                           std::string_view source, std::vector<ledger::Hash32>* evicted,
                           const Payloads* payloads) {
  if (auto st = storeNextLocked(*block, nullptr, payloads); !st) return st;
  applyStoredLocked(block, source, evicted, nullptr, payloads);
  return Ok();
}

Status Chain::extendsTipLocked(const ledger::Block& block) const {
  // Only a block that extends the tip keeps "one stored block per height up
  // to the tip": anything else would overwrite a stored block or leave a gap
  // that start-up cannot read past.
  if (block.Header.Height != height_ + 1) {
    if (metrics_) metrics_->BlockRefused(metrics::RefuseReason::NotNext);
    return Errorf("block height {} does not extend the tip at height {}", block.Header.Height,
                  height_);
  }
  // With named producers the tip can be replaced by a branch at the same
  // height between a block's validation and its append.
  if (!producers_->empty() && block.Header.PrevBlockHash != ledger::Hash(*bestBlock_)) {
    if (metrics_) metrics_->BlockRefused(metrics::RefuseReason::NotNext);
    return Errorf("block {} does not build on the tip {}", block.Header.Height,
                  ledger::HashString(*bestBlock_));
  }
  return Ok();
}

Status Chain::storeNextLocked(const ledger::Block& block, const BlockText* text,
                              const Payloads* payloads, bool textStaged) {
  if (auto st = extendsTipLocked(block); !st) return st;
  std::optional<BlockText> own;
  if (text == nullptr) text = &own.emplace(block);
  // Not in a lambda: the lock analysis does not follow the held chain lock
  // into one.
  std::optional<metrics::ScopedTimer> timing(std::in_place, metrics_, &metrics::Metrics::ObserveBlockSave);
  Status saved = Ok();
  if (!producers_->empty()) {
    saved = saveWithUndoLocked(block, text->Pieces());
  } else {
    std::span<const std::optional<ledger::TypedRecord>> given;  // empty: read by the store
    if (payloads != nullptr) given = *payloads;
    saved = textStaged ? db_.SaveStagedBlock(block, text->Pieces(), given)
                       : db_.SaveBlock(block, text->Pieces(), given);
  }
  timing.reset();
  if (!saved) {
    if (metrics_) metrics_->BlockRefused(metrics::RefuseReason::StoreError);
    return saved;
  }
  return Ok();
}

void Chain::applyStoredLocked(const std::shared_ptr<const ledger::Block>& block,
                              std::string_view source, std::vector<ledger::Hash32>* evicted,
                              std::vector<std::shared_ptr<const ledger::Transaction>>* released,
                              const Payloads* payloads) {
  if (payloads != nullptr) {
    (void)utxoSet_->ApplyBlock(*block, *payloads);
  } else {
    (void)utxoSet_->ApplyBlock(*block);
  }
  ++utxoVersion_;

  const uint64_t blockHeight = block->Header.Height;
  size_t txCount = 0;
  if (block->Transactions) {
    txCount = block->Transactions->size();
    for (const auto& tx : *block->Transactions) {
      if (auto st = identityRegistry_->ProcessIdentityTransaction(tx, blockHeight); !st) {
        log::Plainf("⚠️  Warning processing identity transaction: {}", st.error().message());
      }
    }
    auto removed = payloads != nullptr ? mempool_->RemoveForBlock(*block, released, *payloads)
                                       : mempool_->RemoveForBlock(*block, released);
    evicted->insert(evicted->end(), removed.begin(), removed.end());
  }

  bestBlock_ = block;
  height_ = blockHeight;
  std::string hash = ledger::HashString(*block);
  if (metrics_) metrics_->BlockAccepted();
  log::Plainf("✅ Block {} added: {} ({} txs){}{}", blockHeight, hash, txCount,
              source.empty() ? "" : " from ", source);
  publishTipLocked(std::move(hash));
}

void Chain::BroadcastBlock(const ledger::Block& block) const {
  if (network_.BroadcastBlock) network_.BroadcastBlock(block, nullptr);
}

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

Status Chain::admitJudged(ledger::Transaction&& tx) {
  // The same checks in the same order as judgeTransactionLocked, so the
  // first failure gives the same message; only the signatures, most of the
  // cost, run with no lock held.
  if (auto st = checkStateless(tx); !st) return st;
  const ledger::Hash32 hash = tx.TxHash;
  std::optional<ledger::DeferredValidation> judged;
  uint64_t version = 0;
  Mempool::Admission admission;
  {
    ReaderLock lock(mu_);
    judged.emplace(ledger::ValidateDeferringSignatures(tx, *utxoSet_));
    version = utxoVersion_;
  }
  if (auto st = judged->Finish(); !st) return st;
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

Status Chain::AdmitPeerTransaction(const ledger::Transaction& tx) {
  return admitJudged(ledger::Transaction(tx));
}

Status Chain::AdmitOwnTransaction(const ledger::Transaction& tx) {
  Mempool::Admission admission;
  if (auto st = mempool_->Admit(tx, /*judged=*/false, &admission); !st) {
    // The refusal its callers have always reported, and on a line of its
    // own what the pool said.
    if (Mempool::IsFull(st)) {
      return Errorf("failed to add transaction to mempool (mempool full)\n{}", st.error().message());
    }
    return st;
  }
  LogEvictions(admission, tx.TxHash);
  log::PlainDebugf("Transaction {} accepted into the mempool from rpc", ledger::HashString(tx));
  (void)seenTxs_->CheckAndInsert(tx.TxHash);
  if (network_.BroadcastTransaction) network_.BroadcastTransaction(tx, nullptr);
  return Ok();
}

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
