// WorkerPool: the threads that run JSON-RPC methods which may block (on the
// chain lock, the store, a signature check) away from the I/O threads, so
// that a slow block save never holds up a connection that only wants a read.
//
// A fixed number of threads take tasks from one queue in arrival order. The
// queue is bounded: TryPost refuses a task once `maxQueued` tasks wait, and
// the caller answers "busy" at once instead of queueing without limit. A task
// must not throw (the session wraps the method call in its own guard).
//
// Lifecycle: threads start in the constructor; Stop (or the destructor)
// lets each thread finish the task it runs, drops the tasks still queued
// (destroying them on the stopping thread) and joins.
//
// Thread-safety: TryPost and Stop may be called from any thread.
// Locks: mu_ guards the queue and the stop flag; it is held only to push or
// pop a task, never while one runs, and no other lock is taken under it.
#pragma once

#include "base/thread_annotations.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

namespace vlt::rpc {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  // `threads` at least 1, `maxQueued` tasks waiting at most (at least 1).
  WorkerPool(unsigned threads, size_t maxQueued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false (task not taken) when the queue is full or the pool
  // is stopping.
  bool TryPost(Task task) EXCLUDES(mu_);
  void Stop() EXCLUDES(mu_);

  // Tasks waiting, not counting those running (tests).
  size_t Queued() const EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  const size_t maxQueued_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Task> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;  // written by the constructor, joined by Stop
};

}  // namespace vlt::rpc
