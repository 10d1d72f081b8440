#include "storage/store_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace vlt::storage {

namespace {

// The message of a printf-style format and its arguments.
std::string Format(const char* format, va_list ap) {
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
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

// The notice RocksDB gives once when its checksum pass over every table
// (DB::VerifyChecksum, which the store runs at each open) opens a table
// without the unique ID its manifest holds for it: nothing is wrong with the
// store, so it stays in the LOG file.
bool OwnCheckNotice(const char* format) {
  return format != nullptr &&
         std::string_view(format).find("opened without unique ID to verify") != std::string_view::npos;
}

}  // namespace

std::unique_ptr<storeLogFile> storeLogFile::Open(std::string dir, uint64_t maxBytes, int keep) {
  const std::string path = dir + "/LOG";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  struct stat st {};
  const uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return std::unique_ptr<storeLogFile>(new storeLogFile(std::move(dir), fd, size, maxBytes, keep));
}

storeLogFile::storeLogFile(std::string dir, int fd, uint64_t size, uint64_t maxBytes, int keep)
    : dir_(std::move(dir)), maxBytes_(maxBytes), keep_(keep), fd_(fd), size_(size) {}

storeLogFile::~storeLogFile() {
  MutexLock lk(mu_);
  if (fd_ >= 0) ::close(fd_);
}

void storeLogFile::Write(std::string_view line) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1'000'000;
  std::tm local{};
  localtime_r(&secs, &local);
  const std::string text =
      fmt::format("{:04}/{:02}/{:02}-{:02}:{:02}:{:02}.{:06} {}\n", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  micros, line);
  MutexLock lk(mu_);
  if (size_ + text.size() > maxBytes_) rollLocked();
  if (fd_ < 0) return;
  // A short or failed write loses (part of) the line: nothing to be done
  // about a full disk here, and nothing is retried.
  const ssize_t n = ::write(fd_, text.data(), text.size());
  if (n > 0) size_ += static_cast<uint64_t>(n);
}

void storeLogFile::rollLocked() {
  namespace fs = std::filesystem;
  if (fd_ >= 0) ::close(fd_);
  const auto stamp = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::error_code ec;
  fs::rename(dir_ + "/LOG", fmt::format("{}/LOG.old.{}", dir_, stamp), ec);
  std::vector<fs::path> old;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("LOG.old.")) old.push_back(it->path());
  }
  std::sort(old.begin(), old.end());
  for (size_t i = 0; i + static_cast<size_t>(keep_) < old.size(); ++i) fs::remove(old[i], ec);
  fd_ = ::open((dir_ + "/LOG").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  size_ = 0;
}

storeLogger::storeLogger(std::shared_ptr<log::Logger> logger, std::unique_ptr<storeLogFile> file)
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
  if (file_ && format != nullptr) {
    va_list copy;
    va_copy(copy, ap);
    file_->Write(Format(format, copy));
    va_end(copy);
  }
  if (rank >= rocksdb::InfoLogLevel::WARN_LEVEL && !OwnCheckNotice(format)) {
    write(LevelFor(level), format, ap);
  }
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
  logger_->Log(level, Format(format, ap), {}, log::SourceLocation::current());
}

}  // namespace vlt::storage
