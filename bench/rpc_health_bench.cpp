// RPC read latency while the node makes and saves a block of 1000 signed
// ML-DSA-44 transfers: the chain and the RPC server of the node (NewServer)
// in one process, on loopback.
//
// Probes go out on a fixed schedule (one every kProbeInterval, spread over
// kProbers keep-alive connections, each on its own thread) and each one's
// latency counts from the time it was due, not from when it was sent, so a
// stalled connection shows every probe it held back, not just one. Only
// probes due while the mining round runs (template, checks, store write with
// fsync, UTXO and mempool updates) are counted.
//
// Arg 0: GET /health. Arg 1: JSON-RPC chain_getBlockHeight.
// Counters: p50/p99/max in milliseconds, probes counted, round length.
#include "blockchain/chain.h"
#include "blockchain/mempool.h"
#include "blockchain/miner.h"
#include "common/http_client.h"
#include "common/test_keys.h"
#include "config/config.h"
#include "ledger/block.h"
#include "ledger/transaction.h"
#include "log/plain.h"
#include "rpc/server.h"
#include "storage/db.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace ledger = vlt::ledger;
namespace testutil = vlt::testutil;
using vlt::blockchain::Chain;
using vlt::blockchain::Miner;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kTransfers = 1000;
constexpr uint64_t kFanOutAmount = 4'000'000;
constexpr uint64_t kFee = 1'000;
constexpr int kProbers = 16;
constexpr auto kProbeInterval = 250us;

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vlt-rpc-health-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Standard output goes to /dev/null while the server writes its request log.
class QuietStdout {
 public:
  QuietStdout() : saved_(dup(STDOUT_FILENO)) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

// A node with kTransfers signed transfers waiting in its mempool and its RPC
// server listening on a free loopback port.
struct Node {
  std::string dir = MakeTempDir();
  vlt::config::Config cfg;
  std::unique_ptr<vlt::storage::Database> db;
  std::unique_ptr<Chain> chain;
  std::unique_ptr<vlt::rpc::Server> server;
  std::thread serving;
  uint16_t port = 0;

  explicit Node(const testutil::TestKey& key) {
    cfg.MinerAddress = key.address;
    cfg.BlockTime = 1;
    cfg.RPCHost = "127.0.0.1";
    cfg.RPCPort = 0;
    cfg.Network = "testnet";
    db = std::move(*vlt::storage::Database::Open(vlt::storage::DefaultConfig(dir)));
    chain = std::move(*Chain::New(*db, cfg));
    Miner(*chain).MineBlock();
    const auto reward = chain->GetBestBlock()->Transactions->at(0);
    std::vector<ledger::TxOutput> outs(kTransfers, testutil::PayTo(kFanOutAmount, key));
    auto fanOut = testutil::MakeTransfer({{reward.TxHash, 0}}, {&key}, std::move(outs), 0);
    if (!chain->SubmitTransaction(fanOut)) std::abort();
    Miner(*chain).MineBlock();
    for (uint32_t i = 0; i < kTransfers; ++i) {
      auto tx = testutil::MakeTransfer({{fanOut.TxHash, i}}, {&key},
                                       {testutil::PayTo(kFanOutAmount - kFee, key)}, kFee,
                                       1764892800 + i);
      if (!chain->SubmitTransaction(tx)) std::abort();
    }
    server = vlt::rpc::NewServer(cfg, *chain);
    serving = std::thread([this] { (void)server->Start(); });
    auto listening = server->WaitListening(10s);
    if (!listening.ok()) std::abort();
    port = *listening;
  }
  ~Node() {
    server->Stop();
    serving.join();
    server.reset();
    chain.reset();
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }
};

struct Probe {
  Clock::time_point due;
  Clock::duration latency;
};

void BM_ReadLatencyDuringBlockSave(benchmark::State& state) {
  vlt::log::SetPlainHookForTest([](std::string_view) {});
  const bool jsonrpc = state.range(0) != 0;
  const auto key = testutil::MakeMLDSAKey(7);
  std::vector<double> latenciesMs;
  double roundMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QuietStdout quiet;
    auto node = std::make_unique<Node>(key);
    std::vector<std::vector<Probe>> probes(kProbers);
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    const Clock::time_point start = Clock::now() + 200ms;
    std::vector<std::thread> probers;
    for (int p = 0; p < kProbers; ++p) {
      probers.emplace_back([&, p] {
        auto client = testutil::HttpClient::Connect(node->port);
        if (!client.ok()) {
          failed = true;
          return;
        }
        for (int64_t i = p; !stop; i += kProbers) {
          const Clock::time_point due = start + i * kProbeInterval;
          std::this_thread::sleep_until(due);
          auto r = jsonrpc ? (*client)->Post("/", R"({"jsonrpc":"2.0","method":"chain_getBlockHeight","id":1})")
                           : (*client)->Get("/health");
          if (!r.ok() || r->status != 200) {
            failed = true;
            return;
          }
          probes[p].push_back({due, Clock::now() - due});
        }
      });
    }
    std::this_thread::sleep_until(start + 300ms);  // probes flowing before the round
    const Clock::time_point t0 = Clock::now();
    Miner(*node->chain).MineBlock();
    const Clock::time_point t1 = Clock::now();
    std::this_thread::sleep_for(100ms);
    stop = true;
    for (auto& t : probers) t.join();
    if (failed) state.SkipWithError("a probe failed");
    if (node->chain->GetBestBlock()->Transactions->size() != kTransfers + 1) {
      state.SkipWithError("the block did not carry every transfer");
    }
    for (const auto& list : probes) {
      for (const Probe& pr : list) {
        if (pr.due >= t0 && pr.due <= t1) {
          latenciesMs.push_back(std::chrono::duration<double, std::milli>(pr.latency).count());
        }
      }
    }
    roundMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
    node.reset();
    state.ResumeTiming();
  }
  std::sort(latenciesMs.begin(), latenciesMs.end());
  auto at = [&](double q) {
    if (latenciesMs.empty()) return 0.0;
    return latenciesMs[std::min(latenciesMs.size() - 1,
                                static_cast<size_t>(q * static_cast<double>(latenciesMs.size())))];
  };
  state.SetLabel(jsonrpc ? "chain_getBlockHeight" : "GET /health");
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = latenciesMs.empty() ? 0.0 : latenciesMs.back();
  state.counters["probes"] = static_cast<double>(latenciesMs.size());
  state.counters["round_ms"] = roundMs / static_cast<double>(state.iterations());
  vlt::log::SetPlainHookForTest(nullptr);
}
BENCHMARK(BM_ReadLatencyDuringBlockSave)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
