#include "storage/db.h"

#include "ledger/block.h"
#include "ledger/codec.h"
#include "storage/store_logger.h"

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace vlt::storage {
namespace {

constexpr std::string_view prefixBlock = "b:";
constexpr std::string_view prefixMeta = "m:";
constexpr std::string_view bestBlockSuffix = "bestblock";

// Values at least this long go to the value log: every block (a header alone
// is a few hundred bytes), but not the 8-byte best-block pointer, which is
// rewritten on every save and would otherwise leave garbage behind.
constexpr uint64_t kMinBlobSize = 64;

std::string makeKey(std::string_view prefix, std::string_view suffix) {
  std::string key;
  key.reserve(prefix.size() + suffix.size());
  key.append(prefix);
  key.append(suffix);
  return key;
}

std::string encodeUint64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

// Reads the first 8 bytes, most significant first; the caller checks the size.
uint64_t decodeUint64(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}

std::string blockKey(uint64_t height) { return makeKey(prefixBlock, encodeUint64(height)); }
std::string bestBlockKey() { return makeKey(prefixMeta, bestBlockSuffix); }

Error fromRocks(const rocksdb::Status& s) { return Error(s.ToString()); }
Error errClosed() { return Error("database is closed"); }

rocksdb::Slice slice(std::string_view s) { return rocksdb::Slice(s.data(), s.size()); }

// Puts a value held in pieces (their concatenation) without joining them.
rocksdb::Status PutPieces(rocksdb::WriteBatch& batch, std::string_view key,
                          std::span<const std::string_view> pieces) {
  std::vector<rocksdb::Slice> parts;
  parts.reserve(pieces.size());
  for (std::string_view p : pieces) parts.push_back(slice(p));
  const rocksdb::Slice keySlice = slice(key);
  return batch.Put(rocksdb::SliceParts(&keySlice, 1),
                   rocksdb::SliceParts(parts.data(), static_cast<int>(parts.size())));
}

}  // namespace

// A write batch kept from one write to the next, so that its buffer
// (megabytes for a block of large transfers) is not taken fresh from the
// system, a page fault per page, each time.
struct KeptBatch {
  std::unique_ptr<rocksdb::WriteBatch> batch;
  size_t reserved = 0;

  // The batch, cleared, or made anew when it has less than `bytes` reserved.
  rocksdb::WriteBatch& Take(size_t bytes) {
    if (batch == nullptr || reserved < bytes) {
      batch = std::make_unique<rocksdb::WriteBatch>(bytes);
      reserved = bytes;
    } else {
      batch->Clear();
    }
    return *batch;
  }
  // After a write: an unusually large block's buffer is not kept.
  void Release() {
    constexpr size_t kMaxKept = size_t{64} << 20;
    if (reserved > kMaxKept) {
      batch.reset();
      reserved = 0;
    }
  }
};

const Error& ErrNotFound() {
  static const Error err = Error::Sentinel("not found");
  return err;
}

Config DefaultConfig(std::string dataDir) {
  Config c;
  c.DataDir = std::move(dataDir);
  c.ValueLogFileSize = int64_t{1} << 30;
  c.NumMemtables = 4;
  c.NumCompactors = 4;
  c.SyncWrites = true;
  return c;
}

rocksdb::Options RocksOptions(const Config& cfg) {
  rocksdb::Options o;
  o.create_if_missing = true;
  // The value log: block JSON lives in blob files beside the key tree.
  o.enable_blob_files = true;
  o.min_blob_size = kMinBlobSize;
  o.blob_file_size = static_cast<uint64_t>(cfg.ValueLogFileSize);
  o.enable_blob_garbage_collection = true;
  o.max_write_buffer_number = cfg.NumMemtables;
  // NumCompactors compaction workers; RocksDB adds one flush worker.
  o.max_background_compactions = cfg.NumCompactors;
  // The periodic statistics dump is only log noise here.
  o.stats_dump_period_sec = 0;
  // A block of large transactions is megabytes in the write-ahead log:
  // asking the disk to start writing every 512 KiB lets it work while the
  // rest of the record is still being checksummed and copied, so the sync
  // at the end of a save waits for less.
  o.wal_bytes_per_sync = 512 << 10;
  return o;
}

Result<std::unique_ptr<Database>> Database::Open(const Config& cfg) {
  rocksdb::Options o = RocksOptions(cfg);

  // RocksDB creates only the last path component itself.
  std::error_code ec;
  std::filesystem::create_directories(cfg.DataDir, ec);
  if (ec) {
    return Wrap("failed to open kvstore",
                Errorf("create directory {}: {}", cfg.DataDir, ec.message()));
  }

  // RocksDB's own lines go to its log file beside the data (bounded: a few
  // rolled files of at most 16 MiB); only its warnings and errors reach the
  // node's log.
  std::shared_ptr<rocksdb::Logger> fileLog;
  {
    rocksdb::DBOptions logOptions(o);
    logOptions.max_log_file_size = size_t{16} << 20;
    logOptions.keep_log_file_num = 4;
    if (!rocksdb::CreateLoggerFromOptions(cfg.DataDir, logOptions, &fileLog).ok()) fileLog.reset();
  }
  auto storeLog = std::make_shared<storeLogger>(cfg.Logger, std::move(fileLog));
  o.info_log_level = storeLog->GetInfoLogLevel();
  o.info_log = std::move(storeLog);
  o.max_log_file_size = size_t{16} << 20;
  o.keep_log_file_num = 4;

  // A plain database: every block write is one write batch and they are
  // serialised here, so there is nothing for a transaction layer to check
  // (and its conflict-check locks cost a large allocation at every open).
  rocksdb::DB* raw = nullptr;
  const rocksdb::Status s = rocksdb::DB::Open(o, cfg.DataDir, &raw);
  std::unique_ptr<rocksdb::DB> handle(raw);
  if (!s.ok()) return Wrap("failed to open kvstore", fromRocks(s));

  auto db = std::make_unique<Database>(OpenKey{}, std::move(handle), cfg);
  db->logInfo("Database opened successfully",
              {{"path", cfg.DataDir}, {"valueLogFileSize", cfg.ValueLogFileSize}});
  if (auto st = db->prepareIndex(cfg.Reindex); !st) {
    return Wrap("failed to open kvstore", Wrap("rebuild transaction index", st.error()));
  }
  db->startCollection();
  return db;
}

void Database::startCollection() {
  MutexLock closing(closeMu_);
  collector_.Start([this] {
    // Close stops the collector before it takes mu_ exclusively, so holding
    // it shared here cannot block Close.
    ReaderLock db(mu_);
    if (db_) collector_.CollectOnce(*db_);
  });
}

Database::Database(OpenKey, std::unique_ptr<rocksdb::DB> db,
                   const Config& cfg)
    : logger_(cfg.Logger),
      syncWrites_(cfg.SyncWrites),
      db_(std::move(db)),
      saveBatch_(std::make_unique<KeptBatch>()),
      stageBatch_(std::make_unique<KeptBatch>()) {}

Database::~Database() { (void)Close(); }

Status Database::Close() {
  MutexLock closing(closeMu_);
  if (closed_) return Ok();
  closed_ = true;
  logInfo("Closing database...");

  // End the collection task first: it must not wait out its 300-second timer,
  // and a pass in progress is cancelled rather than finished.
  collector_.Stop();

  // Calls that start from now on fail at once, so a steady stream of them
  // cannot keep the exclusive lock from being granted.
  closing_.store(true);
  WriterLock lk(mu_);  // waits for calls in progress
  const rocksdb::Status s = db_->Close();
  db_.reset();
  if (!s.ok()) return fromRocks(s);
  return Ok();
}

namespace {

// What ledger::DecodeBlockHeight gives for ledger::Encode(block), known
// without reading the text where that is certain: the encoder always writes
// valid JSON with the header's height as a plain integer, so the decoder can
// only refuse the text for nesting too deep, and only a generic payload can
// nest that deep. nullopt when a payload nests deep enough that the text
// must be read.
std::optional<uint64_t> EncodedHeight(const ledger::Block& block) {
  if (block.Transactions) {
    for (const ledger::Transaction& tx : *block.Transactions) {
      const auto* v = std::get_if<json::Value>(&tx.Data);
      if (v != nullptr && json::NestsDeeperThan(*v, ledger::kMaxPayloadDepth)) return std::nullopt;
    }
  }
  return block.Header.Height;
}

}  // namespace

namespace {

// The height a block's text is stored under: as the ledger decoder reads it
// back from the text.
Result<uint64_t> TextHeight(const ledger::Block& block, std::span<const std::string_view> pieces) {
  if (std::optional<uint64_t> height = EncodedHeight(block)) return *height;
  std::string joined;
  for (std::string_view p : pieces) joined.append(p);
  const Result<uint64_t> scanned = ledger::DecodeBlockHeight(joined);
  if (!scanned) return Wrap("extract height", scanned.error());
  return *scanned;
}

}  // namespace

Status Database::StageBlock(const ledger::Block& block, std::span<const std::string_view> pieces) {
  const Result<uint64_t> height = TextHeight(block, pieces);
  if (!height) return height.error();
  const std::string key = blockKey(*height);
  size_t textSize = 0;
  for (std::string_view p : pieces) textSize += p.size();
  if (closing_.load()) return errClosed();
  ReaderLock lk(mu_);
  if (!db_) return errClosed();
  MutexLock st(stageMu_);
  rocksdb::WriteBatch& batch = stageBatch_->Take(64 + key.size() + textSize);
  if (auto s = PutPieces(batch, key, pieces); !s.ok()) return fromRocks(s);
  rocksdb::WriteOptions wo;
  wo.sync = false;  // the Write's synced write (or SyncLog) makes it durable
  const rocksdb::Status written = db_->Write(wo, &batch);
  stageBatch_->Release();
  if (!written.ok()) return fromRocks(written);
  return Ok();
}

PreparedIndex Database::PrepareIndex(const ledger::Block& block,
                                     std::span<const std::optional<ledger::TypedRecord>> payloads) {
  PreparedIndex prepared;
  const uint64_t height = block.Header.Height;
  if (closing_.load()) return prepared;
  ReaderLock lk(mu_);
  if (!db_) return prepared;
  MutexLock ix(indexMu_);
  // The height check of indexWritesLocked, on the height the text will carry.
  if (!indexNext_ || *indexNext_ != height || EncodedHeight(block) != height) return prepared;
  auto built = index::ForBlock(
      block, payloads, [this](std::string_view k) REQUIRES_SHARED(mu_) { return lookup(k); });
  if (built) {
    prepared.height_ = height;
    prepared.block_ = &block;
    prepared.header_ = ledger::Hash(block);
    prepared.epoch_ = indexEpoch_;
    prepared.writes_ = std::move(*built);
  }
  return prepared;
}

Status Database::SyncLog() {
  if (closing_.load()) return errClosed();
  ReaderLock lk(mu_);
  if (!db_) return errClosed();
  if (!syncWrites_) return Ok();
  if (auto s = db_->SyncWAL(); !s.ok()) return fromRocks(s);
  return Ok();
}

Status Database::DropStaged(const ledger::Block& block, std::span<const std::string_view> pieces) {
  const Result<uint64_t> height = TextHeight(block, pieces);
  if (!height) return height.error();
  if (closing_.load()) return errClosed();
  ReaderLock lk(mu_);
  if (!db_) return errClosed();
  MutexLock ix(indexMu_);
  rocksdb::WriteOptions wo;
  wo.sync = false;  // a text left above the pointer is never read as a block
  if (auto s = db_->Delete(wo, blockKey(*height)); !s.ok()) return fromRocks(s);
  return Ok();
}

namespace {

std::string indexMeta(uint64_t height) {
  std::string v = encodeUint64(height);
  v.push_back(static_cast<char>(index::kLayoutVersion));
  return v;
}

}  // namespace

Status Database::Write(const BlockWrite& w) {
  // Whatever happens to this write, index writes built ahead are used by it
  // or by none.
  PreparedIndex prepared;
  if (w.prepared != nullptr) prepared = std::exchange(*w.prepared, PreparedIndex{});

  // The text: as handed over, or the block's encoding made here.
  std::string encoded;
  std::string_view whole[1];
  std::span<const std::string_view> pieces = w.text;
  if (pieces.empty() && w.block != nullptr) {
    encoded = ledger::Encode(*w.block);
    whole[0] = encoded;
    pieces = whole;
  }

  // The height the text goes under, and the block its index is built from.
  const ledger::Block* block = w.block;
  std::optional<ledger::Block> decoded;
  uint64_t height = 0;
  if (block != nullptr) {
    const Result<uint64_t> textHeight = TextHeight(*block, pieces);
    if (!textHeight) return textHeight.error();
    height = *textHeight;
  } else {
    std::string joined;
    for (std::string_view p : pieces) joined.append(p);
    // The height as the ledger decoder reads it from the text: the same key
    // matching, null and integer rules, without building the block.
    const Result<uint64_t> textHeight = ledger::DecodeBlockHeight(joined);
    if (!textHeight) return Wrap("extract height", textHeight.error());
    height = *textHeight;
    // The index needs the transactions; a text that does not decode as a
    // block is stored all the same and leaves the index stale.
    Result<ledger::Block> read = ledger::DecodeBlock(joined);
    if (read) block = &decoded.emplace(std::move(*read));
  }

  const std::string key = blockKey(height);
  const std::string pointer = encodeUint64(height);
  size_t textSize = 0;
  for (std::string_view p : pieces) textSize += p.size();
  const auto size = static_cast<int64_t>(textSize);

  if (closing_.load()) return errClosed();
  ReaderLock lk(mu_);
  if (!db_) return errClosed();
  MutexLock ix(indexMu_);

  bool dropIndex = false;
  Result<std::optional<index::Writes>> indexWrites =
      indexWritesLocked(block, height, w.payloads, std::move(prepared), &dropIndex);
  if (!indexWrites) return indexWrites.error();
  std::optional<index::Writes>& writes = *indexWrites;

  rocksdb::WriteOptions wo;
  wo.sync = syncWrites_;
  // One atomic batch: the block, the pointer and the index entries commit
  // together or not at all. Writes hold indexMu_ from before their first
  // read to after their commit, so two writes never overlap in time: the
  // conflict an optimistic transaction would detect (two writes putting
  // "m:bestblock") cannot arise, and the batch needs no per-key conflict
  // tracking.
  // Sized once: the batch's own header and per-record framing take a few
  // bytes beyond each key and value.
  size_t batchBytes =
      64 + key.size() + (w.textStaged ? 0 : textSize) + bestBlockKey().size() + pointer.size();
  if (writes) {
    for (const auto& k : writes->deletes) batchBytes += 16 + k.size();
    for (const auto& [k, v] : writes->puts) batchBytes += 16 + k.size() + v.size();
  }
  if (dropIndex) batchBytes += 16 + index::kMetaKey.size();
  rocksdb::WriteBatch& batch = saveBatch_->Take(batchBytes);
  // The pieces go into the batch one after the other: the text is never
  // joined in a buffer of its own.
  if (!w.textStaged) {
    if (auto s = PutPieces(batch, key, pieces); !s.ok()) return fromRocks(s);
  }
  if (auto s = batch.Put(bestBlockKey(), pointer); !s.ok()) return fromRocks(s);
  if (writes) {
    // In key order: the memtable's skip list starts each insert from where
    // the one before it ended, so sorted entries cost a few steps each
    // instead of a walk from the top (thousands per block). The order of a
    // batch decides nothing else; the sort is stable, so a key written twice
    // keeps its last write.
    struct Entry {
      std::string_view key;
      const std::string* value;  // null: a delete
    };
    std::vector<Entry> entries;
    entries.reserve(writes->deletes.size() + writes->puts.size());
    for (const auto& k : writes->deletes) entries.push_back({k, nullptr});
    for (const auto& [k, v] : writes->puts) entries.push_back({k, &v});
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });
    for (const Entry& e : entries) {
      const rocksdb::Status s = e.value == nullptr ? batch.Delete(slice(e.key))
                                                   : batch.Put(slice(e.key), slice(*e.value));
      if (!s.ok()) return fromRocks(s);
    }
  }
  if (dropIndex) {
    if (auto s = batch.Delete(slice(index::kMetaKey)); !s.ok()) return fromRocks(s);
  }
  if (w.undo) {
    auto record = undoRecordLocked(*w.undo, writes ? &*writes : nullptr);
    if (!record) return record.error();
    if (auto s = batch.Put(makeKey("u:", encodeUint64(height)), *record); !s.ok()) return fromRocks(s);
    if (w.keepUndo > 0 && height >= w.keepUndo) {
      if (auto s = batch.Delete(makeKey("u:", encodeUint64(height - w.keepUndo))); !s.ok()) {
        return fromRocks(s);
      }
    }
  }
  // Logged before the commit, so also when the commit then fails.
  logDebug("Block saved", {{"height", height}, {"size", size}});
  if (auto injected = takeInjectedFailure()) return *injected;
  const rocksdb::Status written = db_->Write(wo, &batch);
  ++indexEpoch_;
  saveBatch_->Release();
  if (!written.ok()) return fromRocks(written);
  if (writes) indexNext_ = height + 1;
  if (dropIndex) indexNext_.reset();
  return Ok();
}

