/*
 * Turns log calls into finished text entries and hands each one to the configured output function.
 * The level methods all funnel into Logger::write, which filters by level, reads the clock once,
 * consults the sampler, takes a call stack if the level wants one, encodes in the mode's format
 * and emits the result. The options are fixed before the logger is shared and read without a lock.
 * The sampler's tables change with log calls, guarded by samplerMu, which is released before stack
 * capture, encoding and output.
 */
#include "log/logger.h"

#include "base/thread_annotations.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <system_error>

#include <fmt/format.h>

namespace vlt::log {
namespace {

// Indexed by the numeric value of Level, as are kUpperNames and Impl::windows, so all three must
// keep the enum's order and size.
constexpr std::array<std::string_view, 5> kLowerNames = {"debug", "info", "warn", "error", "fatal"};
constexpr std::array<std::string_view, 5> kUpperNames = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// Production sampling: per level and message, within one window the first
// kSampleFirst entries are written, then every kSampleThereafter-th.
constexpr uint64_t kSampleFirst = 100;
// With both limits at 100, 250 equal entries in one window give 101 written ones: numbers 1 to
// 100, then number 200.
constexpr uint64_t kSampleThereafter = 100;
constexpr std::chrono::nanoseconds kSampleWindow = std::chrono::seconds(1);
// Messages are fixed texts, so the sampler's table stays small; past this
// size expired windows are swept out so that it cannot grow without bound.
constexpr size_t kSamplerSweepSize = 4096;

// write(2) may take fewer bytes than offered, so the loop drops what was taken and offers the
// rest; a call interrupted by a signal is repeated.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 if the first
// byte does not begin one (overlong forms, surrogates and values above
// U+10FFFF are invalid).
size_t ValidUTF8Length(std::string_view s) {
  // Plain char may be signed, which would make bytes from 0x80 up compare as negative. `s` must
  // not be empty, since b(0) is read before any size check.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte sequences start at 0xC2.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // After 0xE0 a second byte below 0xA0 would encode a value under U+0800, which fits in two
    // bytes; after 0xED one above 0x9F would land in the surrogates.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    // The same idea for four bytes: the lower bound excludes values under U+10000, the upper one
    // values past U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid. This must come before b(1) and later
  // bytes are read.
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return len;
}

template <typename Int>
void AppendInt(std::string& out, Int v) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room and `ec` needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendFieldValue(std::string& out, const Field& f) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONString(out, v);
        } else if constexpr (std::is_same_v<T, vlt::Error>) {
          AppendJSONString(out, v.message());
        } else {
          // Takes both integer alternatives; a type newly added to Field's variant would land here
          // too unless it gets its own branch.
          AppendInt(out, v);
        }
      },
      f.value);
}

// {"k": v, "k2": v2} (development) or ,"k":v,"k2":v2 (production, appended
// after "msg").
void AppendFieldsSpaced(std::string& out, const Fields& fields) {
  out.push_back('{');
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.append(", ");
    AppendJSONString(out, fields[i].key);
    out.append(": ");
    AppendFieldValue(out, fields[i]);
  }
  out.push_back('}');
}

// Division rounding towards negative infinity, for b > 0, where `/` rounds towards zero: one
// nanosecond before the epoch gives second -1, and appendLocalTime then gets 999 milliseconds
// instead of a negative number.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

struct Logger::Impl {
  Options opts;

  // The sampling state of one message at one level. A count of 0 marks an entry just created,
  // whose window has not been opened yet; `end` itself already belongs to the next window.
  struct Window {
    Clock::time_point end;
    uint64_t count = 0;
  };
  Mutex samplerMu;
  // One table per level, keyed by message text.
  std::array<std::map<std::string, Window, std::less<>>, 5> windows GUARDED_BY(samplerMu);
  size_t windowCount GUARDED_BY(samplerMu) = 0;  // total entries of `windows`

  Level minLevel() const {
    return opts.mode == Mode::Development ? Level::Debug : Level::Info;
  }
  // Relies on Level's enumerators ascending in severity, as does the minimum-level test in write.
  bool withStack(Level l) const {
    return opts.mode == Mode::Development ? l >= Level::Warn : l >= Level::Error;
  }

