// Miner: makes one block every BlockTime seconds, paced by its timer alone.
//
// Owns: its thread (a std::jthread, with the stop token that ends it) and
// the timer's wait. Refers to the Chain, which outlives it (see chain.h for
// who owns whom); the node owns the Miner.
//
// Threads: Start launches the mining thread, which runs rounds until Stop
// (or the destructor) requests a stop and joins it; a round in progress is
// finished first (its block may still be passed to the peers). MineBlock may
// also be called directly (tests, benchmarks) from any thread.
//
// Locking: mu_ guards the thread handle (Start and Stop from any thread);
// it is a leaf, never held while a round runs or while joining. A round
// takes the chain lock through the Chain's own methods and nothing else.
#pragma once

#include "base/thread_annotations.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vlt::blockchain {

class Chain;

class Miner {
 public:
  // The configuration is the chain's (BlockTime, MinerAddress,
  // MaxBlockTransactions).
  explicit Miner(Chain& chain);
  ~Miner();
  Miner(const Miner&) = delete;
  Miner& operator=(const Miner&) = delete;

  // Starts the mining thread; does nothing if it runs already, and starts
  // nothing (with an error line) when BlockTime is not a positive number of
  // seconds.
  void Start() EXCLUDES(mu_);
  // Ends the mining thread after the round in progress and joins it. Safe
  // to call when not started, and more than once.
  void Stop() EXCLUDES(mu_);
  // One mining round (exposed so tests need not wait for the timer).
  void MineBlock();

 private:
  void run(std::stop_token stop);

  Chain& chain_;
  vlt::Mutex mu_;
  std::jthread thread_ GUARDED_BY(mu_);
  // The timer: the mining thread waits on timerCv_ until the next tick or a
  // stop request. timerMu_ guards no data; it only pairs with timerCv_.
  std::mutex timerMu_;
  std::condition_variable_any timerCv_;
};

}  // namespace vlt::blockchain
