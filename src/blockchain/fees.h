// Fees as the node ranks and collects them: what a transaction declares,
// its rate per encoded byte, and sums that refuse to wrap.
//
// Thread-safety: pure functions over values.
#pragma once

#include "ledger/records.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vlt::blockchain {

// The fee a payload declares; 0 for a record without one (a coinbase) and
// for a payload that is none of the typed records (such a transaction fails
// validation anyway).
uint64_t DeclaredFee(const ledger::TypedRecord& record);
uint64_t DeclaredFee(const std::optional<ledger::TypedRecord>& record);

// Base units per encoded byte, rounded down; 0 for an empty encoding.
constexpr uint64_t FeeRate(uint64_t fee, size_t bytes) {
  return bytes == 0 ? 0 : fee / static_cast<uint64_t>(bytes);
}

// `*sum += add` when the result fits in 64 bits; false (and `*sum`
// unchanged) when it would not.
[[nodiscard]] constexpr bool AddFee(uint64_t* sum, uint64_t add) {
  if (add > UINT64_MAX - *sum) return false;
  *sum += add;
  return true;
}

}  // namespace vlt::blockchain
