// The append: storing a block that extends the tip and making it the tip,
// with the block's store text made (and, for a large peer block, staged)
// beside its validation.
#include "blockchain/chain.h"
#include "base/parallel.h"
#include "blockchain/identity.h"
#include "blockchain/mempool.h"
#include "blockchain/producers.h"
#include "blockchain/seen.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"
#include "log/plain.h"
#include "metrics/metrics.h"
#include "storage/db.h"

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vlt::blockchain {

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

// What AcceptBlock did in the store for a block ahead of its append, for the
// append's write to take: its text written ahead (Database::StageBlock) and
// its index writes built ahead (Database::PrepareIndex).
struct Chain::StoreAhead {
  bool textStaged = false;
  storage::PreparedIndex index;
};

Status Chain::AddBlock(std::shared_ptr<const ledger::Block> block, bool broadcast,
                       const PeerHandle& except, std::string_view source) {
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
    // The typed payloads and the store's text, made with no chain lock held:
    // for a block of large transfers they take milliseconds that readers need
    // not wait.
    Payloads payloads = ledger::TypedPayloads(*block);
    const BlockText text(*block);
    if (auto st = storeAndApply(block, text, &payloads, nullptr, source, &evicted, &released);
        !st) {
      return st;
    }
  }
  finishAppend(*block, blockHeight, evicted, released, broadcast, except);
  return Ok();
}

Status Chain::storeAndApply(const std::shared_ptr<const ledger::Block>& block,
                            const BlockText& text, const Payloads* payloads, StoreAhead* ahead,
                            std::string_view source, std::vector<ledger::Hash32>* evicted,
                            std::vector<std::shared_ptr<const ledger::Transaction>>* released) {
  {
    // The store write, the costly part of an append, runs under the shared
    // lock.
    ReaderLock lock(mu_);
    if (auto st = storeNextLocked(*block, &text, payloads, ahead); !st) return st;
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
                          bool broadcast, const PeerHandle& except, std::string_view source,
                          bool writeAhead, bool* ruleBroken) {
  const auto refuse = [refused](bool invalid, Status st) {
    if (refused != nullptr) *refused = invalid;
    return st;
  };
  if (ruleBroken != nullptr) *ruleBroken = false;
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
    // its own while the block's transactions are judged here, so that the
    // disk writes the megabytes during the signature checks. Only a block
    // that names the tip as its parent, whose header and structure passed
    // their checks and whose sender is in good standing gets a thread: its
    // text goes above the tip, where nothing reads it as a block of the
    // chain, and is deleted again if the block is refused. Named producers
    // save with an undo record, so their blocks are made but not staged.
    std::optional<BlockText> text;
    bool staged = false;
    // Set once the block is judged invalid: a text not staged by then is
    // not staged at all.
    std::atomic<bool> refusedEarly{false};
    std::jthread stager;
    const size_t count = block->Transactions ? block->Transactions->size() : 0;
    bool linked = false;
    Status valid = Ok();
    {
      // appendMu_ keeps the tip as it is between this hold and the next.
      ReaderLock lock(mu_);
      linked = tipLinkLocked(block->Header) == TipLink::kExtends;
      valid = checkBlockLocked(*block, &payloads);
    }
    if (!valid) {
      timing.reset();
      if (ruleBroken != nullptr) *ruleBroken = linked;
      return refuse(true, valid);
    }
    if (count >= kEncodeAheadFrom && linked && writeAhead) {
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
    {
      ReaderLock lock(mu_);
      valid = validateTransactionsLocked(*block, &payloads);
    }
    timing.reset();
    if (!valid) {
      refusedEarly.store(true);
      if (ruleBroken != nullptr) *ruleBroken = true;
    }
    // The index writes, built here while the text is still being written.
    StoreAhead ahead;
    if (valid && stager.joinable()) ahead.index = db_.PrepareIndex(*block, payloads);
    if (stager.joinable()) stager.join();
    ahead.textStaged = staged;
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
    if (auto st = storeAndApply(block, *text, &payloads, &ahead, source, &evicted, &released);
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

Status Chain::storeNextLocked(const ledger::Block& block, const BlockText* text,
                              const Payloads* payloads, StoreAhead* ahead) {
  if (auto st = extendsTipLocked(block); !st) return st;
  std::optional<BlockText> own;
  if (text == nullptr) text = &own.emplace(block);
  // Not in a lambda: the lock analysis does not follow the held chain lock
  // into one.
  std::optional<metrics::ScopedTimer> timing(std::in_place, metrics_, &metrics::Metrics::ObserveBlockSave);
  Status saved = Ok();
  storage::PreparedIndex* prepared = ahead != nullptr ? &ahead->index : nullptr;
  if (!producers_->empty()) {
    saved = saveWithUndoLocked(block, text->Pieces(), prepared);
  } else {
    std::span<const std::optional<ledger::TypedRecord>> given;  // empty: read by the store
    if (payloads != nullptr) given = *payloads;
    saved = db_.Write({.block = &block,
                       .text = text->Pieces(),
                       .textStaged = ahead != nullptr && ahead->textStaged,
                       .payloads = given,
                       .prepared = prepared});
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
  log::Plainf("✅ Block {} added: {} ({} txs)", blockHeight, hash, txCount);
  if (!source.empty()) log::PlainDebugf("Block {} came from {}", blockHeight, source);
  publishTipLocked(std::move(hash));
  // Under the lock, so that observers see appends and roll-backs in order;
  // an observer only queues (events.h).
  if (observer_ != nullptr) observer_->BlockAppended(block);
}

void Chain::BroadcastBlock(const ledger::Block& block) const {
  if (network_.BroadcastBlock) network_.BroadcastBlock(block, nullptr);
}

}  // namespace vlt::blockchain
