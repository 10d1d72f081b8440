#include "log/logger.h"
#include "log/plain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vlt::log {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = Logger::Clock;

// 2025-12-05T13:03:07.123456789Z
const Clock::time_point kT0{std::chrono::duration_cast<Clock::duration>(
    std::chrono::nanoseconds(1764939787123456789LL))};

// A logger with a settable clock, a fixed zone and a recognisable stack,
// collecting its entries.
struct Fixture {
  explicit Fixture(Logger::Mode mode, int32_t utcOffset = 3600) {
    Logger::Options o;
    o.mode = mode;
    o.write = [this](std::string_view e) {
      std::lock_guard lock(mu);
      entries.emplace_back(e);
    };
    o.now = [this] { return now.load(); };
    o.utcOffsetSeconds = utcOffset;
    o.stack = [](const void*) { return std::string("main.run\n\tsrc/main.cpp:7"); };
    logger = Logger::NewWithOptions(std::move(o));
  }
  std::string all() const {
    std::string s;
    for (const auto& e : entries) s += e;
    return s;
  }

  std::atomic<Clock::time_point> now{kT0};
  std::mutex mu;
  std::vector<std::string> entries;  // guarded by mu
  std::shared_ptr<Logger> logger;
};

TEST(LoggerTest, DevelopmentEntriesAreByteExact) {
  Fixture f(Logger::Mode::Development);
  const uint32_t line = __LINE__ + 1;
  f.logger->Info("Starting", {{"network", "development"}, {"n", 3}});
  f.logger->Debug("no fields");
  f.logger->Warn("careful", {{"u", 18446744073709551615ULL}, {"i", -5L}});
  f.logger->Error("failed", {Err(Error("boom: \"x\"\n"))});

  std::string caller = "log/logger_test.cpp:";
  auto at = [&](uint32_t offset) { return caller + std::to_string(line + offset); };
  ASSERT_EQ(f.entries.size(), 4u);
  EXPECT_EQ(f.entries[0], "2025-12-05T14:03:07.123+0100\tINFO\t" + at(0) +
                              "\tStarting\t{\"network\": \"development\", \"n\": 3}\n");
  EXPECT_EQ(f.entries[1], "2025-12-05T14:03:07.123+0100\tDEBUG\t" + at(1) + "\tno fields\n");
  EXPECT_EQ(f.entries[2], "2025-12-05T14:03:07.123+0100\tWARN\t" + at(2) +
                              "\tcareful\t{\"u\": 18446744073709551615, \"i\": -5}\n"
                              "main.run\n\tsrc/main.cpp:7\n");
  EXPECT_EQ(f.entries[3], "2025-12-05T14:03:07.123+0100\tERROR\t" + at(3) +
                              "\tfailed\t{\"error\": \"boom: \\\"x\\\"\\n\"}\n"
                              "main.run\n\tsrc/main.cpp:7\n");
}

TEST(LoggerTest, DevelopmentTimestampZones) {
  struct Case {
    int32_t offset;
    int64_t nanos;
    const char* want;
  };
  const Case cases[] = {
      {0, 1764939787123456789LL, "2025-12-05T13:03:07.123Z"},
      {3600, 1764939787123456789LL, "2025-12-05T14:03:07.123+0100"},
      {-12600, 1764939787123456789LL, "2025-12-05T09:33:07.123-0330"},
      {20700, 1764939787123456789LL, "2025-12-05T18:48:07.123+0545"},
      // Milliseconds are truncated, never rounded up into the next second;
      // the offset moves the date across midnight.
      {-3600, 1764892800999999999LL, "2025-12-04T23:00:00.999-0100"},
      {0, 1764892800000000000LL, "2025-12-05T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    Fixture f(Logger::Mode::Development, c.offset);
    f.now = Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(c.nanos)));
    f.logger->Info("m");
    ASSERT_EQ(f.entries.size(), 1u);
    EXPECT_THAT(f.entries[0], StartsWith(std::string(c.want) + "\tINFO\t")) << c.offset;
  }
}

TEST(LoggerTest, ProductionEntriesAreByteExact) {
  Fixture f(Logger::Mode::Production);
  const uint32_t line = __LINE__ + 1;
  f.logger->Debug("dropped below info");
  f.logger->Info("Peer connected", {{"nodeID", "ab\tc"}, {"peerHeight", 7UL}});
  f.logger->Warn("no fields");
  f.logger->Error("Failed", {Err(Error("x"))});
  f.now = Clock::time_point(std::chrono::seconds(1764892800));
  f.logger->Info("whole second");

  std::string caller = "\"caller\":\"log/logger_test.cpp:";
  auto at = [&](uint32_t offset) { return caller + std::to_string(line + offset) + "\""; };
  ASSERT_EQ(f.entries.size(), 4u);
  EXPECT_EQ(f.entries[0], "{\"level\":\"info\",\"ts\":1764939787.1234567," + at(1) +
                              ",\"msg\":\"Peer connected\",\"nodeID\":\"ab\\tc\",\"peerHeight\":7}\n");
  EXPECT_EQ(f.entries[1], "{\"level\":\"warn\",\"ts\":1764939787.1234567," + at(2) +
                              ",\"msg\":\"no fields\"}\n");
  EXPECT_EQ(f.entries[2], "{\"level\":\"error\",\"ts\":1764939787.1234567," + at(3) +
                              ",\"msg\":\"Failed\",\"error\":\"x\","
                              "\"stacktrace\":\"main.run\\n\\tsrc/main.cpp:7\"}\n");
  // Shortest round-trip form: no exponent, and nothing after the point when
  // nothing is needed.
  EXPECT_EQ(f.entries[3], "{\"level\":\"info\",\"ts\":1764892800," + at(5) +
                              ",\"msg\":\"whole second\"}\n");
}

