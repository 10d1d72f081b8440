// PeerSync: the chain's side of the peer exchange. It judges what peers
// send (blocks, transactions, handshakes) against the Chain, answers their
// range requests, asks peers that are ahead for the blocks we lack (one
// range in flight per peer), takes over the chain of the first peer that is
// ahead while ours holds only a genesis block of our own making, and
// refuses peers on another chain.
//
// Misbehaviour costs the peer: a block that breaks a rule gets its sender
// banned (through the network's BanPeer) and its write-ahead withdrawn for
// the ban time; transactions refused for reasons of their own (malformed, a
// failing signature) are allowed at a small rate per peer, past which the
// peer is banned. The exact bytes of recently refused blocks and
// transactions are remembered (keyed by the hash of the payload as it came,
// not by the block or transaction hash, which leave the signatures out: an
// honest copy of a transaction must not be refused because a forged one came
// first), so a repeat is dropped without being judged again and counts
// against its sender.
//
// Owns: the catch-up, adoption and refused-peer records, the refused
// payload sets, the per-peer invalid-transaction budgets and the per-peer
// rate limiter of the lines peers cause. Refers to the Chain, which
// outlives it (see chain.h for who owns whom), and sends through the
// chain's `PeerNetwork` capabilities.
//
// Threads: called on the reader task of each peer's connection (several at
// once); no thread of its own.
//
// Locking: mu_ guards the records below. Lock order: mu_ before the chain
// lock (continueCatchUp reads the height while holding mu_), never the
// reverse; no network capability is called while mu_ is held. The rate
// limiter has its own lock, a leaf.
#pragma once

#include "base/thread_annotations.h"
#include "blockchain/chain.h"
#include "blockchain/seen.h"
#include "log/logger.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vlt::log {
class Logger;
class RateLimiter;
}  // namespace vlt::log

namespace vlt::blockchain {

// What a peer said in its handshake, with the address it is listed under.
struct PeerAnnouncement {
  std::string nodeID;
  std::string address;
  uint64_t height = 0;
  std::string genesisHash;  // lowercase hex, as on the wire
  std::string producersHash = {};  // "" when the peer names no producer list
};

class PeerSync {
 public:
  explicit PeerSync(Chain& chain);
  ~PeerSync();
  PeerSync(const PeerSync&) = delete;
  PeerSync& operator=(const PeerSync&) = delete;

  // `sender` is the node ID the peer announced ("" before its handshake),
  // `address` the address it is connected from: refusals name both, and the
  // lines a peer causes are rate-limited per address and kind.
  void HandlePeerBlock(std::string_view payload, const std::string& sender, const PeerHandle& peer,
                       const std::string& address = "") EXCLUDES(mu_);
  void HandlePeerTransaction(std::string_view payload, const std::string& sender,
                             const PeerHandle& peer = nullptr, const std::string& address = "")
      EXCLUDES(mu_);
  void SendBlocksToPeer(uint64_t fromHeight, uint64_t toHeight, const PeerHandle& peer,
                        const std::string& address = "");
  void RequestBlocksFromPeer(uint64_t peerHeight, const PeerHandle& peer) EXCLUDES(mu_);
  // What the node does with a peer's handshake: compares genesis hashes
  // (a peer on another chain is logged once, "peer on another chain", and
  // disconnected; a node still at its own genesis adopts a peer that is
  // ahead), then heights, logs to the structured logger and asks a peer that
  // is ahead for the missing blocks.
  void HandlePeerHandshake(log::Logger& logger, const PeerAnnouncement& announced,
                           const PeerHandle& peer) EXCLUDES(mu_);

