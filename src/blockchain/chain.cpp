// Construction, loading and the read-only queries of the chain.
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

#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <stop_token>
#include <thread>

namespace vlt::blockchain {
namespace {

// How many recently taken hashes are remembered: several minutes of blocks
// and a few full blocks' worth of transactions.
constexpr size_t kSeenBlocks = 1024;
constexpr size_t kSeenTransactions = 16384;
// A genesis file larger than this is not a genesis block.
constexpr std::streamsize kMaxGenesisFileBytes = 1 << 20;

MempoolLimits LimitsOf(const config::Config& c) {
  MempoolLimits l;
  if (c.MempoolMaxTxs > 0) l.maxCount = static_cast<size_t>(c.MempoolMaxTxs);
  if (c.MempoolMaxBytes > 0) l.maxBytes = static_cast<size_t>(c.MempoolMaxBytes);
  if (c.MinRelayFeeRate > 0) l.minFeeRate = static_cast<uint64_t>(c.MinRelayFeeRate);
  return l;
}

// The stored blocks from height 0 on, each as BlockIterator::Next gives
// it together with its transactions' typed payloads (TypedPayload), read
// and decoded a few batches ahead of the caller, so that start-up decodes
// one block while it applies the one before. A thread of its own decodes;
// reading the store (a batch of texts at a time) falls to whichever of the
// two threads would otherwise wait, so both stay busy whatever the blocks
// cost to read, decode and apply. The scan stops at the first error
// (handed over in its place) or after the last stored block; the destructor
// stops and joins the thread. Texts waiting to be decoded and blocks
// waiting to be taken are bounded by batches of blocks and of stored bytes,
// so a chain of large blocks is not held in memory at once. One thread
// calls Next.
//
// Everything is freed on the thread that allocated it (no allocator lock
// shared between the two, and freed memory is at hand for what comes next):
// texts go back to the thread that read them once decoded, and blocks are
// lent, not given: a batch the caller is done with goes back to the
// decoding thread, which puts new blocks into its slots one by one.
class DecodeAhead {
 public:
  explicit DecodeAhead(storage::Database& db)
      : it_(db.Blocks(0)), thread_([this](std::stop_token stop) { run(stop); }) {}
  ~DecodeAhead() {
    thread_.request_stop();
    wake_.notify_all();
  }  // thread_ joins on destruction
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  struct Decoded {
    Result<ledger::Block> block;
    // TypedPayload of each transaction, in order (ledger::TypedPayloads).
    std::vector<std::optional<ledger::TypedRecord>> payloads;
  };

  // The next block, or the error that ended the scan; valid until the next
  // call.
  const Decoded& Next() EXCLUDES(mu_) {
    if (pos_ == taken_.size()) {
      pos_ = 0;
      std::deque<Texts> decoded;  // freed below, outside the lock
      MutexLock lock(mu_);
      if (!taken_.empty()) spentBlocks_.push_back(std::move(taken_));
      while (ready_.empty()) {
        if (!readLocked(Reader::kCaller)) {
          wake_.wait(mu_, [this]() REQUIRES(mu_) { return !ready_.empty() || canReadLocked(); });
        }
      }
      taken_ = std::move(ready_.front());
      ready_.pop_front();
      decoded.swap(spentTexts_);
      wake_.notify_all();
    }
    return taken_[pos_++];
  }

 private:
  enum class Reader : uint8_t { kCaller, kDecoder };
  struct Texts {
    Reader readBy = Reader::kCaller;
    std::vector<Result<std::string>> texts;
  };
  using Blocks = std::vector<Decoded>;
  static constexpr size_t kBatchBlocks = 256;
  static constexpr size_t kBatchBytes = size_t{4} << 20;
  static constexpr size_t kBatchesAhead = 4;

  bool canReadLocked() const REQUIRES(mu_) {
    return !reading_ && !readEnd_ && texts_.size() < kBatchesAhead;
  }

  // Reads one batch of texts for the decoder, unless another thread is
  // reading, the store gave its last text, or enough wait already. Drops
  // mu_ while it reads (the scan is then this thread's alone).
  bool readLocked(Reader self) REQUIRES(mu_) {
    if (!canReadLocked()) return false;
    reading_ = true;
    mu_.unlock();
    Texts batch{self, {}};
    batch.texts.reserve(kBatchBlocks);
    size_t bytes = 0;
    bool end = false;
    while (!end && batch.texts.size() < kBatchBlocks && bytes < kBatchBytes) {
      batch.texts.push_back(it_.NextJSON());
      // Past the last stored block every height is "not found"; the caller
      // never asks beyond its tip, so one such answer ends the scan.
      end = !batch.texts.back().ok();
      if (!end) bytes += batch.texts.back()->size();
    }
    mu_.lock();
    reading_ = false;
    readEnd_ = end;
    texts_.push_back(std::move(batch));
    wake_.notify_all();
    return true;
  }

