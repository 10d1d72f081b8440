// The start-up check of the stored chain, run after the store opens and
// before the chain is loaded from it: the best-block pointer names a stored
// block, and every block checked decodes, sits under its own height, holds
// transactions whose hashes match their contents and a merkle root that
// matches those hashes, links to the block below it, and has the hash the
// transaction index recorded for it when it was stored (so a header changed
// afterwards is found even at the tip, which no block links to yet).
//
// By default the last `blocks` blocks up to the pointer are checked (the
// start-up replay reads the rest and refuses a block that does not read);
// `blocks` 0 checks the whole chain. A progress line every few seconds.
//
// Thread-safety: reads the store only; run it before anything writes.
#pragma once

#include "log/logger.h"
#include "storage/damage.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace vlt::storage {

class Database;

struct ChainCheckOptions {
  // The last this many blocks up to the top; 0: every block.
  uint64_t blocks = 100;
  // Check up to this height instead of the pointer's (when it is lower): a
  // start that keeps only this prefix of the chain.
  std::optional<uint64_t> upTo;
  // Progress lines; null: none.
  std::shared_ptr<log::Logger> logger;
};

// What is wrong with the first block found unsound (with the height below it
// to keep, when there is a sound block below), or nothing. An empty store is
// sound; blocks without a pointer are not.
std::optional<StoreDamage> CheckChain(Database& db, const ChainCheckOptions& options);

}  // namespace vlt::storage
