/*
 * Builds the one-line text logged for a request: local time, status, latency, client address,
 * method and quoted path, optionally with terminal colours. AppendRequestLine does the work and
 * FormatRequestLine wraps it for callers that want a new string. The Put helpers write through a
 * raw pointer and return the new end, so they chain, but they check no bounds and the caller's
 * array must be large enough. ClientIP picks the address to show, and StdoutWantsColor tells
 * whether colours suit the output.
 */
#include "rpc/request_log.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace vlt::rpc {

namespace {

// Columns a UTF-8 text takes: one per code point.
size_t Columns(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    // Bytes of the form 10xxxxxx continue a code point and are not counted, so "µs" is three bytes
    // but two columns.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Text wider than the column is written whole, never cut, so a long value shifts the rest of the
// line.
void PadLeft(std::string& out, std::string_view s, size_t width) {
  const size_t cols = Columns(s);
  if (cols < width) out.append(width - cols, ' ');
  out += s;
}

void PadRight(std::string& out, std::string_view s, size_t width) {
  out += s;
  const size_t cols = Columns(s);
  if (cols < width) out.append(width - cols, ' ');
}

// The path as a quoted text; quotes, backslashes and control bytes are
// escaped so that a client cannot break or forge log lines.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // Unescaped bytes are copied in runs, not one by one. A path of a"b followed by a newline comes
  // out as "a\"b\x0a". Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable.
  size_t plain = 0;  // start of the run of bytes copied as they are
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const auto b = static_cast<unsigned char>(c);
    const bool quote = c == '"' || c == '\\';
    if (!quote && b >= 0x20 && b != 0x7f) continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    if (quote) {
      out += '\\';
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      const char esc[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
      out.append(esc, sizeof esc);
    }
  }
  // Copies the run after the last escaped byte, or the whole text when nothing was escaped.
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

std::string_view StatusColor(unsigned status) {
  if (status >= 500) return "\x1b[1;31m";  // red
  if (status >= 400) return "\x1b[1;33m";  // yellow
  if (status >= 300) return "\x1b[1;36m";  // cyan
  return "\x1b[1;32m";                     // green
}

std::string_view MethodColor(std::string_view method) {
  if (method == "GET") return "\x1b[34m";
  if (method == "POST") return "\x1b[36m";
  if (method == "OPTIONS") return "\x1b[35m";
  return "\x1b[33m";
}

constexpr std::string_view kReset = "\x1b[0m";

// The latency texts below are written into a caller's array of at least
// kLatencyMax bytes; each returns the end of what it wrote.
constexpr size_t kLatencyMax = 48;

char* PutDecimal(char* p, uint64_t v) {
  return std::to_chars(p, p + 20, v).ptr;  // 20 digits hold any uint64_t
}

// Writes no terminating zero; the returned pointer alone marks the end.
char* PutText(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// "whole.fraction" of `ns` in units of `unit` nanoseconds, trailing zeros of
// the fraction dropped.
char* PutFixed(char* p, int64_t ns, int64_t unit, int fractionDigits, std::string_view suffix) {
  // `ns` must not be negative, and `fractionDigits` must be the number of zeros in `unit`, at most
  // 9 to fit the array. For 1050 ns in microseconds the whole part is 1 and the rest 50, written
  // as "050" and trimmed to "05", giving "1.05µs".
  p = PutDecimal(p, static_cast<uint64_t>(ns / unit));
  int64_t frac = ns % unit;
  if (frac != 0) {
    char digits[9];
    // Filled from the right over the full width, so leading zeros of the fraction are kept.
    for (int i = fractionDigits - 1; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    // The rest is not 0 here, so at least one digit survives the trimming and the point is never
    // left bare.
    int n = fractionDigits;
    while (n > 0 && digits[n - 1] == '0') --n;
    *p++ = '.';
    p = PutText(p, std::string_view(digits, static_cast<size_t>(n)));
  }
  return PutText(p, suffix);
}

char* PutLatency(char* p, std::chrono::nanoseconds d) {
  // A negative duration is shown as "0s"; the unsigned casts below rely on this.
  const int64_t ns = d.count() < 0 ? 0 : d.count();
  constexpr int64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  constexpr int64_t kMinute = 60 * kSecond, kHour = 60 * kMinute;
  if (ns == 0) return PutText(p, "0s");
  if (ns < kMicro) return PutText(PutDecimal(p, static_cast<uint64_t>(ns)), "ns");
  if (ns < kMilli) return PutFixed(p, ns, kMicro, 3, "µs");
  if (ns < kSecond) return PutFixed(p, ns, kMilli, 6, "ms");
  if (ns < kMinute) return PutFixed(p, ns, kSecond, 9, "s");
  // From one minute up, fractions of a second are dropped: 90.7 seconds reads "1m30s" and 3725
  // seconds "1h2m5s".
  const int64_t s = ns / kSecond;
  if (ns < kHour) {
    return fmt::format_to_n(p, kLatencyMax, "{}m{}s", s / 60, s % 60).out;
  }
  return fmt::format_to_n(p, kLatencyMax, "{}h{}m{}s", s / 3600, s / 60 % 60, s % 60).out;
}

bool IsIP(std::string_view s) {
  // inet_pton needs a zero-terminated text, so the view is copied. The length test leaves room for
  // the terminator.
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  // Sized for the larger IPv6 form, so both attempts can share it; the parsed bytes are not used.
  unsigned char addr[sizeof(in6_addr)];
  return inet_pton(AF_INET, buf, addr) == 1 || inet_pton(AF_INET6, buf, addr) == 1;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string FormatLatency(std::chrono::nanoseconds d) {
  char text[kLatencyMax];
  return std::string(text, PutLatency(text, d));
}

std::string FormatRequestLine(const RequestLogEntry& e, bool color) {
  std::string out;
  AppendRequestLine(out, e, color);
  return out;
}

void AppendRequestLine(std::string& out, const RequestLogEntry& e, bool color) {
  // Every answered request logs a line: its bounded parts are written into
  // a local array and appended in two pieces, around the client address.
  char head[160];
  char* p = head;
  // Writes exactly two digits, for values from 0 to 99; higher digits would be lost.
  const auto two = [&p](int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
    p += 2;
  };
  p = PutText(p, "[VLT] ");
  // tm_year counts from 1900 and tm_mon from 0, hence the additions here and below.
  const int year = e.local.tm_year + 1900;
  // The usual year goes out as two pairs, 2025 as 20 and 25. Any other year takes the slower
  // formatter, capped at 16 characters to stay within `head`.
  if (year >= 0 && year <= 9999) {
    two(year / 100);
    two(year % 100);
  } else {
    p = fmt::format_to_n(p, 16, "{:04}", year).out;
  }
  *p++ = '/';
  two(e.local.tm_mon + 1);
  *p++ = '/';
  two(e.local.tm_mday);
  p = PutText(p, " - ");
  two(e.local.tm_hour);
  *p++ = ':';
  two(e.local.tm_min);
  *p++ = ':';
  two(e.local.tm_sec);
  p = PutText(p, " | ");

  if (color) p = PutText(p, StatusColor(e.status));
  {
    char digits[16];
    const char* end = std::to_chars(digits, digits + sizeof digits, e.status).ptr;
    const size_t n = static_cast<size_t>(end - digits);
    // Padded to three columns by hand; the colour codes stay outside the count because they take
    // no columns.
    for (size_t i = n; i < 3; ++i) *p++ = ' ';
    p = PutText(p, std::string_view(digits, n));
  }
  if (color) p = PutText(p, kReset);
  p = PutText(p, " | ");
  {
    char text[kLatencyMax];
    const std::string_view latency(text, static_cast<size_t>(PutLatency(text, e.latency) - text));
    // Counted in columns, not bytes: "1.5µs" is six bytes but five columns, so it gets eight
    // spaces.
    for (size_t cols = Columns(latency); cols < 13; ++cols) *p++ = ' ';
    p = PutText(p, latency);
  }
  p = PutText(p, " | ");
  out.append(head, static_cast<size_t>(p - head));

  // The address, method and path have no fixed bound, so they go straight into `out` and not
  // through `head`.
  PadLeft(out, e.clientIP, 15);
  out += " | ";
  if (color) out += MethodColor(e.method);
  // Only the bare method is passed for padding; with the colour codes included, the column would
  // come out too narrow.
  PadRight(out, e.method, 7);
  if (color) out += kReset;
  out += ' ';
  AppendQuoted(out, e.path);
  out += '\n';
}

std::string ClientIP(std::string_view xForwardedFor, std::string_view xRealIP,
                     std::string_view remote) {
  // Only the first entry of the comma-separated list is considered; without a comma, substr takes
  // the whole text. A header value that does not parse as an address falls through to the next
  // source, and `remote` is returned as given.
  const std::string_view first = Trim(xForwardedFor.substr(0, xForwardedFor.find(',')));
  if (IsIP(first)) return std::string(first);
  const std::string_view real = Trim(xRealIP);
  if (IsIP(real)) return std::string(real);
  return std::string(remote);
}

bool StdoutWantsColor() {
  const char* term = std::getenv("TERM");
  // An unset TERM does not rule colours out; the terminal test below then decides.
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return isatty(STDOUT_FILENO) == 1;
}

}  // namespace vlt::rpc
