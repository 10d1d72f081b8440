// Blockchain: the chain manager, the one owner of ledger state while the
// process runs.
//
// It holds the tip and its height, owns the UTXO set, the mempool and the
// identity registry, refers to the block store and the configuration, and —
// once set at start-up — reaches the peer network only through the
// capabilities of `PeerNetwork` (it knows no P2P types: a peer is an opaque
// `PeerHandle`).
//
// A network is named by its genesis block: blocks and transactions of a
// peer whose handshake names another genesis are never taken. A node that
// only holds the genesis block it made itself (no genesis file, height 0)
// adopts the chain of the first peer that is ahead of it.
//
// Locking:
//   mu_ (the chain lock, reader/writer) guards bestBlock_, height_, mining_
//   and the contents of utxoSet_ (which has no lock of its own).
//   Shared: GetHeight, GetBestBlock, GetBalance, GetUTXOs, every validation
//   against the UTXO set. Exclusive: AddBlock, the template step of the miner,
//   the start check of StartMining.
//   Lock order: the chain lock before the mempool's or the registry's own
//   lock, never the reverse; no network capability is called while the
//   chain lock is held (broadcasts follow the release of the lock).
//   syncMu_ guards the catch-up, adoption and refused-peer records; it is
//   taken after the chain lock or alone, and never held while calling out.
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
#include <optional>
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
namespace vlt::log {
class RateLimiter;
}

namespace vlt::blockchain {

class Mempool;
class IdentityRegistry;
class SeenSet;
class ProducerSet;
class Sealer;

// A peer as the chain sees it: an opaque value that only the peer network
// interprets. The chain passes it back unexamined.
using PeerHandle = std::shared_ptr<void>;

// What the chain asks of the peer network. Each may be empty; an absent
// network makes every send and request a no-op. None may block on a peer:
// the network queues what it sends. The chain never calls one while holding
// its own lock.
struct PeerNetwork {
  // To every handshaken peer but `except` (the peer the item came from).
  std::function<void(const ledger::Block&, const PeerHandle& except)> BroadcastBlock;
  std::function<void(const ledger::Transaction&, const PeerHandle& except)> BroadcastTransaction;
  std::function<void(uint64_t fromHeight, uint64_t toHeight, const PeerHandle&)> RequestBlocks;
  std::function<void(const PeerHandle&, const ledger::Block&)> SendBlockToPeer;
  // Closes the connection to a peer the chain refuses.
  std::function<void(const PeerHandle&)> DisconnectPeer;
  // The height and genesis hash to advertise from now on; with `announce`,
  // handshaken peers are told at once (after the genesis block changed).
  std::function<void(uint64_t height, const std::string& genesisHash, bool announce)> UpdateChainInfo;
};

// What a peer said in its handshake, with the address it is listed under.
struct PeerAnnouncement {
  std::string nodeID;
  std::string address;
  uint64_t height = 0;
  std::string genesisHash;  // lowercase hex, as on the wire
  std::string producersHash = {};  // "" when the peer names no producer list
};

class Blockchain {
 public:
  // Loads the chain from the store (rebuilding the UTXO set and replaying
  // identity transactions) or stores the genesis block: the one in
  // config.GenesisFile when set, else one it makes. With a genesis file, a
  // stored block 0 that differs is an error naming both hashes.
  // Errors: "failed to load blockchain state: %w", "failed to initialize
  // genesis: %w", "stored genesis block <hash> differs from the genesis
  // file's <hash>". `db` and `config` must outlive the chain.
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
  // The transaction with this hash and the height of its block, found
  // through the store's transaction index; the store's ErrNotFound when no
  // stored block holds it.
  Result<std::pair<ledger::Transaction, uint64_t>> GetTransaction(const ledger::Hash32& hash) const;
  // The block store, for the index queries of the RPC methods (blocks by
  // hash, address history, DID entries). Safe from any thread.
  storage::Database& GetStore() const { return db_; }
  uint64_t GetBalance(std::string_view address) const;
  std::vector<std::shared_ptr<const ledger::UTXO>> GetUTXOs(std::string_view address) const;
  Mempool& GetMempool() const;
  IdentityRegistry& GetIdentityRegistry() const;

  // The genesis block from a file in the ledger JSON form, checked with
  // CheckGenesis. Errors: "read genesis file: %w", "decode genesis file: %w",
  // CheckGenesis's.
  static Result<ledger::Block> LoadGenesisFile(const std::string& path);
  // Height 0, zero PrevBlockHash, exactly one transaction and that a
  // coinbase, TxCount and MerkleRoot describing it.
  static Status CheckGenesis(const ledger::Block& block);
  // Hash of the current block 0, lowercase hex.
  std::string GenesisHash() const;

