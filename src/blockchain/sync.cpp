// The chain's side of the peer network: blocks and transactions from peers,
// answering range requests, and asking peers for the blocks we lack.
#include "blockchain/chain.h"
#include "blockchain/mempool.h"
#include "blockchain/producers.h"
#include "blockchain/seen.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"
#include "log/plain.h"
#include "log/rate_limit.h"
#include "metrics/metrics.h"
#include "storage/db.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace vlt::blockchain {
namespace {

// The most blocks one range request yields: the answering side clamps a
// request to this many.
constexpr uint64_t kMaxBlocksPerRequest = 101;
// A range request that brought nothing for this long no longer holds back a
// new one to the same peer.
constexpr auto kRequestPatience = std::chrono::seconds(30);

}  // namespace

void Blockchain::peerLog(const std::string& peer, std::string_view kind, std::string line) const {
  const std::string key = fmt::format("{}/{}", peer, kind);
  // Windows that ended quietly are reported with the next line of any peer.
  for (const auto& [endedKey, n] : peerLogLimiter_->TakeEnded()) {
    log::Plainf("{} ({})", log::SuppressedMessage(n), endedKey);
  }
  const log::RateLimiter::Decision d = peerLogLimiter_->Admit(key);
  if (d.suppressed > 0) log::Plainf("{} ({})", log::SuppressedMessage(d.suppressed), key);
  if (d.allow) log::Plain(line);
}

bool Blockchain::isRefused(const PeerHandle& peer) {
  if (!peer) return false;
  std::lock_guard lock(syncMu_);
  auto it = refused_.find(peer.get());
  return it != refused_.end() && !it->second.expired();
}

void Blockchain::HandlePeerBlock(std::string_view payload, const std::string& sender,
                                 const PeerHandle& peer, const std::string& address) {
  const std::string& who = address.empty() ? sender : address;
  if (isRefused(peer)) return;
  auto decoded = ledger::DecodeBlock(payload);
  if (!decoded) {
    if (metrics_) metrics_->BlockRefused(metrics::RefuseReason::Malformed);
    peerLog(who, "invalid block",
            fmt::format("Invalid block from peer {}: {}", sender, decoded.error().message()));
    return;
  }
  auto block = std::make_shared<const ledger::Block>(std::move(*decoded));
  const uint64_t height = block->Header.Height;
  // A block taken already (it came back over another connection) is dropped
  // without a word: relaying makes this the common case.
  if (seenBlocks_->Contains(ledger::Hash(*block))) return;
  peerLog(who, "received block", fmt::format("Received block {} from peer {}", height, sender));

  uint64_t ourHeight = 0;
  bool adoptable = false;
  ledger::Hash32 ourGenesis{};
  {
    std::shared_lock lock(mu_);
    ourHeight = height_;
    adoptable = adoptableLocked();
    if (adoptable) ourGenesis = ledger::Hash(*bestBlock_);
  }
  if (height == 0) {
    adoptGenesis(block, sender, peer);
    return;
  }
  // Named producers: a block off our tip may start or extend a competing
  // branch; the fork choice takes it from here.
  if (!producers_->empty() && !adoptable && handleForkBlock(block, peer, sender, who)) return;
  // Still at a genesis block of our own making, and this peer builds on
  // another one: take its chain.
  if (adoptable && height == 1 && block->Header.PrevBlockHash != ourGenesis) {
    startAdoption(peer, sender, ledger::HexHash(block->Header.PrevBlockHash), height);
    return;
  }
  // A block beyond tip + 1 cannot be appended yet: ask its sender for the
  // blocks in between (the block itself comes again with that range).
  if (height > ourHeight + 1) {
    peerLog(who, "block ahead",
            fmt::format("Block {} from peer {} is above our tip {}: requesting the missing blocks",
                        height, sender, ourHeight));
    RequestBlocksFromPeer(height, peer);
    return;
  }

  // Height and links are checked first, so a stale block costs no signature.
  if (auto st = ValidateBlock(block.get()); !st) {
    if (metrics_) metrics_->BlockRefused(metrics::RefuseReason::Invalid);
    peerLog(who, "invalid block",
            fmt::format("Block {} failed validation from peer {}{}: {}", height, sender,
                        address.empty() ? "" : " at " + address, st.error().message()));
    return;
  }
  if (auto st = AddBlock(block, true, peer, "peer " + who); !st) {
    peerLog(who, "add block", fmt::format("Failed to add peer block: {}", st.error().message()));
    return;
  }
  log::Plainf("✅ Block {} added from peer {}", height, sender);
  continueCatchUp(peer);
}

