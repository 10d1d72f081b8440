#include "common/chain_setup.h"

#include "blockchain/chain.h"
#include "ledger/block.h"
#include "ledger/transaction.h"
#include "keys/hex.h"
#include "ledger/block.h"
#include "ledger/transaction.h"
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
  if (chain == nullptr) return;
  build(*chain);
  chain.reset();
  ASSERT_TRUE(db->Close().ok());
}

}  // namespace

void WriteChain(const std::filesystem::path& dataDir, const config::Config& cfg,
                const std::function<void(blockchain::Chain&)>& build) {
  log::SetPlainHookForTest([](std::string_view) {});
  WriteChainSilenced(dataDir, cfg, build);
  log::SetPlainHookForTest(nullptr);
}

keys::Key ProducerKey(uint8_t seedByte) {
  std::array<uint8_t, keys::kSeedSize> seed;
  seed.fill(seedByte);
  return std::move(*keys::Key::FromSeed(ledger::KeyTypeMLDSA44, seed));
}

ledger::Block PeerBlockOnTip(const blockchain::Chain& chain, uint64_t height, uint64_t payout,
                             std::vector<ledger::Transaction> txs) {
  ledger::Block b;
  txs.insert(txs.begin(), ledger::NewCoinbaseTransaction(height, "peer", payout, "peer"));
  b.Header.Version = 1;
  b.Header.PrevBlockHash = ledger::Hash(*chain.GetBestBlock());
  b.Header.Timestamp = chain.GetBestBlock()->Header.Timestamp;
  b.Header.Difficulty = ledger::kGenesisDifficulty;
  b.Header.Height = height;
  b.Header.TxCount = static_cast<uint32_t>(txs.size());
  b.Transactions = std::move(txs);
  b.Header.MerkleRoot = ledger::CalculateMerkleRoot(b);
  return b;
}

std::string ProducerEntry(uint8_t seedByte) {
  return "ml-dsa-44:" + keys::ToHex(ProducerKey(seedByte).publicKey());
}

ledger::Block NextBlock(const ledger::Block& tip, const std::string& to, uint64_t payout,
                        std::vector<ledger::Transaction> txs) {
  ledger::Block b;
  const uint64_t h = tip.Header.Height + 1;
  txs.insert(txs.begin(), ledger::NewCoinbaseTransaction(h, to, payout, "forged"));
  b.Header.Version = 1;
  b.Header.PrevBlockHash = ledger::Hash(tip);
  b.Header.Timestamp = tip.Header.Timestamp;
  b.Header.Difficulty = tip.Header.Difficulty;
  b.Header.Nonce = 1;
  b.Header.Height = h;
  b.Header.TxCount = static_cast<uint32_t>(txs.size());
  b.Transactions = std::move(txs);
  b.Header.MerkleRoot = ledger::CalculateMerkleRoot(b);
  return b;
}

}  // namespace vlt::testutil
