/*
 * Turns dynamic values into compact JSON text, appended to a string the caller owns. AppendValue
 * switches on the kind and recurses into arrays and objects, handing strings, object keys and
 * numbers to the writers that also serve callers directly. Output lands after whatever the string
 * already holds; nothing is cleared first. The recursion goes as deep as the value nests, with no
 * limit of its own.
 */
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
    // The run may reach the end of the text, where p[i] must not be read.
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
      // U+2028 and U+2029 are valid unescaped in JSON, but older JavaScript treats them as line
      // ends inside string literals.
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
  // JSON has no form for NaN or infinity, so these read back as null, not as numbers.
  if (!std::isfinite(value)) {
    out.append("null", 4);
    return;
  }
  // Integers below 2^53 are exact, and their shortest round-trip text is
  // their decimal digits (the common case: hash bytes, amounts).
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0 &&
      !(value == 0 && std::signbit(value))) {
    // Negative zero is kept off this path because the cast would drop its sign; it is written
    // below as -0.
    AppendInt(out, static_cast<int64_t>(value));
    return;
  }
  // The shortest round-trip digits come from the scientific form
  // "[-]d[.ddd]e±XX"; they are then laid out plainly or in exponent form.
  // (Fixed-format to_chars would print the exact binary value of large
  // doubles, e.g. 999999999999999868928 instead of 999999999999999900000.)
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* end = r.ptr;
  const char* p = buf;
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<size_t>(end - p)));
  char digits[32];
  size_t ndigits = 0;
  // Without the point, the digits stand for d.ddd times ten to the power exp; shortest round-trip
  // form needs at most 17.
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[ndigits++] = *q;
  }
  int exp = 0;
  // from_chars takes no leading plus, so parsing starts behind the exponent's sign, which is
  // applied afterwards.
  std::from_chars(e + 2, end, exp);
  if (e[1] == '-') exp = -exp;

  const double mag = std::fabs(value);
  if (negative) out.push_back('-');
  if (mag == 0) {
    out.push_back('0');
  } else if (mag >= 1e-6 && mag < 1e21) {
    if (exp < 0) {
      // 0.00123 has digits 123 and exp -3, so two zeros go between the point and the digits.
      out.append("0.", 2);
      out.append(static_cast<size_t>(-exp - 1), '0');
      out.append(digits, ndigits);
    } else if (static_cast<size_t>(exp) + 1 >= ndigits) {
      out.append(digits, ndigits);
      // 1.5e20 has digits 15 and exp 20: 19 zeros fill up the 21 integer places.
      out.append(static_cast<size_t>(exp) + 1 - ndigits, '0');
    } else {
      out.append(digits, static_cast<size_t>(exp) + 1);
      out.push_back('.');
      // 123.45 has digits 12345 and exp 2: three digits go before the point, two after.
      out.append(digits + exp + 1, ndigits - static_cast<size_t>(exp) - 1);
    }
  } else {
    out.push_back(digits[0]);
    if (ndigits > 1) {
      out.push_back('.');
      out.append(digits + 1, ndigits - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    // Writing the exponent as an integer drops the zero padding of to_chars: 2.5e-07 becomes
    // 2.5e-7.
    AppendInt(out, exp < 0 ? -exp : exp);
  }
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