void Blockchain::HandlePeerTransaction(std::string_view payload, const std::string& sender,
                                       const PeerHandle& peer, const std::string& address) {
  const std::string& who = address.empty() ? sender : address;
  if (isRefused(peer)) return;
  auto tx = ledger::DecodeTransaction(payload);
  if (!tx) {
    peerLog(who, "invalid transaction",
            fmt::format("Invalid transaction from peer {}: {}", sender, tx.error().message()));
    return;
  }
  if (seenTxs_->Contains(tx->TxHash)) return;  // taken already, by another way
  {
    std::shared_lock lock(mu_);
    Status st = judgeTransactionLocked(*tx);
    if (st) st = mempool_->Admit(*tx);
    if (!st) {
      lock.unlock();
      peerLog(who, "rejected transaction",
              fmt::format("Rejected transaction from peer {}: {}", sender, st.error().message()));
      return;
    }
  }
  (void)seenTxs_->CheckAndInsert(tx->TxHash);
  log::Plainf("Transaction {} added from peer {}", ledger::HashString(*tx), sender);
  log::PlainDebugf("Transaction {} accepted into the mempool from peer {}", ledger::HashString(*tx),
                   who);
  if (network_.BroadcastTransaction) network_.BroadcastTransaction(*tx, peer);
}

void Blockchain::startAdoption(const PeerHandle& peer, const std::string& sender,
                               const std::string& genesisHex, uint64_t target) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(syncMu_);
    // One adoption at a time: the first peer that is ahead wins, unless it
    // went away or left the request unanswered.
    if (adoption_ && !adoption_->peer.expired() && now - adoption_->askedAt < kRequestPatience) {
      return;
    }
    adoption_ = Adoption{peer, genesisHex, target, now};
  }
  log::Plainf("Peer {} is on another chain (genesis {}) and ahead: requesting its genesis block",
              sender, genesisHex);
  if (network_.RequestBlocks) network_.RequestBlocks(0, 0, peer);
}

void Blockchain::adoptGenesis(std::shared_ptr<const ledger::Block> genesis,
                              const std::string& sender, const PeerHandle& peer) {
  uint64_t target = 0;
  {
    std::lock_guard lock(syncMu_);
    if (!adoption_ || adoption_->peer.lock() != peer) return;  // a block 0 nobody asked for
    if (ledger::HashString(*genesis) != adoption_->genesisHex) return;
    target = adoption_->target;
    adoption_.reset();
    // A range asked for before the switch was refused block by block: the
    // catch-up starts again from the new genesis, as far as this peer is known to go.
    if (auto it = catchUp_.find(peer.get()); it != catchUp_.end()) {
      target = std::max(target, it->second.target);
      catchUp_.erase(it);
    }
  }
  if (auto st = CheckGenesis(*genesis); !st) {
    peerLog(sender, "invalid block",
            fmt::format("Genesis block from peer {} refused: {}", sender, st.error().message()));
    return;
  }
  std::string hash;
  {
    std::unique_lock lock(mu_);
    if (!adoptableLocked()) return;  // our chain grew meanwhile: it stays
    // Block 0 is replaced by one store write (block and tip pointer in one
    // batch); the set of outputs is rebuilt from it alone.
    if (auto st = db_.SaveBlock(*genesis); !st) {
      log::Plainf("Failed to store the genesis block of peer {}: {}", sender, st.error().message());
      return;
    }
    auto fresh = std::make_unique<ledger::UTXOSet>();
    (void)fresh->ApplyBlock(*genesis);
    utxoSet_ = std::move(fresh);
    bestBlock_ = genesis;
    height_ = 0;
    genesisHash_ = ledger::HashString(*genesis);
    hash = genesisHash_;
  }
  (void)seenBlocks_->CheckAndInsert(ledger::Hash(*genesis));
  log::Plainf("✅ Joined the chain of peer {}: genesis {}", sender, hash);
  if (network_.UpdateChainInfo) network_.UpdateChainInfo(0, hash, true);
  if (target > 0) RequestBlocksFromPeer(target, peer);
}

void Blockchain::SendBlocksToPeer(uint64_t fromHeight, uint64_t toHeight, const PeerHandle& peer,
                                  const std::string& address) {
  const uint64_t ourHeight = GetHeight();
  if (toHeight > ourHeight) toHeight = ourHeight;
  if (fromHeight <= toHeight && toHeight - fromHeight > kMaxBlocksPerRequest - 1) {
    toHeight = fromHeight + (kMaxBlocksPerRequest - 1);
  }
  // Each request a peer sends makes this line, so it counts against that
  // peer's budget like every other line a peer can cause.
  peerLog(address, "send blocks", fmt::format("Sending blocks {}-{} to peer", fromHeight, toHeight));
  if (fromHeight > toHeight) return;
  for (uint64_t h = fromHeight;; ++h) {
    auto block = db_.GetBlockByHeight(h);
    if (!block) {
      log::Plainf("Failed to get block at height {}: {}", h, block.error().message());
    } else if (network_.SendBlockToPeer) {
      network_.SendBlockToPeer(peer, *block);
    }
    if (h == toHeight) break;
  }
}