TEST(LoggerTest, JSONStringEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\b\f", "\"\\u0008\\u000c\""},
      {"\x7f", "\"\x7f\""},
      // Not the ledger's HTML-safe escaping: these stay as they are.
      {"<a>&</a>", "\"<a>&</a>\""},
      {"é ✅ 👋", "\"é ✅ 👋\""},
      {"\xff", "\"\\ufffd\""},
      {"a\xe2\x82", "\"a\\ufffd\\ufffd\""},          // truncated sequence
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},            // overlong slash
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate half
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},   // U+10FFFF itself
      {"\x80x", "\"\\ufffdx\""},                      // lone continuation byte
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << "input bytes: " << ::testing::PrintToString(c.in);
  }
}

TEST(LoggerTest, CallerIsLastTwoPathComponents) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/work/main/src/cmd/vltd/main.cpp", "vltd/main.cpp:42"},
      {"src/storage/db.cpp", "storage/db.cpp:42"},
      {"storage/db.cpp", "storage/db.cpp:42"},
      {"db.cpp", "db.cpp:42"},
      {"/db.cpp", "/db.cpp:42"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatCaller(c.path, 42), c.want) << c.path;
}

// Index i of the i-th (1-based) call in a burst, as written.
std::vector<int> WrittenIndexes(const std::vector<std::string>& entries) {
  std::vector<int> out;
  for (const auto& e : entries) {
    auto p = e.find("\"i\":");
    out.push_back(std::stoi(e.substr(p + 4)));
  }
  return out;
}

TEST(LoggerTest, ProductionSamplingKeepsFirstHundredThenEveryHundredth) {
  Fixture f(Logger::Mode::Production);
  for (int i = 1; i <= 350; ++i) f.logger->Info("flood", {{"i", i}});
  std::vector<int> want;
  for (int i = 1; i <= 100; ++i) want.push_back(i);
  want.insert(want.end(), {200, 300});
  EXPECT_EQ(WrittenIndexes(f.entries), want);  // 101 and 199 dropped, 200 kept

  // Counting is per message text and per level, never per field values.
  f.entries.clear();
  f.logger->Info("other", {{"i", 1}});
  f.logger->Warn("flood", {{"i", 1}});
  f.logger->Info("flood", {{"i", 351}});
  EXPECT_EQ(WrittenIndexes(f.entries), (std::vector<int>{1, 1}));

  // Still inside the window just before it ends; a fresh window at its end.
  f.entries.clear();
  f.now = kT0 + std::chrono::milliseconds(999);
  f.logger->Info("flood", {{"i", 352}});
  f.now = kT0 + std::chrono::seconds(1);
  for (int i = 1; i <= 101; ++i) f.logger->Info("flood", {{"i", i}});
  want.assign({});
  for (int i = 1; i <= 100; ++i) want.push_back(i);
  EXPECT_EQ(WrittenIndexes(f.entries), want);
}

TEST(LoggerTest, SamplingCountsExactlyAcrossThreads) {
  Fixture f(Logger::Mode::Production);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) f.logger->Info("burst", {{"i", i}});
    });
  }
  for (auto& t : threads) t.join();
  // 400 calls: the first 100, then the 200th, 300th and 400th.
  EXPECT_EQ(f.entries.size(), 103u);
}

TEST(LoggerTest, ConcurrentEntriesOnStandardErrorNeverInterleave) {
  // Standard error is pointed at a pipe large enough for everything logged
  // here, so the real writer is exercised without a reader thread.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  int savedStderr = ::dup(STDERR_FILENO);
  ASSERT_GE(savedStderr, 0);
  ::dup2(pipeFds[1], STDERR_FILENO);
  {
    auto logger = Logger::New(Logger::Mode::Development);
    ASSERT_TRUE(logger.ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        std::string payload(100 + 20 * t, static_cast<char>('a' + t));
        for (int i = 0; i < 40; ++i) (*logger)->Info("entry", {{"p", payload}, {"i", i}});
      });
    }
    for (auto& th : threads) th.join();
  }
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  ::close(pipeFds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);

  size_t count = 0;
  for (size_t pos = 0; pos < got.size(); ++count) {
    size_t nl = got.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = got.substr(pos, nl - pos);
    pos = nl + 1;
    // Each line is one whole entry: one payload of a single letter, intact.
    size_t p = line.find("{\"p\": \"");
    ASSERT_NE(p, std::string::npos) << line;
    char letter = line[p + 7];
    size_t len = line.find('"', p + 7) - (p + 7);
    EXPECT_EQ(len, 100u + 20u * static_cast<size_t>(letter - 'a')) << line;
    EXPECT_EQ(line.substr(p + 7, len), std::string(len, letter));
  }
  EXPECT_EQ(count, 160u);
}

