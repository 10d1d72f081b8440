// ParallelFor: one loop's iterations spread over every core.
//
// Thread-safety: fn is called from several threads at once, each index
// exactly once (unless an earlier call threw); whatever fn shares, it
// guards. The call returns only after every thread it started has ended.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace vlt {

// Runs fn(i) for every i below n on every core, the calling thread
// included (no thread is started for fewer than two iterations). Once a
// call throws, the remaining indices are passed over and the first
// exception is rethrown here.
template <typename Fn>
void ParallelFor(size_t n, Fn&& fn) {
  std::atomic<size_t> next{0};
  std::atomic<bool> anyThrown{false};
  auto work = [&](std::exception_ptr& error) {
    try {
      for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
        if (anyThrown.load(std::memory_order_relaxed)) break;
        fn(i);
      }
    } catch (...) {
      error = std::current_exception();
      anyThrown = true;
    }
  };
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t helpers = std::min(cores, n) > 1 ? std::min(cores, n) - 1 : 0;
  std::exception_ptr thrown;
  std::vector<std::exception_ptr> helperErrors(helpers);
  {
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    for (size_t t = 0; t < helpers; ++t) {
      threads.emplace_back([&, t] { work(helperErrors[t]); });
    }
    work(thrown);
  }  // joins the helpers
  if (thrown) std::rethrow_exception(thrown);
  for (const auto& e : helperErrors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace vlt