void Blockchain::RequestBlocksFromPeer(uint64_t peerHeight, const PeerHandle& peer) {
  const uint64_t ourHeight = GetHeight();
  if (ourHeight >= peerHeight) {
    log::Plainf("Peer height {} <= our height {}, no sync needed", peerHeight, ourHeight);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(syncMu_);
    // Forget peers that are gone.
    std::erase_if(catchUp_, [](const auto& entry) { return entry.second.peer.expired(); });
    auto& entry = catchUp_[peer.get()];
    const bool inFlight = !entry.peer.expired() && entry.batchEnd > ourHeight &&
                          now - entry.askedAt < kRequestPatience;
    entry.peer = peer;
    entry.target = std::max(entry.target, peerHeight);
    if (inFlight) return;  // the range asked for is still arriving
    entry.batchEnd = std::min(peerHeight, ourHeight + kMaxBlocksPerRequest);
    entry.askedAt = now;
  }
  log::Plainf("Requesting blocks {}-{} from peer (peer height: {}, our height: {})", ourHeight + 1,
              peerHeight, peerHeight, ourHeight);
  if (network_.RequestBlocks) network_.RequestBlocks(ourHeight + 1, peerHeight, peer);
}

void Blockchain::continueCatchUp(const PeerHandle& peer) {
  uint64_t target = 0;
  {
    std::lock_guard lock(syncMu_);
    auto it = catchUp_.find(peer.get());
    if (it == catchUp_.end() || it->second.peer.expired()) return;
    const uint64_t ourHeight = GetHeight();
    if (ourHeight < it->second.batchEnd) return;  // the current range is still arriving
    if (ourHeight >= it->second.target) {
      catchUp_.erase(it);  // caught up with what this peer had
      return;
    }
    target = it->second.target;
    it->second.batchEnd = 0;  // the range is complete: the next request may go out
  }
  RequestBlocksFromPeer(target, peer);
}

void Blockchain::HandlePeerHandshake(log::Logger& logger, const PeerAnnouncement& announced,
                                     const PeerHandle& peer) {
  const std::string& peerNodeID = announced.nodeID;
  const uint64_t peerHeight = announced.height;
  uint64_t ourHeight = 0;
  bool adoptable = false;
  std::string ourGenesis;
  {
    std::shared_lock lock(mu_);
    ourHeight = height_;
    adoptable = adoptableLocked();
    ourGenesis = genesisHash_;
  }
  // Another producer list is another network, whatever its genesis.
  if (announced.producersHash != producers_->Hash()) {
    bool first = false;
    {
      std::lock_guard lock(syncMu_);
      std::erase_if(refused_, [](const auto& entry) { return entry.second.expired(); });
      first = refused_.emplace(peer.get(), peer).second;
    }
    if (first) {
      logger.Warn("peer on another chain", {{"peer", announced.address},
                                            {"nodeID", peerNodeID},
                                            {"peerProducers", announced.producersHash},
                                            {"ourProducers", producers_->Hash()}});
    }
    if (network_.DisconnectPeer) network_.DisconnectPeer(peer);
    return;
  }
  if (announced.genesisHash != ourGenesis) {
    if (adoptable && peerHeight > 0) {
      logger.Info("Peer has more blocks, initiating sync",
                  {{"peer", peerNodeID}, {"peerHeight", peerHeight}, {"ourHeight", ourHeight},
                   {"peerGenesis", announced.genesisHash}});
      startAdoption(peer, announced.address, announced.genesisHash, peerHeight);
      return;
    }
    if (peerHeight == 0) {
      // A peer with nothing but its genesis block may still join our chain
      // (or we its): neither is refused until one of them has blocks.
      logger.Info("Peer is still at its own genesis block",
                  {{"peer", peerNodeID}, {"peerGenesis", announced.genesisHash},
                   {"ourGenesis", ourGenesis}});
      return;
    }
    bool first = false;
    {
      std::lock_guard lock(syncMu_);
      std::erase_if(refused_, [](const auto& entry) { return entry.second.expired(); });
      first = refused_.emplace(peer.get(), peer).second;
    }
    if (first) {
      logger.Warn("peer on another chain", {{"peer", announced.address},
                                            {"nodeID", peerNodeID},
                                            {"peerGenesis", announced.genesisHash},
                                            {"ourGenesis", ourGenesis}});
    }
    if (network_.DisconnectPeer) network_.DisconnectPeer(peer);
    return;
  }
  if (peerHeight > ourHeight) {
    logger.Info("Peer has more blocks, initiating sync",
                {{"peer", peerNodeID}, {"peerHeight", peerHeight}, {"ourHeight", ourHeight}});
    RequestBlocksFromPeer(peerHeight, peer);
  } else if (peerHeight < ourHeight) {
    logger.Info("We have more blocks than peer",
                {{"peer", peerNodeID}, {"peerHeight", peerHeight}, {"ourHeight", ourHeight}});
  } else {
    logger.Info("Peer handshake complete, chains in sync",
                {{"peer", peerNodeID}, {"height", ourHeight}});
  }
}

}  // namespace vlt::blockchain