Result<std::optional<index::Writes>> Database::indexWritesLocked(
    const ledger::Block* block, uint64_t height,
    std::span<const std::optional<ledger::TypedRecord>> payloads, PreparedIndex prepared,
    bool* dropIndex) {
  // Only a block that extends the indexed chain by one is indexed; any other
  // write makes the index stale until the next Open rebuilds it.
  std::optional<index::Writes> writes;
  *dropIndex = false;
  if (indexNext_ && block != nullptr && *indexNext_ == height && block->Header.Height == height) {
    if (prepared.writes_ && prepared.height_ == height && prepared.epoch_ == indexEpoch_ &&
        prepared.block_ == block && prepared.header_ == ledger::Hash(*block)) {
      writes = std::move(prepared.writes_);
    } else {
      auto built = index::ForBlock(
          *block, payloads, [this](std::string_view k) REQUIRES_SHARED(mu_) { return lookup(k); });
      if (!built) return Wrap("index block", built.error());
      writes = std::move(*built);
    }
    writes->puts.emplace_back(std::string(index::kMetaKey), indexMeta(height));
  } else if (indexNext_) {
    *dropIndex = true;
  }
  return writes;
}

Result<std::optional<std::string>> Database::lookup(std::string_view key) const {
  std::string value;
  const rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), slice(key), &value);
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return fromRocks(s);
  return std::optional<std::string>(std::move(value));
}

