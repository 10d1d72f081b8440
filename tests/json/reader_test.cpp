#include "json/reader.h"

#include "json/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vlt::json {
namespace {

TEST(JsonReader, ParseAcceptsValidTextsAndReencodesThem) {
  struct Case {
    std::string in;
    std::string want;  // Encode of the parsed value
  };
  const Case cases[] = {
      {"null", "null"},
      {" \t\r\n true \n", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-0", "-0"},
      {"-12.5e+2", "-1250"},
      {"1E2", "100"},
      {"0.000001", "0.000001"},
      {"1e21", "1e+21"},
      {"1e-400", "0"},  // too small for a double: zero, not an error
      {"123456789012345678", "123456789012345680"},
      {R"("")", R"("")"},
      {R"("a\"\\\/\b\f\n\r\t")", R"("a\"\\/\u0008\u000c\n\r\t")"},
      {R"("\u00e9\u6f22\ud83d\ude00")", "\"\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80\""},
      {R"("\u0000")", R"("\u0000")"},
      {R"("\u003C\u2028")", R"("\u003c\u2028")"},
      {"[]", "[]"},
      {"[1, [2, [3]], {}]", "[1,[2,[3]],{}]"},
      {R"({"b":1,"a":{"d":[],"c":null}})", R"({"a":{"c":null,"d":[]},"b":1})"},
      {R"({"k":1,"k":2})", R"({"k":2})"},  // a later duplicate wins
      {R"({"k":{"x":1},"k":[true]})", R"({"k":[true]})"},
  };
  for (const Case& c : cases) {
    Result<Value> v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
    EXPECT_EQ(Encode(*v), c.want) << c.in;
  }
}

TEST(JsonReader, ParseResolvesBadUnicodeToReplacementCharacters) {
  struct Case {
    std::string in;
    std::string want;  // decoded string bytes
  };
  const Case cases[] = {
      {R"("\ud800")", "\xef\xbf\xbd"},             // lone high surrogate
      {R"("\udc00x")", "\xef\xbf\xbdx"},           // lone low surrogate
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},   // high then no low: both read
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\ud800\n")", "\xef\xbf\xbd\n"},
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // one per invalid byte
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf0\x9f\x98\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf0\x9f\x98\x80\xff\"", "\xf0\x9f\x98\x80\xef\xbf\xbd"},
      {"\"" + std::string(20, 'a') + "\xff\\n\"", std::string(20, 'a') + "\xef\xbf\xbd\n"},
  };
  for (const Case& c : cases) {
    Result<Value> v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(v->as_string(), c.want) << c.in;
  }
}

TEST(JsonReader, ParseRefusesMalformedTexts) {
  const std::string cases[] = {
      "", " ", "nul", "nulL", "True", "tru", "falsey",
      "01", "-", "-01", "+1", "1.", ".5", "1e", "1e+", "1.e5", "0x10", "NaN", "Infinity", "-Infinity",
      "1e400", "-1e309",                       // too large for a double
      "[", "[1", "[1,]", "[,]", "[,1]", "[1 2]", "]",
      "{", "{\"a\"", "{\"a\":", "{\"a\":1,}", "{,}", "{\"a\" 1}", "{1:2}", "{\"a\":1 \"b\":2}", "{'a':1}",
      "\"abc", "\"\t\"", "\"a\nb\"", "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"", "\"\\", "\"\\u",
      "[1] x", "{} {}", "1 2", "\xef\xbb\xbf{}",
  };
  for (const std::string& c : cases) {
    Result<Value> v = Parse(c);
    EXPECT_FALSE(v.ok()) << "accepted: " << c;
  }
}

