// Amounts as text: base units shown as coins, and coins typed by a person
// read back as base units.
//
// The ledger counts base units; one coin is kUnitsPerCoin of them. The text
// form is an exact decimal: FormatAmount writes the whole coins, a point and
// exactly eight decimals, by integer arithmetic, so every 64-bit amount
// prints exactly; ParseAmount reads the same form (with up to eight
// decimals, none required) back from the digits, without floating point, so
// "0.1" is 10000000 units and nothing else. What FormatAmount writes,
// ParseAmount reads back to the same amount.
//
// The RPC answers and the wallet both write amounts through FormatAmount.
//
// Thread-safety: pure functions.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vlt::ledger {

inline constexpr uint64_t kUnitsPerCoin = 100000000;
inline constexpr int kAmountDecimals = 8;

// Base units as coins with exactly eight decimals, locale-independent:
// 0 -> "0.00000000", 1 -> "0.00000001", 100000000 -> "1.00000000",
// 2^64-1 -> "184467440737.09551615".
std::string FormatAmount(uint64_t units);

// Parses coins ("DIGITS" or "DIGITS.DIGITS", at most eight after the point)
// into base units. Refused, with a message that names the text: an empty
// text, a sign, white space, an exponent, a point without digits on both
// sides, more than eight decimal places, and a value above 2^64-1 units.
Result<uint64_t> ParseAmount(std::string_view text);

// *sum = a + b; false (and *sum unchanged) when the sum does not fit 64 bits.
bool AddUnits(uint64_t a, uint64_t b, uint64_t* sum);

}  // namespace vlt::ledger