std::optional<uint64_t> Database::IndexedHeight() const {
  MutexLock ix(indexMu_);
  if (!indexNext_ || *indexNext_ == 0) return std::nullopt;
  return *indexNext_ - 1;
}

Status Database::prepareIndex(bool force) {
  ReaderLock lk(mu_);
  MutexLock ix(indexMu_);
  ++indexEpoch_;
  auto pointer = lookup(bestBlockKey());
  if (!pointer) return pointer.error();
  auto meta = lookup(index::kMetaKey);
  if (!meta) return meta.error();
  std::optional<uint64_t> tip;
  if (*pointer && (*pointer)->size() >= 8) tip = decodeUint64(**pointer);
  std::optional<uint64_t> indexed;
  if (*meta && (*meta)->size() == 9 &&
      static_cast<uint8_t>((**meta)[8]) == index::kLayoutVersion) {
    indexed = decodeUint64(**meta);
  }

  uint64_t from = 0;
  if (!force && indexed && tip && *indexed <= *tip) {
    from = *indexed + 1;
  } else if (force || *meta || tip) {
    // Missing, stale, of another layout or asked for: start over.
    rocksdb::WriteBatch wipe;
    for (std::string_view prefix : index::kPrefixes) {
      std::string end(prefix);
      end.back() = static_cast<char>(end.back() + 1);
      if (auto s = wipe.DeleteRange(slice(prefix), slice(end)); !s.ok()) return fromRocks(s);
    }
    if (auto s = wipe.Delete(slice(index::kMetaKey)); !s.ok()) return fromRocks(s);
    rocksdb::WriteOptions wo;
    wo.sync = syncWrites_;
    // Nothing else writes while Open runs.
    if (auto s = db_->Write(wo, &wipe); !s.ok()) return fromRocks(s);
  }
  if (!tip) {
    indexNext_ = 0;  // an empty store: the genesis save starts the index
    return Ok();
  }
  if (from > *tip) {
    indexNext_ = from;
    return Ok();
  }
  return indexStoredBlocks(from, *tip);
}

