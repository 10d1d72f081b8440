// The request log line: columns, latency units, client address and quoting.

#include "rpc/request_log.h"

#include <gtest/gtest.h>

namespace vlt::rpc {
namespace {

using std::chrono::nanoseconds;

// Checks the text of a request log line and the choice of the client address by comparing returned
// strings, with no server running. At builds the fixed local time of an entry, so the line tests
// do not depend on the clock or time zone; std::tm counts years from 1900 and months from 0, so
// December 2025 is stored as 125 and 11. Those tests fill a RequestLogEntry and pass it to
// FormatRequestLine with colour off or on, while the two tables call FormatLatency and ClientIP
// directly.
std::tm At(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return tm;
}

TEST(FormatLatency, LargestUnitWithFraction) {
  const struct {
    int64_t ns;
    std::string_view want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1500, "1.5µs"},
      {1234, "1.234µs"},
      {999999, "999.999µs"},
      {1000000, "1ms"},
      {1234567, "1.234567ms"},
      {1000000001, "1.000000001s"},
      {2000000000, "2s"},
      {59999999999, "59.999999999s"},
      // From a minute up, whole seconds only.
      {60000000000, "1m0s"},
      {65900000000, "1m5s"},
      {3723500000000, "1h2m3s"},
  };
  // The fraction is cut, not rounded: 65900000000 ns is 65.9 s and must give "1m5s", not "1m6s".
  for (const auto& c : cases) EXPECT_EQ(FormatLatency(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(FormatRequestLine, ColumnsAsDocumented) {
  RequestLogEntry e;
  e.local = At(2025, 12, 5, 14, 3, 7);
  e.status = 200;
  e.latency = nanoseconds(1234567);
  e.clientIP = "127.0.0.1";
  e.method = "POST";
  e.path = "/";
  EXPECT_EQ(FormatRequestLine(e, false),
            "[VLT] 2025/12/05 - 14:03:07 | 200 |    1.234567ms |       127.0.0.1 | POST    \"/\"\n");

  // µ takes one column, not two: the field stays 13 columns wide.
  e.status = 404;
  // "1.5µs" is 5 columns but 6 bytes in UTF-8, so it needs 8 spaces of padding; padding by bytes
  // would give 7 and shift the columns after it.
  e.latency = nanoseconds(1500);
  e.clientIP = "2001:db8::1";
  e.method = "OPTIONS";
  e.path = "/health?x=1";
  EXPECT_EQ(FormatRequestLine(e, false),
            "[VLT] 2025/12/05 - 14:03:07 | 404 |         1.5µs |     2001:db8::1 | OPTIONS "
            "\"/health?x=1\"\n");
}

TEST(FormatRequestLine, QuotesThePathSoItCannotBreakTheLine) {
  RequestLogEntry e;
  e.local = At(2025, 1, 2, 3, 4, 5);
  e.status = 404;
  e.clientIP = "10.0.0.1";
  e.method = "GET";
  e.path = "/a\"b\\c\nd\x01\x7f";
  const std::string line = FormatRequestLine(e, false);
  // A quote or backslash gains a backslash, while control bytes, the newline included, become \x
  // and two hex digits.
  EXPECT_NE(line.find(R"("/a\"b\\c\x0ad\x01\x7f")"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(FormatRequestLine, ColourOnlyAroundStatusAndMethod) {
  RequestLogEntry e;
  e.local = At(2025, 12, 5, 14, 3, 7);
  e.status = 500;
  e.latency = nanoseconds(10);
  e.clientIP = "127.0.0.1";
  e.method = "GET";
  e.path = "/health";
  const std::string plain = FormatRequestLine(e, false);
  const std::string colored = FormatRequestLine(e, true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // Without this check, a line with no colour at all would pass the comparison below.
  ASSERT_NE(colored.find("\x1b["), std::string::npos);
  // Without the escape sequences the coloured line is the plain one.
  std::string stripped;
  for (size_t i = 0; i < colored.size(); ++i) {
    if (colored[i] == '\x1b') {
      // Leaves i on the closing 'm', which the loop's ++i then steps past.
      i = colored.find('m', i);
      continue;
    }
    stripped += colored[i];
  }
  EXPECT_EQ(stripped, plain);
}

// The first X-Forwarded-For entry wins, with its spaces trimmed; a value that is no IP address
// falls through to xri, then to the peer.
TEST(ClientIP, ForwardingHeadersThenPeer) {
  const struct {
    std::string_view xff, xri, remote, want;
  } cases[] = {
      {"", "", "127.0.0.1", "127.0.0.1"},
      {"203.0.113.7", "", "127.0.0.1", "203.0.113.7"},
      {" 203.0.113.7 , 10.0.0.1", "", "127.0.0.1", "203.0.113.7"},
      {"2001:db8::2", "", "127.0.0.1", "2001:db8::2"},
      {"", "198.51.100.4", "127.0.0.1", "198.51.100.4"},
      {"not-an-ip", "198.51.100.4", "127.0.0.1", "198.51.100.4"},
      {"unknown", "garbage", "127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientIP(c.xff, c.xri, c.remote), c.want) << c.xff << " | " << c.xri;
  }
}

}  // namespace
}  // namespace vlt::rpc
