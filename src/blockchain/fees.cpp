/*
 * Works out what fee a record declares and what fee rate would get a newcomer mined soon.
 * EstimateFee clamps the request, draws pending rates and recent blocks from the pool, and hands
 * them to EstimateFeeRate, which does pure arithmetic on those values and reads no shared state
 * itself.
 */
#include "blockchain/fees.h"

#include <algorithm>
#include <variant>
#include <vector>

namespace vlt::blockchain {

uint64_t DeclaredFee(const ledger::TypedRecord& record) {
  return std::visit(
      [](const auto& r) -> uint64_t {
        // Decided at compile time for each record type, so a type with no Fee member still
        // compiles and yields 0.
        if constexpr (requires { r.Fee; }) {
          return r.Fee;
        } else {
          return 0;
        }
      },
      record);
}

uint64_t DeclaredFee(const std::optional<ledger::TypedRecord>& record) {
  return record ? DeclaredFee(*record) : 0;
}

size_t BlockCapacity(const config::Config& config) {
  constexpr size_t kDefault = 1000;
  return config.MaxBlockTransactions > 0 ? static_cast<size_t>(config.MaxBlockTransactions)
                                         : kDefault;
}

uint64_t EstimateFeeRate(std::span<const uint64_t> rates,
                         std::span<const Mempool::CarriedBlock> recent, size_t capacity,
                         size_t blocks, uint64_t minFeeRate) {
  blocks = std::max<size_t>(blocks, 1);
  capacity = std::max<size_t>(capacity, 1);
  uint64_t pool = 0;
  // Saturating: `blocks` comes from a client.
  const size_t room = blocks > SIZE_MAX / capacity ? SIZE_MAX : blocks * capacity;
  if (rates.size() >= room) {
    // With 2 blocks of 1000, this is rates[1999], the last one carried. The increment stops at
    // UINT64_MAX instead of wrapping to 0.
    const uint64_t last = rates[room - 1];
    pool = last == UINT64_MAX ? last : last + 1;
  }
  uint64_t history = 0;
  if (recent.size() >= blocks) {
    std::vector<uint64_t> runs;
    for (size_t start = 0; start + blocks <= recent.size(); ++start) {
      uint64_t run = UINT64_MAX;
      for (size_t k = start; k < start + blocks; ++k) {
        const Mempool::CarriedBlock& b = recent[k];
        const bool full = b.transactions >= capacity && b.lowestRate;
        const uint64_t asked =
            !full ? 0 : (*b.lowestRate == UINT64_MAX ? UINT64_MAX : *b.lowestRate + 1);
        run = std::min(run, asked);
      }
      runs.push_back(run);
    }
    std::sort(runs.begin(), runs.end());
    // There is at least one run here, since recent.size() >= blocks. Five recent blocks and blocks
    // = 2 give 4 runs, so index 1, the second smallest.
    history = runs[(runs.size() - 1) / 2];
  }
  return std::max({pool, history, minFeeRate});
}

FeeEstimate EstimateFee(const Mempool& pool, const config::Config& config, size_t blocks) {
  FeeEstimate out;
  out.blocks = std::max<size_t>(blocks, 1);
  out.capacity = BlockCapacity(config);
  // Must match the room EstimateFeeRate computes: with fewer rates than that, a full pool would
  // look unfilled there.
  const size_t room =
      out.blocks > SIZE_MAX / out.capacity ? SIZE_MAX : out.blocks * out.capacity;
  const std::vector<uint64_t> rates = pool.Rates(room);
  const std::vector<Mempool::CarriedBlock> recent = pool.RecentBlocks();
  out.pending = static_cast<size_t>(pool.Size());
  // A negative setting counts as 0; cast directly, it would become a huge floor.
  const uint64_t floor = config.MinRelayFeeRate > 0 ? static_cast<uint64_t>(config.MinRelayFeeRate) : 0;
  out.feeRate = EstimateFeeRate(rates, recent, out.capacity, out.blocks, floor);
  return out;
}

}  // namespace vlt::blockchain
