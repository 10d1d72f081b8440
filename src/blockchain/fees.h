// Fees as the node ranks and collects them: what a transaction declares,
// its rate per encoded byte, and sums that refuse to wrap.
//
// Thread-safety: pure functions over values.
#pragma once

#include "blockchain/mempool.h"
#include "config/config.h"
#include "ledger/records.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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

// Transactions a mined block carries besides its coinbase:
// max_block_transactions, 1000 when it is not set.
size_t BlockCapacity(const config::Config& config);

// The fee rate that would have put a transaction into one of the next
// `blocks` blocks (at least 1), from what the node sees:
//   - the pool: with `rates` (the pending rates in rank order) filling
//     `blocks` blocks of `capacity`, a newcomer must beat the last one that
//     would be carried (an equal rate goes behind it): that rate plus 1;
//     a pool that does not fill them asks nothing;
//   - the recent blocks (oldest first): over each run of `blocks`
//     consecutive ones, a block that was not full took every pending
//     transaction (it asks nothing), a full one asked its lowest rate plus
//     1; a run asks the least of its blocks, and the history asks the
//     median (the lower middle) of its runs;
// and never less than `minFeeRate`. The largest of the three.
uint64_t EstimateFeeRate(std::span<const uint64_t> rates,
                         std::span<const Mempool::CarriedBlock> recent, size_t capacity,
                         size_t blocks, uint64_t minFeeRate);

// EstimateFeeRate over a live pool, with what a caller reports beside it.
struct FeeEstimate {
  uint64_t feeRate = 0;
  size_t blocks = 1;
  size_t pending = 0;   // transactions in the pool
  size_t capacity = 0;  // BlockCapacity
};
FeeEstimate EstimateFee(const Mempool& pool, const config::Config& config, size_t blocks);

}  // namespace vlt::blockchain