TEST(JsonReader, NestingDepthIsLimited) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(Parse(nested(Reader::kMaxDepth)).ok());
  EXPECT_FALSE(Parse(nested(Reader::kMaxDepth + 1)).ok());
  // Far beyond the limit: refused without exhausting the stack.
  const std::string deep = std::string(200000, '[');
  EXPECT_FALSE(Parse(deep).ok());
  std::string deepObjects;
  for (int i = 0; i < 100000; ++i) deepObjects += "{\"a\":";
  EXPECT_FALSE(Parse(deepObjects).ok());
  Reader r(deep);
  EXPECT_FALSE(r.SkipValue());
}

TEST(JsonReader, ParseFirstReadsOnlyTheFirstValue) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {R"({"a":1} trailing garbage)", true, R"({"a":1})"},
      {R"({"a":1}{)", true, R"({"a":1})"},
      {"  [1]xyz", true, "[1]"},
      {"\n\"s\"\"t\"", true, R"("s")"},
      {"", false, ""},
      {"   ", false, ""},
      {R"({"a":)", false, ""},
      {"x{}", false, ""},
  };
  for (const Case& c : cases) {
    Result<Value> v = ParseFirst(c.in);
    ASSERT_EQ(v.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(Encode(*v), c.want) << c.in;
    }
  }
}

TEST(JsonReader, StreamsMembersInDocumentOrderWithRawValues) {
  const std::string text = R"( {"b" : [1, {"x":"y"}], "a":"\u0041", "b":null, "n": -1.5e3 } )";
  Reader r(text);
  ASSERT_TRUE(r.BeginObject());
  std::vector<std::string> keys;
  std::vector<std::string> raws;
  std::string_view key;
  while (r.NextMember(&key)) {
    keys.emplace_back(key);
    std::string_view raw;
    ASSERT_TRUE(r.SkipValue(&raw));
    raws.emplace_back(raw);
  }
  ASSERT_TRUE(r.ok()) << r.status().error().message();
  EXPECT_TRUE(r.Finish());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b", "n"}));
  EXPECT_EQ(raws, (std::vector<std::string>{R"([1, {"x":"y"}])", R"("\u0041")", "null", "-1.5e3"}));
}

