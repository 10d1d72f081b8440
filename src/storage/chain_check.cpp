#include "storage/chain_check.h"

#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "ledger/validation.h"
#include "storage/db.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace vlt::storage {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressEvery = std::chrono::seconds(5);

// Damage at `height`: the blocks below it are kept, or none at height 0.
StoreDamage At(uint64_t height, std::string what) {
  StoreDamage d{std::move(what), fmt::format("height {}", height)};
  if (height > 0) {
    d.remedy = StoreDamage::Remedy::Resync;
    d.keep = height - 1;
  }
  return d;
}

// The checks of one block on its own (no neighbours).
std::optional<std::string> BlockProblem(const ledger::Block& block, uint64_t height) {
  if (block.Header.Height != height) {
    return fmt::format("the block stored at height {} says it is block {}", height,
                       block.Header.Height);
  }
  if (block.Transactions) {
    const auto& txs = *block.Transactions;
    for (size_t k = 0; k < txs.size(); ++k) {
      const std::optional<ledger::Hash32> made = ledger::MakerHash(txs[k]);
      if (made && *made != txs[k].TxHash) {
        return fmt::format("transaction {} of block {} does not match its hash {}", k, height,
                           ledger::HexHash(txs[k].TxHash));
      }
    }
  }
  if (ledger::CalculateMerkleRoot(block) != block.Header.MerkleRoot) {
    return fmt::format("the transactions of block {} do not match its merkle root", height);
  }
  return std::nullopt;
}

}  // namespace

std::optional<StoreDamage> CheckChain(Database& db, const ChainCheckOptions& options) {
  const Result<std::optional<uint64_t>> pointer = db.TipPointer();
  if (!pointer) return StoreDamage{pointer.error().message(), "best-block pointer"};
  if (!*pointer) {
    // A new store has neither; blocks without a pointer would be written
    // over by a new genesis block.
    if (db.GetBlockJSON(0)) {
      return StoreDamage{"blocks are stored but the best-block pointer is missing",
                         "best-block pointer"};
    }
    return std::nullopt;
  }
  const uint64_t tip = **pointer;
  const uint64_t top = options.upTo ? std::min(*options.upTo, tip) : tip;
  const uint64_t from =
      options.blocks == 0 || top < options.blocks ? 0 : top - options.blocks + 1;
  const std::optional<uint64_t> indexed = db.IndexedHeight();
  const std::shared_ptr<log::Logger>& logger = options.logger;
  if (logger) {
    logger->Info(fmt::format("Checking the chain: blocks {}-{}{}", from, top,
                             from == 0 ? " (all)" : ""));
  }

  // The block below `from` is read for the link only.
  const uint64_t start = from > 0 ? from - 1 : 0;
  BlockIterator it = db.Blocks(start);
  std::optional<ledger::Block> previous;
  auto lastProgress = Clock::now();
  // A chunk read fails as a whole: from the first failure on, each block is
  // read on its own, so the damage is placed at its height.
  bool pointReads = false;
  for (uint64_t h = start;; ++h) {
    Result<std::string> text = pointReads ? db.GetBlockJSON(h) : it.NextJSON();
    if (!text && !pointReads && !text.error().Is(ErrNotFound())) {
      pointReads = true;
      text = db.GetBlockJSON(h);
    }
    if (!text) {
      if (text.error().Is(ErrNotFound())) {
        return At(h, h == tip ? fmt::format("the best-block pointer names block {}, which is not "
                                            "stored",
                                            h)
                              : fmt::format("block {} is missing", h));
      }
      return At(h, fmt::format("block {} does not read: {}", h, text.error().message()));
    }
    Result<ledger::Block> block = ledger::DecodeBlock(*text, json::Reader::kUnlimited);
    if (!block) {
      return At(h, fmt::format("block {} does not decode: {}", h, block.error().message()));
    }
    if (auto problem = BlockProblem(*block, h)) return At(h, std::move(*problem));
    const ledger::Hash32 hash = ledger::Hash(*block);
    if (previous && block->Header.PrevBlockHash != ledger::Hash(*previous)) {
      return At(h, fmt::format("block {} does not link to block {}", h, h - 1));
    }
    if (indexed && *indexed >= h) {
      Result<uint64_t> at = db.GetHeightByBlockHash(hash);
      if (!at || *at != h) {
        // The text no longer gives the hash the block was stored with.
        return At(h, fmt::format("block {} hashes to {}, which is not the hash it was stored with",
                                 h, ledger::HexHash(hash)));
      }
    }
    if (h == top) break;
    previous = std::move(*block);
    if (logger && Clock::now() - lastProgress >= kProgressEvery) {
      lastProgress = Clock::now();
      logger->Info(fmt::format("Checking the chain: block {} of {}", h, top));
    }
  }
  if (logger) logger->Info(fmt::format("Chain checked: blocks {}-{} are sound", from, top));
  return std::nullopt;
}

}  // namespace vlt::storage
