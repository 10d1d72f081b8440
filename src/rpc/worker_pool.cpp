/*
 * Hands tasks from posting threads to a fixed set of workers through one bounded queue, until a
 * stop flag set under the same mutex ends every worker's loop.
 */
#include "rpc/worker_pool.h"

#include <algorithm>
#include <utility>

namespace vlt::rpc {

WorkerPool::WorkerPool(unsigned threads, size_t maxQueued) : maxQueued_(std::max<size_t>(1, maxQueued)) {
  threads = std::max(1U, threads);
  threads_.reserve(threads);
  // Run uses the mutex, condition variable, queue and flag at once; they are declared before
  // threads_, so they exist by now.
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TryPost(Task task) {
  {
    MutexLock lock(mu_);
    if (stopping_ || queue_.size() >= maxQueued_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  std::deque<Task> dropped;
  {
    MutexLock lock(mu_);
    // A repeat call, such as the destructor's after an explicit Stop, ends here, so no thread is
    // joined twice.
    if (stopping_) return;
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
  // `dropped` goes here, after the threads: a task may own objects whose
  // destructors expect the pool's users to be quiet.
}

size_t WorkerPool::Queued() const {
  MutexLock lock(mu_);
  return queue_.size();
}

void WorkerPool::Run() {
  for (;;) {
    // Declared inside the loop so that a finished task is destroyed, outside the lock, before the
    // next wait.
    Task task;
    {
      MutexLock lock(mu_);
      while (!stopping_ && queue_.empty()) cv_.wait(mu_);
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace vlt::rpc