  // True when the entry passes production sampling. Fatal is never dropped:
  // the process must not end without saying why.
  bool sample(Level level, std::string_view msg, Clock::time_point now) EXCLUDES(samplerMu) {
    if (opts.mode != Mode::Production || level == Level::Fatal) return true;
    MutexLock lock(samplerMu);
    auto& table = windows[static_cast<size_t>(level)];
    // The transparent std::less<> allows lookup by string_view, so a string is allocated only when
    // a message is first seen at its level.
    auto it = table.find(msg);
    if (it == table.end()) {
      // Sweeping must precede the insertion: a new Window has a default `end`, so the sweep would
      // take it for expired and leave `it` dangling.
      if (windowCount >= kSamplerSweepSize) sweep(now);
      it = table.emplace(std::string(msg), Window{}).first;
      ++windowCount;
    }
    Window& w = it->second;
    // A window opens with the first entry after the previous one has expired, not on whole clock
    // seconds.
    if (w.count == 0 || now >= w.end) {
      w.end = now + kSampleWindow;
      w.count = 1;
    } else {
      ++w.count;
    }
    return w.count <= kSampleFirst || (w.count - kSampleFirst) % kSampleThereafter == 0;
  }

  void sweep(Clock::time_point now) REQUIRES(samplerMu) {
    for (auto& table : windows) {
      std::erase_if(table, [&](const auto& kv) { return now >= kv.second.end; });
    }
    // Recounted from the tables after the erasures; the caller then adds one for the entry it is
    // about to insert.
    windowCount = 0;
    for (auto& table : windows) windowCount += table.size();
  }

