// Chain manager throughput: start-up on a stored chain (blocks replayed per
// second, peak memory), mining rounds on an empty and on a full mempool, and
// accepting a block of 1000 signed transfers (validation plus append).
#include "blockchain/chain.h"
#include "blockchain/mempool.h"
#include "blockchain/miner.h"
#include "config/config.h"
#include "ledger/block.h"
#include "ledger/transaction.h"
#include "log/plain.h"
#include "storage/db.h"
#include "common/test_keys.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using vlt::blockchain::Chain;
using vlt::blockchain::Miner;

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vlt-chain-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Start-up on a chain of state.range(0) stored blocks: New reads, decodes and
// applies every block once.
void BM_StartupReplay(benchmark::State& state) {
  vlt::log::SetPlainHookForTest([](std::string_view) {});
  const uint64_t blocks = static_cast<uint64_t>(state.range(0));
  const std::string dir = MakeTempDir();
  vlt::config::Config cfg;
  cfg.MinerAddress = "vlt1bench";
  cfg.BlockTime = 1;
  {
    auto opts = vlt::storage::DefaultConfig(dir);
    opts.SyncWrites = false;  // building the fixture only
    auto db = vlt::storage::Database::Open(opts);
    auto chain = Chain::New(**db, cfg);
    for (uint64_t i = 0; i < blocks; ++i) Miner(**chain).MineBlock();
    (void)(*db)->Close();
  }
  for (auto _ : state) {
    auto db = vlt::storage::Database::Open(vlt::storage::DefaultConfig(dir));
    auto chain = Chain::New(**db, cfg);
    benchmark::DoNotOptimize(chain);
    if (!chain.ok() || (*chain)->GetHeight() != blocks) state.SkipWithError("replay failed");
    chain->reset();
    (void)(*db)->Close();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(blocks + 1),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peakRSS_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  std::filesystem::remove_all(dir);
  vlt::log::SetPlainHookForTest(nullptr);
}
BENCHMARK(BM_StartupReplay)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

// One mining round with an empty mempool, sync writes on (the store's fsync
// dominates).
void BM_MineEmptyBlock(benchmark::State& state) {
  vlt::log::SetPlainHookForTest([](std::string_view) {});
  const std::string dir = MakeTempDir();
  vlt::config::Config cfg;
  cfg.MinerAddress = "vlt1bench";
  cfg.BlockTime = 1;
  auto db = vlt::storage::Database::Open(vlt::storage::DefaultConfig(dir));
  auto chain = Chain::New(**db, cfg);
  Miner miner(**chain);
  for (auto _ : state) miner.MineBlock();
  chain->reset();
  (void)(*db)->Close();
  std::filesystem::remove_all(dir);
  vlt::log::SetPlainHookForTest(nullptr);
}
BENCHMARK(BM_MineEmptyBlock)->Unit(benchmark::kMillisecond);

namespace testutil = vlt::testutil;
namespace ledger = vlt::ledger;

constexpr uint32_t kTransfers = 1000;
constexpr uint64_t kFanOutAmount = 4'000'000;
constexpr uint64_t kFee = 1'000;

// A chain whose miner is `key`, holding kTransfers spendable outputs of that
// key (block 1 pays the reward, block 2 carries a transaction that splits it),
// and kTransfers signed transfers, one per output, ready to be mined or
// carried in a block. Sync writes stay on: the numbers include the fsync of
// the append, as in production.
struct SpendableChain {
  std::string dir;
  vlt::config::Config cfg;
  std::unique_ptr<vlt::storage::Database> db;
  std::unique_ptr<Chain> chain;
  std::vector<ledger::Transaction> transfers;

  explicit SpendableChain(const testutil::TestKey& key) : dir(MakeTempDir()) {
    cfg.MinerAddress = key.address;
    cfg.BlockTime = 1;
    db = std::move(*vlt::storage::Database::Open(vlt::storage::DefaultConfig(dir)));
    chain = std::move(*Chain::New(*db, cfg));
    Miner(*chain).MineBlock();
    const auto reward = chain->GetBestBlock()->Transactions->at(0);
    std::vector<ledger::TxOutput> outs(kTransfers, testutil::PayTo(kFanOutAmount, key));
    auto fanOut = testutil::MakeTransfer({{reward.TxHash, 0}}, {&key}, std::move(outs), 0);
    if (!chain->SubmitTransaction(fanOut)) std::abort();
    Miner(*chain).MineBlock();
    if (chain->GetHeight() != 2) std::abort();
    transfers.reserve(kTransfers);
    for (uint32_t i = 0; i < kTransfers; ++i) {
      transfers.push_back(testutil::MakeTransfer({{fanOut.TxHash, i}}, {&key},
                                                 {testutil::PayTo(kFanOutAmount - kFee, key)}, kFee,
                                                 1764892800 + i));
    }
  }
  ~SpendableChain() {
    chain.reset();
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }

  // The next block as the miner would make it, carrying every transfer.
  std::shared_ptr<const ledger::Block> NextBlock() const {
    auto block = std::make_shared<ledger::Block>();
    const auto tip = chain->GetBestBlock();
    const uint64_t h = tip->Header.Height + 1;
    auto& txs = block->Transactions.emplace();
    txs.push_back(ledger::NewCoinbaseTransaction(h, cfg.MinerAddress,
                                                 Chain::calculateBlockReward(h), "bench"));
    txs.insert(txs.end(), transfers.begin(), transfers.end());
    block->Header.Version = 1;
    block->Header.PrevBlockHash = ledger::Hash(*tip);
    block->Header.Timestamp = tip->Header.Timestamp + 1;
    block->Header.Difficulty = tip->Header.Difficulty;
    block->Header.Nonce = 1;
    block->Header.Height = h;
    block->Header.TxCount = static_cast<uint32_t>(txs.size());
    block->Header.MerkleRoot = ledger::CalculateMerkleRoot(*block);
    return block;
  }
};

testutil::TestKey BenchKey(bool mldsa) {
  return mldsa ? testutil::MakeMLDSAKey(7) : testutil::MakeEd25519Key(7);
}

// ValidateBlock on a block of 1000 single-input transfers (read-only: the
// same block is judged every iteration).
void BM_ValidateTransferBlock(benchmark::State& state) {
  vlt::log::SetPlainHookForTest([](std::string_view) {});
  const auto key = BenchKey(state.range(0) != 0);
  SpendableChain fx(key);
  const auto block = fx.NextBlock();
  for (auto _ : state) {
    auto st = fx.chain->ValidateBlock(block.get());
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetLabel(state.range(0) != 0 ? "ML-DSA-44" : "Ed25519");
  state.counters["tx/s"] =
      benchmark::Counter(kTransfers, benchmark::Counter::kIsIterationInvariantRate);
  vlt::log::SetPlainHookForTest(nullptr);
}
BENCHMARK(BM_ValidateTransferBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Accepting the same block as a peer's block is accepted: ValidateBlock, then
// AddBlock (the store write, synced; the UTXO set and mempool updates). Each
// iteration needs a fresh chain; building it is excluded from the time.
void BM_AcceptTransferBlock(benchmark::State& state) {
  vlt::log::SetPlainHookForTest([](std::string_view) {});
  const auto key = BenchKey(state.range(0) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    auto fx = std::make_unique<SpendableChain>(key);
    auto block = fx->NextBlock();
    state.ResumeTiming();
    auto st = fx->chain->ValidateBlock(block.get());
    if (st) st = fx->chain->AddBlock(block, false);
    state.PauseTiming();
    if (!st) state.SkipWithError(st.error().message().c_str());
    fx.reset();
    state.ResumeTiming();
  }
  state.SetLabel(state.range(0) != 0 ? "ML-DSA-44" : "Ed25519");
  state.counters["tx/s"] =
      benchmark::Counter(kTransfers, benchmark::Counter::kIsIterationInvariantRate);
  vlt::log::SetPlainHookForTest(nullptr);
}
BENCHMARK(BM_AcceptTransferBlock)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// A mining round over 1000 pending transfers: selection (each transaction
// judged against the UTXO set), the block's own validation, the append.
void BM_MineFullMempool(benchmark::State& state) {
  vlt::log::SetPlainHookForTest([](std::string_view) {});
  const auto key = BenchKey(state.range(0) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    auto fx = std::make_unique<SpendableChain>(key);
    for (const auto& tx : fx->transfers) {
      if (!fx->chain->SubmitTransaction(tx)) std::abort();
    }
    state.ResumeTiming();
    Miner(*fx->chain).MineBlock();
    state.PauseTiming();
    if (fx->chain->GetBestBlock()->Transactions->size() != kTransfers + 1) {
      state.SkipWithError("the round did not carry every pending transfer");
    }
    fx.reset();
    state.ResumeTiming();
  }
  state.SetLabel(state.range(0) != 0 ? "ML-DSA-44" : "Ed25519");
  state.counters["tx/s"] =
      benchmark::Counter(kTransfers, benchmark::Counter::kIsIterationInvariantRate);
  vlt::log::SetPlainHookForTest(nullptr);
}
BENCHMARK(BM_MineFullMempool)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
