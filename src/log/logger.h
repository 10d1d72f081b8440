// The structured logger: levelled entries with a fixed message and ordered,
// typed fields, written to standard error.
//
// Two set-ups exist (chosen by -dev before the configuration is read):
//  * development: tab-separated console lines, minimum level debug, call
//    stack after warn and above, no sampling;
//  * production: one JSON object per line, minimum level info, "stacktrace"
//    for error and above, sampling of 100 then every 100th per level and
//    message per one-second window.
// Fatal writes its entry, flushes and ends the process with status 1 at once
// (no destructors, no atexit handlers, no shutdown steps).
//
// Ownership: the node builds one logger at start-up and shares it
// (std::shared_ptr) with every component that logs; it lives until the
// process ends.
//
// Thread-safety: every method may be called from any thread at the same time;
// each entry is formatted privately and written whole with one write(2), so
// entries never interleave. The only lock is the sampler's own short mutex,
// held for a map lookup and never while calling out, so the logger is safe to
// call from RocksDB's threads and while the caller holds any lock of its own.
#pragma once

#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vlt::log {

// The call site of a log call, captured by a default argument. Our own type
// rather than SourceLocation, which clang 14 (the fuzzing compiler)
// cannot provide with this standard library; both compilers have the
// builtins it rests on.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    return SourceLocation(file, line);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line) : file_(file), line_(line) {}
  const char* file_;
  unsigned line_;
};

enum class Level : uint8_t { Debug, Info, Warn, Error, Fatal };

// One field of an entry: a key and a text, a signed or unsigned integer, or an
// error (written as its message text).
struct Field {
  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, int v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Field(std::string k, long v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Field(std::string k, long long v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Field(std::string k, unsigned v) : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
  Field(std::string k, unsigned long v) : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
  Field(std::string k, unsigned long long v) : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
  Field(std::string k, const vlt::Error& e) : key(std::move(k)), value(e) {}
  // There is no boolean field type; refuse the silent conversion to 1/0.
  Field(std::string k, bool v) = delete;

  std::string key;
  std::variant<std::string, int64_t, uint64_t, vlt::Error> value;
};

// Convenience for the one error field every failure entry carries.
inline Field Err(const vlt::Error& e) { return Field("error", e); }

using Fields = std::vector<Field>;

class Logger {
 public:
  enum class Mode { Development, Production };
  using Clock = std::chrono::system_clock;

  // Everything a logger depends on from the outside world. The defaults are
  // the real ones; tests replace them to get byte-exact, repeatable output.
  struct Options {
    Mode mode = Mode::Development;
    // Receives each finished entry (line break included) in one call, from
    // the logging thread. Must be thread-safe. Default: one write(2) to
    // standard error.
    std::function<void(std::string_view entry)> write;
    // The time of an entry. Default: the system clock.
    std::function<Clock::time_point()> now;
    // Seconds east of UTC used for development timestamps instead of the
    // local zone (tests). Default: the local zone via localtime_r.
    std::optional<int32_t> utcOffsetSeconds;
    // The call stack attached to warn (development) or error (production)
    // entries, without a trailing line break. It receives the return address
    // inside the logging call's caller, where the stack shown must begin.
    // Default: CaptureStack.
    std::function<std::string(const void* caller)> stack;
  };

  // Builds a logger writing to standard error. Fails only if standard error
  // is not an open descriptor.
  static Result<std::shared_ptr<Logger>> New(Mode mode);
  static std::shared_ptr<Logger> NewWithOptions(Options options);
  // A logger that appends every entry to `*out` (guarded by an internal
  // mutex; read `*out` only while no thread logs). Real clock, zone and stack.
  static std::shared_ptr<Logger> NewForTest(Mode mode, std::string* out);

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Debug(std::string_view msg, Fields fields = {},
             SourceLocation loc = SourceLocation::current());
  void Info(std::string_view msg, Fields fields = {},
            SourceLocation loc = SourceLocation::current());
  void Warn(std::string_view msg, Fields fields = {},
            SourceLocation loc = SourceLocation::current());
  void Error(std::string_view msg, Fields fields = {},
             SourceLocation loc = SourceLocation::current());
  // Writes the entry, flushes, and ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string_view msg, Fields fields = {},
                          SourceLocation loc = SourceLocation::current());

  // Fatal for a mistake of the operator's (configuration, flags, paths,
  // permissions, a port or data directory in use): the same entry without a
  // call stack, which would only bury the one line that says what to fix.
  [[noreturn]] void FatalUserError(std::string_view msg, Fields fields = {},
                                   SourceLocation loc = SourceLocation::current());

  // For wrappers that forward a level chosen at run time (e.g. the store's
  // bridge for RocksDB's own log). The stack of such an entry starts at the
  // caller of Log. A Fatal level still ends the process.
  void Log(Level level, std::string_view msg, Fields fields,
           SourceLocation loc = SourceLocation::current());
  // Entries are written unbuffered, so there is nothing of the logger's own
  // to flush; this flushes the C stdio streams (the banner and other lines on
  // standard output) so that nothing written before is lost.
  void Flush();

  Mode mode() const;

  struct Impl;  // the encoder and sampler; defined in logger.cpp
  // Only the factories above can name a Key, so only they can construct.
  class Key {
    friend class Logger;
    Key() = default;
  };
  Logger(Key, std::unique_ptr<Impl> impl);

 private:
  void write(Level level, std::string_view msg, const Fields& fields,
             const SourceLocation& loc, const void* caller, bool withStack = true);

  std::unique_ptr<Impl> impl_;
};

// The call stack of the current thread as text, one frame per two lines
// ("function\n\tmodule+0xoffset"), starting at the frame whose return address
// is `from` (the whole stack when `from` is null or not found).
std::string CaptureStack(const void* from);

// "dir/file.cpp:42": the last two components of the source file's path and
// the line.
std::string FormatCaller(std::string_view file, uint32_t line);

// Appends `s` as a JSON string: quote, backslash and control characters
// escaped (\n, \r, \t, else \u00XX), invalid UTF-8 as \ufffd, everything
// else as it is.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace vlt::log