 private:
  // Adoption of a peer's chain: ask it for its block 0, then take that block
  // as ours (one store write) and catch up from it.
  void startAdoption(const PeerHandle& peer, const std::string& sender, const std::string& genesisHex,
                     uint64_t target) EXCLUDES(mu_);
  void adoptGenesis(std::shared_ptr<const ledger::Block> genesis, const std::string& sender,
                    const PeerHandle& peer) EXCLUDES(mu_);
  bool isRefused(const PeerHandle& peer) EXCLUDES(mu_);
  // Bans `peer` for `reason` through the network, logged by it.
  void ban(const PeerHandle& peer, std::string_view reason) const;
  // One transaction of `peer` refused for a reason of its own (or a repeat
  // of one): spends its budget, and bans it once the budget is gone.
  void invalidTransaction(const PeerHandle& peer) EXCLUDES(mu_);
  // Whether a block of the peer at `address` may be written ahead: not
  // within the ban time after one of its blocks was refused.
  bool mayWriteAhead(const std::string& address) EXCLUDES(mu_);
  void withdrawWriteAhead(const std::string& address) EXCLUDES(mu_);
  // Records a peer of another network as refused, logs "peer on another
  // chain" once per peer (with the members that differ) and disconnects it.
  void refuseOtherChain(log::Logger& logger, const PeerAnnouncement& announced,
                        const PeerHandle& peer, log::Fields differing) EXCLUDES(mu_);
  // Catch-up bookkeeping: called after a block from `peer` was appended.
  void continueCatchUp(const PeerHandle& peer) EXCLUDES(mu_);
  // Named producers: a block off our tip goes to the chain's fork choice;
  // false when it extends the tip and takes the usual road.
  bool handleBranchBlock(const std::shared_ptr<const ledger::Block>& block, const PeerHandle& peer,
                         const std::string& sender, const std::string& who) EXCLUDES(mu_);
  // A line an outsider caused: routed through one place so that it can be
  // rate-limited per peer and kind.
  // `peer` is the peer's address, or its node ID when the address is unknown.
  // `detail`, when not empty, follows `line` as a debug line under the same
  // limit: what `line`'s fixed text has no place for (the peer's address).
  void peerLog(const std::string& peer, std::string_view kind, std::string line,
               std::string detail = {}) const;

  Chain& chain_;

  vlt::Mutex mu_ ACQUIRED_BEFORE(chain_.mu_);
  // Range requests in flight, per peer, so that a node far behind keeps
  // asking the same peer for the next range and a stream of broadcast blocks
  // above the tip does not turn into a stream of requests.
  struct CatchUp {
    std::weak_ptr<void> peer;
    uint64_t target = 0;    // height the peer is known to have
    uint64_t batchEnd = 0;  // last height of the range asked for
    std::chrono::steady_clock::time_point askedAt;
  };
  std::map<const void*, CatchUp> catchUp_ GUARDED_BY(mu_);
  // The peer whose chain we are taking over, while its block 0 is awaited.
  struct Adoption {
    std::weak_ptr<void> peer;
    std::string genesisHex;
    uint64_t target = 0;
    std::chrono::steady_clock::time_point askedAt;
  };
  std::optional<Adoption> adoption_ GUARDED_BY(mu_);
  // Peers on another chain: nothing of theirs is taken.
  std::map<const void*, std::weak_ptr<void>> refused_ GUARDED_BY(mu_);
  // Named producers: when each peer was last asked for the blocks below a
  // fork.
  std::map<const void*, std::chrono::steady_clock::time_point> forkAsks_ GUARDED_BY(mu_);

  // Invalid transactions a peer may still send: a bucket of
  // kInvalidTxBurst refilled at kInvalidTxPerMinute.
  struct TxBudget {
    std::weak_ptr<void> peer;
    double tokens = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::map<const void*, TxBudget> txBudgets_ GUARDED_BY(mu_);
  // Hosts whose blocks are not written ahead, until the time given.
  std::map<std::string, std::chrono::steady_clock::time_point> noWriteAhead_ GUARDED_BY(mu_);

  // Payload hashes of recently refused blocks and transactions (own locks,
  // leaves).
  SeenSet refusedBlocks_{1024};
  SeenSet refusedTxs_{16384};

  // Lines peers cause, per peer and kind (own lock).
  const std::unique_ptr<log::RateLimiter> peerLogLimiter_;
};

}  // namespace vlt::blockchain
