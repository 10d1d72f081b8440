// Coin amounts typed by a person: exact decimals to base units and back.

#include "wallet/amount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vlt::wallet {
namespace {

// Pins the conversion between decimal text and a 64-bit count of base units, 100000000 to the
// coin. Tables of accepted and refused texts go through ParseAmount; FormatCoins is compared with
// fixed strings and its output is parsed again, so the two must agree; AddUnits is tried at the
// edge of the range. The tests share no state and can run in any order.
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
    // The message has to quote the text as typed, so a leading or trailing space stays visible;
    // the next check then tells one reason for refusal from another.
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr("invalid amount \"" + c.text + "\""));
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr(c.why));
  }
}

TEST(AmountTest, FormatsExactlyAndRoundTrips) {
  EXPECT_EQ(FormatCoins(0), "0.00000000");
  EXPECT_EQ(FormatCoins(1), "0.00000001");
  EXPECT_EQ(FormatCoins(150000000), "1.50000000");
  // Where a double would no longer hold every unit.
  EXPECT_EQ(FormatCoins(std::numeric_limits<uint64_t>::max()), "184467440737.09551615");
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; a detour through
  // one would give back 9007199254740992.
  for (uint64_t units : {uint64_t{0}, uint64_t{1}, uint64_t{9007199254740993},
                         std::numeric_limits<uint64_t>::max()}) {
    Result<uint64_t> back = ParseAmount(FormatCoins(units));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, units);
  }
}

TEST(AmountTest, AddUnitsRefusesOverflow) {
  // Starts at 7 so that the 3 below shows AddUnits storing the result, not adding to what was
  // there.
  uint64_t sum = 7;
  EXPECT_TRUE(AddUnits(1, 2, &sum));
  EXPECT_EQ(sum, 3u);
  EXPECT_TRUE(AddUnits(std::numeric_limits<uint64_t>::max() - 1, 1, &sum));
  // One unit more would wrap to 0, so the call has to report it.
  EXPECT_FALSE(AddUnits(std::numeric_limits<uint64_t>::max(), 1, &sum));
}

}  // namespace
}  // namespace vlt::wallet
