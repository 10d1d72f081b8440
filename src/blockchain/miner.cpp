// The miner: one block every BlockTime seconds, paced by the timer alone.
#include "blockchain/chain.h"
#include "blockchain/mempool.h"
#include "blockchain/producers.h"
#include "blockchain/seal.h"
#include "ledger/block.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"
#include "ledger/validation.h"
#include "log/plain.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace vlt::blockchain {
namespace {

constexpr int kMaxTransactionsPerBlock = 1000;
constexpr uint64_t kInitialReward = 5000000000;
constexpr uint64_t kHalvingInterval = 210000;
constexpr uint32_t kBlockVersion = 1;
constexpr uint64_t kMinedNonce = 1;

uint64_t UnixNow() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

uint64_t Blockchain::calculateBlockReward(uint64_t height) {
  const uint64_t halvings = height / kHalvingInterval;
  return halvings >= 64 ? 0 : kInitialReward >> halvings;
}

void Blockchain::StartMining() {
  if (config_.BlockTime <= 0) {
    log::Plainf("❌ Mining not started: block_time must be a positive number of seconds (got {})",
                config_.BlockTime);
    return;
  }
  if (!producers_->empty() && !sealer_) {
    log::Plain("Mining not started: producers are named and this node has no producer_key");
    return;
  }
  {
    std::unique_lock lock(mu_);
    if (mining_) return;
    mining_ = true;
  }
  log::Plain("⛏️  Mining started...");

  using Clock = std::chrono::steady_clock;
  // Named producers seal when their turn comes, which the tip's timestamp
  // decides: the loop looks often and mineBlock waits for the turn.
  const std::chrono::milliseconds period =
      producers_->empty() ? std::chrono::milliseconds(std::chrono::seconds(config_.BlockTime))
                          : std::chrono::milliseconds(200);
  const Clock::time_point start = Clock::now();
  // Ticks fall on start + k*period. A tick that falls due during a round
  // waits (at most one); the others are dropped, so a slow round delays the
  // next one instead of causing a burst.
  Clock::time_point next = start + period;
  std::unique_lock stopLock(stopMu_);
  while (true) {
    if (stopCv_.wait_until(stopLock, next, [this] { return stopRequested_; })) break;
    const Clock::time_point roundStart = Clock::now();
    stopLock.unlock();
    try {
      mineBlock();
    } catch (const std::exception& e) {
      log::Plainf("❌ PANIC in mining: {}", e.what());
    } catch (...) {
      log::Plain("❌ PANIC in mining: unknown failure");
    }
    stopLock.lock();
    const auto elapsedTicks = (roundStart - start) / period;
    next = start + (elapsedTicks + 1) * period;
  }
}

void Blockchain::StopMining() {
  std::lock_guard lock(stopMu_);
  stopRequested_ = true;
  stopCv_.notify_all();
}

bool Blockchain::sealTurnDueLocked() const {
  if (!sealer_) return false;
  const uint64_t h = height_ + 1;
  const uint64_t parent = bestBlock_->Header.Timestamp;
  const uint32_t rank = producers_->Rank(h, sealer_->index());
  uint64_t due = ProducerSet::EarliestTimestamp(parent, rank, ProducerTimeoutSeconds(config_));
  // Even in turn, a producer leaves a block time after its parent.
  const uint64_t paced = ProducerSet::EarliestTimestamp(
      parent, 1, config_.BlockTime > 0 ? static_cast<uint64_t>(config_.BlockTime) : 0);
  due = std::max(due, paced);
  return UnixNow() >= due;
}

void Blockchain::mineBlock() {
  auto block = std::make_shared<ledger::Block>();
  {
    std::unique_lock lock(mu_);
    if (!producers_->empty() && !sealTurnDueLocked()) return;
    std::vector<ledger::Transaction> pending = mempool_->GetTransactions(kMaxTransactionsPerBlock);
    const uint64_t h = height_ + 1;
    const uint64_t reward = calculateBlockReward(h);

    std::vector<ledger::Transaction> kept;
    std::set<ledger::UTXOKey> spent;
    for (auto& tx : pending) {
      if (auto st = judgeTransactionLocked(tx); !st) {
        // It can never be carried as it stands: drop it so that invalid
        // transactions cannot fill the mempool for good.
        mempool_->Remove(tx.TxHash);
        log::Plainf("Removed invalid transaction {} from mempool: {}", ledger::HashString(tx),
                    st.error().message());
        continue;
      }
      const auto inputs = ledger::getTransactionInputs(tx);
      std::vector<ledger::UTXOKey> keys;
      keys.reserve(inputs.size());
      bool selfConflict = false;
      bool conflict = false;
      for (const auto& in : inputs) {
        const auto key = ledger::makeUTXOKey(in.PrevTxHash, in.OutputIndex);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
          selfConflict = true;
          break;
        }
        if (spent.count(key) != 0) conflict = true;
        keys.push_back(key);
      }
      if (selfConflict) {
        mempool_->Remove(tx.TxHash);
        log::Plainf("Removed invalid transaction {} from mempool: {}", ledger::HashString(tx),
                    "it spends the same output twice");
        continue;
      }
      // Passed over but kept pending: it may become valid once the
      // transaction it conflicts with is carried or dropped.
      if (conflict) continue;
      spent.insert(keys.begin(), keys.end());
      kept.push_back(std::move(tx));
    }

    std::vector<ledger::Transaction> txs;
    txs.reserve(kept.size() + 1);
    txs.push_back(makeCoinbase(h, reward, fmt::format("Block {}", h)));
    for (auto& tx : kept) txs.push_back(std::move(tx));

    block->Header.Version = kBlockVersion;
    block->Header.PrevBlockHash = ledger::Hash(*bestBlock_);
    block->Header.Timestamp = UnixNow();
    block->Header.Difficulty = bestBlock_->Header.Difficulty;
    block->Header.Nonce = 0;
    block->Header.Height = h;
    block->Header.TxCount = static_cast<uint32_t>(txs.size());
    block->Transactions = std::move(txs);
    block->Header.MerkleRoot = ledger::CalculateMerkleRoot(*block);
  }
  block->Header.Nonce = kMinedNonce;
  if (!producers_->empty()) {
    auto seal = sealer_->Seal(*block);
    if (!seal) {
      log::Plainf("Failed to seal mined block: {}", seal.error().message());
      return;
    }
    block->Seal = std::move(*seal);
  }
  if (auto st = AddBlock(block, true, nullptr, "mined"); !st) {
    log::Plainf("Failed to add mined block: {}", st.error().message());
  }
}

}  // namespace vlt::blockchain
