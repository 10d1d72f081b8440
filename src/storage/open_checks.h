// What the store's directory tells before RocksDB opens it: whether the file
// that names the store's current state is there, and what the write-ahead
// logs hold.
//
// RocksDB opens a directory without CURRENT as a new, empty store (the node
// would then make a new genesis block over the old chain), and it drops a
// log's torn final record without a word. The node looks first so that the
// one is refused and the other is reported.
//
// The logs are read in RocksDB's documented log format: 32 KiB blocks of
// records, each a 7-byte header (masked CRC-32C of type and payload, payload
// length, type) or an 11-byte one (with the log number, for recycled logs),
// and a write spread over several records as first, middle..., last.
//
// Thread-safety: plain functions; they only read files.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vlt::storage {

// The newest log ends inside a write: the bytes RocksDB's recovery drops.
struct TornTail {
  std::string file;     // path of the log
  uint64_t offset = 0;  // where the unfinished write begins
  uint64_t bytes = 0;   // from there to the end of the file
  // The block the write was saving, when enough of it was written to say.
  std::optional<uint64_t> height;
};

struct LogScan {
  // The first record in any log whose checksum or length is wrong before
  // the end of its file: "file <path> at offset <n>" (RocksDB refuses such
  // a log; this says where).
  std::optional<std::string> damaged;
  std::optional<TornTail> torn;
};

// Reads every write-ahead log (NNNNNN.log) in `dir`, oldest first.
Result<LogScan> ScanWriteAheadLogs(const std::string& dir);

// Fails with "CURRENT is missing from <dir>, which holds the store's files
// (<one of them>)" when `dir` has table, blob, manifest or log files but no
// CURRENT. An empty or absent directory passes.
Status CheckCurrentFile(const std::string& dir);

// CRC-32C (Castagnoli) of `data`, continuing from `crc` (0 to start).
uint32_t Crc32c(uint32_t crc, std::string_view data);

}  // namespace vlt::storage
