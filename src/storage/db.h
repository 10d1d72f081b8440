// The block store: every block under its height and the best-block pointer,
// kept in RocksDB under the data directory.
//
// Keys and values:
//   "b:" + height as 8 bytes big-endian  ->  the block's JSON text (codec.h)
//   "m:bestblock"                        ->  the tip's height, 8 bytes big-endian
// The pointer follows every block write (Database::Write) unconditionally:
// writing a lower height moves it back, writing an existing height replaces
// that block.
//
// Beside them the store keeps the transaction index (tx_index.h), written in
// the same write batch as each block: the index never describes a block that
// is not stored, nor misses one that is. A write that does not extend the
// indexed chain by one (a replaced or skipped height) drops the index's
// height marker instead, and the next Open rebuilds the index. Open also
// rebuilds an index that is missing (a directory from before the index
// existed) and finishes one that is behind the chain (a rebuild that was
// interrupted), logging a progress line every few seconds.
//
// Ownership: one Database per process, owned by the node's main (a
// unique_ptr from Open); the chain manager holds a reference for the life of
// the process. RocksDB's LOCK file makes a second Open of the same directory
// fail, in this process or in another one.
//
// Thread-safety: every method may be called from any thread at the same time.
// Each read is its own RocksDB read and each write one atomic write batch.
// Writes are serialised inside the store (the index of a block is built from
// what earlier writes wrote), so two writes never overlap and none fails for
// colliding with another. Callers still write blocks in order (the chain
// manager does so under its chain lock). Close waits for calls in
// progress; afterwards every call returns an error and touches nothing.
//
// A background collection task (value_log_collector.h), started by Open,
// runs a value-log collection pass every 300 seconds until Close, which ends
// it at once.
#pragma once

#include "base/result.h"
#include "base/thread_annotations.h"
#include "ledger/records.h"
#include "log/logger.h"
#include "storage/tx_index.h"
#include "storage/value_log_collector.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rocksdb {
class DB;
struct Options;
class WriteBatch;
}

namespace vlt::storage {

// The one shared "not found" error: no block at the height, or no best-block
// pointer (an empty store). Test with `err.Is(ErrNotFound())`.
const Error& ErrNotFound();

// Store options.
struct Config {
  // Directory of the key tree and the value log alike; created if missing.
  std::string DataDir;
  // Size at which a value-log (blob) file is closed and a new one begun.
  int64_t ValueLogFileSize = 0;
  // In-memory write tables kept before they are flushed.
  int NumMemtables = 0;
  // Background compaction workers.
  int NumCompactors = 0;
  // Every commit is on disk before it returns.
  bool SyncWrites = false;
  // Destination of the store's log lines; null discards them.
  std::shared_ptr<log::Logger> Logger;
  // Rebuild the transaction index at Open even when it is current.
  bool Reindex = false;
};
// The same record under the name start-up code uses for it.
using Options = Config;

// DataDir = dataDir, 1 GiB value-log files, 4 memtables, 4 compactors, sync
// writes on, no logger.
Config DefaultConfig(std::string dataDir);

// The RocksDB options Open uses for `cfg`, without its log routing (lets a
// benchmark compare the store with plain RocksDB writes under the same
// settings).
rocksdb::Options RocksOptions(const Config& cfg);

class BlockIterator;
struct KeptBatch;

// Index writes built ahead of the Write of one block (Database::PrepareIndex)
// and handed to that Write (BlockWrite::prepared). Opaque to callers; empty
// when nothing was built or a Write took them.
class PreparedIndex {
 public:
  bool empty() const { return !writes_.has_value(); }