  void run(std::stop_token stop) EXCLUDES(mu_) {
    for (bool done = false; !done;) {
      Texts texts;
      Blocks batch;
      {
        MutexLock lock(mu_);
        while (texts_.empty() && !stop.stop_requested()) {
          if (!readLocked(Reader::kDecoder)) {
            wake_.wait(mu_, stop, [this]() REQUIRES(mu_) { return !texts_.empty() || canReadLocked(); });
          }
        }
        if (stop.stop_requested()) return;
        texts = std::move(texts_.front());
        texts_.pop_front();
        if (!spentBlocks_.empty()) {
          batch = std::move(spentBlocks_.front());
          spentBlocks_.pop_front();
        }
      }
      // A spent batch's slots take the new blocks one by one: each old block
      // is freed just after the next is decoded, so the allocator hands its
      // memory straight to the block after that.
      size_t filled = 0;
      for (const Result<std::string>& json : texts.texts) {
        Result<ledger::Block> block =
            json ? ledger::DecodeBlock(*json, json::Reader::kUnlimited)  // our own bytes
                 : Result<ledger::Block>(json.error());
        done = !block.ok();
        if (filled == batch.size()) batch.push_back(Decoded{ledger::Block{}, {}});
        Decoded& slot = batch[filled++];
        slot.block = std::move(block);
        slot.payloads.clear();
        if (!done && slot.block->Transactions) {
          for (const ledger::Transaction& tx : *slot.block->Transactions) {
            slot.payloads.push_back(ledger::TypedPayload(tx));
          }
        }
        if (done) break;
      }
      batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(filled), batch.end());
      if (texts.readBy == Reader::kDecoder) texts.texts.clear();
      MutexLock lock(mu_);
      while (ready_.size() >= kBatchesAhead && !stop.stop_requested()) {
        if (!readLocked(Reader::kDecoder)) {
          wake_.wait(mu_, stop, [this]() REQUIRES(mu_) {
            return ready_.size() < kBatchesAhead || canReadLocked();
          });
        }
      }
      if (stop.stop_requested()) return;
      ready_.push_back(std::move(batch));
      if (texts.readBy == Reader::kCaller) spentTexts_.push_back(std::move(texts));
      wake_.notify_all();
    }
  }

  Mutex mu_;
  std::condition_variable_any wake_;  // waited on with mu_ by both threads
  // The scan, used by the one thread that set reading_ (without mu_).
  storage::BlockIterator it_;
  bool reading_ GUARDED_BY(mu_) = false;
  bool readEnd_ GUARDED_BY(mu_) = false;  // the scan gave its last text (or an error)
  // Texts read and not yet decoded; texts the caller read, decoded since,
  // for the caller to free.
  std::deque<Texts> texts_ GUARDED_BY(mu_);
  std::deque<Texts> spentTexts_ GUARDED_BY(mu_);
  // Blocks decoded and not yet taken; batches the caller has finished with,
  // for the decoding thread to free and fill again.
  std::deque<Blocks> ready_ GUARDED_BY(mu_);
  std::deque<Blocks> spentBlocks_ GUARDED_BY(mu_);
  // The caller's: the batch being handed out.
  Blocks taken_;
  size_t pos_ = 0;
  std::jthread thread_;  // last: starts after, and joins before, the rest
};

}  // namespace

Chain::Chain(storage::Database& db, const config::Config& config)
    : db_(db),
      config_(config),
      utxoSet_(std::make_unique<ledger::UTXOSet>()),
      mempool_(std::make_unique<Mempool>(LimitsOf(config))),
      identityRegistry_(std::make_unique<IdentityRegistry>()),
      seenBlocks_(std::make_unique<SeenSet>(kSeenBlocks)),
      seenTxs_(std::make_unique<SeenSet>(kSeenTransactions)) {}

Chain::~Chain() = default;

Result<std::unique_ptr<Chain>> Chain::New(storage::Database& db, const config::Config& config) {
  std::unique_ptr<Chain> chain(new Chain(db, config));
  auto producers = ProducerSet::Parse(config.Producers);
  if (!producers) return Wrap("invalid producers", producers.error());
  chain->producers_ = std::make_unique<ProducerSet>(std::move(*producers));
  // Nobody else can see the chain yet; the lock only states what is touched.
  WriterLock lock(chain->mu_);
  if (auto st = chain->loadState(); !st) {
    return Wrap("failed to load blockchain state", st.error());
  }
  if (chain->height_ == 0 && chain->bestBlock_ == nullptr) {
    if (auto st = chain->initializeGenesis(); !st) {
      return Wrap("failed to initialize genesis", st.error());
    }
  } else if (auto st = chain->checkStoredGenesis(); !st) {
    return st.error();
  }
  chain->publishTipLocked();
  return chain;
}