  // Block acceptance. ValidateBlock judges a block as the next one on the
  // tip, cheapest checks first: height, link to the tip, version,
  // difficulty, timestamp (not below the tip's, at most 2 hours ahead of the
  // clock), transaction count and Merkle root, exactly one coinbase at
  // position 0 whose block_height is the block's, its payout within reward
  // plus fees; only then the transactions, signatures last.
  Status ValidateBlock(const ledger::Block* block) const;
  // Appends a block that extends the tip (checked again under the lock),
  // drops from the mempool what it carries or made unspendable, and, with
  // `broadcast`, passes it to every peer but `except` once the lock is
  // released. `source` ("mined", "peer <address>") is named in the log line
  // of the accepted block.
  Status AddBlock(std::shared_ptr<const ledger::Block> block, bool broadcast,
                  const PeerHandle& except = nullptr, std::string_view source = {});
  void BroadcastBlock(const ledger::Block& block) const;

  // Judges a transaction from outside (a peer or an RPC client), adds it to
  // the mempool and passes it on to the peers: refuses coinbases, validates
  // and admits under the shared chain lock.
  // Errors: "coinbase transactions cannot be submitted", the validator's
  // message, "input already spent by pending transaction <hash>", or
  // "failed to add transaction to mempool (mempool full)".
  Status SubmitTransaction(const ledger::Transaction& tx);
  // For transactions the node makes itself on a client's behalf (identity
  // registrations, proof anchors), already judged by their maker: admits to
  // the mempool and passes on to the peers. Errors: the mempool's.
  Status AdmitOwnTransaction(const ledger::Transaction& tx);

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
  // `sender` is the node ID the peer announced ("" before its handshake),
  // `address` the address it is connected from: refusals name both, and the
  // lines a peer causes are rate-limited per address and kind.
  void HandlePeerBlock(std::string_view payload, const std::string& sender, const PeerHandle& peer,
                       const std::string& address = "");
  void HandlePeerTransaction(std::string_view payload, const std::string& sender,
                             const PeerHandle& peer = nullptr, const std::string& address = "");
  void SendBlocksToPeer(uint64_t fromHeight, uint64_t toHeight, const PeerHandle& peer,
                        const std::string& address = "");
  void RequestBlocksFromPeer(uint64_t peerHeight, const PeerHandle& peer);
  // What the node does with a peer's handshake: compares genesis hashes
  // (a peer on another chain is logged once, "peer on another chain", and
  // disconnected; a node still at its own genesis adopts a peer that is
  // ahead), then heights, logs to the structured logger and asks a peer that
  // is ahead for the missing blocks.
  void HandlePeerHandshake(log::Logger& logger, const PeerAnnouncement& announced,
                           const PeerHandle& peer);

  const config::Config& GetConfig() const { return config_; }

  // Named producers (producers.h). The list comes from config.Producers
  // (New refuses a malformed one); empty means any node may make blocks.
  // With a list, every block above 0 must carry a valid seal (seal.h) and
  // the miner makes blocks only in this node's turn, sealed by the Sealer
  // set here once during start-up (none: the node only follows).
  const ProducerSet& GetProducers() const { return *producers_; }
  void SetSealer(std::unique_ptr<Sealer> sealer);
  // This node's place in the list when it seals blocks.
  std::optional<uint32_t> SealerIndex() const;
  // Takes the blocks above `height` off the chain (at most rollback_depth of
  // them), restoring the UTXO set, the registry and the store's index from
  // the undo records; their transactions return to the mempool when still
  // valid. Needs undo records, which only a chain with named producers
  // keeps. Errors: "cannot roll back N blocks (rollback_depth is D)", the
  // store's.
  Status RollBack(uint64_t height);

 private:
  Blockchain(storage::Database& db, const config::Config& config);

