// DataDirLock: at most one node process per data directory.
//
// The lock is an exclusive flock(2) on "<dir>/vltd.pid", which also holds the
// owner's process id so that a second node can say who holds it. The kernel
// drops the lock when the owner exits in any way (kill -9 included), so a
// stale file never blocks a restart.
//
// Ownership: the node process acquires one at start-up, before the store is
// opened, and keeps it until it exits. Thread-safety: a plain value; not
// shared between threads.
#pragma once

#include "base/result.h"

#include <string>

namespace vlt::node {

class DataDirLock {
 public:
  // Creates `dir` (and its parents) when missing, then locks it.
  // Errors: "data directory <dir> is in use by another node (pid N)" (or
  // "(pid unknown)" when the holder's file is unreadable) with nothing
  // written; "create data directory <dir>: <cause>"; "lock <file>: <cause>".
  static Result<DataDirLock> Acquire(const std::string& dir);

  // The same "in use by another node" check as Acquire, creating nothing and
  // keeping no lock: for reporting that mistake before other start-up checks.
  static Status CheckNotInUse(const std::string& dir);

  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  // Releases the lock (closing the file); the file stays.
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vlt::node
