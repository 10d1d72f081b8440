/*
 * Opens stores and makes chains on them for tests, and derives producer keys from a repeated seed
 * byte. WriteChain installs a log hook around WriteChainSilenced, which opens through OpenChain,
 * runs the callback and closes.
 */
#include "common/chain_setup.h"

#include "blockchain/chain.h"
#include "keys/hex.h"
#include "log/plain.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <utility>

namespace vlt::testutil {

void OpenChain(const storage::Config& store, const config::Config& cfg,
               std::unique_ptr<storage::Database>* db, std::unique_ptr<blockchain::Chain>* chain) {
  auto opened = storage::Database::Open(store);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  *db = std::move(*opened);
  auto made = blockchain::Chain::New(**db, cfg);
  ASSERT_TRUE(made.ok()) << made.error().message();
  *chain = std::move(*made);
}

namespace {

void WriteChainSilenced(const std::filesystem::path& dataDir, const config::Config& cfg,
                        const std::function<void(blockchain::Chain&)>& build) {
  storage::Config opts = storage::DefaultConfig(dataDir.string());
  opts.SyncWrites = false;
  std::unique_ptr<storage::Database> db;
  std::unique_ptr<blockchain::Chain> chain;
  OpenChain(opts, cfg, &db, &chain);
  // A fatal assertion in OpenChain returns only from OpenChain, so its failure is recognised here
  // by the chain still being null.
  if (chain == nullptr) return;
  build(*chain);
  // The chain was made on *db, so it is destroyed before the store closes.
  chain.reset();
  ASSERT_TRUE(db->Close().ok());
}

}  // namespace

void WriteChain(const std::filesystem::path& dataDir, const config::Config& cfg,
                const std::function<void(blockchain::Chain&)>& build) {
  log::SetPlainHookForTest([](std::string_view) {});
  // In a function of its own, so that a failed ASSERT there returns here and the hook is still
  // removed.
  WriteChainSilenced(dataDir, cfg, build);
  log::SetPlainHookForTest(nullptr);
}

keys::Key ProducerKey(uint8_t seedByte) {
  std::array<uint8_t, keys::kSeedSize> seed;
  seed.fill(seedByte);
  return std::move(*keys::Key::FromSeed(ledger::KeyTypeMLDSA44, seed));
}

std::string ProducerEntry(uint8_t seedByte) {
  return "ml-dsa-44:" + keys::ToHex(ProducerKey(seedByte).publicKey());
}

}  // namespace vlt::testutil