  Status loadState();
  Status rebuildUTXOSet();
  Status initializeGenesis();
  // Block 0 against the genesis file, when one is configured.
  Status checkStoredGenesis();
  // No genesis file and nothing above block 0: the chain may still be
  // replaced by a peer's. Needs the chain lock at least shared.
  bool adoptableLocked() const;
  // Adoption of a peer's chain: ask it for its block 0, then take that block
  // as ours (one store write) and catch up from it.
  void startAdoption(const PeerHandle& peer, const std::string& sender, const std::string& genesisHex,
                     uint64_t target);
  void adoptGenesis(std::shared_ptr<const ledger::Block> genesis, const std::string& sender,
                    const PeerHandle& peer);
  bool isRefused(const PeerHandle& peer);
  // The header and structure rules of ValidateBlock; under the chain lock.
  Status checkBlockLocked(const ledger::Block& block) const;
  // A line an outsider caused: routed through one place so that it can be
  // rate-limited per peer and kind.
  // `peer` is the peer's address, or its node ID when the address is unknown.
  void peerLog(const std::string& peer, std::string_view kind, std::string line) const;
  // Coinbase of a block the node makes: pays MinerAddress with the key type
  // the address names (0 when it names none).
  ledger::Transaction makeCoinbase(uint64_t height, uint64_t reward, std::string_view extra) const;
  // The transaction rules a block imposes on one transaction (not a
  // coinbase, Validate); needs the chain lock at least shared.
  Status judgeTransactionLocked(const ledger::Transaction& tx) const;
  // Catch-up bookkeeping: called after a block from `peer` was appended.
  void continueCatchUp(const PeerHandle& peer);
  // Named producers: whether this node may seal the next height now; under
  // the chain lock.
  bool sealTurnDueLocked() const;
  // The body of ValidateBlock and of AddBlock's append; under the chain
  // lock (shared / exclusive). appendLocked collects the mempool entries the
  // block evicted into `evicted`.
  Status validateLocked(const ledger::Block& block) const;
  Status appendLocked(const std::shared_ptr<const ledger::Block>& block, std::string_view source,
                      std::vector<ledger::Hash32>* evicted);
  // Named producers: the store write of an append, with the block's undo
  // record (fork.cpp); under the chain lock, exclusive.
  Status saveWithUndoLocked(const ledger::Block& block);
  // Named producers, fork choice (fork.cpp). A peer block that does not
  // extend the tip: kept as a side block when its parent is known (and the
  // chain switches to its branch when that branch is better), or the peer is
  // asked for the blocks below it. False when the block extends the tip and
  // takes the usual road.
  bool handleForkBlock(const std::shared_ptr<const ledger::Block>& block, const PeerHandle& peer,
                       const std::string& sender, const std::string& who);
  // Switches to the branch that ends in side block `tipHash` when it beats
  // the current chain; under the chain lock, exclusive. Fills `rolledBack`
  // with the number of blocks taken off (0: no switch).
  Status reorganiseLocked(const ledger::Hash32& tipHash, const std::string& who,
                          uint64_t* rolledBack);
  // Takes the blocks above `height` off the store, the UTXO set and the
  // registry; their blocks (newest first) go to `removed`. Exclusive lock.
  Status rollbackLocked(uint64_t height, std::vector<std::shared_ptr<const ledger::Block>>* removed);

  mutable std::shared_mutex mu_;
  storage::Database& db_;
  const config::Config& config_;
  std::unique_ptr<ledger::UTXOSet> utxoSet_;       // contents guarded by mu_
  std::unique_ptr<Mempool> mempool_;               // own lock
  std::unique_ptr<IdentityRegistry> identityRegistry_;  // own lock
  std::shared_ptr<const ledger::Block> bestBlock_;  // guarded by mu_
  uint64_t height_ = 0;                             // guarded by mu_
  std::string genesisHash_;                         // guarded by mu_; hex of block 0
  bool mining_ = false;                             // guarded by mu_
  // Stop signal of the mining loop.
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopRequested_ = false;  // guarded by stopMu_
  PeerNetwork network_;         // set once before sharing
  std::unique_ptr<ProducerSet> producers_;  // set in New, never changed
  std::unique_ptr<Sealer> sealer_;          // set once before mining; may stay null
  // Named producers: valid sealed blocks off the current chain (competing
  // branches and blocks rolled back), by block hash; bounded. Guarded by mu_.
  std::map<ledger::Hash32, std::shared_ptr<const ledger::Block>> sideBlocks_;
  // When each peer was last asked for the blocks below a fork; guarded by
  // syncMu_.
  std::map<const void*, std::chrono::steady_clock::time_point> forkAsks_;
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
  // The peer whose chain we are taking over, while its block 0 is awaited.
  struct Adoption {
    std::weak_ptr<void> peer;
    std::string genesisHex;
    uint64_t target = 0;
    std::chrono::steady_clock::time_point askedAt;
  };
  std::optional<Adoption> adoption_;  // guarded by syncMu_
  // Peers on another chain: nothing of theirs is taken.
  std::map<const void*, std::weak_ptr<void>> refused_;  // guarded by syncMu_

  // Lines peers cause, per peer and kind (own lock).
  std::unique_ptr<log::RateLimiter> peerLogLimiter_;
  // Recently taken blocks and transactions (own lock each).
  std::unique_ptr<SeenSet> seenBlocks_;
  std::unique_ptr<SeenSet> seenTxs_;
};

}  // namespace vlt::blockchain
