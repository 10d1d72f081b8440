// The miner: one block every BlockTime seconds, paced by the timer alone.
#include "blockchain/miner.h"

#include "blockchain/chain.h"
#include "blockchain/producers.h"
#include "ledger/block.h"
#include "ledger/transaction.h"
#include "log/plain.h"

#include <chrono>
#include <exception>

namespace vlt::blockchain {
namespace {

// Transactions a mined block carries besides its coinbase when
// max_block_transactions is not set.
constexpr size_t kDefaultMaxBlockTransactions = 1000;
constexpr uint32_t kBlockVersion = 1;
constexpr uint64_t kMinedNonce = 1;

size_t MaxBlockTransactions(const config::Config& c) {
  return c.MaxBlockTransactions > 0 ? static_cast<size_t>(c.MaxBlockTransactions)
                                    : kDefaultMaxBlockTransactions;
}

}  // namespace

Miner::Miner(Chain& chain)
    : chain_(chain), maxTransactions_(MaxBlockTransactions(chain.GetConfig())) {}

Miner::~Miner() { Stop(); }

void Miner::Start() {
  const int blockTime = chain_.GetConfig().BlockTime;
  if (blockTime <= 0) {
    log::Plainf("❌ Mining not started: block_time must be a positive number of seconds (got {})",
                blockTime);
    return;
  }
  if (!chain_.GetProducers().empty() && !chain_.SealerIndex()) {
    log::Plain("Mining not started: producers are named and this node has no producer_key");
    return;
  }
  MutexLock lock(mu_);
  if (thread_.joinable()) return;
  log::Plain("⛏️  Mining started...");
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void Miner::Stop() {
  std::jthread thread;
  {
    MutexLock lock(mu_);
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  thread.request_stop();  // wakes the timer's wait
  thread.join();
}

void Miner::run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  // Named producers seal when their turn comes, which the tip's timestamp
  // decides: the loop looks often and MineBlock waits for the turn.
  const std::chrono::milliseconds period =
      chain_.GetProducers().empty()
          ? std::chrono::milliseconds(std::chrono::seconds(chain_.GetConfig().BlockTime))
          : std::chrono::milliseconds(200);
  const Clock::time_point start = Clock::now();
  // Ticks fall on start + k*period. A tick that falls due during a round
  // waits (at most one); the others are dropped, so a slow round delays the
  // next one instead of causing a burst.
  Clock::time_point next = start + period;
  std::unique_lock timerLock(timerMu_);
  while (true) {
    // Returns at the tick or at once when a stop is requested.
    (void)timerCv_.wait_until(timerLock, stop, next, [] { return false; });
    if (stop.stop_requested()) break;
    const Clock::time_point roundStart = Clock::now();
    timerLock.unlock();
    try {
      MineBlock();
    } catch (const std::exception& e) {
      log::Plainf("❌ PANIC in mining: {}", e.what());
    } catch (...) {
      log::Plain("❌ PANIC in mining: unknown failure");
    }
    timerLock.lock();
    const auto elapsedTicks = (roundStart - start) / period;
    next = start + (elapsedTicks + 1) * period;
  }
}

void Miner::MineBlock() {
  const bool sealed = !chain_.GetProducers().empty();
  if (sealed && !chain_.SealTurnDue()) return;
  Chain::Selection picked = chain_.SelectTransactions(maxTransactions_);
  const uint64_t h = picked.height;
  const uint64_t reward = Chain::CalculateBlockReward(h);

  std::vector<ledger::Transaction> txs;
  txs.reserve(picked.transactions.size() + 1);
  txs.push_back(chain_.MakeCoinbase(h, reward, fmt::format("Block {}", h)));
  for (auto& tx : picked.transactions) txs.push_back(std::move(tx));

  auto block = std::make_shared<ledger::Block>();
  block->Header.Version = kBlockVersion;
  block->Header.PrevBlockHash = ledger::Hash(*picked.tip);
  block->Header.Timestamp = chain_.Now();
  block->Header.Difficulty = picked.tip->Header.Difficulty;
  block->Header.Nonce = 0;
  block->Header.Height = h;
  block->Header.TxCount = static_cast<uint32_t>(txs.size());
  block->Transactions = std::move(txs);
  block->Header.MerkleRoot = ledger::CalculateMerkleRoot(*block);
  block->Header.Nonce = kMinedNonce;
  if (sealed) {
    auto seal = chain_.SealBlock(*block);
    if (!seal) {
      log::Plainf("Failed to seal mined block: {}", seal.error().message());
      return;
    }
    block->Seal = std::move(*seal);
  }
  if (auto st = chain_.AddBlock(block, true, nullptr, "mined"); !st) {
    log::Plainf("Failed to add mined block: {}", st.error().message());
  }
}

}  // namespace vlt::blockchain
