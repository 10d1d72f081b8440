// storeLogger: RocksDB's info log routed into the node's structured logger.
//
// The Database hands one to RocksDB as `info_log`; RocksDB shares ownership
// and may keep calling it from its background threads until the store is
// closed. With it set, RocksDB writes no LOG file of its own.
//
// Levels: RocksDB's error and fatal lines become error entries (never a fatal
// entry: a store failure is reported by the failing call, it does not end the
// process), warn stays warn, and its info, header and debug lines become debug
// entries, because RocksDB reports routine work (options, flushes, compactions)
// at info and would otherwise flood the node's log.
//
// Thread-safety: RocksDB calls Logv from any of its threads at the same time.
// The only state is the immutable logger pointer; no lock is taken here, and
// the structured logger takes none a caller could hold.
#pragma once

#include "base/thread_annotations.h"
#include "log/logger.h"

#include <rocksdb/env.h>

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vlt::storage {

// RocksDB's LOG file beside the data, written with plain write(2) calls
// whose failures are ignored: on a full disk the file loses lines and
// nothing else happens. (RocksDB's own file logger answers a write after a
// failed one with an assertion, which ends the process.) Rolled over to
// LOG.old.<microseconds> at `maxBytes`, keeping the newest `keep` of those.
//
// Thread-safety: Write may be called from any thread; a mutex serialises
// the writes and the roll-over.
class storeLogFile {
 public:
  // Null when the file cannot be opened (the lines then go nowhere).
  static std::unique_ptr<storeLogFile> Open(std::string dir, uint64_t maxBytes, int keep);
  ~storeLogFile();
  storeLogFile(const storeLogFile&) = delete;
  storeLogFile& operator=(const storeLogFile&) = delete;

  // Writes `line` with a time prefix and a line break.
  void Write(std::string_view line) EXCLUDES(mu_);

 private:
  storeLogFile(std::string dir, int fd, uint64_t size, uint64_t maxBytes, int keep);
  void rollLocked() REQUIRES(mu_);

  const std::string dir_;
  const uint64_t maxBytes_;
  const int keep_;
  Mutex mu_;
  int fd_ GUARDED_BY(mu_);
  uint64_t size_ GUARDED_BY(mu_);
};

class storeLogger final : public rocksdb::Logger {
 public:
  // Every line goes to `file` (RocksDB's log file in the data directory;
  // may be null); warnings and errors also reach `logger` (may be null), so
  // the node's log carries what needs attention and none of the routine
  // lines (option dumps, flushes, compactions).
  storeLogger(std::shared_ptr<log::Logger> logger, std::unique_ptr<storeLogFile> file);

  void Logv(rocksdb::InfoLogLevel level, const char* format, va_list ap) override;
  void Logv(const char* format, va_list ap) override;
  void LogHeader(const char* format, va_list ap) override;

  // The node's level for a RocksDB level.
  static log::Level LevelFor(rocksdb::InfoLogLevel level);

 private:
  void write(log::Level level, const char* format, va_list ap);

  const std::shared_ptr<log::Logger> logger_;
  const std::unique_ptr<storeLogFile> file_;
};

}  // namespace vlt::storage
