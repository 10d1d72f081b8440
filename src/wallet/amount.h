// Coin amounts as a person writes them, and back.
//
// The ledger counts base units; one coin is 100000000 of them. A person
// writes coins as an exact decimal with at most eight places ("1.5",
// "0.00000001", "12"). Parsing is exact integer arithmetic from the digits:
// no floating point is involved anywhere, so "0.1" is 10000000 units and
// nothing else.
//
// Thread-safety: pure functions.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vlt::wallet {

inline constexpr uint64_t kUnitsPerCoin = 100000000;
inline constexpr int kAmountDecimals = 8;

// Parses coins ("DIGITS" or "DIGITS.DIGITS", at most eight after the point)
// into base units. Refused, with a message that names the text: an empty
// text, a sign, white space, an exponent, a point without digits on both
// sides, more than eight decimal places, and a value above 2^64-1 units.
Result<uint64_t> ParseAmount(std::string_view text);

// Base units as coins with exactly eight decimals ("1.50000000"), exact for
// every 64-bit value.
std::string FormatCoins(uint64_t units);

// a + b, or nothing when the sum does not fit 64 bits.
bool AddUnits(uint64_t a, uint64_t b, uint64_t* sum);

}  // namespace vlt::wallet
