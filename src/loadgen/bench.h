// `vlt bench`: how many real transfers a node takes in and confirms.
//
// A run: start a node on loopback (or use the one at --rpc), make the keys
// in memory, fund them from a mining key with a fan-out of payments (one
// output per transfer, so no transfer spends another's unconfirmed output),
// sign every transfer before the clock starts (each key is unlocked once;
// the bench's own keys never touch scrypt), then submit them all over
// keep-alive connections while a watcher follows the new blocks. What is
// measured starts with the first request and ends when every accepted
// transfer is in a block, at the time limit, or at Ctrl+C.
//
// Latency is from sending a transfer to seeing it in a block; blocks are
// looked for every 50 ms, which bounds the latency's resolution.
//
// Thread-safety: RunBench runs one bench at a time (it catches SIGINT for
// its duration); it starts and joins its own threads.
#pragma once

#include "base/result.h"
#include "keys/key.h"
#include "loadgen/report.h"

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vlt::loadgen {

// Bounds on what a run may ask for: enough for the largest runs this
// machine class makes sense of, small enough that the prepared requests
// (about 5.7 KB per ML-DSA-44 transfer) fit in memory.
inline constexpr uint64_t kBenchMaxKeys = 10000;
inline constexpr uint64_t kBenchMaxTransactions = 100000;
inline constexpr uint64_t kBenchMaxConnections = 256;
inline constexpr uint64_t kBenchMaxBlockTime = 3600;
inline constexpr uint64_t kBenchMaxBlockTransactions = 1000000;

// Units each transfer moves (and each funding output holds, besides the
// transfer's fee).
inline constexpr uint64_t kBenchUnitsPerTransfer = 10000;
// The largest fee --fee-spread may give a transfer: 1 coin.
inline constexpr uint64_t kBenchMaxFee = 100'000'000;

// The mempool bounds of the node the bench starts. The run submits every
// transfer as fast as the node answers, whatever the block cap, so the pool
// holds all of them at once (an ML-DSA-44 transfer is about 5.6 KB encoded;
// 8 KiB is allowed for each) and the funding transactions besides; a
// refusal for a full pool would measure its bound, not the node. Never
// below the node's own defaults (50,000 transactions, 64 MiB).
struct BenchMempoolBounds {
  uint64_t transactions = 0;  // mempool_max_txs
  uint64_t bytes = 0;         // mempool_max_bytes
};
BenchMempoolBounds MempoolBoundsFor(uint64_t transfers);

struct BenchOptions {
  // A node to load; empty: start one (`vltd`, `blockTime`,
  // `blockTransactions` apply only then).
  std::optional<std::string> rpcUrl;
  std::chrono::milliseconds rpcTimeout{10000};
  std::string vltd;
  uint64_t blockTime = 1;
  std::optional<uint64_t> blockTransactions;
  // With rpcUrl: the key that pays for the run (its address must hold at
  // least transactions * kBenchUnitsPerTransfer units). Not owned.
  const keys::Key* fundingKey = nullptr;

  uint64_t keys = 100;
  uint64_t transactions = 1000;
  uint64_t connections = 16;
  std::vector<uint8_t> keyTypes = {0};  // ML-DSA-44; keys take them in turn
  std::chrono::seconds duration{300};   // time limit from the first request
  // Each transfer's fee, in units, drawn evenly from [first, second] (the
  // funding pays it on top of the amount); nothing: no fees.
  std::optional<std::pair<uint64_t, uint64_t>> feeSpread;
  bool progress = false;                // draw a progress bar on `err`
};

// Runs the bench. Notes on what it is doing go to `err`. Errors: the node
// does not start or answer, funding fails (insufficient funds, a refused or
// never-confirmed funding transaction), signing fails, "interrupted" before
// the measured part. An interruption during it gives the report so far with
// `interrupted` set.
Result<BenchReport> RunBench(const BenchOptions& options, std::ostream& err);

}  // namespace vlt::loadgen
