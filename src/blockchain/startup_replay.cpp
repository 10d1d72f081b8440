// Start-up replay: the UTXO set and the identity registry rebuilt from the
// stored blocks, read and decoded on a second thread while this one applies.
#include "blockchain/chain.h"
#include "blockchain/identity.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"
#include "storage/db.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iterator>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vlt::blockchain {
namespace {

// The stored blocks from height 0 on, each as BlockIterator::Next gives
// it together with its transactions' typed payloads (TypedPayload), read
// and decoded a few batches ahead of the caller, so that start-up decodes
// one block while it applies the one before. A thread of its own decodes;
// reading the store (a batch of texts at a time) falls to whichever of the
// two threads would otherwise wait, so both stay busy whatever the blocks
// cost to read, decode and apply. The scan stops at the first error
// (handed over in its place) or after the last stored block; the destructor
// stops and joins the thread. Texts waiting to be decoded and blocks
// waiting to be taken are bounded by batches of blocks and of stored bytes,
// so a chain of large blocks is not held in memory at once. One thread
// calls Next.
//
// Everything is freed on the thread that allocated it (no allocator lock
// shared between the two, and freed memory is at hand for what comes next):
// texts go back to the thread that read them once decoded, and blocks are
// lent, not given: a batch the caller is done with goes back to the
// decoding thread, which puts new blocks into its slots one by one.
class DecodeAhead {
 public:
  explicit DecodeAhead(storage::Database& db)
      : it_(db.Blocks(0)), thread_([this](std::stop_token stop) { run(stop); }) {}
  ~DecodeAhead() {
    thread_.request_stop();
    wake_.notify_all();
  }  // thread_ joins on destruction
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  struct Decoded {
    Result<ledger::Block> block;
    // TypedPayload of each transaction, in order (ledger::TypedPayloads).
    std::vector<std::optional<ledger::TypedRecord>> payloads;
  };

  // The next block, or the error that ended the scan; valid until the next
  // call.
  const Decoded& Next() EXCLUDES(mu_) {
    if (pos_ == taken_.size()) {
      pos_ = 0;
      std::deque<Texts> decoded;  // freed below, outside the lock
      MutexLock lock(mu_);
      if (!taken_.empty()) spentBlocks_.push_back(std::move(taken_));
      while (ready_.empty()) {
        if (!readLocked(Reader::kCaller)) {
          wake_.wait(mu_, [this]() REQUIRES(mu_) { return !ready_.empty() || canReadLocked(); });
        }
      }
      taken_ = std::move(ready_.front());
      ready_.pop_front();
      decoded.swap(spentTexts_);
      wake_.notify_all();
    }
    return taken_[pos_++];
  }

 private:
  enum class Reader : uint8_t { kCaller, kDecoder };
  struct Texts {
    Reader readBy = Reader::kCaller;
    std::vector<Result<std::string>> texts;
  };
  using Blocks = std::vector<Decoded>;
  static constexpr size_t kBatchBlocks = 256;
  static constexpr size_t kBatchBytes = size_t{4} << 20;
  static constexpr size_t kBatchesAhead = 4;

  bool canReadLocked() const REQUIRES(mu_) {
    return !reading_ && !readEnd_ && texts_.size() < kBatchesAhead;
  }

  // Reads one batch of texts for the decoder, unless another thread is
  // reading, the store gave its last text, or enough wait already. Drops
  // mu_ while it reads (the scan is then this thread's alone).
  bool readLocked(Reader self) REQUIRES(mu_) {
    if (!canReadLocked()) return false;
    reading_ = true;
    mu_.unlock();
    Texts batch{self, {}};
    batch.texts.reserve(kBatchBlocks);
    size_t bytes = 0;
    bool end = false;
    while (!end && batch.texts.size() < kBatchBlocks && bytes < kBatchBytes) {
      batch.texts.push_back(it_.NextJSON());
      // Past the last stored block every height is "not found"; the caller
      // never asks beyond its tip, so one such answer ends the scan.
      end = !batch.texts.back().ok();
      if (!end) bytes += batch.texts.back()->size();
    }
    mu_.lock();
    reading_ = false;
    readEnd_ = end;
    texts_.push_back(std::move(batch));
    wake_.notify_all();
    return true;
  }

