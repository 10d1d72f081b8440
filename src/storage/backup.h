// Backups of the block store: a RocksDB checkpoint of the open store (hard
// links to its table and value-log files where the file system allows,
// copies otherwise, after a flush so that no log is needed) in a new
// directory, with a small manifest beside the data, backup.json:
//   {"height": H, "tip_hash": "<hex>", "time": <Unix seconds>,
//    "version": "<node version>"}
// The checkpoint is one consistent view of the store: a node started with
// the backup directory as its data directory has the chain up to H, with
// its index, and rebuilds its balances and registry from it.
//
// Thread-safety: Database::Backup may run while blocks are being written
// (the checkpoint is taken under the store's shared lock, like any read).
#pragma once

#include <cstdint>
#include <string>

namespace vlt::storage {

inline constexpr std::string_view kBackupManifest = "backup.json";

struct BackupManifest {
  uint64_t height = 0;
  std::string tipHash;  // hex; "" for an empty store
  int64_t time = 0;     // Unix seconds
  std::string version;

  // The manifest's JSON text.
  std::string JSON() const;
};

}  // namespace vlt::storage
