// Amount texts: base units to coins with eight decimals, coins typed by a
// person back to base units.

#include "ledger/amount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vlt::ledger {
namespace {

TEST(AmountTest, ParsesExactDecimals) {
  struct Case {
    std::string text;
    uint64_t units;
  };
  const Case cases[] = {
      {"0", 0},
      {"1", 100000000},
      {"1.5", 150000000},
      {"0.1", 10000000},  // exact: no binary fraction on the way
      {"0.00000001", 1},
      {"12.34567890", 1234567890},
      {"007.10", 710000000},
      {"50", 5000000000},
      // The largest amount that exists: 2^64 - 1 units.
      {"184467440737.09551615", std::numeric_limits<uint64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<uint64_t> r = ParseAmount(c.text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.units);
  }
}

TEST(AmountTest, RefusesWhatIsNotAnExactAmount) {
  struct Case {
    std::string text;
    std::string why;
  };
  const Case cases[] = {
      {"", "empty"},
      {"0.000000001", "at most 8 decimal places"},
      {"1.123456789", "at most 8 decimal places"},
      {"184467440737.09551616", "too large"},  // 2^64 units
      {"99999999999999999999", "too large"},
      {"-1", "negative"},
      {"-0.5", "negative"},
      {"+1", "digits"},
      {"1e3", "digits"},
      {" 1", "digits"},
      {"1 ", "digits"},
      {"1,5", "digits"},
      {"0x10", "digits"},
      {"1.2.3", "digits"},
      {"abc", "digits"},
      {".5", "both sides"},
      {"5.", "both sides"},
      {".", "both sides"},
      {"nan", "digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<uint64_t> r = ParseAmount(c.text);
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr("invalid amount \"" + c.text + "\""));
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr(c.why));
  }
}

// The RPC answers print these texts. Below 2^26 coins (6.7e15 base units,
// three times the whole supply) they are byte for byte what dividing as a
// double and printing eight decimals gave; above that the double's rounding
// could miss the last digit (and above 2^53 the double no longer holds
// every unit), and the exact text stands instead. The comments give what
// the double printed where it differs.
TEST(AmountTest, FormatsEdgeAmountsExactly) {
  const struct {
    uint64_t units;
    std::string_view text;
  } cases[] = {
      {0, "0.00000000"},
      {1, "0.00000001"},
      {5, "0.00000005"},
      {99999999, "0.99999999"},
      {100000000, "1.00000000"},
      {100000001, "1.00000001"},
      {150000000, "1.50000000"},
      {5000000000, "50.00000000"},
      {12345678901, "123.45678901"},
      {6710886399999999, "67108863.99999999"},  // just below 2^26 coins
      {6710886400000002, "67108864.00000002"},  // (... .00000001)
      {9007199254740991, "90071992.54740991"},  // 2^53 - 1
      {9007199254740992, "90071992.54740992"},  // 2^53
      {9007199254740993, "90071992.54740993"},  // 2^53 + 1 (the double printed ...992)
      {std::numeric_limits<uint64_t>::max(), "184467440737.09551615"},  // (... .09552002)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.units);
    EXPECT_EQ(FormatAmount(c.units), c.text);
    Result<uint64_t> back = ParseAmount(FormatAmount(c.units));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c.units);
  }
}

TEST(AmountTest, AddUnitsRefusesOverflow) {
  uint64_t sum = 7;
  EXPECT_TRUE(AddUnits(1, 2, &sum));
  EXPECT_EQ(sum, 3u);
  EXPECT_TRUE(AddUnits(std::numeric_limits<uint64_t>::max() - 1, 1, &sum));
  EXPECT_FALSE(AddUnits(std::numeric_limits<uint64_t>::max(), 1, &sum));
}

}  // namespace
}  // namespace vlt::ledger
