#include "rpc/request_log.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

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
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
    } else {
      out += c;
    }
  }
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

// "whole.fraction" of `value` units of `unit` nanoseconds, fraction trailing
// zeros dropped.
std::string Fixed(int64_t ns, int64_t unit, int fractionDigits, std::string_view suffix) {
  const int64_t whole = ns / unit;
  int64_t frac = ns % unit;
  std::string out = fmt::format("{}", whole);
  if (frac != 0) {
    std::string digits = fmt::format("{:0{}}", frac, fractionDigits);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += suffix;
  return out;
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
  const int64_t ns = d.count() < 0 ? 0 : d.count();
  constexpr int64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  constexpr int64_t kMinute = 60 * kSecond, kHour = 60 * kMinute;
  if (ns == 0) return "0s";
  if (ns < kMicro) return fmt::format("{}ns", ns);
  if (ns < kMilli) return Fixed(ns, kMicro, 3, "µs");
  if (ns < kSecond) return Fixed(ns, kMilli, 6, "ms");
  if (ns < kMinute) return Fixed(ns, kSecond, 9, "s");
  const int64_t s = ns / kSecond;
  if (ns < kHour) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, s / 60 % 60, s % 60);
}

std::string FormatRequestLine(const RequestLogEntry& e, bool color) {
  std::string out;
  out.reserve(96 + e.path.size());
  fmt::format_to(std::back_inserter(out), "[VLT] {:04}/{:02}/{:02} - {:02}:{:02}:{:02} | ",
                 e.local.tm_year + 1900, e.local.tm_mon + 1, e.local.tm_mday, e.local.tm_hour,
                 e.local.tm_min, e.local.tm_sec);
  const std::string status = fmt::format("{:>3}", e.status);
  if (color) {
    out += StatusColor(e.status);
    out += status;
    out += kReset;
  } else {
    out += status;
  }
  out += " | ";
  PadLeft(out, FormatLatency(e.latency), 13);
  out += " | ";
  PadLeft(out, e.clientIP, 15);
  out += " | ";
  if (color) out += MethodColor(e.method);
  PadRight(out, e.method, 7);
  if (color) out += kReset;
  out += ' ';
  AppendQuoted(out, e.path);
  out += '\n';
  return out;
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