TEST(LoggerTest, DevelopmentNeverSamples) {
  Fixture f(Logger::Mode::Development);
  for (int i = 0; i < 250; ++i) f.logger->Debug("flood");
  EXPECT_EQ(f.entries.size(), 250u);
}

TEST(LoggerTest, ModeAndDefaultFactories) {
  std::string out;
  auto logger = Logger::NewForTest(Logger::Mode::Production, &out);
  EXPECT_EQ(logger->mode(), Logger::Mode::Production);
  logger->Info("hello", {{"k", "v"}});
  EXPECT_THAT(out, StartsWith("{\"level\":\"info\",\"ts\":"));
  EXPECT_THAT(out, HasSubstr(",\"caller\":\"log/logger_test.cpp:"));
  EXPECT_THAT(out, HasSubstr(",\"msg\":\"hello\",\"k\":\"v\"}\n"));
}

// The frames of a stack text, each "function\n\tmodule+offset" joined.
std::vector<std::string> Frames(const std::string& stack) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos <= stack.size()) {
    size_t nl = stack.find('\n', pos);
    if (nl == std::string::npos) nl = stack.size();
    lines.push_back(stack.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::vector<std::string> frames;
  for (size_t i = 0; i + 1 < lines.size(); i += 2) frames.push_back(lines[i] + lines[i + 1]);
  return frames;
}

struct StackPair {
  std::string fromLogger;
  std::string whole;
};

[[gnu::noinline]] StackPair LogWarningHere(Logger& logger, const std::string& out) {
  logger.Warn("look here");
  StackPair p;
  p.whole = CaptureStack(nullptr);
  // The entry's first line, then the stack up to the final line break.
  size_t nl = out.find('\n');
  p.fromLogger = out.substr(nl + 1, out.size() - nl - 2);
  return p;
}

TEST(LoggerTest, StackStartsAtTheLoggingCall) {
  std::string out;
  auto logger = Logger::NewForTest(Logger::Mode::Development, &out);
  StackPair p = LogWarningHere(*logger, out);
  std::vector<std::string> logged = Frames(p.fromLogger);
  std::vector<std::string> whole = Frames(p.whole);
  // whole:  [CaptureStack (and, under a sanitizer, its interceptor),
  //          LogWarningHere, its caller, ...]
  // logged: [LogWarningHere, its caller, ...] - nothing of the logger itself.
  ASSERT_GE(logged.size(), 2u) << p.fromLogger;
  ASSERT_GT(whole.size(), logged.size()) << p.fromLogger << "\n---\n" << p.whole;
  size_t k = whole.size() - logged.size();
  for (size_t i = 1; i < logged.size(); ++i) {
    EXPECT_EQ(logged[i], whole[i + k]) << p.fromLogger << "\n---\n" << p.whole;
  }
  // The same function, a different call site.
  EXPECT_NE(logged[0], whole[k]);
}

TEST(LoggerTest, FatalWritesFlushesAndExitsWithOne) {
  // Standard output is pointed at standard error so that the check below sees
  // whether buffered output was flushed before the process ended.
  EXPECT_EXIT(
      {
        auto logger = Logger::New(Logger::Mode::Development);
        if (!logger.ok()) std::abort();
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        std::fputs("buffered banner|", stdout);
        (*logger)->Fatal("Failed to load config", {Err(Error("failed to read config file: x"))});
      },
      ::testing::ExitedWithCode(1),
      "\tFATAL\tlog/logger_test.cpp:[0-9]+\tFailed to load config\t"
      "\\{\"error\": \"failed to read config file: x\"\\}.*buffered banner\\|");
  EXPECT_EXIT(
      {
        std::string sink;
        auto logger = Logger::NewForTest(Logger::Mode::Production, &sink);
        logger->Log(Level::Fatal, "via Log", {});
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace vlt::log

namespace vlt::log {
namespace {

// Once routed (production), plain lines are entries of the logger: info for
// Plain, debug for PlainDebug, which production leaves out.
TEST(PlainLinesTest, RoutedToTheLoggerAtTheirLevel) {
  std::string out;
  RoutePlainLinesTo(Logger::NewForTest(Logger::Mode::Production, &out));
  Plain("✅ Block 3 added: abc (1 txs)\n");
  PlainDebugf("Transaction {} accepted into the mempool from rpc", "ff");
  RoutePlainLinesTo(nullptr);
  EXPECT_NE(out.find(R"("level":"info")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"j("caller":"plain:0","msg":"✅ Block 3 added: abc (1 txs)"})j"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("accepted into the mempool"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

}  // namespace
}  // namespace vlt::log