Status Database::RebuildIndex() { return prepareIndex(true); }

Status Database::indexStoredBlocks(uint64_t from, uint64_t tip) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto lastProgress = started;
  logInfo("Rebuilding transaction index", {{"from", from}, {"tip", tip}});
  indexNext_.reset();
  for (uint64_t h = from;; ++h) {
    auto json = lookup(blockKey(h));
    if (!json) return Wrap(fmt::format("index block {}", h), json.error());
    index::Writes writes;
    // A missing or unreadable block leaves nothing to index; the chain
    // refuses such a store when it loads, so only the marker moves on.
    if (*json) {
      if (auto block = ledger::DecodeBlock(**json)) {
        auto built = index::ForBlock(
            *block, [this](std::string_view k) REQUIRES_SHARED(mu_) { return lookup(k); });
        if (!built) return Wrap(fmt::format("index block {}", h), built.error());
        writes = std::move(*built);
      }
    }
    rocksdb::WriteBatch batch;
    for (const auto& k : writes.deletes) {
      if (auto s = batch.Delete(slice(k)); !s.ok()) return fromRocks(s);
    }
    for (const auto& [k, v] : writes.puts) {
      if (auto s = batch.Put(slice(k), slice(v)); !s.ok()) return fromRocks(s);
    }
    if (auto s = batch.Put(slice(index::kMetaKey), indexMeta(h)); !s.ok()) return fromRocks(s);
    // Each batch records how far the rebuild got, so an interrupted one
    // resumes there; only the last waits for the disk.
    rocksdb::WriteOptions wo;
    wo.sync = syncWrites_ && h == tip;
    if (auto s = db_->Write(wo, &batch); !s.ok()) return fromRocks(s);

    const auto now = Clock::now();
    if (now - lastProgress >= std::chrono::seconds(5)) {
      lastProgress = now;
      logInfo("Rebuilding transaction index", {{"height", h}, {"tip", tip}});
    }
    if (h == tip) break;
  }
  indexNext_ = tip + 1;
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const uint64_t blocks = tip - from + 1;
  logInfo("Transaction index rebuilt",
          {{"blocks", blocks},
           {"blocksPerSecond",
            static_cast<uint64_t>(seconds > 0 ? static_cast<double>(blocks) / seconds : 0)}});
  return Ok();
}

