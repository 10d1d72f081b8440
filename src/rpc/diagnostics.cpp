/*
 * Formats and writes the server's own diagnostic lines. The recovery path stamps a message with
 * the thread's cached local time, appends a stack trace and hands the finished text to one write
 * loop. The limited path instead asks a rate limiter first and goes through the plain log.
 */
#include "rpc/diagnostics.h"

#include "log/plain.h"

#include <execinfo.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace vlt::rpc {

std::tm LocalNow() {
  // Converted once per second per thread: every answered request asks, and
  // the conversion takes the C library's time-zone lock.
  thread_local std::time_t last = -1;
  thread_local std::tm cached{};
  const std::time_t now = std::time(nullptr);
  // Within the same second the thread's cached copy is returned without calling localtime_r.
  if (now != last) {
    std::tm tm{};
    localtime_r(&now, &tm);
    cached = tm;
    last = now;
  }
  return cached;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A short write is legal: drop what was taken and loop for the rest.
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteRecoveryDiagnostic(std::string_view what) {
  const std::tm tm = LocalNow();
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as 2025/01.
  std::string out = fmt::format(
      "[VLT-recovery] {:04}/{:02}/{:02} - {:02}:{:02}:{:02} failure in request handler: {}\n",
      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, what);
  void* frames[48];
  const int n = backtrace(frames, 48);
  // On null only the headline is written.
  if (char** symbols = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      out += "    ";
      out += symbols[i];
      out += '\n';
    }
    std::free(symbols);  // allocated by backtrace_symbols with malloc
  }
  WriteAll(STDERR_FILENO, out);
}

log::RateLimiter::Options OneLinePer(std::chrono::nanoseconds interval) {
  log::RateLimiter::Options o;
  o.burst = 1;
  o.window = interval;
  return o;
}

bool WriteLimited(log::RateLimiter& limiter, std::string_view key, std::string_view line) {
  const log::RateLimiter::Decision d = limiter.Admit(key);
  if (!d.allow) return false;
  if (d.suppressed == 0) {
    log::Plain(line);
  } else {
    log::Plainf("{} (suppressed {} similar lines)", line, d.suppressed);
  }
  return true;
}

}  // namespace vlt::rpc