TEST(JsonReader, TypedReadsAndStickyErrors) {
  Reader r(R"([true, "s\n", 12, null, "k"])");
  ASSERT_TRUE(r.BeginArray());
  bool b = false;
  std::string s;
  std::string_view num;
  ASSERT_TRUE(r.NextElement());
  ASSERT_TRUE(r.ReadBool(&b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(r.NextElement());
  ASSERT_TRUE(r.ReadString(&s));
  EXPECT_EQ(s, "s\n");
  ASSERT_TRUE(r.NextElement());
  ASSERT_TRUE(r.ReadNumber(&num));
  EXPECT_EQ(num, "12");
  ASSERT_TRUE(r.NextElement());
  EXPECT_TRUE(r.TryNull());
  ASSERT_TRUE(r.NextElement());
  // The wrong read for the next value fails, and every call after it too.
  EXPECT_FALSE(r.ReadNumber(&num));
  EXPECT_FALSE(r.ok());
  const std::string first = r.status().error().message();
  EXPECT_FALSE(r.ReadString(&s));
  EXPECT_FALSE(r.NextElement());
  EXPECT_EQ(r.status().error().message(), first);
  EXPECT_NE(first.find("offset"), std::string::npos) << first;

  // A failure recorded by the caller stops the reader just the same.
  Reader caller("[[1]]");
  EXPECT_FALSE(caller.Fail("refused by the caller"));
  EXPECT_FALSE(caller.BeginArray());
  EXPECT_FALSE(caller.SkipValue());
  Value v;
  EXPECT_FALSE(caller.ReadValue(&v));
  EXPECT_EQ(caller.status().error().message(), "refused by the caller at offset 0");
}

// The fast path for hashes takes exactly the compact arrays of small plain
// integers; anything else is left unread (white space aside) for the caller's
// element-by-element reading, which decides it as before.
TEST(JsonReader, TryReadByteArrayTakesOnlyCompactSmallIntegers) {
  auto join = [](std::vector<std::string> elements) {
    std::string s = "[";
    for (size_t i = 0; i < elements.size(); ++i) s += (i ? "," : "") + elements[i];
    return s + "]";
  };
  auto counting = [](size_t n) {
    std::vector<std::string> e;
    for (size_t i = 0; i < n; ++i) e.push_back(std::to_string(i));
    return e;
  };
  auto with = [&](size_t at, std::string element) {
    std::vector<std::string> e = counting(32);
    e[at] = std::move(element);
    return join(e);
  };
  std::vector<std::string> edges;
  for (int v : {255, 0, 9, 10, 99, 100, 199, 250}) edges.push_back(std::to_string(v));
  while (edges.size() < 32) edges.push_back(edges[edges.size() - 8]);
  struct Case {
    std::string name;
    std::string text;
    bool taken;
    std::vector<std::string> want;  // the elements, when taken
  };
  const std::string counted = join(counting(32));
  const Case cases[] = {
      {"counting", counted, true, counting(32)},
      {"one, two and three digits", join(edges), true, edges},
      {"white space before", " \n\t" + counted + " ", true, counting(32)},
      {"followed by more text", counted + ",{\"k\":1}", true, counting(32)},
      {"space after the bracket", "[ " + counted.substr(1), false, {}},
      {"space after a comma", "[0, " + counted.substr(3), false, {}},
      {"space before the bracket", counted.substr(0, counted.size() - 1) + " ]", false, {}},
      {"31 elements", join(counting(31)), false, {}},
      {"33 elements", join(counting(33)), false, {}},
      {"256 last", with(31, "256"), false, {}},
      {"999 first", with(0, "999"), false, {}},
      {"four digits", with(5, "1000"), false, {}},
      {"leading zero", with(5, "01"), false, {}},
      {"double zero", with(0, "00"), false, {}},
      {"negative", with(5, "-1"), false, {}},
      {"negative zero", with(5, "-0"), false, {}},
      {"fraction", with(5, "1.0"), false, {}},
      {"exponent", with(5, "1e2"), false, {}},
      {"null element", with(5, "null"), false, {}},
      {"string element", with(5, "\"1\""), false, {}},
      {"empty element", with(5, ""), false, {}},
      {"text ends inside", counted.substr(0, 40), false, {}},
      {"text ends after the last digit", counted.substr(0, counted.size() - 1), false, {}},
      {"digits after it", counted + "123", true, counting(32)},
      {"other bytes in it", with(5, "\xff"), false, {}},
      {"not an array", "{\"a\":1}", false, {}},
      {"empty text", "", false, {}},
  };
  // Each text alone, then with white space after it: an array near the end
  // of its text and one with more text after it are found differently.
  for (const Case& c : cases) {
    for (const std::string& text : {c.text, c.text + std::string(160, ' ')}) {
      const std::string name = c.name + (text.size() > c.text.size() ? " (padded)" : "");
      Reader r(text);
      std::array<uint8_t, 32> got{};
      const size_t start = std::min(text.find_first_not_of(" \n\t"), text.size());
      ASSERT_EQ(r.TryReadByteArray(got), c.taken) << name;
      EXPECT_TRUE(r.ok()) << name;
      if (!c.taken) {
        EXPECT_EQ(r.offset(), start) << name;
        continue;
      }
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(std::to_string(got[i]), c.want[i]) << name << " at " << i;
      EXPECT_EQ(text.substr(start, r.offset() - start), join(c.want)) << name;  // all of it, no more
    }
  }

  // Inside a container the array is read as one element of it.
  const std::string twice = "[" + counted + "," + counted + "]";
  Reader list(twice);
  std::array<uint8_t, 32> got{};
  ASSERT_TRUE(list.BeginArray());
  ASSERT_TRUE(list.NextElement());
  ASSERT_TRUE(list.TryReadByteArray(got));
  ASSERT_TRUE(list.NextElement());
  ASSERT_TRUE(list.TryReadByteArray(got));
  EXPECT_EQ(got[31], 31);
  EXPECT_FALSE(list.NextElement());
  EXPECT_TRUE(list.Finish());

  // An array that would nest too deep is left to the general reading, which
  // refuses it.
  const std::string nested = std::string(Reader::kMaxDepth, '[') + counted;
  Reader deep(nested);
  for (int i = 0; i < Reader::kMaxDepth; ++i) ASSERT_TRUE(deep.BeginArray() && deep.NextElement());
  EXPECT_FALSE(deep.TryReadByteArray(got));
  EXPECT_TRUE(deep.ok());
  EXPECT_FALSE(deep.BeginArray());

  // Other lengths; no elements reads only "[]".
  std::array<uint8_t, 3> three{};
  Reader short3("[1,22,255]");
  EXPECT_TRUE(short3.TryReadByteArray(three));
  EXPECT_EQ(three, (std::array<uint8_t, 3>{1, 22, 255}));
  Reader none("[]"), one("[1]");
  EXPECT_TRUE(none.TryReadByteArray({}));
  EXPECT_TRUE(none.Finish());
  EXPECT_FALSE(one.TryReadByteArray({}));
}

// The expected-key fast path takes a member only when NextMember would read
// exactly that key from exactly these bytes; otherwise it leaves the text
// to NextMember.
TEST(JsonReader, TryNextMemberTakesOnlyTheExactPlainKey) {
  struct Case {
    std::string text;  // an object; the member tried is its second
    bool taken;
  };
  const Case cases[] = {
      {R"({"a":1,"key":2})", true},
      {R"({"a":1 , "key":2})", false},   // white space after the comma
      {R"({"a":1,"key" :2})", false},    // and before the colon
      {R"({"a":1,"k\u0065y":2})", false},  // an escape
      {R"({"a":1,"KEY":2})", false},     // another case
      {R"({"a":1,"keys":2})", false},
      {R"({"a":1,"ke":2})", false},
      {R"({"a":1,"key"})", false},       // no colon
      {R"({"a":1,"key)", false},         // the text ends
      {R"({"a":1})", false},
      {R"({"a":1 ,"key":2})", true},     // white space before the comma is skipped
  };
  for (const Case& c : cases) {
    Reader r(c.text);
    std::string_view key;
    ASSERT_TRUE(r.BeginObject() && r.NextMember(&key) && r.SkipValue()) << c.text;
    const size_t before = r.offset();
    ASSERT_EQ(r.TryNextMember("key"), c.taken) << c.text;
    EXPECT_TRUE(r.ok()) << c.text;
    if (c.taken) {
      double v = 0;
      std::string_view raw;
      ASSERT_TRUE(r.ReadNumber(&raw) && NumberToDouble(raw, &v)) << c.text;
      EXPECT_EQ(v, 2) << c.text;
      EXPECT_FALSE(r.NextMember(&key)) << c.text;
      EXPECT_TRUE(r.Finish()) << c.text;
    } else {
      // Nothing but white space was consumed.
      EXPECT_EQ(c.text.find_first_not_of(' ', before), r.offset()) << c.text;
    }
  }
  // The first member needs no comma, and one is refused there.
  Reader first(R"({"key":1})");
  ASSERT_TRUE(first.BeginObject());
  EXPECT_TRUE(first.TryNextMember("key"));
  Reader comma(R"({,"key":1})");
  ASSERT_TRUE(comma.BeginObject());
  EXPECT_FALSE(comma.TryNextMember("key"));
  std::string_view key;
  EXPECT_FALSE(comma.NextMember(&key));
  EXPECT_FALSE(comma.ok());
}

// The unsigned fast path takes only what ReadPlainUint would accept, and
// leaves everything else unread for the general reading.
TEST(JsonReader, TryReadPlainUintTakesOnlyPlainIntegersThatFit) {
  struct Case {
    std::string text;
    uint64_t max;
    bool taken;
    uint64_t want;
  };
  const Case cases[] = {
      {"7,", 255, true, 7},
      {" 0}", 255, true, 0},
      {"255", 255, true, 255},
      {"1797408062]", UINT64_MAX, true, 1797408062},
      {"9999999999999999999", UINT64_MAX, true, 9999999999999999999u},  // 19 digits
      {"18446744073709551615", UINT64_MAX, false, 0},  // 20: the general path reads it
      {"256", 255, false, 0},
      {"01", 255, false, 0},
      {"1.5", 255, false, 0},
      {"1e2", 255, false, 0},
      {"1E2", 255, false, 0},
      {"-1", 255, false, 0},
      {"null", 255, false, 0},
      {"\"1\"", 255, false, 0},
      {"", 255, false, 0},
  };
  for (const Case& c : cases) {
    Reader r(c.text);
    uint64_t got = 12345;
    ASSERT_EQ(r.TryReadPlainUint(c.max, &got), c.taken) << c.text;
    EXPECT_TRUE(r.ok()) << c.text;
    const size_t start = std::min(c.text.find_first_not_of(' '), c.text.size());
    if (c.taken) {
      EXPECT_EQ(got, c.want) << c.text;
      EXPECT_EQ(r.offset(), c.text.find_first_not_of("0123456789", start) == std::string::npos
                                ? c.text.size()
                                : c.text.find_first_not_of("0123456789", start))
          << c.text;
    } else {
      EXPECT_EQ(got, 12345u) << c.text;
      EXPECT_EQ(r.offset(), start) << c.text;
    }
  }
}

TEST(JsonReader, NumberConversions) {
  struct UintCase {
    const char* raw;
    uint64_t max;
    bool ok;
    uint64_t want;
  };
  const UintCase uints[] = {
      {"0", 255, true, 0},
      {"255", 255, true, 255},
      {"256", 255, false, 0},
      {"4294967295", 4294967295u, true, 4294967295u},
      {"4294967296", 4294967295u, false, 0},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},
      {"99999999999999999999999", UINT64_MAX, false, 0},
      {"-1", UINT64_MAX, false, 0},
      {"-0", UINT64_MAX, false, 0},
      {"1.0", UINT64_MAX, false, 0},
      {"1e2", UINT64_MAX, false, 0},
      {"01", UINT64_MAX, false, 0},
      {"", UINT64_MAX, false, 0},
  };
  for (const UintCase& c : uints) {
    uint64_t v = 7;
    EXPECT_EQ(ParseUint(c.raw, c.max, &v), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.raw;
    }
  }

  struct IntCase {
    const char* raw;
    bool ok;
    int64_t want;
  };
  const IntCase ints[] = {
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"-0", true, 0},
      {"-5", true, -5},
      {"1.5", false, 0},
      {"-", false, 0},
  };
  for (const IntCase& c : ints) {
    int64_t v = 7;
    EXPECT_EQ(ParseInt(c.raw, &v), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.raw;
    }
  }

  double d = 1;
  EXPECT_TRUE(NumberToDouble("1e-400", &d));
  EXPECT_EQ(d, 0.0);
  EXPECT_TRUE(NumberToDouble("-0.0000e-999999999999", &d));
  EXPECT_TRUE(std::signbit(d));
  EXPECT_TRUE(NumberToDouble("5e-324", &d));
  EXPECT_GT(d, 0.0);
  EXPECT_TRUE(NumberToDouble("1.7976931348623157e308", &d));
  EXPECT_FALSE(NumberToDouble("1.8e308", &d));
  EXPECT_FALSE(NumberToDouble("0.001e99999999999999999999", &d));
  EXPECT_TRUE(NumberToDouble("9007199254740993", &d));
  EXPECT_EQ(d, 9007199254740992.0);
}

