// Construction, loading (the replay of stored blocks is startup_replay.cpp's)
// and the read-only queries of the chain.
#include "blockchain/chain.h"

#include "blockchain/identity.h"
#include "blockchain/mempool.h"
#include "blockchain/producers.h"
#include "blockchain/seal.h"
#include "blockchain/seen.h"
#include "ledger/codec.h"
#include "ledger/address.h"
#include "ledger/block.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"
#include "ledger/validation.h"
#include "log/plain.h"
#include "storage/db.h"

#include <fstream>

namespace vlt::blockchain {
namespace {

// How many recently taken hashes are remembered: several minutes of blocks
// and a few full blocks' worth of transactions.
constexpr size_t kSeenBlocks = 1024;
constexpr size_t kSeenTransactions = 16384;
// A genesis file larger than this is not a genesis block.
constexpr std::streamsize kMaxGenesisFileBytes = 1 << 20;

// A setting that is not above zero leaves the default of MempoolLimits in place. Testing before
// the cast also keeps a negative number from becoming a huge size_t.
MempoolLimits LimitsOf(const config::Config& c) {
  MempoolLimits l;
  if (c.MempoolMaxTxs > 0) l.maxCount = static_cast<size_t>(c.MempoolMaxTxs);
  if (c.MempoolMaxBytes > 0) l.maxBytes = static_cast<size_t>(c.MempoolMaxBytes);
  return l;
}

}  // namespace

// Builds only the empty in-memory parts. producers_ and bestBlock_ are set later, in New, and
// methods such as checkBlockLocked dereference both without a null test, so a Chain is usable only
// once New has succeeded.
Chain::Chain(storage::Database& db, const config::Config& config)
    : db_(db),
      config_(config),
      utxoSet_(std::make_unique<ledger::UTXOSet>()),
      mempool_(std::make_unique<Mempool>(LimitsOf(config))),
      identityRegistry_(std::make_unique<IdentityRegistry>()),
      seenBlocks_(std::make_unique<SeenSet>(kSeenBlocks)),
      seenTxs_(std::make_unique<SeenSet>(kSeenTransactions)) {}

// Defined here, where the types behind the unique_ptr members are complete, as deleting them
// requires.
Chain::~Chain() = default;

Result<std::unique_ptr<Chain>> Chain::New(storage::Database& db, const config::Config& config) {
  // Declared before the lock below, so that an early return releases the lock before the chain,
  // and the mutex inside it, is destroyed.
  std::unique_ptr<Chain> chain(new Chain(db, config));
  auto producers = ProducerSet::Parse(config.Producers);
  if (!producers) return Wrap("invalid producers", producers.error());
  chain->producers_ = std::make_unique<ProducerSet>(std::move(*producers));
  // Nobody else can see the chain yet; the lock only states what is touched.
  WriterLock lock(chain->mu_);
  if (auto st = chain->loadState(); !st) {
    return Wrap("failed to load blockchain state", st.error());
  }
  // A store that holds only the genesis block also has height 0; the null bestBlock_ is what marks
  // a new store.
  if (chain->height_ == 0 && chain->bestBlock_ == nullptr) {
    if (auto st = chain->initializeGenesis(); !st) {
      return Wrap("failed to initialize genesis", st.error());
    }
  } else if (auto st = chain->checkStoredGenesis(); !st) {
    return st.error();
  }
  // Comes last because the snapshot copies genesisHash_, which initializeGenesis or
  // checkStoredGenesis has set just above.
  chain->publishTipLocked();
  return chain;
}

Result<ledger::Block> Chain::LoadGenesisFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Wrap("read genesis file", Errorf("cannot open {}", path));
  std::string text;
  // One byte more than the limit is asked for, so an oversized file shows itself without being
  // read whole: 1048576 bytes pass, while a longer file fills all 1048577 and is refused below.
  text.resize(static_cast<size_t>(kMaxGenesisFileBytes) + 1);
  in.read(text.data(), kMaxGenesisFileBytes + 1);
  // A file shorter than the buffer ends the read with eofbit and failbit set, which is the normal
  // case; only badbit means a real read error.
  if (in.bad()) return Wrap("read genesis file", Errorf("cannot read {}", path));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > static_cast<size_t>(kMaxGenesisFileBytes)) {
    return Wrap("read genesis file", Errorf("{} is larger than {} bytes", path, kMaxGenesisFileBytes));
  }
  auto block = ledger::DecodeBlock(text);
  if (!block) return Wrap("decode genesis file", block.error());
  if (auto st = CheckGenesis(*block); !st) return st.error();
  return block;
}