Result<TxLocation> Database::GetTxLocation(const ledger::Hash32& txHash) {
  Result<std::string> v = getValue(index::TxKey(txHash));
  if (!v) return v.error();
  return index::DecodeLocation(*v);
}

Result<uint64_t> Database::GetHeightByBlockHash(const ledger::Hash32& blockHash) {
  Result<std::string> v = getValue(index::BlockHashKey(blockHash));
  if (!v) return v.error();
  if (v->size() < 8) return Error("malformed block hash index entry");
  return decodeUint64(*v);
}

Result<std::vector<AddressEntry>> Database::GetAddressHistory(std::string_view address,
                                                              std::optional<TxLocation> after,
                                                              size_t limit) {
  std::vector<AddressEntry> out;
  const std::optional<std::string> prefix = index::AddressPrefix(address);
  if (!prefix || limit == 0) return out;
  if (closing_.load()) return errClosed();
  ReaderLock lk(mu_);
  if (!db_) return errClosed();
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
  std::string start = *prefix;
  if (after) start += index::AddressSuffix(*after);
  it->Seek(slice(start));
  if (after && it->Valid() && it->key().ToStringView() == start) it->Next();
  for (; it->Valid() && out.size() < limit; it->Next()) {
    const std::string_view k = it->key().ToStringView();
    if (!k.starts_with(*prefix)) break;
    auto entry = index::DecodeAddressEntry(k.substr(prefix->size()), it->value().ToStringView());
    if (!entry) return entry.error();
    out.push_back(*entry);
  }
  if (!it->status().ok()) return fromRocks(it->status());
  return out;
}