TEST(JsonReader, KeyEqualFoldIgnoresLetterCaseOnly) {
  struct Case {
    const char* key;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"fee", "fee", true},
      {"FEE", "fee", true},
      {"TxCount", "txcount", true},
      {"tx_HASH", "tx_hash", true},
      {"fe", "fee", false},
      {"feee", "fee", false},
      {"", "fee", false},
      {"tx-hash", "tx_hash", false},
      {"\xc3\xa9", "e", false},
      {"\xc5\xbfignature", "signature", true},  // U+017F long s folds to s
      {"\xe2\x84\xaa" "ey_type", "key_type", true},  // U+212A Kelvin sign folds to k
      {"\xc5\xbf", "k", false},
      {"\xe2\x84\xaa", "s", false},
      {"@", "`", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyEqualFold(c.key, c.name), c.want) << c.key << " vs " << c.name;
  }
}

TEST(JsonValue, FindPrefersExactKeyThenFirstCaseInsensitiveInByteOrder) {
  Result<Value> v = Parse(R"({"Method":1,"METHOD":2,"method":3,"id":4})");
  ASSERT_TRUE(v.ok());
  ASSERT_NE(v->Find("method"), nullptr);
  EXPECT_EQ(v->Find("method")->as_number(), 3);
  ASSERT_NE(v->Find("ID"), nullptr);
  EXPECT_EQ(v->Find("ID")->as_number(), 4);
  EXPECT_EQ(v->Find("params"), nullptr);

  Result<Value> folded = Parse(R"({"Method":1,"METHOD":2})");
  ASSERT_TRUE(folded.ok());
  EXPECT_EQ(folded->Find("method")->as_number(), 2);  // "METHOD" < "Method"
  EXPECT_EQ(Value(1).Find("x"), nullptr);
}

