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
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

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

void AppendDecimal(std::string& out, uint64_t v) {
  char digits[20];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  (void)ec;  // 20 digits hold any uint64_t
  out.append(digits, end);
}

// "whole.fraction" of `ns` in units of `unit` nanoseconds, trailing zeros of
// the fraction dropped.
void AppendFixed(std::string& out, int64_t ns, int64_t unit, int fractionDigits,
                 std::string_view suffix) {
  AppendDecimal(out, static_cast<uint64_t>(ns / unit));
  int64_t frac = ns % unit;
  if (frac != 0) {
    char digits[9];
    for (int i = fractionDigits - 1; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int n = fractionDigits;
    while (n > 0 && digits[n - 1] == '0') --n;
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  }
  out += suffix;
}

void AppendLatency(std::string& out, std::chrono::nanoseconds d) {
  const int64_t ns = d.count() < 0 ? 0 : d.count();
  constexpr int64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  constexpr int64_t kMinute = 60 * kSecond, kHour = 60 * kMinute;
  if (ns == 0) {
    out += "0s";
  } else if (ns < kMicro) {
    AppendDecimal(out, static_cast<uint64_t>(ns));
    out += "ns";
  } else if (ns < kMilli) {
    AppendFixed(out, ns, kMicro, 3, "µs");
  } else if (ns < kSecond) {
    AppendFixed(out, ns, kMilli, 6, "ms");
  } else if (ns < kMinute) {
    AppendFixed(out, ns, kSecond, 9, "s");
  } else {
    const int64_t s = ns / kSecond;
    if (ns < kHour) {
      fmt::format_to(std::back_inserter(out), "{}m{}s", s / 60, s % 60);
    } else {
      fmt::format_to(std::back_inserter(out), "{}h{}m{}s", s / 3600, s / 60 % 60, s % 60);
    }
  }
}

bool IsIP(std::string_view s) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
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
  std::string out;
  AppendLatency(out, d);
  return out;
}

std::string FormatRequestLine(const RequestLogEntry& e, bool color) {
  std::string out;
  AppendRequestLine(out, e, color);
  return out;
}

void AppendRequestLine(std::string& out, const RequestLogEntry& e, bool color) {
  // The fixed-width head ("[VLT] 2025/12/05 - 14:03:07 | ") is written into
  // a local array and appended once: every answered request logs a line.
  char head[48];
  char* p = head;
  const auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  const auto two = [&p](int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
    p += 2;
  };
  put("[VLT] ");
  const int year = e.local.tm_year + 1900;
  if (year >= 0 && year <= 9999) {
    two(year / 100);
    two(year % 100);
    out.append(head, static_cast<size_t>(p - head));
  } else {
    out.append(head, static_cast<size_t>(p - head));
    fmt::format_to(std::back_inserter(out), "{:04}", year);
  }
  p = head;
  *p++ = '/';
  two(e.local.tm_mon + 1);
  *p++ = '/';
  two(e.local.tm_mday);
  put(" - ");
  two(e.local.tm_hour);
  *p++ = ':';
  two(e.local.tm_min);
  *p++ = ':';
  two(e.local.tm_sec);
  put(" | ");
  out.append(head, static_cast<size_t>(p - head));

  char statusText[16];
  const auto [statusEnd, ec] = std::to_chars(statusText, statusText + sizeof statusText, e.status);
  (void)ec;
  std::string_view status(statusText, static_cast<size_t>(statusEnd - statusText));
  if (color) {
    out += StatusColor(e.status);
    PadLeft(out, status, 3);
    out += kReset;
  } else {
    PadLeft(out, status, 3);
  }
  out += " | ";
  {
    // The latency text is at most a few dozen bytes: built in place, then
    // right-aligned.
    const size_t at = out.size();
    AppendLatency(out, e.latency);
    const size_t cols = Columns(std::string_view(out).substr(at));
    if (cols < 13) out.insert(at, 13 - cols, ' ');
  }
  out += " | ";
  PadLeft(out, e.clientIP, 15);
  out += " | ";
  if (color) out += MethodColor(e.method);
  PadRight(out, e.method, 7);
  if (color) out += kReset;
  out += ' ';
  AppendQuoted(out, e.path);
  out += '\n';
}

std::string ClientIP(std::string_view xForwardedFor, std::string_view xRealIP,
                     std::string_view remote) {
  const std::string_view first = Trim(xForwardedFor.substr(0, xForwardedFor.find(',')));
  if (IsIP(first)) return std::string(first);
  const std::string_view real = Trim(xRealIP);
  if (IsIP(real)) return std::string(real);
  return std::string(remote);
}

bool StdoutWantsColor() {
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return isatty(STDOUT_FILENO) == 1;
}

}  // namespace vlt::rpc
