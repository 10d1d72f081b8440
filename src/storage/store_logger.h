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

#include "log/logger.h"

#include <rocksdb/env.h>

#include <cstdarg>
#include <memory>

namespace vlt::storage {

class storeLogger final : public rocksdb::Logger {
 public:
  // Every line goes to `file` (RocksDB's own log file in the data
  // directory; may be null); warnings and errors also reach `logger` (may be
  // null), so the node's log carries what needs attention and none of the
  // routine lines (option dumps, flushes, compactions).
  storeLogger(std::shared_ptr<log::Logger> logger, std::shared_ptr<rocksdb::Logger> file);

  void Logv(rocksdb::InfoLogLevel level, const char* format, va_list ap) override;
  void Logv(const char* format, va_list ap) override;
  void LogHeader(const char* format, va_list ap) override;

  // The node's level for a RocksDB level.
  static log::Level LevelFor(rocksdb::InfoLogLevel level);

 private:
  void write(log::Level level, const char* format, va_list ap);

  const std::shared_ptr<log::Logger> logger_;
  const std::shared_ptr<rocksdb::Logger> file_;
};

}  // namespace vlt::storage
