/*
 * Counts lines per key in fixed windows and decides which may be written. Admit finds or creates
 * the key's entry, then either spends one of its burst slots or adds to its suppressed count,
 * which the next passing line carries out. Counts of keys that went quiet leave through
 * pruneLocked: by way of pendingEnded_ when a full table forces a prune, or directly in TakeEnded,
 * whose result Sweep writes to the logger.
 */
#include "log/rate_limit.h"

#include <fmt/format.h>

namespace vlt::log {

std::string SuppressedMessage(uint64_t n) {
  return fmt::format("suppressed {} similar lines", n);
}

RateLimiter::RateLimiter(Options options) : options_(std::move(options)) {}

RateLimiter::Clock::time_point RateLimiter::now() const {
  return options_.now ? options_.now() : Clock::now();
}

void RateLimiter::pruneLocked(Clock::time_point t,
                              std::vector<std::pair<std::string, uint64_t>>* ended) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (t - it->second.windowStart >= options_.window) {
      if (it->second.suppressed > 0) ended->emplace_back(it->first, it->second.suppressed);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

RateLimiter::Decision RateLimiter::Admit(std::string_view key) {
  // Read before locking, so a custom time source does not run under mu_.
  const auto t = now();
  MutexLock lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) {
    if (entries_.size() >= options_.maxKeys) {
      pruneLocked(t, &pendingEnded_);
      // pendingEnded_ is itself bounded: at most one pair per key that was
      // tracked, and Sweep drains it; cap it anyway so that a caller that
      // never sweeps keeps a bounded table.
      if (pendingEnded_.size() > options_.maxKeys) pendingEnded_.clear();
    }
    if (entries_.size() >= options_.maxKeys) {
      it = entries_.find(std::string(kOverflowKey));
      if (it == entries_.end()) it = entries_.emplace(std::string(kOverflowKey), Entry{t}).first;
    } else {
      it = entries_.emplace(std::string(key), Entry{t}).first;
    }
  }
  Entry& e = it->second;
  // Only `passed` restarts; `suppressed` survives so that the first line of the new window can
  // report it. With burst 5 and a 60 s window, 8 quick lines give 5 passed and 3 counted, and a
  // line at 60 s passes with suppressed 3.
  if (t - e.windowStart >= options_.window) {
    e.windowStart = t;
    e.passed = 0;
  }
  if (e.passed >= options_.burst) {
    ++e.suppressed;
    return {};
  }
  ++e.passed;
  Decision d{true, e.suppressed};
  e.suppressed = 0;
  return d;
}

std::vector<std::pair<std::string, uint64_t>> RateLimiter::TakeEnded() {
  const auto t = now();
  MutexLock lock(mu_);
  std::vector<std::pair<std::string, uint64_t>> ended = std::move(pendingEnded_);
  // A moved-from vector has unspecified contents, so it is emptied explicitly.
  pendingEnded_.clear();
  pruneLocked(t, &ended);
  return ended;
}

bool RateLimiter::Log(Logger& logger, Level level, std::string_view key, std::string_view msg,
                      Fields fields, SourceLocation loc) {
  const Decision d = Admit(key);
  if (!d.allow) return false;
  if (d.suppressed > 0) {
    logger.Log(level, SuppressedMessage(d.suppressed),
               {{"key", key}, {"suppressed", static_cast<uint64_t>(d.suppressed)}}, loc);
  }
  logger.Log(level, msg, std::move(fields), loc);
  return true;
}

void RateLimiter::Sweep(Logger& logger, Level level) {
  for (const auto& [key, n] : TakeEnded()) {
    logger.Log(level, SuppressedMessage(n), {{"key", key}, {"suppressed", static_cast<uint64_t>(n)}});
  }
}

size_t RateLimiter::KeyCount() const {
  MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace vlt::log