Result<DIDEntries> Database::GetDIDEntries(std::string_view did) {
  DIDEntries out;
  const std::optional<std::string> prefix = index::DIDPrefix(did);
  if (!prefix) return out;
  if (closing_.load()) return errClosed();
  ReaderLock lk(mu_);
  if (!db_) return errClosed();
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
  for (it->Seek(slice(*prefix)); it->Valid(); it->Next()) {
    const std::string_view k = it->key().ToStringView();
    if (!k.starts_with(*prefix)) break;
    const std::string_view suffix = k.substr(prefix->size());
    const std::string_view v = it->value().ToStringView();
    if (suffix.size() != 13 || v.size() != 32) continue;  // the registration marker
    auto loc = index::DecodeLocation(suffix.substr(1));
    if (!loc) return loc.error();
    ledger::Hash32 hash{};
    std::copy(v.begin(), v.end(), hash.begin());
    if (suffix[0] == 0) {
      out.Registration = std::make_pair(*loc, hash);
    } else {
      out.Proofs.emplace_back(*loc, hash);
    }
  }
  if (!it->status().ok()) return fromRocks(it->status());
  return out;
}

Result<std::string> Database::getValue(std::string_view key) const {
  if (closing_.load()) return errClosed();
  ReaderLock lk(mu_);
  if (!db_) return errClosed();
  std::string value;
  const rocksdb::Status s =
      db_->Get(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()), &value);
  if (s.IsNotFound()) return ErrNotFound();
  if (!s.ok()) return fromRocks(s);
  return value;
}

