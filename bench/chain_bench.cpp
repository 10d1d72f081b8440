// Chain manager throughput: start-up on a stored chain (blocks replayed per
// second, peak memory), mining rounds on an empty and on a full mempool, and
// accepting a block of 1000 signed transfers (validation plus append).
#include "blockchain/chain.h"
#include "blockchain/mempool.h"
#include "blockchain/miner.h"
#include "config/config.h"
#include "crypto/signatures.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"
#include "log/plain.h"
#include "metrics/metrics.h"
#include "storage/db.h"
#include "common/test_keys.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vlt::blockchain::Chain;
using vlt::blockchain::Miner;

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vlt-chain-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

double ProcessCPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Start-up on a chain of state.range(0) stored blocks: the store's Open and
// New, which reads, decodes and applies every block once. blocks/s is by
// the wall clock (start-up may use more than one thread); blocks/cpu_s by
// the CPU time of every thread of the process (the store's own included).
// The 1-block chain shows the fixed cost of opening and closing the store.
// The fixture's blocks are still in the store's write-ahead log when it is
// built; the first Open recovers them into table and blob files. That
// one-time cost is timed on its own (firstOpen_ms) before the iterations,
// so that each of them measures the same start-up.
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
  const auto firstOpen = std::chrono::steady_clock::now();
  {
    auto db = vlt::storage::Database::Open(vlt::storage::DefaultConfig(dir));
    if (!db.ok()) state.SkipWithError("open failed");
    if (db.ok()) (void)(*db)->Close();
  }
  state.counters["firstOpen_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - firstOpen).count();
  const double cpuBefore = ProcessCPUSeconds();
  for (auto _ : state) {
    auto db = vlt::storage::Database::Open(vlt::storage::DefaultConfig(dir));
    auto chain = Chain::New(**db, cfg);
    benchmark::DoNotOptimize(chain);
    if (!chain.ok() || (*chain)->GetHeight() != blocks) state.SkipWithError("replay failed");
    chain->reset();
    (void)(*db)->Close();
  }
  const double cpu = ProcessCPUSeconds() - cpuBefore;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(blocks + 1),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  if (cpu > 0) {
    state.counters["blocks/cpu_s"] =
        static_cast<double>(blocks + 1) * static_cast<double>(state.iterations()) / cpu;
  }
  state.counters["peakRSS_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  std::filesystem::remove_all(dir);
  vlt::log::SetPlainHookForTest(nullptr);
}
BENCHMARK(BM_StartupReplay)->Arg(1)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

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
// The block reward split this many ways still pays the fee of every transfer.
constexpr uint64_t kFanOutTotal = 4'000'000'000;
constexpr uint64_t kFee = 1'000;

// A chain whose miner is `key`, holding `count` (kTransfers unless said)
// spendable outputs of that key (block 1 pays the reward, block 2 carries a
// transaction that splits it), and as many signed transfers, one per output,
// ready to be mined or carried in a block. The miner carries up to `count`
// transactions a block. Sync writes stay on: the numbers include the fsync
// of the append, as in production.
struct SpendableChain {
  std::string dir;
  vlt::config::Config cfg;
  std::unique_ptr<vlt::storage::Database> db;
  std::unique_ptr<Chain> chain;
  std::vector<ledger::Transaction> transfers;

  explicit SpendableChain(const testutil::TestKey& key, uint32_t count = kTransfers)
      : dir(MakeTempDir()) {
    const uint64_t fanOutAmount = kFanOutTotal / count;
    cfg.MinerAddress = key.address;
    cfg.BlockTime = 1;
    cfg.MaxBlockTransactions = count;
    db = std::move(*vlt::storage::Database::Open(vlt::storage::DefaultConfig(dir)));
    chain = std::move(*Chain::New(*db, cfg));
    Miner(*chain).MineBlock();
    const auto reward = chain->GetBestBlock()->Transactions->at(0);
    std::vector<ledger::TxOutput> outs(count, testutil::PayTo(fanOutAmount, key));
    auto fanOut = testutil::MakeTransfer({{reward.TxHash, 0}}, {&key}, std::move(outs), 0);
    if (!chain->SubmitTransaction(fanOut)) std::abort();
    Miner(*chain).MineBlock();
    if (chain->GetHeight() != 2) std::abort();
    transfers.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      transfers.push_back(testutil::MakeTransfer({{fanOut.TxHash, i}}, {&key},
                                                 {testutil::PayTo(fanOutAmount - kFee, key)}, kFee,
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
    return NextBlock(0, transfers.size());
  }
  // The same carrying transfers [first, first + n).
  std::shared_ptr<const ledger::Block> NextBlock(size_t first, size_t n) const {
    auto block = std::make_shared<ledger::Block>();
    const auto tip = chain->GetBestBlock();
    const uint64_t h = tip->Header.Height + 1;
    auto& txs = block->Transactions.emplace();
    txs.push_back(ledger::NewCoinbaseTransaction(h, cfg.MinerAddress,
                                                 Chain::CalculateBlockReward(h), "bench"));
    txs.insert(txs.end(), transfers.begin() + static_cast<std::ptrdiff_t>(first),
               transfers.begin() + static_cast<std::ptrdiff_t>(first + n));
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
    auto st = fx.chain->ValidateBlock(*block);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetLabel(state.range(0) != 0 ? "ML-DSA-44" : "Ed25519");
  state.counters["tx/s"] =
      benchmark::Counter(kTransfers, benchmark::Counter::kIsIterationInvariantRate);
  vlt::log::SetPlainHookForTest(nullptr);
}
BENCHMARK(BM_ValidateTransferBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Accepting the same block as a peer's block is accepted (AcceptBlock:
// validation; the store write, synced, its text written while the
// transactions are judged; the UTXO set and mempool updates). Each
// iteration needs a fresh chain; building it is excluded from the time.
void BM_AcceptTransferBlock(benchmark::State& state) {
  vlt::log::SetPlainHookForTest([](std::string_view) {});
  const auto key = BenchKey(state.range(0) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    auto fx = std::make_unique<SpendableChain>(key);
    auto block = fx->NextBlock();
    state.ResumeTiming();
    auto st = fx->chain->AcceptBlock(block, nullptr, false);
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

// The same on a running chain: one store and chain for the whole run, each
// iteration accepting the next block of 1000 transfers on top of the last
// (the fixture holds enough spendable outputs for every round). This is a
// node's steady state: its store already has a write-ahead log, memtable
// and files in use, which a store created for each block does not.
void BM_AcceptOnRunningChain(benchmark::State& state) {
  vlt::log::SetPlainHookForTest([](std::string_view) {});
  constexpr uint32_t kRounds = 8;
  const auto key = BenchKey(state.range(0) != 0);
  SpendableChain fx(key, kTransfers * kRounds);
  size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (round == kRounds) {
      state.SkipWithError("out of spendable outputs");
      break;
    }
    auto block = fx.NextBlock(round * kTransfers, kTransfers);
    ++round;
    state.ResumeTiming();
    auto st = fx.chain->AcceptBlock(block, nullptr, false);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.SetLabel(state.range(0) != 0 ? "ML-DSA-44" : "Ed25519");
  state.counters["tx/s"] =
      benchmark::Counter(kTransfers, benchmark::Counter::kIsIterationInvariantRate);
  vlt::log::SetPlainHookForTest(nullptr);
}
BENCHMARK(BM_AcceptOnRunningChain)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(8);

// The sum of a histogram the chain observed (e.g. "vlt_block_save_duration_seconds"),
// from its metrics.
double ObservedSeconds(vlt::metrics::Metrics& m, std::string_view histogram) {
  const std::string text = m.Render();
  const std::string sum = std::string(histogram) + "_sum ";
  const size_t at = text.find(sum);
  if (at == std::string::npos) return 0;
  return std::strtod(text.c_str() + at + sum.size(), nullptr);
}

// What a peer's block of 1000 ML-DSA-44 transfers costs from its text on the
// wire to the synced append: DecodeBlock with the budget a peer's text gets,
// then AcceptBlock (no broadcast), as a peer's block is taken. The counters
// split the mean: decode_ms; accept_ms, of which validate_ms is validation
// as the chain's timer sees it (the header checks to the end of the
// transaction checks, while the text is written to the store beside them)
// and save_ms the store write that appends the block, as the chain's save
// timer sees it; sigs_ms, the floor of the signature checks (the block's
// input signatures verified alone on every core, measured apart and
// untimed); and the CPU time of AcceptBlock over all threads. The transfers are not in
// the mempool, as for a block whose transactions never reached this node.
void BM_AcceptPeerBlock(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  vlt::log::SetPlainHookForTest([](std::string_view) {});
  const auto key = BenchKey(true);
  Clock::duration decode{}, accept{}, sigs{};
  double save = 0, validate = 0, acceptCPU = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto fx = std::make_unique<SpendableChain>(key);
    vlt::metrics::Metrics metrics(vlt::metrics::Options{});
    fx->chain->SetMetrics(&metrics);
    const std::string text = ledger::Encode(*fx->NextBlock());
    // The signature floor: every input signature, on every core.
    {
      const auto t0 = Clock::now();
      std::atomic<size_t> next{0};
      std::atomic<bool> bad{false};
      auto work = [&] {
        for (size_t i = next++; i < fx->transfers.size(); i = next++) {
          const auto& tx = fx->transfers[i];
          const auto inputs = ledger::getTransactionInputs(tx);
          const auto& in = inputs.at(0);
          if (!vlt::crypto::VerifySignature(key.keyType, *in.PublicKey, tx.TxHash, *in.Signature)) {
            bad = true;
          }
        }
      };
      {
        std::vector<std::jthread> helpers;
        for (unsigned t = 1; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
          helpers.emplace_back(work);
        }
        work();
      }
      sigs += Clock::now() - t0;
      if (bad) state.SkipWithError("a transfer's signature does not verify");
    }
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto decoded = ledger::DecodeBlock(text);
    const auto t1 = Clock::now();
    const double c1 = ProcessCPUSeconds();
    vlt::Status st = decoded.ok() ? vlt::Ok() : vlt::Status(decoded.error());
    if (st) {
      st = fx->chain->AcceptBlock(std::make_shared<const ledger::Block>(std::move(*decoded)),
                                  nullptr, false);
    }
    const auto t2 = Clock::now();
    const double c2 = ProcessCPUSeconds();
    state.PauseTiming();
    if (!st) state.SkipWithError(st.error().message().c_str());
    decode += t1 - t0;
    accept += t2 - t1;
    acceptCPU += c2 - c1;
    save += ObservedSeconds(metrics, "vlt_block_save_duration_seconds");
    validate += ObservedSeconds(metrics, "vlt_block_validation_duration_seconds");
    fx.reset();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  const auto ms = [n](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / n;
  };
  state.counters["decode_ms"] = ms(decode);
  state.counters["accept_ms"] = ms(accept);
  state.counters["validate_ms"] = validate * 1000 / n;
  state.counters["sigs_ms"] = ms(sigs);
  state.counters["save_ms"] = save * 1000 / n;
  // CPU time of every thread of the process, steadier than the clock on a
  // busy machine.
  state.counters["accept_cpu_ms"] = acceptCPU * 1000 / n;
  state.SetLabel("ML-DSA-44");
  vlt::log::SetPlainHookForTest(nullptr);
}
BENCHMARK(BM_AcceptPeerBlock)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A mining round over state.range(1) pending transfers (admitted through
// SubmitTransaction, so judged once already): selection against the UTXO
// set, the block's assembly, the append (store write, synced).
void BM_MineFullMempool(benchmark::State& state) {
  vlt::log::SetPlainHookForTest([](std::string_view) {});
  const auto key = BenchKey(state.range(0) != 0);
  const auto count = static_cast<uint32_t>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    auto fx = std::make_unique<SpendableChain>(key, count);
    for (const auto& tx : fx->transfers) {
      if (!fx->chain->SubmitTransaction(tx)) std::abort();
    }
    state.ResumeTiming();
    Miner(*fx->chain).MineBlock();
    state.PauseTiming();
    if (fx->chain->GetBestBlock()->Transactions->size() != count + 1) {
      state.SkipWithError("the round did not carry every pending transfer");
    }
    fx.reset();
    state.ResumeTiming();
  }
  state.SetLabel(state.range(0) != 0 ? "ML-DSA-44" : "Ed25519");
  state.counters["tx/s"] = benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate);
  vlt::log::SetPlainHookForTest(nullptr);
}
BENCHMARK(BM_MineFullMempool)
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Args({1, 10000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// The template step of a mining round alone: taking state.range(1) pending
// transfers (admitted through SubmitTransaction) under the chain lock and
// judging them for the block. Nothing is appended, so every iteration sees
// the same pool.
void BM_SelectPending(benchmark::State& state) {
  vlt::log::SetPlainHookForTest([](std::string_view) {});
  const auto key = BenchKey(state.range(0) != 0);
  const auto count = static_cast<uint32_t>(state.range(1));
  SpendableChain fx(key, count);
  for (const auto& tx : fx.transfers) {
    if (!fx.chain->SubmitTransaction(tx)) std::abort();
  }
  for (auto _ : state) {
    auto picked = fx.chain->SelectTransactions(count);
    if (picked.transactions.size() != count) state.SkipWithError("a pending transfer was left out");
    benchmark::DoNotOptimize(picked);
  }
  state.SetLabel(state.range(0) != 0 ? "ML-DSA-44" : "Ed25519");
  state.counters["tx/s"] = benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate);
  vlt::log::SetPlainHookForTest(nullptr);
}
BENCHMARK(BM_SelectPending)
    ->Args({1, 1000})
    ->Args({1, 10000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