 private:
  friend class Database;
  uint64_t height_ = 0;
  // The block they were built for: its object, which the caller leaves
  // unchanged until the Write, and its header hash.
  const ledger::Block* block_ = nullptr;
  ledger::Hash32 header_{};
  // The store's index epoch when they were built (see Database).
  uint64_t epoch_ = 0;
  std::optional<index::Writes> writes_;
};

// What one Database::Write puts. The batch holds the block's text under its
// height, the pointer moved to that height, the block's index writes when it
// extends the indexed chain by one (any other write drops the index's height
// marker instead, and the next Open rebuilds the index), and the undo record
// when one is given. The fields name the caller's data; it must outlive the
// Write, which copies what it keeps.
struct BlockWrite {
  // The block, which the index entries are built from. Null: `text` alone
  // is known (a text that may not even decode). It is stored as given, under
  // the height the ledger decoder reads from it (0 for a text without
  // "Header" or "Height"), and indexed if it decodes as a block.
  const ledger::Block* block = nullptr;
  // The block's text in pieces, in order: their concatenation is
  // ledger::Encode(*block) byte for byte, stored as given (a text written in
  // parts on several cores goes into the batch without being joined first).
  // Empty: Write encodes the block itself.
  std::span<const std::string_view> text{};
  // StageBlock already wrote `text` under the block's height: the batch
  // leaves the text out (its synced write makes the staged text durable with
  // it if SyncLog did not).
  bool textStaged = false;
  // The payloads as read for validation: payloads[k] is
  // ledger::TypedPayload of transaction k (ledger::TypedPayloads). The index
  // is built from them instead of reading every payload again; empty, or a
  // list of another length: read from the block.
  std::span<const std::optional<ledger::TypedRecord>> payloads{};
  // Index writes PrepareIndex built ahead for this block, or null. Used if
  // the Write writes that very block object, unchanged, and no other write
  // changed the index since; the Write builds its own otherwise. Emptied
  // either way.
  PreparedIndex* prepared = nullptr;
  // The caller's own undo record (what the block changed in memory), kept
  // in the same batch under "u:" + height with the values the block's index
  // writes replaced; nullopt keeps none. With an undo record, keepUndo > 0
  // also deletes the undo record keepUndo heights below (0: none is deleted).
  std::optional<std::string_view> undo{};
  uint64_t keepUndo = 0;
};

class Database {
 public:
  // Opens or creates the store in cfg.DataDir and starts the collection task.
  // Fails with "failed to open kvstore: <cause>", e.g. when the directory is
  // held by another Database or process.
  static Result<std::unique_ptr<Database>> Open(const Config& cfg);

  // Closes the store if Close was not called.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Logs "Closing database...", ends the collection task (without waiting
  // for its timer), waits for calls in progress and closes RocksDB, giving
  // its result. A second Close does nothing and succeeds.
  Status Close() EXCLUDES(closeMu_, mu_);

  // Writes a block as `w` says and moves the pointer to its height, in one
  // synchronous write batch: every block that becomes part of the chain is
  // put by this one entry point. The height is read back from the block's
  // text by the ledger decoder's rules ("extract height: <cause>" if it
  // cannot be, e.g. for a text nested deeper than the decoder accepts, which
  // could never be read back either); where the text is certain to give the
  // block's own height, the text is not read for it.
  Status Write(const BlockWrite& w) EXCLUDES(mu_, indexMu_);

  // Large blocks: the text written ahead of the Write that makes the block
  // part of the chain, so that the disk takes the megabytes while the block
  // is still being validated and the Write itself puts only the pointer and
  // the index (BlockWrite::textStaged). Writing ahead is a job of its own,
  // not a kind of Write: the text goes above the pointer, which does not
  // move; nothing is indexed, logged or synced; and it is written under a
  // lock of its own while the validating thread builds the index writes
  // (PrepareIndex) under the index lock. StageBlock stores the text under the
  // height's block key in a write that is not synced; SyncLog makes every
  // write so far durable (the head start); DropStaged deletes a staged text
  // whose block was refused.
  // A staged text is above the pointer until its Write: start-up reads up to
  // the pointer only, and the chain answers no query above its tip, so a
  // text left by a refused block or a crash is never taken for a block of
  // the chain, and the next Write at that height replaces it. The caller
  // stages only the height above the pointer and serialises StageBlock,
  // DropStaged and the Writes (the chain's append lock).
  Status StageBlock(const ledger::Block& block, std::span<const std::string_view> pieces)
      EXCLUDES(mu_, stageMu_);
  Status SyncLog() EXCLUDES(mu_);
  Status DropStaged(const ledger::Block& block, std::span<const std::string_view> pieces)
      EXCLUDES(mu_, indexMu_);
  // Builds the index writes of the block that extends the indexed chain
  // (`payloads` as for BlockWrite) ahead of its Write, e.g. while its text is
  // being staged. The Write handed them (BlockWrite::prepared) uses them if
  // it writes that very block object, unchanged, and no other write changed
  // the index in between, and builds them itself otherwise. Empty for any
  // other block.
  [[nodiscard]] PreparedIndex PrepareIndex(
      const ledger::Block& block, std::span<const std::optional<ledger::TypedRecord>> payloads)
      EXCLUDES(mu_, indexMu_);

