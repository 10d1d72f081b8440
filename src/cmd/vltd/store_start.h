// Opening the node's block store at start-up: the store's own checks at
// open, the check of the stored chain, and -resync-from-height, which cuts a
// damaged chain back to a sound prefix that peers then extend.
//
// A damaged store ends the process with the one line of
// storage::StoreDamage::Line (what, where, what to do); the node never
// starts on a chain shorter than, or different from, the one it stored,
// except by the operator's -resync-from-height.
//
// Runs on the main thread before anything else uses the store.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace vlt::config {
struct Config;
}
namespace vlt::log {
class Logger;
}
namespace vlt::storage {
class Database;
}

namespace vlt::node {

struct StoreStart {
  bool reindex = false;      // rebuild the transaction index
  bool verifyChain = false;  // check every block, not only the last ones
  std::optional<uint64_t> resyncFromHeight;  // keep blocks 0..H only
};

// The -resync-from-height value: a decimal height.
Result<std::optional<uint64_t>> ParseResyncHeight(std::string_view text);

// The open, checked store; the process ends (status 1, one line) when it
// cannot be opened or is damaged.
std::unique_ptr<storage::Database> OpenStore(const config::Config& cfg,
                                             const std::shared_ptr<log::Logger>& logger,
                                             const StoreStart& start);

}  // namespace vlt::node
