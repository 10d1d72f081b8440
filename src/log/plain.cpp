/*
 * Sends each plain message to the first destination set: the routed Logger, then the test hook,
 * then standard error. Plain and PlainDebug differ only in the level they give PlainAt, which has
 * an effect only once lines are routed. Both settings are process-wide and unlocked, so they must
 * be in place before threads log.
 */
#include "log/plain.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace vlt::log {
namespace {

// Set once at start-up, before any thread logs; read without a lock after.
std::shared_ptr<Logger>& Route() {
  static std::shared_ptr<Logger> route;
  return route;
}

std::function<void(std::string_view)>& Hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing stderr
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

namespace {

void PlainAt(Level level, std::string_view message);

}  // namespace

void Plain(std::string_view message) { PlainAt(Level::Info, message); }

void PlainDebug(std::string_view message) { PlainAt(Level::Debug, message); }

namespace {

void PlainAt(Level level, std::string_view message) {
  if (const auto& route = Route()) {
    // The logger ends the entry itself, so one trailing line break is dropped here.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    route->Log(level, message, {}, SourceLocation::current("plain", 0));
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(message);
  // Adds a line break only if the message brought none, so "a" and "a\n" print alike.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (const auto& hook = Hook()) {
    hook(line);
    return;
  }
  WriteAll(STDERR_FILENO, line);
}

}  // namespace

void RoutePlainLinesTo(std::shared_ptr<Logger> logger) { Route() = std::move(logger); }

void SetPlainHookForTest(std::function<void(std::string_view)> hook) { Hook() = std::move(hook); }

}  // namespace vlt::log
