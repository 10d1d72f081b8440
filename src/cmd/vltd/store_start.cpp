/*
 * Opens the node's block store in three steps, each relying on the one before: open the database,
 * check the stored chain, then cut it back if a height was asked for. A failure in any step ends
 * the process through FatalUserError, and the code after those calls relies on that, since it uses
 * the results without testing them again.
 */
#include "cmd/vltd/store_start.h"

#include "cmd/vltd/node.h"
#include "config/config.h"
#include "log/logger.h"
#include "storage/chain_check.h"
#include "storage/db.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace vlt::node {

// Empty text succeeds with no height, which keeps "not asked for" apart from height 0, which keeps
// block 0 alone. The whole text must be digits: "12x" stops short of the end, and "-1" or a number
// beyond 64 bits sets ec.
Result<std::optional<uint64_t>> ParseResyncHeight(std::string_view text) {
  if (text.empty()) return std::optional<uint64_t>();
  uint64_t h = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), h);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Errorf("-resync-from-height {}: want a block height (0 or more)", text);
  }
  return std::optional<uint64_t>(h);
}

std::unique_ptr<storage::Database> OpenStore(const config::Config& cfg,
                                             const std::shared_ptr<log::Logger>& logger,
                                             const StoreStart& start) {
  storage::Options options = storage::DefaultConfig(cfg.DataDir);
  options.Logger = logger;
  options.Reindex = start.reindex;
  // Cast only when positive, because a negative number would wrap to a huge unsigned reserve.
  options.DiskReserveBytes = cfg.DiskReserveBytes > 0 ? static_cast<uint64_t>(cfg.DiskReserveBytes) : 0;
  // Keeping a prefix is the operator's choice: the part of a damaged log
  // before the damage is then good enough to keep.
  options.TolerateDamagedLog = start.resyncFromHeight.has_value();
  storage::StoreDamage damage;
  auto opened = StartWithSignalsBlocked([&] { return storage::Database::Open(options, &damage); });
  if (!opened) {
    if (!damage.what.empty()) logger->FatalUserError(damage.Line());
    logger->FatalUserError("Failed to open database", {log::Err(opened.error())});
  }
  std::unique_ptr<storage::Database> db = std::move(*opened);

  storage::ChainCheckOptions check;
  // A count of 0 asks for the whole chain, so the configured number is raised to at least 1 to
  // keep it from meaning that.
  check.blocks = start.verifyChain ? 0 : static_cast<uint64_t>(std::max<int64_t>(cfg.ChainCheckBlocks, 1));
  check.upTo = start.resyncFromHeight;
  check.logger = logger;
  // Runs before the cut below, so damage reported here ends the start with no block dropped by
  // TruncateAbove.
  if (auto found = storage::CheckChain(*db, check)) logger->FatalUserError(found->Line());

  if (start.resyncFromHeight) {
    auto tip = db->TipPointer();
    if (!tip) logger->FatalUserError("Failed to read the chain's tip", {log::Err(tip.error())});
    // An empty store has no tip and takes the other branch. With the tip at 120 and a height of
    // 100, blocks 101-120 go; with the tip at 100 nothing does. As the tip is above keep, keep + 1
    // cannot overflow.
    if (*tip && **tip > *start.resyncFromHeight) {
      const uint64_t keep = *start.resyncFromHeight;
      if (auto st = db->TruncateAbove(keep); !st) {
        logger->FatalUserError("Failed to cut the chain back", {log::Err(st.error())});
      }
      logger->Warn(fmt::format("Kept blocks 0-{} and dropped blocks {}-{}: the rest of the chain "
                               "is fetched from peers",
                               keep, keep + 1, **tip));
    } else {
      logger->Info(fmt::format("Nothing to drop: the stored chain ends at height {}",
                               *tip ? **tip : 0));
    }
  }
  return db;
}

}  // namespace vlt::node
