// The Database's answers to trouble: the failure latch, the free-space
// gate, and cutting a damaged chain back to a sound prefix.

#include "storage/db.h"

#include "storage/keys.h"

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <string>
#include <utility>

namespace vlt::storage {
namespace {

Error rocksError(const rocksdb::Status& s) { return Error(s.ToString()); }

// A missing key gives an empty optional, not an error, so callers can tell a store without a tip
// from a failed read.
Result<std::optional<uint64_t>> ReadPointer(rocksdb::DB& db) {
  std::string value;
  const rocksdb::Status s = db.Get(rocksdb::ReadOptions(), detail::bestBlockKey(), &value);
  if (s.IsNotFound()) return std::optional<uint64_t>();
  if (!s.ok()) return rocksError(s);
  if (value.size() < 8) return Errorf("best block pointer is {} bytes long, want 8", value.size());
  return std::optional<uint64_t>(detail::decodeUint64(value));
}

}  // namespace

// The latch is tested first, so after a failed write the disk is no longer measured here. Seeing
// failed_ set guarantees that failure_ holds a value, because latchFailure fills it before raising
// the flag.
Status Database::Writable() {
  if (failed_.load(std::memory_order_acquire)) {
    MutexLock f(failMu_);
    return Wrap("store writes stopped after a failed write (restart the node once the cause is fixed)",
                *failure_);
  }
  return space_->Check();
}

uint64_t Database::FreeBytes() { return space_->FreeBytes(); }

void Database::latchFailure(const Error& err) {
  {
    MutexLock f(failMu_);
    // The first failure is kept; later ones return here without another log line.
    if (failure_) return;
    failure_ = err;
  }
  failed_.store(true, std::memory_order_release);
  if (logger_) {
    logger_->Error("Store write failed: no more blocks are written until the node restarts; "
                   "every read is still served",
                   {log::Err(err)});
  }
}

Result<std::optional<uint64_t>> Database::TipPointer() {
  if (closing_.load()) return Error("database is closed");
  ReaderLock lk(mu_);
  if (!db_) return Error("database is closed");
  return ReadPointer(*db_);
}

// Deletions and the new tip pointer go into one batch, so a crash leaves either the old chain or
// the shortened one. The height is written as the tip without a lookup, so the caller must pass
// one whose block is kept.
Status Database::TruncateAbove(uint64_t height) {
  {
    if (closing_.load()) return Error("database is closed");
    ReaderLock lk(mu_);
    if (!db_) return Error("database is closed");
    if (auto st = Writable(); !st) return st;
    MutexLock ix(indexMu_);
    rocksdb::WriteBatch batch;
    const std::string blockEnd = detail::prefixEnd(detail::prefixBlock);
    const std::string undoEnd = detail::prefixEnd(detail::prefixUndo);
    // Height UINT64_MAX has nothing above it.
    if (height < UINT64_MAX) {
      // Heights are stored big-endian, so key order is numeric order, and the range's end is
      // exclusive. For height 5 this deletes from block 6 up to, but not including, "b;".
      if (auto s = batch.DeleteRange(detail::blockKey(height + 1), blockEnd); !s.ok()) {
        return rocksError(s);
      }
      if (auto s = batch.DeleteRange(detail::undoKey(height + 1), undoEnd); !s.ok()) {
        return rocksError(s);
      }
    }
    if (auto s = batch.Put(detail::bestBlockKey(), detail::encodeUint64(height)); !s.ok()) {
      return rocksError(s);
    }
    rocksdb::WriteOptions wo;
    // The cut must be on disk before the index is rebuilt from what remains.
    wo.sync = true;
    if (auto s = db_->Write(wo, &batch); !s.ok()) {
      // Only a failed write latches; the errors above come from building the batch, before the
      // store is touched.
      latchFailure(rocksError(s));
      return rocksError(s);
    }
    ++indexEpoch_;  // index writes built ahead no longer apply
  }
  // The index described the blocks that went: built again from those kept.
  return RebuildIndex();
}

std::optional<uint64_t> Database::IntactTipBeforeLogDamage(const rocksdb::Options& options,
                                                           const std::string& dir) {
  rocksdb::Options o = options;
  // Replay stops at the first damaged log record, so the pointer read below is the last one saved
  // before it. The read-only open leaves the files as they were.
  o.wal_recovery_mode = rocksdb::WALRecoveryMode::kPointInTimeRecovery;
  o.create_if_missing = false;
  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::OpenForReadOnly(o, dir, &raw).ok()) return std::nullopt;
  std::unique_ptr<rocksdb::DB> db(raw);
  Result<std::optional<uint64_t>> tip = ReadPointer(*db);
  (void)db->Close();
  if (!tip || !*tip) return std::nullopt;
  return **tip;
}

}  // namespace vlt::storage
