#include "json/writer.h"

#include "json/scan.h"
#include "json/utf8.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vlt::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The escape for one ASCII byte that PlainForWrite stopped at.
void AppendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\r': out.append("\\r", 2); return;
    case '\t': out.append("\\t", 2); return;
    default: {
      // Control bytes, <, > and &: \u00xx.
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
      return;
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  out.push_back('"');
  size_t i = 0;
  while (i < n) {
    const size_t run = scan::PlainForWrite(p + i, n - i);
    out.append(p + i, run);
    i += run;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      AppendAsciiEscape(out, c);
      ++i;
      continue;
    }
    const auto* u = reinterpret_cast<const unsigned char*>(p + i);
    const size_t len = utf8::SequenceLength(u, n - i);
    if (len == 0) {
      out.append("\\ufffd", 6);
      ++i;
    } else if (len == 3 && u[0] == 0xE2 && u[1] == 0x80 && (u[2] == 0xA8 || u[2] == 0xA9)) {
      out.append(u[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      i += 3;
    } else {
      out.append(p + i, len);
      i += len;
    }
  }
  out.push_back('"');
}

void AppendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null", 4);
    return;
  }
  char buf[64];
  const double mag = std::fabs(value);
  if (mag == 0 || (mag >= 1e-6 && mag < 1e21)) {
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
    return;
  }
  // Shortest scientific form is "d[.ddd]e±XX"; the exponent loses its
  // leading zeros ("1e-07" -> "1e-7").
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<size_t>(r.ptr - buf)));
  out.append(buf, static_cast<size_t>(e - buf) + 2);  // mantissa, 'e', sign
  const char* digits = e + 2;
  while (digits + 1 < r.ptr && *digits == '0') ++digits;
  out.append(digits, static_cast<size_t>(r.ptr - digits));
}

void AppendUint(std::string& out, uint64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void AppendInt(std::string& out, int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void AppendValue(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::Null:
      out.append("null", 4);
      return;
    case Kind::Bool:
      if (value.as_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case Kind::Number:
      AppendNumber(out, value.as_number());
      return;
    case Kind::String:
      AppendString(out, value.as_string());
      return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& v : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        AppendValue(out, v);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      // std::map keeps keys in ascending byte order: the required order.
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, k);
        out.push_back(':');
        AppendValue(out, v);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string Encode(const Value& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

}  // namespace vlt::json