Status Chain::CheckGenesis(const ledger::Block& block) {
  if (block.Header.Height != 0) return Errorf("genesis block height is {}, not 0", block.Header.Height);
  if (block.Header.PrevBlockHash != ledger::Hash32{}) {
    return Error("genesis block previous hash is not zero");
  }
  // The size is tested before element 0 is read, so an empty list is refused rather than indexed.
  // The checks below rely on there being exactly one transaction.
  if (!block.Transactions || block.Transactions->size() != 1 ||
      (*block.Transactions)[0].Type != ledger::TxTypeCoinbase) {
    return Error("genesis block must hold exactly one transaction, a coinbase");
  }
  if (block.Header.TxCount != 1) {
    return Errorf("genesis block transaction count {} does not match its 1 transaction",
                  block.Header.TxCount);
  }
  if (block.Header.MerkleRoot != ledger::CalculateMerkleRoot(block)) {
    return Error("genesis block merkle root does not match its transactions");
  }
  if (auto st = ledger::ValidateCoinbase((*block.Transactions)[0]); !st) {
    return Wrap("genesis block coinbase", st.error());
  }
  return Ok();
}

// Besides checking, this sets genesisHash_ for a chain loaded from the store, with or without a
// genesis file configured. With a file, the stored block 0 must have the same hash, so a node does
// not start on the store of another chain.
Status Chain::checkStoredGenesis() {
  auto stored = db_.GetBlockByHeight(0);
  if (!stored) return Wrap("failed to load blockchain state", stored.error());
  genesisHash_ = ledger::HashString(*stored);
  if (config_.GenesisFile.empty()) return Ok();
  auto wanted = LoadGenesisFile(config_.GenesisFile);
  if (!wanted) return Wrap("failed to initialize genesis", wanted.error());
  const std::string wantedHash = ledger::HashString(*wanted);
  if (wantedHash != genesisHash_) {
    return Errorf("stored genesis block {} differs from the genesis file's {}", genesisHash_,
                  wantedHash);
  }
  return Ok();
}

// Takes mu_ itself, so it must not be called with that lock held; finishAppend calls it after the
// chain lock is released. It returns a copy because AdoptGenesis may replace the string.
std::string Chain::GenesisHash() const {
  ReaderLock lock(mu_);
  return genesisHash_;
}

// Block 0 may be replaced only while nothing is built on it, since block 1 names its hash as
// parent, and only when no genesis file fixes which one it must be.
bool Chain::adoptableLocked() const { return config_.GenesisFile.empty() && height_ == 0; }

