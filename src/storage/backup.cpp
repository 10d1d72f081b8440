/*
 * Copies the open store into a new directory as a checkpoint, then opens that copy as a second
 * Database to learn its tip. The manifest is written last, so its presence means the copy was
 * opened, read and closed without error.
 */
#include "storage/backup.h"

#include "base/version.h"
#include "json/value.h"
#include "json/writer.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "storage/db.h"

#include <rocksdb/db.h>
#include <rocksdb/utilities/checkpoint.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace vlt::storage {

std::string BackupManifest::JSON() const {
  json::Object o;
  // A double holds whole numbers exactly up to 2^53, which bounds the heights written without
  // rounding.
  o.emplace("height", json::Value(static_cast<double>(height)));
  o.emplace("tip_hash", json::Value(tipHash));
  o.emplace("time", json::Value(static_cast<double>(time)));
  o.emplace("version", json::Value(version));
  return json::Encode(json::Value(std::move(o)));
}

Result<BackupManifest> Database::Backup(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(dir, ec)) return Errorf("backup directory {} exists already", dir);
  // Close sets closing_ before it waits for the exclusive lock, so late calls fail here instead of
  // queueing; db_ is tested again under the lock because Close may finish in between.
  if (closing_.load()) return Error("database is closed");
  // Held until return, so Close waits for the whole backup, manifest included.
  ReaderLock lk(mu_);
  if (!db_) return Error("database is closed");

  rocksdb::Checkpoint* raw = nullptr;
  if (auto s = rocksdb::Checkpoint::Create(db_.get(), &raw); !s.ok()) {
    return Wrap("backup", Error(s.ToString()));
  }
  std::unique_ptr<rocksdb::Checkpoint> checkpoint(raw);
  // A log size of 0 flushes first: the backup needs no log to be whole.
  if (auto s = checkpoint->CreateCheckpoint(dir, /*log_size_for_flush=*/0); !s.ok()) {
    return Wrap("backup", Error(s.ToString()));
  }

  // The manifest describes the backup itself, read from it as a node
  // would open it (which also proves that it opens).
  BackupManifest m;
  m.time = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  m.version = std::string(kVersion);
  {
    auto copy = Database::Open(DefaultConfig(dir));
    if (!copy) return Wrap("backup: open it", copy.error());
    Result<ledger::Block> tip = (*copy)->GetBestBlock();
    // An empty store has no best-block pointer and gives not found: the manifest then keeps height
    // 0 and an empty hash.
    if (tip) {
      m.height = tip->Header.Height;
      m.tipHash = ledger::HashString(*tip);
    } else if (!tip.error().Is(ErrNotFound())) {
      return Wrap("backup: read its tip", tip.error());
    }
    // Closed explicitly because the destructor discards the status.
    if (auto st = (*copy)->Close(); !st) return Wrap("backup: close it", st.error());
  }
  const fs::path manifest = fs::path(dir) / kBackupManifest;
  {
    std::ofstream out(manifest, std::ios::binary | std::ios::trunc);
    out << m.JSON() << "\n";
    // Pushes buffered bytes out before the test below; a write failing only in the destructor
    // would go unnoticed.
    out.flush();
    if (!out) return Errorf("backup: write {}", manifest.string());
  }
  return m;
}

}  // namespace vlt::storage