  // The block stored at `height`, decoded; ErrNotFound() if there is none;
  // the decoder's error if the stored text does not decode.
  Result<ledger::Block> GetBlockByHeight(uint64_t height) EXCLUDES(mu_);
  // The stored JSON text of the block at `height`, unchanged; ErrNotFound()
  // if there is none. Lets callers serve a block without decoding it.
  Result<std::string> GetBlockJSON(uint64_t height) EXCLUDES(mu_);
  // The block the pointer names; ErrNotFound() on an empty store or if that
  // block is absent. Pointer and block are read separately, so a Write in
  // between can make this return the newer block.
  Result<ledger::Block> GetBestBlock() EXCLUDES(mu_);
  // The stored blocks from `from` on, in height order (see BlockIterator).
  BlockIterator Blocks(uint64_t from);

  // The transaction index. Each answer is one consistent read of the store;
  // the index covers the blocks up to IndexedHeight().
  //
  // Where the transaction with this hash is stored; ErrNotFound() if no
  // indexed block holds it.
  Result<TxLocation> GetTxLocation(const ledger::Hash32& txHash) EXCLUDES(mu_);
  // The height of the stored block with this hash; ErrNotFound() otherwise.
  Result<uint64_t> GetHeightByBlockHash(const ledger::Hash32& blockHash) EXCLUDES(mu_);
  // At most `limit` entries of `address`, newest first, starting after the
  // entry at `after` when given. An address never touched has none.
  Result<std::vector<AddressEntry>> GetAddressHistory(std::string_view address,
                                                      std::optional<TxLocation> after,
                                                      size_t limit) EXCLUDES(mu_);
  // The registration and proof transactions of `did`, oldest first.
  Result<DIDEntries> GetDIDEntries(std::string_view did) EXCLUDES(mu_);
  // The height of the last indexed block; nullopt when the index is empty,
  // missing or stale.
  std::optional<uint64_t> IndexedHeight() const EXCLUDES(indexMu_);
  // Deletes the index and builds it again from the stored blocks, with a
  // progress line every few seconds. Open runs it when needed.
  Status RebuildIndex() EXCLUDES(mu_, indexMu_);

  // Roll-back support for networks with named producers: a Write with an
  // undo record (BlockWrite::undo) keeps it for the block.
  // The caller's undo record of the block at `height`; ErrNotFound() when
  // none was kept.
  Result<std::string> GetUndo(uint64_t height);
  // Removes every block above `height` in one atomic write: the blocks and
  // their undo records go, the index entries they made are put back to what
  // they were before them, and the pointer moves to `height`. A block above
  // without an undo record refuses the whole roll-back and nothing changes.
  // A block saved while the index was stale leaves it stale (rebuilt at the
  // next Open).
  Status RollbackTo(uint64_t height);
  // Tests only: every entry under the index's prefixes, in key order.
  Result<std::vector<std::pair<std::string, std::string>>> IndexEntriesForTest();

  // Tests only: the next Write runs up to the commit (its "Block saved" line
  // included), then rolls back and returns `err`; nothing of it is stored.
  // Lets the chain's tests exercise a failing store.
  void FailNextSaveForTest(Error err) EXCLUDES(faultMu_);
  // Tests only: runs one collection pass now, on the calling thread, and
  // returns how many value-log rewrites it made.
  int RunCollectionPassForTest() EXCLUDES(mu_);

 private:
  // Only Open can name OpenKey, so only Open constructs a Database (the
  // constructor is public for std::make_unique).
  struct OpenKey {};
  friend class BlockIterator;

 public:
  Database(OpenKey, std::unique_ptr<rocksdb::DB> db, const Config& cfg);

 private:
  Result<std::string> getValue(std::string_view key) const EXCLUDES(mu_);
  // The index writes of a Write of `block` at `height`, or nullopt when the
  // block does not extend the indexed chain by one (*dropIndex: the index
  // becomes stale with this write). Takes what `prepared` holds either way.
  Result<std::optional<index::Writes>> indexWritesLocked(
      const ledger::Block* block, uint64_t height,
      std::span<const std::optional<ledger::TypedRecord>> payloads, PreparedIndex prepared,
      bool* dropIndex) REQUIRES_SHARED(mu_) REQUIRES(indexMu_);
  // The stored undo record of a block: `undo` and the prior values of the
  // keys `writes` touches (nullptr: the index was not written).
  Result<std::string> undoRecordLocked(std::string_view undo, const index::Writes* writes) const
      REQUIRES_SHARED(mu_) REQUIRES(indexMu_);
  // Brings the index up to the best block at Open (see the file comment).
  Status prepareIndex(bool force) EXCLUDES(mu_, indexMu_);
  // Indexes the stored blocks from `from` to `tip` one batch per block.
  Status indexStoredBlocks(uint64_t from, uint64_t tip) REQUIRES_SHARED(mu_) REQUIRES(indexMu_);
  Result<std::optional<std::string>> lookup(std::string_view key) const REQUIRES_SHARED(mu_);
  // Appends the stored blocks from `from` on, in height order, to `out`: at
  // most `maxBlocks` of them and, past the first, at most `maxBytes` of text.
  // Sets `*end` when no stored block follows the last one appended.
  Status readBlocks(uint64_t from, size_t maxBlocks, size_t maxBytes,
                    std::vector<std::pair<uint64_t, std::string>>* out, bool* end) const
      EXCLUDES(mu_);
  std::optional<Error> takeInjectedFailure() EXCLUDES(faultMu_);
  // Starts the collection task; Open calls it once.
  void startCollection() EXCLUDES(closeMu_);
  void logDebug(std::string_view msg, log::Fields fields,
                log::SourceLocation loc = log::SourceLocation::current()) const;
  void logInfo(std::string_view msg, log::Fields fields = {},
               log::SourceLocation loc = log::SourceLocation::current()) const;