Result<ledger::Block> Chain::LoadGenesisFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Wrap("read genesis file", Errorf("cannot open {}", path));
  std::string text;
  text.resize(static_cast<size_t>(kMaxGenesisFileBytes) + 1);
  in.read(text.data(), kMaxGenesisFileBytes + 1);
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

std::string Chain::GenesisHash() const {
  ReaderLock lock(mu_);
  return genesisHash_;
}

bool Chain::adoptableLocked() const { return config_.GenesisFile.empty() && height_ == 0; }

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

Status Chain::rebuildUTXOSet() {
  // One forward scan of the store rather than a lookup per height, decoded
  // on a second thread while this one applies (either thread reads; see
  // DecodeAhead).
  DecodeAhead blocks(db_);
  for (uint64_t h = 0; h <= height_; ++h) {
    const auto& [block, payloads] = blocks.Next();
    if (!block) return Wrap(fmt::format("failed to load block {}", h), block.error());
    (void)utxoSet_->ApplyBlock(*block, payloads);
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

ledger::Transaction Chain::MakeCoinbase(uint64_t height, uint64_t reward,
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

Status Chain::initializeGenesis() {
  if (!config_.GenesisFile.empty()) {
    auto genesis = LoadGenesisFile(config_.GenesisFile);
    if (!genesis) return genesis.error();
    if (auto st = db_.SaveBlock(*genesis); !st) return st;
    (void)utxoSet_->ApplyBlock(*genesis);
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
    genesis.Header.MerkleRoot = ledger::CalculateMerkleRoot(genesis);
  }
  if (auto st = db_.SaveBlock(genesis); !st) return st;
  (void)utxoSet_->ApplyBlock(genesis);
  bestBlock_ = std::make_shared<const ledger::Block>(std::move(genesis));
  height_ = 0;
  genesisHash_ = ledger::HashString(*bestBlock_);
  log::Plain("✅ Genesis block created at height 0");
  log::Plainf("   Hash: {}", ledger::HashString(*bestBlock_));
  log::Plain("   Genesis: December 5, 2025 (3 Vuzar Ovad)");
  return Ok();
}

void Chain::publishTipLocked(std::string tipHash) {
  auto tip = std::make_shared<TipSnapshot>();
  tip->height = height_;
  tip->block = bestBlock_;
  tip->hash = tipHash.empty() ? ledger::HashString(*bestBlock_) : std::move(tipHash);
  tip->genesisHash = genesisHash_;
  tip_.store(std::move(tip), std::memory_order_release);
  tipHeight_.store(height_, std::memory_order_release);
}

void Chain::SetP2PServer(PeerNetwork network) { network_ = std::move(network); }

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
  if (!block->Transactions || loc->Position >= block->Transactions->size()) {
    return storage::ErrNotFound();
  }
  return std::make_pair(std::move((*block->Transactions)[loc->Position]), loc->Height);
}

uint64_t Chain::GetBalance(std::string_view address) const {
  ReaderLock lock(mu_);
  return utxoSet_->GetBalance(address);
}

std::vector<std::shared_ptr<const ledger::UTXO>> Chain::GetUTXOs(std::string_view address) const {
  ReaderLock lock(mu_);
  return utxoSet_->GetByAddress(address);
}

Mempool& Chain::GetMempool() const { return *mempool_; }

IdentityRegistry& Chain::GetIdentityRegistry() const { return *identityRegistry_; }


bool Chain::SeenBlock(const ledger::Hash32& hash) const { return seenBlocks_->Contains(hash); }

bool Chain::SeenTransaction(const ledger::Hash32& hash) const { return seenTxs_->Contains(hash); }

Chain::SyncView Chain::GetSyncView() const {
  SyncView view;
  ReaderLock lock(mu_);
  view.height = height_;
  view.adoptable = adoptableLocked();
  view.genesisHash = genesisHash_;
  if (view.adoptable) view.genesisBytes = ledger::Hash(*bestBlock_);
  return view;
}

Result<bool> Chain::AdoptGenesis(const std::shared_ptr<const ledger::Block>& genesis) {
  {
    MutexLock append(appendMu_);
    WriterLock lock(mu_);
    if (!adoptableLocked()) return false;  // our chain grew meanwhile: it stays
    // Block 0 is replaced by one store write (block and tip pointer in one
    // batch); the set of outputs is rebuilt from it alone.
    if (auto st = db_.SaveBlock(*genesis); !st) return st.error();
    auto fresh = std::make_unique<ledger::UTXOSet>();
    (void)fresh->ApplyBlock(*genesis);
    utxoSet_ = std::move(fresh);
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