Result<std::string> Database::GetBlockJSON(uint64_t height) { return getValue(blockKey(height)); }

Result<ledger::Block> Database::GetBlockByHeight(uint64_t height) {
  Result<std::string> json = GetBlockJSON(height);
  if (!json) return json.error();
  return ledger::DecodeBlock(*json, json::Reader::kUnlimited);  // our own bytes: never refused
}

BlockIterator Database::Blocks(uint64_t from) { return BlockIterator(*this, from); }

Status Database::readBlocks(uint64_t from, size_t maxBlocks, size_t maxBytes,
                            std::vector<std::pair<uint64_t, std::string>>* out,
                            bool* end) const {
  *end = false;
  if (closing_.load()) return errClosed();
  ReaderLock lk(mu_);
  if (!db_) return errClosed();
  // Block keys are the prefix and the height big-endian, so key order is
  // height order; the bound ends the scan at the last block key.
  std::string upper(prefixBlock);
  upper.back() = static_cast<char>(upper.back() + 1);
  const rocksdb::Slice upperSlice = slice(upper);
  rocksdb::ReadOptions ro;
  ro.iterate_upper_bound = &upperSlice;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ro));
  const std::string start = blockKey(from);
  size_t bytes = 0;
  size_t added = 0;
  for (it->Seek(slice(start)); it->Valid(); it->Next()) {
    const std::string_view k = it->key().ToStringView();
    if (k.size() != prefixBlock.size() + 8) continue;  // not a block key
    if (added == maxBlocks || (added > 0 && bytes >= maxBytes)) return Ok();
    const std::string_view v = it->value().ToStringView();
    out->emplace_back(decodeUint64(k.substr(prefixBlock.size())), std::string(v));
    bytes += v.size();
    ++added;
  }
  if (!it->status().ok()) return fromRocks(it->status());
  *end = true;
  return Ok();
}

