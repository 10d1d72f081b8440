// Named block producers as the node applies them: the list and its turn
// schedule live in keys/producer_list.h (the wallet checks seals offline
// with them); the stand-in wait comes from the configuration here.
//
// Thread-safety: pure functions.
#pragma once

#include "keys/producer_list.h"

#include <cstdint>

namespace vlt::config {
struct Config;
}

namespace vlt::blockchain {

using keys::ProducerKey;
using keys::ProducerKeyTypeName;
using keys::ProducerSet;

// The configured stand-in wait in seconds: producer_timeout when positive,
// else three block times (and 30 s when block_time is not positive either).
uint64_t ProducerTimeoutSeconds(const config::Config& cfg);

}  // namespace vlt::blockchain
