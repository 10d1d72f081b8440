// The request log of the HTTP router: one line on standard output per
// answered request,
//   [VLT] 2025/12/05 - 14:03:07 | 200 |    1.234567ms |       127.0.0.1 | POST    "/"
// status right-aligned in 3 columns, latency right-aligned in 13, client
// address in 15, method left-aligned in 7, then the path (with its query)
// quoted. With `color`, the status and the method carry ANSI colours.
//
// Thread-safety: pure functions, except `StdoutWantsColor`, which reads the
// environment.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace vlt::rpc {

struct RequestLogEntry {
  std::tm local{};                  // when the request was answered, local time
  unsigned status = 0;
  std::chrono::nanoseconds latency{0};
  std::string_view clientIP;
  std::string_view method;
  std::string_view path;            // with "?query" when there is one
};

// The whole line, newline included.
std::string FormatRequestLine(const RequestLogEntry& e, bool color);
// The same line appended to `out` (a buffer reused from line to line).
void AppendRequestLine(std::string& out, const RequestLogEntry& e, bool color);

// A duration in the largest unit that keeps an integer part, with as many
// fraction digits as needed (at most nanosecond precision, trailing zeros
// dropped): "512ns", "1.5µs", "1.234567ms", "2s". From one minute up it is
// truncated to whole seconds and written as "1m5s" or "2h0m3s".
std::string FormatLatency(std::chrono::nanoseconds d);

// The client address for the log: the first X-Forwarded-For entry when it is
// an IP address, else X-Real-IP when it is one, else the peer's address.
std::string ClientIP(std::string_view xForwardedFor, std::string_view xRealIP,
                     std::string_view remote);

// True when standard output is a terminal whose TERM is not "dumb".
bool StdoutWantsColor();

}  // namespace vlt::rpc