// For a new store this succeeds with bestBlock_ still null, which tells New to create the genesis
// block.
Status Chain::loadState() {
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

ledger::Transaction Chain::MakeCoinbase(uint64_t height, uint64_t reward,
                                        std::string_view extra) const {
  ledger::Transaction tx =
      ledger::NewCoinbaseTransaction(height, config_.MinerAddress, reward, extra);
  // A reward is only spendable with the key the address was derived from, so
  // the output names that key's scheme.
  const auto keyType = ledger::AddressKeyType(config_.MinerAddress);
  // An address whose key type cannot be told keeps the output as NewCoinbaseTransaction made it.
  if (keyType && *keyType != ledger::KeyTypeMLDSA44) {
    auto& cb = std::get<ledger::Coinbase>(tx.Data);
    (*cb.Outputs)[0].KeyType = *keyType;
    // The hash made with the transaction predates the changed key type. It is cleared first so
    // that the old value cannot enter the new one.
    tx.TxHash = {};
    tx.TxHash = ledger::Hash(tx);
  }
  return tx;
}

Status Chain::initializeGenesis() {
  if (!config_.GenesisFile.empty()) {
    auto genesis = LoadGenesisFile(config_.GenesisFile);
    if (!genesis) return genesis.error();
    // The store is written before any member changes, so a failed write leaves the chain without a
    // tip.
    if (auto st = db_.Write({.block = &*genesis}); !st) return st;
    (void)utxoSet_->ApplyBlock(*genesis);
    // Hashed before the next line moves the block away.
    genesisHash_ = ledger::HashString(*genesis);
    bestBlock_ = std::make_shared<const ledger::Block>(std::move(*genesis));
    height_ = 0;
    log::Plainf("✅ Genesis block loaded from {}", config_.GenesisFile);
    log::Plainf("   Hash: {}", genesisHash_);
    return Ok();
  }
  log::Plain("Creating genesis block...");
  ledger::Block genesis = ledger::NewGenesisBlock(config_.MinerAddress);
  if (ledger::AddressKeyType(config_.MinerAddress).value_or(0) != ledger::KeyTypeMLDSA44) {
    auto& txs = *genesis.Transactions;
    txs[0] = MakeCoinbase(0, ledger::kGenesisReward, "3 Vuzar Ovad - Genesis Block");
    // The root is computed from the transactions, so replacing the coinbase calls for a new one.
    // The count stays at 1.
    genesis.Header.MerkleRoot = ledger::CalculateMerkleRoot(genesis);
  }
  if (auto st = db_.Write({.block = &genesis}); !st) return st;
  (void)utxoSet_->ApplyBlock(genesis);
  bestBlock_ = std::make_shared<const ledger::Block>(std::move(genesis));
  height_ = 0;
  genesisHash_ = ledger::HashString(*bestBlock_);
  log::Plain("✅ Genesis block created at height 0");
  log::Plainf("   Hash: {}", ledger::HashString(*bestBlock_));
  log::Plain("   Genesis: December 5, 2025 (3 Vuzar Ovad)");
  return Ok();
}

// Publishes the tip for readers that do not take mu_. The snapshot is filled completely before it
// is stored, and is replaced rather than edited afterwards. The caller holds mu_ exclusively; an
// empty tipHash means the hash is computed here, while applyStoredLocked passes the one it already
// has.
void Chain::publishTipLocked(std::string tipHash) {
  auto tip = std::make_shared<TipSnapshot>();
  tip->height = height_;
  tip->block = bestBlock_;
  tip->hash = tipHash.empty() ? ledger::HashString(*bestBlock_) : std::move(tipHash);
  tip->genesisHash = genesisHash_;
  tip_.store(std::move(tip), std::memory_order_release);
  // Stored after the snapshot, so a reader that acquires the new height finds a snapshot at least
  // as recent.
  tipHeight_.store(height_, std::memory_order_release);
}

// Takes no lock, and the admission and append paths read network_ without one, so it belongs
// before other threads use the chain.
void Chain::SetPeerNetwork(PeerNetwork network) { network_ = std::move(network); }

uint64_t Chain::GetHeight() const {
  ReaderLock lock(mu_);
  return height_;
}

std::shared_ptr<const ledger::Block> Chain::GetBestBlock() const {
  ReaderLock lock(mu_);
  return bestBlock_;
}

Result<ledger::Block> Chain::GetBlock(uint64_t height) const {
  // Only the chain's blocks: the store may hold a block's text above the tip
  // that was staged and never became part of the chain (AcceptBlock).
  if (height > TipHeight()) return storage::ErrNotFound();
  return db_.GetBlockByHeight(height);
}

Result<std::pair<ledger::Transaction, uint64_t>> Chain::GetTransaction(const ledger::Hash32& hash) const {
  auto loc = db_.GetTxLocation(hash);
  if (!loc) return loc.error();
  auto block = db_.GetBlockByHeight(loc->Height);
  if (!block) return block.error();
  // The location and the block come from two separate store reads, so the position is checked
  // against the block actually read; one past its end is reported as not found.
  if (!block->Transactions || loc->Position >= block->Transactions->size()) {
    return storage::ErrNotFound();
  }
  return std::make_pair(std::move((*block->Transactions)[loc->Position]), loc->Height);
}

uint64_t Chain::GetBalance(std::string_view address) const {
  ReaderLock lock(mu_);
  return utxoSet_->GetBalance(address);
}

// The shared pointers keep the returned outputs alive after the lock is released, even if a later
// block spends them.
std::vector<std::shared_ptr<const ledger::UTXO>> Chain::GetUTXOs(std::string_view address) const {
  ReaderLock lock(mu_);
  return utxoSet_->GetByAddress(address);
}

Mempool& Chain::GetMempool() const { return *mempool_; }

IdentityRegistry& Chain::GetIdentityRegistry() const { return *identityRegistry_; }


// Only recent hashes are remembered, so false does not prove that the chain lacks the block.
bool Chain::SeenBlock(const ledger::Hash32& hash) const { return seenBlocks_->Contains(hash); }

bool Chain::SeenTransaction(const ledger::Hash32& hash) const { return seenTxs_->Contains(hash); }

// All fields are read under one hold of the lock, so they describe the same tip.
Chain::SyncView Chain::GetSyncView() const {
  SyncView view;
  ReaderLock lock(mu_);
  view.height = height_;
  view.adoptable = adoptableLocked();
  view.genesisHash = genesisHash_;
  // An adoptable chain has height 0, so its best block is the genesis block and this is the
  // genesis hash in binary form. Otherwise the field keeps its default.
  if (view.adoptable) view.genesisBytes = ledger::Hash(*bestBlock_);
  return view;
}

// Returns false, not an error, when the chain can no longer be replaced; an error means the store
// write failed. The block is taken as given, so the caller must have judged it, as with
// CheckGenesis.
Result<bool> Chain::AdoptGenesis(const std::shared_ptr<const ledger::Block>& genesis) {
  {
    // appendMu_ is taken before mu_, the order the append paths use; the reverse could deadlock
    // with them. It also keeps the tip from changing between a block's checks and its apply.
    MutexLock append(appendMu_);
    WriterLock lock(mu_);
    if (!adoptableLocked()) return false;  // our chain grew meanwhile: it stays
    // Block 0 is replaced by one store write (block and tip pointer in one
    // batch); the set of outputs is rebuilt from it alone.
    if (auto st = db_.Write({.block = genesis.get()}); !st) return st.error();
    auto fresh = std::make_unique<ledger::UTXOSet>();
    (void)fresh->ApplyBlock(*genesis);
    utxoSet_ = std::move(fresh);
    // Makes admitJudged repeat a judgement it began against the old set.
    ++utxoVersion_;
    bestBlock_ = genesis;
    height_ = 0;
    genesisHash_ = ledger::HashString(*genesis);
    publishTipLocked(genesisHash_);
  }
  (void)seenBlocks_->CheckAndInsert(ledger::Hash(*genesis));
  return true;
}

}  // namespace vlt::blockchain
