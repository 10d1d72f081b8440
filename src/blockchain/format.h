// Text forms of chain values shown to clients.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace vlt::blockchain {

// An amount in base units as coins with exactly eight decimals: the amount
// converted to a double, divided by 1e8 and rounded to eight places
// (100000000 -> "1.00000000", 1 -> "0.00000001"). Amounts above 2^53 lose
// their last digits to the double, by design of the client-facing form.
// Locale-independent.
std::string FormatAmount(uint64_t amount);

}  // namespace vlt::blockchain