  const std::shared_ptr<log::Logger> logger_;  // null: discard
  const bool syncWrites_;

  // Lock order: closeMu_, then mu_, then indexMu_, then faultMu_ (stageMu_
  // is taken under mu_ alone); the collector's own locks are only ever taken
  // alone or under closeMu_ (Open's start, Close's stop). The collection
  // task holds mu_ (shared) only during a pass, never while it waits for its
  // timer; Close stops it before taking mu_ exclusively.

  Mutex closeMu_ ACQUIRED_BEFORE(mu_);  // serialises Close
  bool closed_ GUARDED_BY(closeMu_) = false;
  // Started by Open, stopped by Close (under closeMu_).
  ValueLogCollector collector_;

  // Shared by every store call for its duration, exclusive while Close
  // releases RocksDB.
  mutable SharedMutex mu_ ACQUIRED_BEFORE(indexMu_, stageMu_);
  // Null once closed.
  std::unique_ptr<rocksdb::DB> db_ GUARDED_BY(mu_);
  std::atomic<bool> closing_{false};  // set by Close before it takes mu_ exclusively

  // Serialises index writes (Writes, rebuilds and roll-backs), which read
  // what earlier ones wrote. Taken under mu_ (shared).
  mutable Mutex indexMu_ ACQUIRED_BEFORE(faultMu_);
  // The height the next indexed Write must have; nullopt when the index is
  // missing or stale (Writes then leave it alone until a rebuild).
  std::optional<uint64_t> indexNext_ GUARDED_BY(indexMu_);
  // The batch of the last Write, cleared and filled again by the next one
  // (db.cpp).
  const std::unique_ptr<KeptBatch> saveBatch_ PT_GUARDED_BY(indexMu_);
  // Counts the writes that may change the index (Writes, rebuilds,
  // roll-backs): index writes built ahead (PrepareIndex) are valid only
  // while it stays what it was when they were built.
  uint64_t indexEpoch_ GUARDED_BY(indexMu_) = 0;

  // StageBlock's batch, kept like the Write's. Its own lock: the text is
  // written while the validating thread builds the index under indexMu_.
  mutable Mutex stageMu_;
  const std::unique_ptr<KeptBatch> stageBatch_ PT_GUARDED_BY(stageMu_);

  Mutex faultMu_;
  std::optional<Error> failNextSave_ GUARDED_BY(faultMu_);
};

// A forward scan over the stored blocks: Next gives the block at the first
// height, then at the one after, and so on, each exactly as GetBlockByHeight
// would give it (ErrNotFound() for a height without a block, the decoder's
// error for a text that does not decode), but read in chunks of consecutive
// keys instead of one lookup per height. Start-up replays the chain with it.
//
// It holds no lock between calls: each chunk is one read under the store's
// shared lock, so Close may run at any time (the next chunk read then fails
// with "database is closed"). A block saved after its chunk was read is not
// seen. It must not outlive its Database. One thread uses an iterator.
class BlockIterator {
 public:
  // The height the next call gives.
  uint64_t Height() const { return next_; }
  // The block at Height(), decoded; then moves to the next height. A store
  // failure leaves the height where it was.
  Result<ledger::Block> Next();
  // The stored text of the block at Height(), unchanged; then moves on.
  Result<std::string> NextJSON();

 private:
  friend class Database;
  BlockIterator(Database& db, uint64_t from) : db_(&db), next_(from) {}

  Database* db_;
  uint64_t next_;
  bool pastEnd_ = false;  // Height() passed the largest height there is
  // Blocks read ahead, heights ascending; those before pos_ were given.
  std::vector<std::pair<uint64_t, std::string>> chunk_;
  size_t pos_ = 0;
  bool storeEnd_ = false;  // no stored block follows the chunk
};

}  // namespace vlt::storage
