// Chain manager throughput: start-up on a stored chain (blocks replayed per
// second, peak memory) and mining rounds on an empty mempool.
#include "blockchain/chain.h"
#include "config/config.h"
#include "log/plain.h"
#include "storage/db.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using vlt::blockchain::Blockchain;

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
    auto chain = Blockchain::New(**db, cfg);
    for (uint64_t i = 0; i < blocks; ++i) (*chain)->mineBlock();
    (void)(*db)->Close();
  }
  for (auto _ : state) {
    auto db = vlt::storage::Database::Open(vlt::storage::DefaultConfig(dir));
    auto chain = Blockchain::New(**db, cfg);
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
  auto chain = Blockchain::New(**db, cfg);
  for (auto _ : state) (*chain)->mineBlock();
  chain->reset();
  (void)(*db)->Close();
  std::filesystem::remove_all(dir);
  vlt::log::SetPlainHookForTest(nullptr);
}
BENCHMARK(BM_MineEmptyBlock)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
