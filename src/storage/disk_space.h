// Free space on the file system that holds the data directory, measured
// against a reserve: the store writes a block only while more than the
// reserve is free, so that RocksDB never meets a full disk in the middle of
// a write (its flushes and compactions need room of their own as well).
//
// Below the reserve Check fails with "disk full: <free> bytes free on
// <dir>, below the reserve of <reserve> bytes" and logs that as an error
// line, at most once a minute however often it is asked; the first check
// that finds the space back logs "Disk space available again" once. Nothing
// else changes state: writes resume by themselves with the next check that
// passes.
//
// Ownership: one per Database, which checks before each block it writes;
// the node reads it for /health and /metrics through the Database.
//
// Thread-safety: every method may be called from any thread at the same
// time; a measurement is one statvfs(2) call and the state is atomics plus
// the rate limiter's own lock.
#pragma once

#include "base/result.h"
#include "log/logger.h"
#include "log/rate_limit.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vlt::storage {

class DiskSpace {
 public:
  // Bytes available to the node on the file system of `path`, or the
  // reason it could not be measured. Tests replace it.
  using Measure = std::function<Result<uint64_t>(const std::string& path)>;

  // A reserve of 0 never refuses (the free bytes are still measured).
  // `logger` may be null (no lines); `measure` empty: statvfs.
  DiskSpace(std::string dir, uint64_t reserveBytes, std::shared_ptr<log::Logger> logger,
            Measure measure = {});
  DiskSpace(const DiskSpace&) = delete;
  DiskSpace& operator=(const DiskSpace&) = delete;

  // Measures now. Ok while more than the reserve is free; a measurement
  // that fails (the directory vanished, say) is logged and lets the write
  // go ahead: the write itself then reports what is wrong.
  Status Check();
  // Bytes free at the last measurement, measuring first when none was made
  // in the last second.
  uint64_t FreeBytes();
  // Whether the last measurement was below the reserve.
  bool Low() const { return low_.load(std::memory_order_acquire); }
  uint64_t Reserve() const { return reserve_; }

 private:
  const std::string dir_;
  const uint64_t reserve_;
  const std::shared_ptr<log::Logger> logger_;
  const Measure measure_;
  std::atomic<uint64_t> free_{0};
  std::atomic<bool> low_{false};
  std::atomic<int64_t> measuredAtMs_{-1};  // steady clock, milliseconds; -1: never
  log::RateLimiter lines_;
};

// Bytes available to an unprivileged writer on the file system of `path`
// (statvfs: f_bavail * f_frsize).
Result<uint64_t> FreeBytesOnFileSystem(const std::string& path);

}  // namespace vlt::storage
