// ValueLogCollector: the store's value-log collection task. A thread of its
// own runs a collection pass every 300 seconds, from Start until Stop; a pass
// rewrites the value-log (blob) files that are at least half garbage so that
// RocksDB can drop them.
//
// Ownership: one per Database, a member of it. The collector knows nothing
// of the store's locks: the pass it runs is the Database's (which takes the
// store's lock shared and checks that the store is open) and calls
// CollectOnce with the open handle.
//
// Thread-safety: Start, Stop and CollectOnce may be called from any thread.
// Stop ends the task at once: it wakes the thread from its wait, cancels a
// pass in progress and joins the thread; CollectOnce returns at once after
// Stop.
#pragma once

#include "base/thread_annotations.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

namespace rocksdb {
class DB;
}

namespace vlt::storage {

class ValueLogCollector {
 public:
  ValueLogCollector() = default;
  // Stops the task if Stop was not called.
  ~ValueLogCollector();
  ValueLogCollector(const ValueLogCollector&) = delete;
  ValueLogCollector& operator=(const ValueLogCollector&) = delete;

  // Starts the thread, which calls `pass` every collection interval until
  // Stop. Called once; a call after Stop starts nothing.
  void Start(std::function<void()> pass) EXCLUDES(threadMu_);
  // Ends the task without waiting for its timer. A second Stop does nothing.
  void Stop() EXCLUDES(threadMu_, waitMu_);

  // One collection pass over `db`, on the calling thread; the caller keeps
  // `db` open for the call. Each round finds the blob files that are at
  // least half garbage and forces a compaction that relocates the live blobs
  // out of them (and out of every older file), after which RocksDB drops
  // them. The pass ends at the first round that finds nothing to collect,
  // fails, is cancelled by Stop, or makes no progress. Returns how many
  // rewrites it made; nothing is logged: a failed pass is simply tried again
  // at the next interval.
  int CollectOnce(rocksdb::DB& db);

 private:
  // Waits out the collection interval; true when Stop asked the task to end.
  bool waitForNextPass() EXCLUDES(waitMu_);

  // Lock order: threadMu_, then waitMu_. The thread takes waitMu_ only while
  // it waits and holds neither during a pass.
  Mutex threadMu_ ACQUIRED_BEFORE(waitMu_);  // serialises Start and Stop
  std::thread thread_ GUARDED_BY(threadMu_);
  bool stopped_ GUARDED_BY(threadMu_) = false;

  Mutex waitMu_;
  std::condition_variable_any wake_;  // waited on with waitMu_; Stop sets stop_
  bool stop_ GUARDED_BY(waitMu_) = false;
  std::atomic<bool> cancel_{false};  // aborts a running manual compaction
};

}  // namespace vlt::storage
