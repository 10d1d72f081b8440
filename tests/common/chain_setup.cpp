#include "common/chain_setup.h"

#include "blockchain/chain.h"
#include "log/plain.h"
#include "storage/db.h"
#include "wallet/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <utility>

namespace vlt::testutil {

namespace {

void WriteChainSilenced(const std::filesystem::path& dataDir, const config::Config& cfg,
                        const std::function<void(blockchain::Chain&)>& build) {
  storage::Config opts = storage::DefaultConfig(dataDir.string());
  opts.SyncWrites = false;
  auto db = storage::Database::Open(opts);
  ASSERT_TRUE(db.ok()) << db.error().message();
  {
    auto chain = blockchain::Chain::New(**db, cfg);
    ASSERT_TRUE(chain.ok()) << chain.error().message();
    build(**chain);
  }
  ASSERT_TRUE((*db)->Close().ok());
}

}  // namespace

void WriteChain(const std::filesystem::path& dataDir, const config::Config& cfg,
                const std::function<void(blockchain::Chain&)>& build) {
  log::SetPlainHookForTest([](std::string_view) {});
  WriteChainSilenced(dataDir, cfg, build);
  log::SetPlainHookForTest(nullptr);
}

wallet::Key ProducerKey(uint8_t seedByte) {
  std::array<uint8_t, wallet::kSeedSize> seed;
  seed.fill(seedByte);
  return std::move(*wallet::Key::FromSeed(ledger::KeyTypeMLDSA44, seed));
}

std::string ProducerEntry(uint8_t seedByte) {
  return "ml-dsa-44:" + wallet::ToHex(ProducerKey(seedByte).publicKey());
}

}  // namespace vlt::testutil
