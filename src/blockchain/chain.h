// Blockchain: the chain manager, the one owner of ledger state while the
// process runs.
//
// It holds the tip and its height, owns the UTXO set, the mempool and the
// identity registry, refers to the block store and the configuration, and —
// once set at start-up — reaches the peer network only through the three
// capabilities of `PeerNetwork` (it knows no P2P types: a peer is an opaque
// `PeerHandle`).
//
// Locking:
//   mu_ (the chain lock, reader/writer) guards bestBlock_, height_, mining_
//   and the contents of utxoSet_ (which has no lock of its own).
//   Shared: GetHeight, GetBestBlock, GetBalance, GetUTXOs, every validation
//   against the UTXO set. Exclusive: AddBlock, the template step of the miner,
//   the start check of StartMining.
//   Lock order: the chain lock before the mempool's or the registry's own
//   lock, never the reverse; no P2P lock is ever taken while the chain lock
//   is held (broadcasts run on their own task after the lock is released).
//   db_, config_, the owned objects and network_ are set before the chain is
//   shared and read without the lock.
//
// Thread-safety: every public method may be called from any thread.
#pragma once

#include "base/result.h"
#include "config/config.h"
#include "ledger/records.h"
#include "log/logger.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlt::storage {
class Database;
}
namespace vlt::ledger {
class UTXOSet;
}
namespace vlt::metrics {
class Metrics;
}

namespace vlt::blockchain {

class Mempool;
class IdentityRegistry;

// A peer as the chain sees it: an opaque value that only the peer network
// interprets. The chain passes it back unexamined.
using PeerHandle = std::shared_ptr<void>;

// The three capabilities the chain uses to reach the peer network. Each may
// be empty; an absent network makes every send and request a no-op.
struct PeerNetwork {
  std::function<void(const ledger::Block&)> BroadcastBlock;
  std::function<void(uint64_t fromHeight, uint64_t toHeight, const PeerHandle&)> RequestBlocks;
  std::function<void(const PeerHandle&, const ledger::Block&)> SendBlockToPeer;
};

class Blockchain {
 public:
  // Loads the chain from the store (rebuilding the UTXO set and replaying
  // identity transactions) or creates and stores the genesis block.
  // Errors: "failed to load blockchain state: %w", "failed to initialize
  // genesis: %w". `db` and `config` must outlive the chain.
  static Result<std::unique_ptr<Blockchain>> New(storage::Database& db, const config::Config& config);

  ~Blockchain();
  Blockchain(const Blockchain&) = delete;
  Blockchain& operator=(const Blockchain&) = delete;

  // Set once during start-up, before the P2P server starts and before mining.
  void SetP2PServer(PeerNetwork network);
  // Set once during start-up, before the chain is shared: where block
  // acceptance counts and times itself (null: nowhere). Must outlive the chain.
  void SetMetrics(metrics::Metrics* m) { metrics_ = m; }

  uint64_t GetHeight() const;
  std::shared_ptr<const ledger::Block> GetBestBlock() const;
  // The stored block at `height`; the store's error ("not found") otherwise.
  Result<ledger::Block> GetBlock(uint64_t height) const;
  // The node keeps no transaction index: always the store's ErrNotFound.
  Result<std::pair<ledger::Transaction, uint64_t>> GetTransaction(const ledger::Hash32& hash) const;
  uint64_t GetBalance(std::string_view address) const;
  std::vector<std::shared_ptr<const ledger::UTXO>> GetUTXOs(std::string_view address) const;
  Mempool& GetMempool() const;
  IdentityRegistry& GetIdentityRegistry() const;

  // Block acceptance.
  Status ValidateBlock(const ledger::Block* block) const;
  Status AddBlock(std::shared_ptr<const ledger::Block> block, bool broadcast);
  void BroadcastBlock(const ledger::Block& block) const;

  // Judges a transaction from outside (a peer or an RPC client) and adds it
  // to the mempool: refuses coinbases, validates under the shared chain lock.
  // Errors: "coinbase transactions cannot be submitted", the validator's
  // message, or "failed to add transaction to mempool (mempool full)".
  Status SubmitTransaction(const ledger::Transaction& tx);

  // Mining: StartMining runs the loop on the calling thread until StopMining;
  // it returns at once if mining was already started, or (with an error
  // line) when BlockTime is not a positive number of seconds.
  void StartMining();
  void StopMining();
  // Reward of the block at `height`: 50 coins halved every 210000 blocks.
  static uint64_t calculateBlockReward(uint64_t height);
  // One mining round (exposed so tests need not wait for the timer).
  void mineBlock();

  // Peer exchange (called on the reader task of the peer's connection).
  void HandlePeerBlock(std::string_view payload, const std::string& sender, const PeerHandle& peer);
  void HandlePeerTransaction(std::string_view payload, const std::string& sender);
  void SendBlocksToPeer(uint64_t fromHeight, uint64_t toHeight, const PeerHandle& peer);
  void RequestBlocksFromPeer(uint64_t peerHeight, const PeerHandle& peer);
  // What the node does with a peer's handshake: compares heights, logs to the
  // structured logger and asks a peer that is ahead for the missing blocks.
  void HandlePeerHandshake(log::Logger& logger, const std::string& peerNodeID, uint64_t peerHeight,
                           const PeerHandle& peer);

  const config::Config& GetConfig() const { return config_; }

 private:
  Blockchain(storage::Database& db, const config::Config& config);

  Status loadState();
  Status rebuildUTXOSet();
  Status initializeGenesis();
  // Coinbase of a block the node makes: pays MinerAddress with the key type
  // the address names (0 when it names none).
  ledger::Transaction makeCoinbase(uint64_t height, uint64_t reward, std::string_view extra) const;
  // The transaction rules a block imposes on one transaction (not a
  // coinbase, Validate); needs the chain lock at least shared.
  Status judgeTransactionLocked(const ledger::Transaction& tx) const;
  // Catch-up bookkeeping: called after a block from `peer` was appended.
  void continueCatchUp(const PeerHandle& peer);

  mutable std::shared_mutex mu_;
  storage::Database& db_;
  const config::Config& config_;
  std::unique_ptr<ledger::UTXOSet> utxoSet_;       // contents guarded by mu_
  std::unique_ptr<Mempool> mempool_;               // own lock
  std::unique_ptr<IdentityRegistry> identityRegistry_;  // own lock
  std::shared_ptr<const ledger::Block> bestBlock_;  // guarded by mu_
  uint64_t height_ = 0;                             // guarded by mu_
  bool mining_ = false;                             // guarded by mu_
  // Stop signal of the mining loop.
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopRequested_ = false;  // guarded by stopMu_
  PeerNetwork network_;         // set once before sharing
  metrics::Metrics* metrics_ = nullptr;  // set once before sharing

  // Range requests in flight, per peer, so that a node far behind keeps
  // asking the same peer for the next range and a stream of broadcast blocks
  // above the tip does not turn into a stream of requests. Guarded by
  // syncMu_, which is never held while calling out.
  struct CatchUp {
    std::weak_ptr<void> peer;
    uint64_t target = 0;    // height the peer is known to have
    uint64_t batchEnd = 0;  // last height of the range asked for
    std::chrono::steady_clock::time_point askedAt;
  };
  std::mutex syncMu_;
  std::map<const void*, CatchUp> catchUp_;  // guarded by syncMu_
};

}  // namespace vlt::blockchain
