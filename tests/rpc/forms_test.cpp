// Parameter and value forms: the checked double-to-integer conversion and the
// rules built on it, hex parameters and type names.

#include "rpc/forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vlt::rpc {
namespace {

// Checks the number, hex and name helpers at the edges of their ranges, where a wrong comparison
// or an unchecked cast would show. TruncateToInteger reports a value that does not fit as nullopt,
// whereas CodeParam and HeightParam turn it into an ordinary return value, 0 or kNoBlockHeight.
// The powers of two below are exact as doubles, so the tests can sit right on a limit.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const double k2p31 = std::ldexp(1.0, 31);
const double k2p63 = std::ldexp(1.0, 63);
const double k2p64 = std::ldexp(1.0, 64);

TEST(TruncateToInteger, BoundsAreExact) {
  // int32: [-2^31, 2^31 - 1] after truncation toward zero.
  EXPECT_EQ(TruncateToInteger<int32_t>(2147483647.9), 2147483647);
  EXPECT_EQ(TruncateToInteger<int32_t>(-2147483648.9), -2147483648);
  EXPECT_EQ(TruncateToInteger<int32_t>(k2p31), std::nullopt);
  // -2147483649 is exact as a double, so this is the first whole number below the range.
  EXPECT_EQ(TruncateToInteger<int32_t>(-k2p31 - 1), std::nullopt);
  // uint64: the largest double below 2^64 fits, 2^64 does not.
  EXPECT_EQ(TruncateToInteger<uint64_t>(std::nextafter(k2p64, 0.0)), 18446744073709549568ULL);
  EXPECT_EQ(TruncateToInteger<uint64_t>(k2p64), std::nullopt);
  EXPECT_EQ(TruncateToInteger<uint64_t>(-0.9), 0U);  // truncates to -0
  EXPECT_EQ(TruncateToInteger<uint64_t>(-1.0), std::nullopt);
  for (double bad : {kInf, -kInf, kNaN}) {
    EXPECT_EQ(TruncateToInteger<int32_t>(bad), std::nullopt) << bad;
    EXPECT_EQ(TruncateToInteger<uint64_t>(bad), std::nullopt) << bad;
  }
}

// -2.9 truncates to -2, whose low eight bits are 254. Values outside int32 give 0 instead of
// wrapping: the low bits of -2^31 - 1 would be 255, yet 0 is expected.
TEST(CodeParam, TruncatesThenKeepsLowEightBits) {
  const struct {
    double in;
    uint8_t want;
  } cases[] = {
      {2, 2},       {2.9, 2},     {257, 1},           {-1, 255},         {-2.9, 254},
      {255, 255},   {256, 0},     {0.5, 0},           {-0.5, 0},         {1.9, 1},
      {7, 7},       {2147483647, 255},  {-2147483648.0, 0},
      {k2p31, 0},   {-k2p31 - 1, 0},    {1e300, 0},   {-1e300, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeParam(c.in), c.want) << c.in;
}

// The sign is judged before truncation: -0.5 names no block, although TruncateToInteger<uint64_t>
// turns -0.9 into 0.
TEST(HeightParam, TruncatesOverTheFullUnsignedRange) {
  const struct {
    double in;
    uint64_t want;
  } cases[] = {
      {0, 0},
      {1.7, 1},
      {2.9, 2},
      {k2p63, 9223372036854775808ULL},  // from 2^63 up as unsigned values
      {1.8e19, 18000000000000000000ULL},
      {-1, kNoBlockHeight},
      {-0.5, kNoBlockHeight},  // any negative number names no block
      {-1e300, kNoBlockHeight},
      {k2p64, kNoBlockHeight},
      {1e300, kNoBlockHeight},
  };
  for (const auto& c : cases) EXPECT_EQ(HeightParam(c.in), c.want) << c.in;
}

// Empty text is valid and gives no bytes, which differs from the nullopt for bad input. Prefixes,
// signs and spaces are refused.
TEST(DecodeHex, AcceptsBothCasesRefusesOddAndNonHex) {
  EXPECT_EQ(DecodeHex(""), ledger::Bytes{});
  EXPECT_EQ(DecodeHex("00ff7F"), (ledger::Bytes{0x00, 0xff, 0x7f}));
  EXPECT_EQ(DecodeHex("AbCd"), (ledger::Bytes{0xab, 0xcd}));
  for (std::string_view bad : {"0", "abc", "0g", "zz", " 00", "00 ", "0x00", "+1"}) {
    EXPECT_EQ(DecodeHex(bad), std::nullopt) << bad;
  }
}

TEST(FillHash32, PadsShortAndDropsExtraBytes) {
  ledger::Hash32 want{};
  EXPECT_EQ(FillHash32({}), want);
  const ledger::Bytes three{1, 2, 3};
  want[0] = 1, want[1] = 2, want[2] = 3;
  EXPECT_EQ(FillHash32(three), want);
  ledger::Bytes forty(40);
  // Each byte holds its own index, so a shifted copy would be noticed; bytes 32 to 39 must be
  // dropped.
  for (size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<uint8_t>(i);
  const ledger::Hash32 filled = FillHash32(forty);
  for (size_t i = 0; i < filled.size(); ++i) EXPECT_EQ(filled[i], i);
}

TEST(HexLower, TwoLowercaseDigitsPerByte) {
  EXPECT_EQ(HexLower({}), "");
  const ledger::Bytes b{0x00, 0x0a, 0xff, 0x10};
  EXPECT_EQ(HexLower(b), "000aff10");
}

// 3 and 5 are the first codes past the known key and transaction types.
TEST(TypeNames, KnownCodesAndUnknown) {
  EXPECT_EQ(keyTypeName(0), "ML-DSA-44");
  EXPECT_EQ(keyTypeName(1), "Falcon-512");
  EXPECT_EQ(keyTypeName(2), "Ed25519");
  EXPECT_EQ(keyTypeName(3), "Unknown");
  EXPECT_EQ(keyTypeName(255), "Unknown");
  EXPECT_EQ(txTypeName(0), "Transfer");
  EXPECT_EQ(txTypeName(1), "Coinbase");
  EXPECT_EQ(txTypeName(2), "ProofAnchor");
  EXPECT_EQ(txTypeName(3), "IdentityRegister");
  EXPECT_EQ(txTypeName(4), "MultiSig");
  EXPECT_EQ(txTypeName(5), "Unknown");
}

}  // namespace
}  // namespace vlt::rpc
