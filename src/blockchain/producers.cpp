#include "blockchain/producers.h"

#include "config/config.h"

namespace vlt::blockchain {

uint64_t ProducerTimeoutSeconds(const config::Config& cfg) {
  if (cfg.ProducerTimeout > 0) return static_cast<uint64_t>(cfg.ProducerTimeout);
  if (cfg.BlockTime > 0) return 3 * static_cast<uint64_t>(cfg.BlockTime);
  return 30;
}

}  // namespace vlt::blockchain