  void appendLocalTime(std::string& out, Clock::time_point t) const {
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    int64_t secs = FloorDiv(ns, 1'000'000'000);
    int64_t millis = (ns - secs * 1'000'000'000) / 1'000'000;
    std::tm tm{};
    long offset;
    if (opts.utcOffsetSeconds) {
      offset = *opts.utcOffsetSeconds;
      // Shifting the seconds and then formatting as UTC yields the wall time at that offset,
      // whatever zone the host is set to.
      std::time_t shifted = static_cast<std::time_t>(secs + offset);
      gmtime_r(&shifted, &tm);
    } else {
      std::time_t tt = static_cast<std::time_t>(secs);
      localtime_r(&tt, &tm);
      offset = tm.tm_gmtoff;
    }
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                   tm.tm_sec, millis);
    if (offset == 0) {
      out.push_back('Z');
      return;
    }
    // The sign is split off first so that the division and remainder work on a positive number:
    // -12600 seconds become 210 minutes and print as -0330.
    char sign = offset < 0 ? '-' : '+';
    long minutes = (offset < 0 ? -offset : offset) / 60;
    fmt::format_to(std::back_inserter(out), "{}{:02}{:02}", sign, minutes / 60, minutes % 60);
  }

  static void appendEpochSeconds(std::string& out, Clock::time_point t) {
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    double secs = static_cast<double>(ns) / 1e9;
    // Large enough for fixed notation: 64-bit nanoseconds stay below about 9.3e9 seconds, and the
    // smallest step is 1e-9.
    char buf[64];
    // Shortest form that reads back as the same double, in fixed notation.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, secs, std::chars_format::fixed);
    out.append(buf, end);
  }

  std::string encodeDevelopment(Level level, std::string_view msg, const Fields& fields,
                                const SourceLocation& loc, Clock::time_point now,
                                const std::string& stack) const {
    std::string out;
    out.reserve(128 + msg.size() + stack.size());
    appendLocalTime(out, now);
    out.push_back('\t');
    out.append(kUpperNames[static_cast<size_t>(level)]);
    out.push_back('\t');
    out.append(FormatCaller(loc.file_name(), loc.line()));
    out.push_back('\t');
    out.append(msg);
    if (!fields.empty()) {
      out.push_back('\t');
      AppendFieldsSpaced(out, fields);
    }
    // The stack follows on lines of its own. The final line break is added below, so opts.stack
    // must return text without one.
    if (!stack.empty()) {
      out.push_back('\n');
      out.append(stack);
    }
    out.push_back('\n');
    return out;
  }

  // Everything variable passes through AppendJSONString or an integer formatter, so line breaks in
  // a message or stack come out as \n and the entry stays on one line. Fields become members of
  // the same object as "msg", in the order given.
  std::string encodeProduction(Level level, std::string_view msg, const Fields& fields,
                               const SourceLocation& loc, Clock::time_point now,
                               const std::string& stack) const {
    std::string out;
    out.reserve(128 + msg.size() + stack.size());
    out.append("{\"level\":\"");
    out.append(kLowerNames[static_cast<size_t>(level)]);
    out.append("\",\"ts\":");
    appendEpochSeconds(out, now);
    out.append(",\"caller\":");
    AppendJSONString(out, FormatCaller(loc.file_name(), loc.line()));
    out.append(",\"msg\":");
    AppendJSONString(out, msg);
    for (const Field& f : fields) {
      out.push_back(',');
      AppendJSONString(out, f.key);
      out.push_back(':');
      AppendFieldValue(out, f);
    }
    if (!stack.empty()) {
      out.append(",\"stacktrace\":");
      AppendJSONString(out, stack);
    }
    out.append("}\n");
    return out;
  }
};

Logger::Logger(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Logger::~Logger() = default;

Result<std::shared_ptr<Logger>> Logger::New(Mode mode) {
  // F_GETFL fails on a closed descriptor. It is tested up front because WriteAll drops write
  // errors silently, so later nobody would learn of it.
  if (::fcntl(STDERR_FILENO, F_GETFL) == -1) {
    return Errorf("standard error: {}", std::generic_category().message(errno));
  }
  Options opts;
  opts.mode = mode;
  return NewWithOptions(std::move(opts));
}

std::shared_ptr<Logger> Logger::NewWithOptions(Options options) {
  // Logger::write calls these functions without testing them, and calling an empty std::function
  // throws, so each gap is filled here.
  if (!options.write) {
    options.write = [](std::string_view entry) { WriteAll(STDERR_FILENO, entry); };
  }
  if (!options.now) options.now = [] { return Clock::now(); };
  if (!options.stack) options.stack = CaptureStack;
  // The first backtrace() loads the unwinder (dlopen, malloc); do it here,
  // on the start-up thread, rather than inside the first warning.
  void* warm[1];
  ::backtrace(warm, 1);
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  return std::make_shared<Logger>(Key{}, std::move(impl));
}

std::shared_ptr<Logger> Logger::NewForTest(Mode mode, std::string* out) {
  // Serialises appends to `*out` from logging threads.
  auto mu = std::make_shared<Mutex>();
  Options opts;
  opts.mode = mode;
  // The lambda shares ownership of the mutex, which therefore lives as long as the logger's
  // options. `out` is a bare pointer that the caller must keep valid while the logger is in use.
  opts.write = [mu, out](std::string_view entry) {
    MutexLock lock(*mu);
    out->append(entry);
  };
  return NewWithOptions(std::move(opts));
}

Logger::Mode Logger::mode() const { return impl_->opts.mode; }

// The level test comes before sampling, so suppressed entries neither count nor fill the tables.
// One clock reading serves both the sampling window and the timestamp. The stack, the costly part,
// is taken only for entries that will be written.
void Logger::write(Level level, std::string_view msg, const Fields& fields,
                   const SourceLocation& loc, const void* caller, bool withStack) {
  if (level < impl_->minLevel()) return;
  Clock::time_point now = impl_->opts.now();
  if (!impl_->sample(level, msg, now)) return;
  std::string stack;
  if (withStack && impl_->withStack(level)) stack = impl_->opts.stack(caller);
  std::string entry = impl_->opts.mode == Mode::Development
                          ? impl_->encodeDevelopment(level, msg, fields, loc, now, stack)
                          : impl_->encodeProduction(level, msg, fields, loc, now, stack);
  impl_->opts.write(entry);
}

// Must not be inlined, here and in the other level methods: __builtin_return_address(0) has to be
// an address in the code that logged. CaptureStack looks for exactly that address to leave out the
// logger's own frames.
[[gnu::noinline]] void Logger::Debug(std::string_view msg, Fields fields,
                                     SourceLocation loc) {
  write(Level::Debug, msg, fields, loc, __builtin_return_address(0));
}

[[gnu::noinline]] void Logger::Info(std::string_view msg, Fields fields,
                                    SourceLocation loc) {
  write(Level::Info, msg, fields, loc, __builtin_return_address(0));
}

[[gnu::noinline]] void Logger::Warn(std::string_view msg, Fields fields,
                                    SourceLocation loc) {
  write(Level::Warn, msg, fields, loc, __builtin_return_address(0));
}

[[gnu::noinline]] void Logger::Error(std::string_view msg, Fields fields,
                                     SourceLocation loc) {
  write(Level::Error, msg, fields, loc, __builtin_return_address(0));
}

[[gnu::noinline]] void Logger::Fatal(std::string_view msg, Fields fields,
                                     SourceLocation loc) {
  write(Level::Fatal, msg, fields, loc, __builtin_return_address(0));
  Flush();
  // At once: no destructors or atexit handlers, which could block on or tear
  // down state that other threads are still using.
  ::_exit(1);
}

void Logger::FatalUserError(std::string_view msg, Fields fields, SourceLocation loc) {
  // No stack is taken, so the caller address is not needed and null will do.
  write(Level::Fatal, msg, fields, loc, nullptr, /*withStack=*/false);
  Flush();
  ::_exit(1);
}

[[gnu::noinline]] void Logger::Log(Level level, std::string_view msg, Fields fields,
                                   SourceLocation loc) {
  // Calls write directly rather than the method for the level, whose return address would lie
  // inside Log and add a logger frame to the stack.
  write(level, msg, fields, loc, __builtin_return_address(0));
  if (level == Level::Fatal) {
    Flush();
    ::_exit(1);
  }
}

// A null argument flushes every open output stream. The fatal paths need this because _exit skips
// stdio's own flush.
void Logger::Flush() { std::fflush(nullptr); }

std::string FormatCaller(std::string_view path, uint32_t line) {
  size_t last = path.rfind('/');
  // "/src/log/logger.cpp" becomes "log/logger.cpp"; a path with fewer than two slashes stays
  // whole. The test for last > 0 keeps last - 1 from wrapping around.
  if (last != std::string_view::npos && last > 0) {
    size_t prev = path.rfind('/', last - 1);
    if (prev != std::string_view::npos) path.remove_prefix(prev + 1);
  }
  std::string out(path);
  out.push_back(':');
  AppendInt(out, line);
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = ValidUTF8Length(s.substr(i));
      if (n == 0) {
        out.append("\\ufffd");
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string CaptureStack(const void* from) {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  // Holds at most 64 frames, innermost first; outer frames beyond that are left out.
  int n = ::backtrace(frames, kMaxFrames);
  int start = 0;
  if (from != nullptr) {
    for (int i = 0; i < n; ++i) {
      if (frames[i] == from) {
        start = i;
        break;
      }
    }
  }
  std::string out;
  for (int i = start; i < n; ++i) {
    // A frame's address is a return address; the call itself is the byte
    // before, which is what names the right function and line.
    auto pc = reinterpret_cast<uintptr_t>(frames[i]) - 1;
    Dl_info info{};
    const char* module = "?";
    uintptr_t base = 0;
    std::string function = "?";
    // When no symbol is found the name stays "?", but module and offset can still identify the
    // place.
    if (::dladdr(reinterpret_cast<void*>(pc), &info) != 0) {
      if (info.dli_fname != nullptr && info.dli_fname[0] != '\0') module = info.dli_fname;
      base = reinterpret_cast<uintptr_t>(info.dli_fbase);
      if (info.dli_sname != nullptr) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        // Names that are not mangled, such as those of C functions, fail to demangle and are used
        // as they are. The text is copied into `function` before the buffer is freed.
        function = (status == 0 && demangled != nullptr) ? demangled : info.dli_sname;
        std::free(demangled);
      }
    }
    if (!out.empty()) out.push_back('\n');
    // Subtracting the load base makes the offset independent of where the module was mapped; with
    // no module found, base is 0 and the full address is printed.
    fmt::format_to(std::back_inserter(out), "{}\n\t{}+{:#x}", function, module, pc - base);
  }
  return out;
}

}  // namespace vlt::log