  void run(std::stop_token stop) EXCLUDES(mu_) {
    for (bool done = false; !done;) {
      Texts texts;
      Blocks batch;
      {
        MutexLock lock(mu_);
        while (texts_.empty() && !stop.stop_requested()) {
          if (!readLocked(Reader::kDecoder)) {
            wake_.wait(mu_, stop, [this]() REQUIRES(mu_) { return !texts_.empty() || canReadLocked(); });
          }
        }
        if (stop.stop_requested()) return;
        texts = std::move(texts_.front());
        texts_.pop_front();
        if (!spentBlocks_.empty()) {
          batch = std::move(spentBlocks_.front());
          spentBlocks_.pop_front();
        }
      }
      // A spent batch's slots take the new blocks one by one: each old block
      // is freed just after the next is decoded, so the allocator hands its
      // memory straight to the block after that.
      size_t filled = 0;
      for (const Result<std::string>& json : texts.texts) {
        Result<ledger::Block> block =
            json ? ledger::DecodeBlock(*json, json::Reader::kUnlimited)  // our own bytes
                 : Result<ledger::Block>(json.error());
        done = !block.ok();
        if (filled == batch.size()) batch.push_back(Decoded{ledger::Block{}, {}});
        Decoded& slot = batch[filled++];
        slot.block = std::move(block);
        slot.payloads.clear();
        if (!done && slot.block->Transactions) {
          for (const ledger::Transaction& tx : *slot.block->Transactions) {
            slot.payloads.push_back(ledger::TypedPayload(tx));
          }
        }
        if (done) break;
      }
      batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(filled), batch.end());
      if (texts.readBy == Reader::kDecoder) texts.texts.clear();
      MutexLock lock(mu_);
      while (ready_.size() >= kBatchesAhead && !stop.stop_requested()) {
        if (!readLocked(Reader::kDecoder)) {
          wake_.wait(mu_, stop, [this]() REQUIRES(mu_) {
            return ready_.size() < kBatchesAhead || canReadLocked();
          });
        }
      }
      if (stop.stop_requested()) return;
      ready_.push_back(std::move(batch));
      if (texts.readBy == Reader::kCaller) spentTexts_.push_back(std::move(texts));
      wake_.notify_all();
    }
  }

  Mutex mu_;
  std::condition_variable_any wake_;  // waited on with mu_ by both threads
  // The scan, used by the one thread that set reading_ (without mu_).
  storage::BlockIterator it_;
  bool reading_ GUARDED_BY(mu_) = false;
  bool readEnd_ GUARDED_BY(mu_) = false;  // the scan gave its last text (or an error)
  // Texts read and not yet decoded; texts the caller read, decoded since,
  // for the caller to free.
  std::deque<Texts> texts_ GUARDED_BY(mu_);
  std::deque<Texts> spentTexts_ GUARDED_BY(mu_);
  // Blocks decoded and not yet taken; batches the caller has finished with,
  // for the decoding thread to free and fill again.
  std::deque<Blocks> ready_ GUARDED_BY(mu_);
  std::deque<Blocks> spentBlocks_ GUARDED_BY(mu_);
  // The caller's: the batch being handed out.
  Blocks taken_;
  size_t pos_ = 0;
  std::jthread thread_;  // last: starts after, and joins before, the rest
};

}  // namespace

Status Chain::rebuildUTXOSet() {
  // One forward scan of the store rather than a lookup per height, decoded
  // on a second thread while this one applies (either thread reads; see
  // DecodeAhead).
  DecodeAhead blocks(db_);
  for (uint64_t h = 0; h <= height_; ++h) {
    const auto& [block, payloads] = blocks.Next();
    if (!block) return Wrap(fmt::format("failed to load block {}", h), block.error());
    (void)utxoSet_->ApplyBlock(*block, payloads);
    // The registry lives in memory only: replay the identity transactions of
    // every stored block so that DIDs and proofs survive a restart. Their
    // warnings were logged when the blocks were first appended.
    if (block->Transactions) {
      for (const auto& tx : *block->Transactions) {
        (void)identityRegistry_->ProcessIdentityTransaction(tx, h);
      }
    }
    if (h == UINT64_MAX) break;
  }
  return Ok();
}

}  // namespace vlt::blockchain
