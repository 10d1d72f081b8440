// The structured logger: levelled entries with a fixed message and ordered,
// typed fields, written to standard error.
//
// Two set-ups exist (chosen by -dev before the configuration is read):
//  * development: tab-separated console lines, minimum level debug, call
//    stack after warn and above, no sampling;
//  * production: one JSON object per line, minimum level info, "stacktrace"
//    for error and above, sampling of 100 then every 100th per level and
//    message per one-second window.
// Fatal writes its entry, flushes and ends the process with status 1.
//
// Thread-safety: every method may be called from any thread at the same time;
// each entry is written whole with one write. The logger takes no lock that a
// caller could hold, so it is safe to call from RocksDB's own threads.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vlt::log {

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

  std::string key;
  std::variant<std::string, int64_t, uint64_t, vlt::Error> value;
};

// Convenience for the one error field every failure entry carries.
inline Field Err(const vlt::Error& e) { return Field("error", e); }

using Fields = std::vector<Field>;

class Sink;  // where entries go; implementation detail of logger.cpp

class Logger {
 public:
  enum class Mode { Development, Production };

  // Builds a logger writing to standard error. Fails only if the output
  // cannot be set up.
  static Result<std::shared_ptr<Logger>> New(Mode mode);
  // A logger that writes into `out` instead (tests); `clock` and local zone
  // come from the system unless the test hooks in logger.cpp say otherwise.
  static std::shared_ptr<Logger> NewForTest(Mode mode, std::string* out);

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Debug(std::string_view msg, Fields fields = {},
             std::source_location loc = std::source_location::current());
  void Info(std::string_view msg, Fields fields = {},
            std::source_location loc = std::source_location::current());
  void Warn(std::string_view msg, Fields fields = {},
            std::source_location loc = std::source_location::current());
  void Error(std::string_view msg, Fields fields = {},
             std::source_location loc = std::source_location::current());
  // Writes the entry, flushes, and ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string_view msg, Fields fields = {},
                          std::source_location loc = std::source_location::current());

  void Log(Level level, std::string_view msg, Fields fields, std::source_location loc);
  void Flush();

  Mode mode() const;

 private:
  explicit Logger(std::unique_ptr<Sink> sink);
  std::unique_ptr<Sink> sink_;
};

}  // namespace vlt::log
