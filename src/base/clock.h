// The wall clock in whole Unix seconds, and the injectable form that
// components take so tests can set the time. Thread-safe: both only read the
// system clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace vlt {

// Seconds since the Unix epoch by the system clock.
inline uint64_t UnixNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A source of Unix seconds. Components hold one, defaulting to UnixNow;
// a test passes a function that returns the time it wants.
using UnixClock = std::function<uint64_t()>;

}  // namespace vlt