TEST(JsonReader, AppendCompactDropsSpaceAndEscapesMarkup) {
  std::string out = "prefix:";
  ASSERT_TRUE(AppendCompact(out, " { \"a\" : [1, 2.5e1 ,null],\n \"b\":\"<&> x\\\"<\\u0041\" } ").ok());
  EXPECT_EQ(out, R"(prefix:{"a":[1,2.5e1,null],"b":"\u003c\u0026\u003e x\"\u003c\u0041"})");

  std::string unchanged = "keep";
  EXPECT_FALSE(AppendCompact(unchanged, "{\"a\":}").ok());
  EXPECT_FALSE(AppendCompact(unchanged, "[1] [2]").ok());
  EXPECT_EQ(unchanged, "keep");
}

// A decoded tree costs many times its text; the reader's budget bounds what
// one text can make it build, whatever its shape.
TEST(JsonReader, ValueBudgetBoundsWhatOneTextBuilds) {
  auto Repeat = [](std::string_view open, std::string_view item, size_t n, std::string_view close) {
    std::string s(open);
    for (size_t i = 0; i < n; ++i) {
      if (i) s += ',';
      s += item;
    }
    return s + std::string(close);
  };
  const struct {
    const char* name;
    std::string text;
  } hostile[] = {
      {"zeros", Repeat("[", "0", 1'000'000, "]")},
      {"empty arrays", Repeat("[", "[]", 1'000'000, "]")},
      {"nested zeros", Repeat("[", "[0,0,0,0]", 200'000, "]")},
      {"small objects", Repeat("[", R"({"a":0})", 1'000'000, "]")},
      {"short strings", Repeat("[", "\"\"", 1'000'000, "]")},
  };
  for (const auto& c : hostile) {
    SCOPED_TRACE(c.name);
    // Each would take far more than its default budget (1 MiB + 16 bytes per
    // byte of text) and is refused with a clear error.
    Result<Value> v = Parse(c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().message().find("decoded data exceeds the limit of"), std::string::npos)
        << v.error().message();
    // The same text reads without a budget, as before.
    Reader r(c.text, Reader::kUnlimited);
    Value unlimited;
    EXPECT_TRUE(r.ReadValue(&unlimited) && r.Finish()) << r.status().error().message();
  }

  // The ceiling holds whatever the text's size.
  EXPECT_EQ(Reader::DefaultBudget(0), Reader::kBudgetFloor);
  EXPECT_EQ(Reader::DefaultBudget(1000), Reader::kBudgetFloor + 1000 * Reader::kBudgetPerTextByte);
  EXPECT_EQ(Reader::DefaultBudget(size_t{1} << 30), Reader::kBudgetCeiling);
  EXPECT_EQ(Reader::DefaultBudget(SIZE_MAX), Reader::kBudgetCeiling);

  // An explicit budget counts values, strings and callers' own charges; the
  // error names the budget first given.
  const size_t cost = sizeof(Value) + 8;
  Reader exact(R"("abcdefgh")", cost + 2);
  Value v;
  EXPECT_TRUE(exact.ReadValue(&v));
  EXPECT_TRUE(exact.Charge(2));
  EXPECT_FALSE(exact.Charge(1));
  EXPECT_NE(exact.status().error().message().find("exceeds the limit of " + std::to_string(cost + 2) + " bytes"),
            std::string::npos);
  Reader tight(R"("abcdefgh")", cost - 1);
  EXPECT_FALSE(tight.ReadValue(&v));
}

// CheckValue refuses exactly what ReadValue refuses, under every budget from
// nothing to enough: the same grammar, depth and number range, and the same
// bytes taken from the budget (stack growth of nested arrays included), so
// a caller may check a value instead of building it without changing which
// inputs fail.
TEST(JsonReader, CheckValueFailsExactlyWhereReadValueFails) {
  auto zeros = [](size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += i ? ", 0" : "0";
    return s + "]";
  };
  const std::string texts[] = {
      "null", "true", "-0.5e3", R"("a\u00e9b")", "[]", "{}",
      R"([1,"two",[3,[4,[5]]],{"k":{"n":[6,7]}}])",
      zeros(40), "[" + zeros(20) + "," + zeros(3) + "," + zeros(33) + "]",
      R"({"a":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"b":[[0,0],[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]]})",
      "[1e999]", "[1,tru]", "[1,]", R"({"a" 1})", R"(["\x"])", std::string(600, '[') + std::string(600, ']'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    Reader unlimited(text, Reader::kUnlimited);
    Value v;
    const bool valid = unlimited.ReadValue(&v);
    size_t needed = 0;
    if (valid) {
      while (true) {  // the least budget ReadValue succeeds with
        Reader r(text, needed);
        if (r.ReadValue(&v)) break;
        ++needed;
      }
    }
    for (size_t budget : {size_t{0}, needed > 0 ? needed - 1 : 0, needed, needed + 1, Reader::kUnlimited}) {
      SCOPED_TRACE(budget);
      Reader built(text, budget);
      Reader checked(text, budget);
      std::string_view raw;
      const bool builtOk = built.ReadValue(&v);
      EXPECT_EQ(checked.CheckValue(&raw), builtOk);
      EXPECT_EQ(checked.offset(), built.offset());
      if (builtOk) {
        EXPECT_EQ(raw, text);
      }
    }
  }

  // The first element's text, for a non-empty array only.
  Reader r(R"( [ {"a":1} , 2])", Reader::kUnlimited);
  std::string_view raw, first;
  ASSERT_TRUE(r.CheckValue(&raw, &first));
  EXPECT_EQ(raw, R"([ {"a":1} , 2])");
  EXPECT_EQ(first, R"({"a":1})");
  for (const char* none : {"[]", "{\"a\":[1]}", "5"}) {
    Reader n(none, Reader::kUnlimited);
    std::string_view untouched = "unset";
    EXPECT_TRUE(n.CheckValue(nullptr, &untouched));
    EXPECT_EQ(untouched, "unset") << none;
  }
}

}  // namespace
}  // namespace vlt::json