Result<std::string> BlockIterator::NextJSON() {
  // Enough blocks per read that the seek is paid rarely; few enough bytes
  // that a chain of large blocks is not held in memory at once.
  constexpr size_t kChunkBlocks = 1024;
  constexpr size_t kChunkBytes = size_t{8} << 20;
  if (pastEnd_) return ErrNotFound();
  const uint64_t height = next_;
  if (pos_ == chunk_.size() && !storeEnd_) {
    chunk_.clear();
    pos_ = 0;
    if (auto st = db_->readBlocks(height, kChunkBlocks, kChunkBytes, &chunk_, &storeEnd_); !st) {
      chunk_.clear();
      storeEnd_ = false;
      return st.error();
    }
  }
  if (height == UINT64_MAX) {
    pastEnd_ = true;
  } else {
    ++next_;
  }
  // The chunk holds every stored block between its first and last height:
  // a height it skips has no block.
  if (pos_ < chunk_.size() && chunk_[pos_].first == height) {
    return std::move(chunk_[pos_++].second);
  }
  return ErrNotFound();
}

Result<ledger::Block> BlockIterator::Next() {
  Result<std::string> json = NextJSON();
  if (!json) return json.error();
  return ledger::DecodeBlock(*json, json::Reader::kUnlimited);  // our own bytes: never refused
}

Result<ledger::Block> Database::GetBestBlock() {
  const Result<std::string> pointer = getValue(bestBlockKey());
  if (!pointer) return pointer.error();
  if (pointer->size() < 8) {
    return Errorf("best block pointer is {} bytes long, want 8", pointer->size());
  }
  return GetBlockByHeight(decodeUint64(*pointer));
}

void Database::FailNextSaveForTest(Error err) {
  MutexLock f(faultMu_);
  failNextSave_ = std::move(err);
}

std::optional<Error> Database::takeInjectedFailure() {
  MutexLock f(faultMu_);
  std::optional<Error> err;
  err.swap(failNextSave_);
  return err;
}

int Database::RunCollectionPassForTest() {
  ReaderLock lk(mu_);
  if (!db_) return 0;
  return collector_.CollectOnce(*db_);
}

void Database::logDebug(std::string_view msg, log::Fields fields,
                        log::SourceLocation loc) const {
  if (logger_) logger_->Debug(msg, std::move(fields), loc);
}

void Database::logInfo(std::string_view msg, log::Fields fields, log::SourceLocation loc) const {
  if (logger_) logger_->Info(msg, std::move(fields), loc);
}

}  // namespace vlt::storage
