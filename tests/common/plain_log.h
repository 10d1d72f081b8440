// Captures the plain log lines a test provokes, without their
// "2025/12/05 14:03:07 " prefix and trailing newline. One capture at a time:
// it installs the plain logger's test hook and removes it when destroyed.
//
// Thread-safety: lines may arrive from any thread; every accessor copies
// under the capture's lock.
#pragma once

#include "log/plain.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlt::testutil {

class PlainLogCapture {
 public:
  PlainLogCapture() {
    log::SetPlainHookForTest([this](std::string_view line) {
      std::string text(line.size() > kPrefix ? line.substr(kPrefix) : std::string_view());
      if (!text.empty() && text.back() == '\n') text.pop_back();
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(text));
    });
  }
  ~PlainLogCapture() { log::SetPlainHookForTest(nullptr); }
  PlainLogCapture(const PlainLogCapture&) = delete;
  PlainLogCapture& operator=(const PlainLogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines so far, leaving none behind.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  bool Contains(std::string_view needle) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }

 private:
  static constexpr size_t kPrefix = 20;  // "2025/12/05 14:03:07 "
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace vlt::testutil
