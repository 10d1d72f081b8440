// ResultValue: exact integers, key order, escaping and the null/[] difference.

#include "json/value.h"
#include "rpc/result_value.h"

#include <gtest/gtest.h>

namespace vlt::rpc {
namespace {

TEST(ResultValue, EncodesEveryKind) {
  using O = ResultValue::Object;
  using L = ResultValue::List;
  const struct {
    ResultValue value;
    std::string_view want;
  } cases[] = {
      {ResultValue(), "null"},
      {ResultValue(nullptr), "null"},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {-42, "-42"},
      {uint8_t{255}, "255"},
      // Integers keep every digit: no trip through a double.
      {uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {uint64_t{9007199254740993ULL}, "9007199254740993"},
      {int64_t{-9223372036854775807LL - 1}, "-9223372036854775808"},
      {"text", R"("text")"},
      {"a<b>&c\"\\\n", R"("a\u003cb\u003e\u0026c\"\\\n")"},
      {L{}, "[]"},
      {L{1, "x", nullptr}, R"([1,"x",null])"},
      {O{}, "{}"},
      // Keys in ascending byte order, whatever the insertion order.
      {O{{"b", 1}, {"B", 2}, {"a_b", 3}, {"ab", 4}, {"a", 5}},
       R"({"B":2,"a":5,"a_b":3,"ab":4,"b":1})"},
      {O{{"nested", O{{"z", L{}}, {"y", nullptr}}}}, R"({"nested":{"y":null,"z":[]}})"},
      {ResultValue::Raw{R"({"k":[1,2]})"}, R"({"k":[1,2]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.Encode(), c.want);
}

TEST(ResultValue, FromJSONUsesTheLibraryEncoding) {
  json::Object o;
  o["b"] = json::Value(1e21);
  o["a"] = json::Value(7.0);
  EXPECT_EQ(ResultValue::FromJSON(json::Value(std::move(o))).Encode(), R"({"a":7,"b":1e+21})");
}

}  // namespace
}  // namespace vlt::rpc
