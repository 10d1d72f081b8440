// Test helper: collects lines written from any thread (plain log lines, the
// request log) so tests can wait for one and inspect them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::rpc::testing {

class LineCapture {
 public:
  void Add(std::string_view line) {
    {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

  // Lines containing `needle`.
  size_t Count(std::string_view needle) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

  // Waits until a line containing `needle` arrives; returns it, or "".
  std::string WaitFor(std::string_view needle,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    std::string found;
    cv_.wait_for(lk, timeout, [&] {
      for (const auto& l : lines_) {
        if (l.find(needle) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::string Joined() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace vlt::rpc::testing
