/*
 * Checks the exact text the JSON writer produces for strings, doubles, integers and nested values.
 * The append functions add to a string owned by the caller, so two small helpers hand each table
 * row a fresh buffer. Fixed tables cover the boundaries, while a random sweep sends doubles out
 * through the writer and back through the reader's NumberToDouble. The tests share no state and
 * can run in any order.
 */
#include "json/writer.h"

#include "json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace vlt::json {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

std::string Num(double d) {
  std::string out;
  AppendNumber(out, d);
  return out;
}

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    // A std::string with an explicit length keeps all five bytes of the row that begins with NUL;
    // a C string would end there.
    std::string in;
    std::string want;
  };
  // Puts the '<' at index 40, inside the third block. The 15-byte row makes a two-byte character
  // straddle indexes 15 and 16, and the 31-byte row puts the quote on the last byte of the second
  // block.
  const std::string longPlain(40, 'x');
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f/", "\"\x7f/\""},  // DEL and slash are written as they are
      {"a<b&c>", R"("a\u003cb\u0026c\u003e")"},
      {"\xe2\x80\xa8x\xe2\x80\xa9", R"("\u2028x\u2029")"},
      {"\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80", "\"\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a valid U+FFFD stays bytes
      // Every byte outside a valid sequence becomes one \ufffd.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x80\xa8\xe2\x80", R"("\u2028\ufffd\ufffd")"},
      // Escapes found after and across the sixteen-byte scanning blocks.
      {longPlain + "<" + longPlain, "\"" + longPlain + "\\u003c" + longPlain + "\""},
      {std::string(15, 'y') + "\xc3\xa9" + std::string(20, 'z'),
       "\"" + std::string(15, 'y') + "\xc3\xa9" + std::string(20, 'z') + "\""},
      {std::string(31, 'y') + "\"", "\"" + std::string(31, 'y') + "\\\"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Str(c.in), c.want) << "input of " << c.in.size() << " bytes";
  }
}

TEST(JsonWriter, FormatsNumbersShortestWithExponentOutsidePlainRange) {
  struct Case {
    double in;
    const char* want;
  };
  // Near 1.2e17 doubles lie 16 apart, so the digits 12345678901234568 already identify
  // 123456789012345678.0 and a zero fills the last place. JSON has no NaN or infinity, hence null.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {5000000000, "5000000000"},
      {123456789012345678.0, "123456789012345680"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.2345e-5, "0.000012345"},
      {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Num(c.in), c.want) << c.want;
  }
}

TEST(JsonWriter, NumbersReadBackAsTheSameDouble) {
  std::mt19937_64 rng(20251205);
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    double d;
    // Random bit patterns reach every exponent, subnormals included; a uniform range of values
    // would cluster near its top.
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string text = Num(d);
    double back = 0;
    ASSERT_TRUE(NumberToDouble(text, &back)) << text;
    // Comparing bytes tells -0.0 from 0.0, which == treats as equal.
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
    // Plain notation exactly inside [1e-6, 1e21).
    const bool plain = text.find('e') == std::string::npos;
    const double mag = std::fabs(d);
    ASSERT_EQ(plain, mag == 0 || (mag >= 1e-6 && mag < 1e21)) << text;
  }
}

TEST(JsonWriter, FormatsIntegers) {
  std::string out;
  AppendUint(out, 0);
  out.push_back(' ');
  AppendUint(out, 18446744073709551615u);
  out.push_back(' ');
  // This value has no positive counterpart in int64_t, so negating it before formatting would
  // overflow.
  AppendInt(out, std::numeric_limits<int64_t>::min());
  out.push_back(' ');
  AppendInt(out, -32700);
  EXPECT_EQ(out, "0 18446744073709551615 -9223372036854775808 -32700");
}

TEST(JsonWriter, EncodesValuesWithKeysInByteOrder) {
  Object inner;
  inner["z"] = Value(nullptr);
  inner["y"] = Value(true);
  Object obj;
  obj["b"] = Value(1);
  obj["B"] = Value(2);
  obj["a"] = Value(Array{Value(inner), Value("s<"), Value(false), Value(0.5)});
  obj["\xc3\xa9"] = Value(3);
  obj[""] = Value(Object{});
  // Keys were inserted out of order. Byte order puts the empty key first, then B (0x42), a (0x61),
  // b (0x62) and é (0xc3).
  EXPECT_EQ(Encode(Value(obj)),
            R"({"":{},"B":2,"a":[{"y":true,"z":null},"s\u003c",false,0.5],"b":1,"é":3})");
  EXPECT_EQ(Encode(Value()), "null");
  EXPECT_EQ(Encode(Value(Array{})), "[]");
}

}  // namespace
}  // namespace vlt::json
