#include "storage/store_logger.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace vlt::storage {

storeLogger::storeLogger(std::shared_ptr<log::Logger> logger, std::shared_ptr<rocksdb::Logger> file)
    : rocksdb::Logger(file ? rocksdb::InfoLogLevel::INFO_LEVEL : rocksdb::InfoLogLevel::WARN_LEVEL),
      logger_(std::move(logger)),
      file_(std::move(file)) {}

log::Level storeLogger::LevelFor(rocksdb::InfoLogLevel level) {
  switch (level) {
    case rocksdb::InfoLogLevel::ERROR_LEVEL:
    case rocksdb::InfoLogLevel::FATAL_LEVEL:
      return log::Level::Error;
    case rocksdb::InfoLogLevel::WARN_LEVEL:
      return log::Level::Warn;
    default:
      return log::Level::Debug;
  }
}

void storeLogger::Logv(rocksdb::InfoLogLevel level, const char* format, va_list ap) {
  // Header lines (version, options) rank as info for the threshold.
  const auto rank = level == rocksdb::InfoLogLevel::HEADER_LEVEL ? rocksdb::InfoLogLevel::INFO_LEVEL
                                                                 : level;
  if (rank < GetInfoLogLevel()) return;
  if (file_) {
    va_list copy;
    va_copy(copy, ap);
    if (level == rocksdb::InfoLogLevel::HEADER_LEVEL) {
      file_->LogHeader(format, copy);
    } else {
      file_->Logv(level, format, copy);
    }
    va_end(copy);
  }
  if (rank >= rocksdb::InfoLogLevel::WARN_LEVEL) write(LevelFor(level), format, ap);
}

void storeLogger::Logv(const char* format, va_list ap) {
  Logv(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap);
}

void storeLogger::LogHeader(const char* format, va_list ap) {
  Logv(rocksdb::InfoLogLevel::HEADER_LEVEL, format, ap);
}

void storeLogger::write(log::Level level, const char* format, va_list ap) {
  if (!logger_ || format == nullptr) return;
  // RocksDB's lines are printf formats; they are formatted in the C locale,
  // which the node never changes.
  char small[512];
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(small, sizeof small, format, ap);
  std::string message;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    message.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    message.resize(static_cast<size_t>(n));
    std::vsnprintf(message.data(), message.size() + 1, format, again);
  }
  va_end(again);
  if (n < 0) return;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  logger_->Log(level, message, {}, log::SourceLocation::current());
}

}  // namespace vlt::storage
