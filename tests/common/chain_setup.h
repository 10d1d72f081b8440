// Chains made with the library itself: on a store a test drives in-process,
// or written into a node's data directory before the node runs; and the
// ML-DSA-44 keys of named producers.
//
//   config::Config cfg;
//   cfg.MinerAddress = std::string(testutil::kTestMinerAddress);
//   ASSERT_NO_FATAL_FAILURE(testutil::WriteChain(node.dataDir(), cfg, [&](blockchain::Chain& c) {
//     blockchain::Miner(c).MineBlock();
//   }));
//   ASSERT_TRUE(node.Start());  // starts on the chain written above
//
// Thread-safety: one thread at a time; WriteChain replaces the plain log
// hook for its duration.
#pragma once

#include "config/config.h"
#include "keys/key.h"
#include "storage/db.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vlt::blockchain {
class Chain;
}

namespace vlt::testutil {

// Opens the store `store` describes and makes the chain there with `cfg`
// (a new store starts with its genesis block), into `db` and `chain`. A
// store or chain that cannot be made is a fatal test failure: wrap the call
// in ASSERT_NO_FATAL_FAILURE, or leave it last in a SetUp.
void OpenChain(const storage::Config& store, const config::Config& cfg,
               std::unique_ptr<storage::Database>* db, std::unique_ptr<blockchain::Chain>* chain);

// Opens the store at `dataDir` (unsynced writes: it is closed cleanly
// before anyone reads it), makes the chain there with `cfg` (a new one
// starts with its genesis block), runs `build` on it and closes the store.
// The chain's plain log lines are dropped meanwhile. A store or chain that
// cannot be made is a fatal test failure: wrap the call in
// ASSERT_NO_FATAL_FAILURE.
void WriteChain(const std::filesystem::path& dataDir, const config::Config& cfg,
                const std::function<void(blockchain::Chain&)>& build);

// The ML-DSA-44 key whose 32-byte seed is `seedByte` repeated.
keys::Key ProducerKey(uint8_t seedByte);
// Its entry in a `producers` list: "ml-dsa-44:" and the public key in hex.
std::string ProducerEntry(uint8_t seedByte);

}  // namespace vlt::testutil
