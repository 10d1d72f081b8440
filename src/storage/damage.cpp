/*
 * Turns a damage record into the one line an operator reads, choosing the advice by remedy; only
 * Resync uses `keep`.
 */
#include "storage/damage.h"

#include <fmt/format.h>

namespace vlt::storage {

std::string StoreDamage::Line() const {
  std::string remedyText;
  switch (remedy) {
    case Remedy::Resync:
      // {0} prints `keep` twice: damage found at height 27 sets keep to 26, giving
      // "-resync-from-height 26 to keep blocks 0-26".
      remedyText = fmt::format(
          "restore a backup (made with vltd -backup or system_backup), or start once with "
          "-resync-from-height {0} to keep blocks 0-{0} and fetch the rest from peers",
          keep);
      break;
    case Remedy::Reindex:
      remedyText = "start once with -reindex to rebuild the transaction index, or restore a backup";
      break;
    case Remedy::Restore:
      remedyText =
          "restore a backup (made with vltd -backup or system_backup), or move the data "
          "directory aside and start afresh to fetch the whole chain from peers";
      break;
  }
  return fmt::format("Store damaged: {} ({}); {}", what, where, remedyText);
}

}  // namespace vlt::storage
