// Construction, loading and the read-only queries of the chain manager.
#include "blockchain/chain.h"

#include "blockchain/identity.h"
#include "blockchain/mempool.h"
#include "ledger/address.h"
#include "ledger/block.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"
#include "log/plain.h"
#include "storage/db.h"

#include <mutex>
#include <shared_mutex>

namespace vlt::blockchain {

Blockchain::Blockchain(storage::Database& db, const config::Config& config)
    : db_(db),
      config_(config),
      utxoSet_(std::make_unique<ledger::UTXOSet>()),
      mempool_(std::make_unique<Mempool>()),
      identityRegistry_(std::make_unique<IdentityRegistry>()) {}

Blockchain::~Blockchain() { StopMining(); }

Result<std::unique_ptr<Blockchain>> Blockchain::New(storage::Database& db,
                                                     const config::Config& config) {
  std::unique_ptr<Blockchain> chain(new Blockchain(db, config));
  if (auto st = chain->loadState(); !st) {
    return Wrap("failed to load blockchain state", st.error());
  }
  if (chain->height_ == 0 && chain->bestBlock_ == nullptr) {
    if (auto st = chain->initializeGenesis(); !st) {
      return Wrap("failed to initialize genesis", st.error());
    }
  }
  return chain;
}

Status Blockchain::loadState() {
  auto best = db_.GetBestBlock();
  if (!best) {
    if (best.error().Is(storage::ErrNotFound())) return Ok();  // a new store
    return best.error();
  }
  height_ = best->Header.Height;
  bestBlock_ = std::make_shared<const ledger::Block>(std::move(*best));
  log::Plain("Loading UTXO set...");
  if (auto st = rebuildUTXOSet(); !st) return st;
  log::Plainf("Blockchain state loaded: height={}, utxos={}", height_, utxoSet_->Count());
  return Ok();
}

Status Blockchain::rebuildUTXOSet() {
  for (uint64_t h = 0; h <= height_; ++h) {
    auto block = db_.GetBlockByHeight(h);
    if (!block) return Wrap(fmt::format("failed to load block {}", h), block.error());
    (void)utxoSet_->ApplyBlock(*block);
    // The registry lives in memory only: replay the identity transactions of
    // every stored block so that DIDs and proofs survive a restart. Their
    // warnings were logged when the blocks were first appended.
    if (block->Transactions) {
      for (const auto& tx : *block->Transactions) {
        (void)identityRegistry_->ProcessIdentityTransaction(tx, h);
      }
    }
    if (h == UINT64_MAX) break;
  }
  return Ok();
}

ledger::Transaction Blockchain::makeCoinbase(uint64_t height, uint64_t reward,
                                             std::string_view extra) const {
  ledger::Transaction tx =
      ledger::NewCoinbaseTransaction(height, config_.MinerAddress, reward, extra);
  // A reward is only spendable with the key the address was derived from, so
  // the output names that key's scheme.
  const auto keyType = ledger::AddressKeyType(config_.MinerAddress);
  if (keyType && *keyType != ledger::KeyTypeMLDSA44) {
    auto& cb = std::get<ledger::Coinbase>(tx.Data);
    (*cb.Outputs)[0].KeyType = *keyType;
    tx.TxHash = {};
    tx.TxHash = ledger::Hash(tx);
  }
  return tx;
}

Status Blockchain::initializeGenesis() {
  log::Plain("Creating genesis block...");
  ledger::Block genesis = ledger::NewGenesisBlock(config_.MinerAddress);
  if (ledger::AddressKeyType(config_.MinerAddress).value_or(0) != ledger::KeyTypeMLDSA44) {
    auto& txs = *genesis.Transactions;
    txs[0] = makeCoinbase(0, ledger::kGenesisReward, "3 Vuzar Ovad - Genesis Block");
    genesis.Header.MerkleRoot = ledger::CalculateMerkleRoot(genesis);
  }
  if (auto st = db_.SaveBlock(genesis); !st) return st;
  (void)utxoSet_->ApplyBlock(genesis);
  bestBlock_ = std::make_shared<const ledger::Block>(std::move(genesis));
  height_ = 0;
  log::Plain("✅ Genesis block created at height 0");
  log::Plainf("   Hash: {}", ledger::HashString(*bestBlock_));
  log::Plain("   Genesis: December 5, 2025 (3 Vuzar Ovad)");
  return Ok();
}

void Blockchain::SetP2PServer(PeerNetwork network) { network_ = std::move(network); }

uint64_t Blockchain::GetHeight() const {
  std::shared_lock lock(mu_);
  return height_;
}

std::shared_ptr<const ledger::Block> Blockchain::GetBestBlock() const {
  std::shared_lock lock(mu_);
  return bestBlock_;
}

Result<ledger::Block> Blockchain::GetBlock(uint64_t height) const {
  return db_.GetBlockByHeight(height);
}

Result<std::pair<ledger::Transaction, uint64_t>> Blockchain::GetTransaction(
    const ledger::Hash32& hash) const {
  auto loc = db_.GetTxLocation(hash);
  if (!loc) return loc.error();
  auto block = db_.GetBlockByHeight(loc->Height);
  if (!block) return block.error();
  if (!block->Transactions || loc->Position >= block->Transactions->size()) {
    return storage::ErrNotFound();
  }
  return std::make_pair(std::move((*block->Transactions)[loc->Position]), loc->Height);
}

uint64_t Blockchain::GetBalance(std::string_view address) const {
  std::shared_lock lock(mu_);
  return utxoSet_->GetBalance(address);
}

std::vector<std::shared_ptr<const ledger::UTXO>> Blockchain::GetUTXOs(
    std::string_view address) const {
  std::shared_lock lock(mu_);
  return utxoSet_->GetByAddress(address);
}

Mempool& Blockchain::GetMempool() const { return *mempool_; }

IdentityRegistry& Blockchain::GetIdentityRegistry() const { return *identityRegistry_; }

}  // namespace vlt::blockchain
