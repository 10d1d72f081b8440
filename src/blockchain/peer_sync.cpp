// The chain's side of the peer network: blocks and transactions from peers,
// answering range requests, and asking peers for the blocks we lack.
#include "blockchain/peer_sync.h"

#include "blockchain/mempool.h"
#include "blockchain/producers.h"
#include "crypto/hash.h"

#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "log/plain.h"
#include "log/rate_limit.h"
#include "metrics/metrics.h"
#include "storage/db.h"

#include <algorithm>
#include <iterator>

namespace vlt::blockchain {
namespace {

// The most blocks one range request yields: the answering side clamps a
// request to this many.
constexpr uint64_t kMaxBlocksPerRequest = 101;
// A range request that brought nothing for this long no longer holds back a
// new one to the same peer.
constexpr auto kRequestPatience = std::chrono::seconds(30);
// Transactions refused for a reason of their own that one peer may send
// before it is banned: an honest peer relays only what it admitted, so it
// sends such a transaction only by a fault of its own, and rarely.
constexpr double kInvalidTxBurst = 20;
constexpr double kInvalidTxPerMinute = 10;
// Bound of the hosts without write-ahead.
constexpr size_t kMaxNoWriteAhead = 4096;

ledger::Hash32 PayloadKey(std::string_view payload) { return crypto::HashSHA3_256(payload); }

std::string HostOf(const std::string& address) {
  const size_t colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

}  // namespace

PeerSync::PeerSync(Chain& chain)
    : chain_(chain), peerLogLimiter_(std::make_unique<log::RateLimiter>()) {}

PeerSync::~PeerSync() = default;

namespace {

// The debug line that places a peer named by its node ID in the lines a
// peer causes; "" when the ID is all we know.
std::string PeerAddressLine(const std::string& sender, const std::string& address) {
  if (address.empty() || address == sender) return {};
  return fmt::format("Peer {} is at {}", sender, address);
}

}  // namespace

void PeerSync::peerLog(const std::string& peer, std::string_view kind, std::string line,
                       std::string detail) const {
  const std::string key = fmt::format("{}/{}", peer, kind);
  // Windows that ended quietly are reported with the next line of any peer.
  for (const auto& [endedKey, n] : peerLogLimiter_->TakeEnded()) {
    log::Plainf("{} ({})", log::SuppressedMessage(n), endedKey);
  }
  const log::RateLimiter::Decision d = peerLogLimiter_->Admit(key);
  if (d.suppressed > 0) log::Plainf("{} ({})", log::SuppressedMessage(d.suppressed), key);
  if (!d.allow) return;
  log::Plain(line);
  if (!detail.empty()) log::PlainDebugf("{}", detail);
}

bool PeerSync::isRefused(const PeerHandle& peer) {
  if (!peer) return false;
  MutexLock lock(mu_);
  auto it = refused_.find(peer.get());
  return it != refused_.end() && !it->second.expired();
}

void PeerSync::ban(const PeerHandle& peer, std::string_view reason) const {
  if (peer && chain_.Network().BanPeer) chain_.Network().BanPeer(peer, reason);
}

void PeerSync::invalidTransaction(const PeerHandle& peer) {
  if (!peer) return;
  const auto now = std::chrono::steady_clock::now();
  bool over = false;
  {
    MutexLock lock(mu_);
    std::erase_if(txBudgets_, [](const auto& e) { return e.second.peer.expired(); });
    auto [it, fresh] = txBudgets_.try_emplace(peer.get());
    TxBudget& b = it->second;
    if (fresh || b.peer.expired()) b = TxBudget{peer, kInvalidTxBurst, now};
    const double minutes = std::chrono::duration<double>(now - b.at).count() / 60;
    b.tokens = std::min(kInvalidTxBurst, b.tokens + minutes * kInvalidTxPerMinute);
    b.at = now;
    b.tokens -= 1;
    over = b.tokens < 0;
  }
  if (over) ban(peer, "invalid_transactions");
}

bool PeerSync::mayWriteAhead(const std::string& address) {
  MutexLock lock(mu_);
  auto it = noWriteAhead_.find(HostOf(address));
  return it == noWriteAhead_.end() || it->second <= std::chrono::steady_clock::now();
}

void PeerSync::withdrawWriteAhead(const std::string& address) {
  const auto now = std::chrono::steady_clock::now();
  const auto until = now + std::chrono::seconds(std::max<int64_t>(chain_.GetConfig().P2PBanTime, 1));
  MutexLock lock(mu_);
  std::erase_if(noWriteAhead_, [now](const auto& e) { return e.second <= now; });
  if (noWriteAhead_.size() >= kMaxNoWriteAhead) noWriteAhead_.erase(noWriteAhead_.begin());
  noWriteAhead_[HostOf(address)] = until;
}

void PeerSync::HandlePeerBlock(std::string_view payload, const std::string& sender,
                                 const PeerHandle& peer, const std::string& address) {
  const std::string& who = address.empty() ? sender : address;
  if (isRefused(peer)) return;
  // A block refused before, byte for byte: not judged again.
  const ledger::Hash32 key = PayloadKey(payload);
  if (refusedBlocks_.Contains(key)) {
    peerLog(who, "invalid block", fmt::format("Refused block sent again by peer {}", sender));
    ban(peer, "invalid_block");
    return;
  }
  auto decoded = ledger::DecodeBlock(payload);
  if (!decoded) {
    if (chain_.GetMetrics()) chain_.GetMetrics()->BlockRefused(metrics::RefuseReason::Malformed);
    peerLog(who, "invalid block",
            fmt::format("Invalid block from peer {}: {}", sender, decoded.error().message()));
    (void)refusedBlocks_.CheckAndInsert(key);
    ban(peer, "invalid_block");
    return;
  }
  auto block = std::make_shared<const ledger::Block>(std::move(*decoded));
  const uint64_t height = block->Header.Height;
  // A block taken already (it came back over another connection) is dropped
  // without a word: relaying makes this the common case.
  if (chain_.SeenBlock(ledger::Hash(*block))) return;
  peerLog(who, "received block", fmt::format("Received block {} from peer {}", height, sender));

  const Chain::SyncView ours = chain_.GetSyncView();
  const uint64_t ourHeight = ours.height;
  const bool adoptable = ours.adoptable;
  const ledger::Hash32& ourGenesis = ours.genesisBytes;
  if (height == 0) {
    adoptGenesis(block, sender, peer);
    return;
  }
  // Named producers: a block off our tip may start or extend a competing
  // branch; the fork choice takes it from here.
  if (!chain_.GetProducers().empty() && !adoptable && handleBranchBlock(block, peer, sender, who)) {
    return;
  }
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

  // Nothing can be stored now (a full disk, a failed write): the block is
  // left for later, without holding it against the peer, who is asked for
  // the gap with the first block it sends after that (the store logs why,
  // rate-limited).
  if (!chain_.GetStore().Writable()) return;
  // Height and links are checked first, so a stale block costs no signature.
  bool invalid = false;
  bool ruleBroken = false;
  if (auto st = chain_.AcceptBlock(block, &invalid, true, peer, "peer " + who,
                                   mayWriteAhead(who), &ruleBroken);
      !st) {
    if (invalid) {
      if (chain_.GetMetrics()) chain_.GetMetrics()->BlockRefused(metrics::RefuseReason::Invalid);
      peerLog(who, "invalid block",
              fmt::format("Block {} failed validation from peer {}: {}", height, sender,
                          st.error().message()),
              PeerAddressLine(sender, address));
      if (ruleBroken) {
        (void)refusedBlocks_.CheckAndInsert(key);
        withdrawWriteAhead(who);
        ban(peer, "invalid_block");
      }
    } else {
      peerLog(who, "add block", fmt::format("Failed to add peer block: {}", st.error().message()));
    }
    return;
  }
  log::Plainf("✅ Block {} added from peer {}", height, sender);
  continueCatchUp(peer);
}

void PeerSync::HandlePeerTransaction(std::string_view payload, const std::string& sender,
                                       const PeerHandle& peer, const std::string& address) {
  const std::string& who = address.empty() ? sender : address;
  if (isRefused(peer)) return;
  const ledger::Hash32 key = PayloadKey(payload);
  if (refusedTxs_.Contains(key)) {
    invalidTransaction(peer);
    return;
  }
  auto tx = ledger::DecodeTransaction(payload);
  if (!tx) {
    peerLog(who, "invalid transaction",
            fmt::format("Invalid transaction from peer {}: {}", sender, tx.error().message()));
    (void)refusedTxs_.CheckAndInsert(key);
    invalidTransaction(peer);
    return;
  }
  if (chain_.SeenTransaction(tx->TxHash)) return;  // taken already, by another way
  bool intrinsic = false;
  if (auto st = chain_.AdmitPeerTransaction(*tx, &intrinsic); !st) {
    if (Mempool::IsFull(st)) {
      peerLog(who, "mempool full", "Failed to add peer transaction to mempool (full)",
              PeerAddressLine(sender, address));
      return;
    }
    peerLog(who, "rejected transaction",
            fmt::format("Rejected transaction from peer {}: {}", sender, st.error().message()));
    if (intrinsic) {
      (void)refusedTxs_.CheckAndInsert(key);
      invalidTransaction(peer);
    }
    return;
  }
  log::Plainf("Transaction {} added from peer {}", ledger::HashString(*tx), sender);
  log::PlainDebugf("Transaction {} accepted into the mempool from peer {}", ledger::HashString(*tx),
                   who);
  if (chain_.Network().BroadcastTransaction) chain_.Network().BroadcastTransaction(*tx, peer);
}

void PeerSync::startAdoption(const PeerHandle& peer, const std::string& sender,
                               const std::string& genesisHex, uint64_t target) {
  const auto now = std::chrono::steady_clock::now();
  {
    MutexLock lock(mu_);
    // One adoption at a time: the first peer that is ahead wins, unless it
    // went away or left the request unanswered.
    if (adoption_ && !adoption_->peer.expired() && now - adoption_->askedAt < kRequestPatience) {
      return;
    }
    adoption_ = Adoption{peer, genesisHex, target, now};
  }
  log::Plainf("Peer {} is on another chain (genesis {}) and ahead: requesting its genesis block",
              sender, genesisHex);
  if (chain_.Network().RequestBlocks) chain_.Network().RequestBlocks(0, 0, peer);
}

void PeerSync::adoptGenesis(std::shared_ptr<const ledger::Block> genesis,
                              const std::string& sender, const PeerHandle& peer) {
  uint64_t target = 0;
  {
    MutexLock lock(mu_);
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
  if (auto st = Chain::CheckGenesis(*genesis); !st) {
    peerLog(sender, "invalid block",
            fmt::format("Genesis block from peer {} refused: {}", sender, st.error().message()));
    return;
  }
  auto adopted = chain_.AdoptGenesis(genesis);
  if (!adopted) {
    log::Plainf("Failed to store the genesis block of peer {}: {}", sender,
                adopted.error().message());
    return;
  }
  if (!*adopted) return;  // our chain grew meanwhile: it stays
  const std::string hash = ledger::HashString(*genesis);
  log::Plainf("✅ Joined the chain of peer {}: genesis {}", sender, hash);
  if (chain_.Network().UpdateChainInfo) chain_.Network().UpdateChainInfo(0, hash, true);
  if (target > 0) RequestBlocksFromPeer(target, peer);
}

void PeerSync::SendBlocksToPeer(uint64_t fromHeight, uint64_t toHeight, const PeerHandle& peer,
                                  const std::string& address) {
  const uint64_t ourHeight = chain_.GetHeight();
  if (toHeight > ourHeight) toHeight = ourHeight;
  if (fromHeight <= toHeight && toHeight - fromHeight > kMaxBlocksPerRequest - 1) {
    toHeight = fromHeight + (kMaxBlocksPerRequest - 1);
  }
  // Each request a peer sends makes this line, so it counts against that
  // peer's budget like every other line a peer can cause.
  peerLog(address, "send blocks", fmt::format("Sending blocks {}-{} to peer", fromHeight, toHeight));
  if (fromHeight > toHeight) return;
  for (uint64_t h = fromHeight;; ++h) {
    auto block = chain_.GetBlock(h);
    if (!block) {
      log::Plainf("Failed to get block at height {}: {}", h, block.error().message());
    } else if (chain_.Network().SendBlockToPeer && !chain_.Network().SendBlockToPeer(peer, *block)) {
      return;  // the peer went or stopped reading: nothing more is read for it
    }
    if (h == toHeight) break;
  }
}

void PeerSync::RequestBlocksFromPeer(uint64_t peerHeight, const PeerHandle& peer) {
  const uint64_t ourHeight = chain_.GetHeight();
  if (ourHeight >= peerHeight) {
    log::Plainf("Peer height {} <= our height {}, no sync needed", peerHeight, ourHeight);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  {
    MutexLock lock(mu_);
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
  if (chain_.Network().RequestBlocks) chain_.Network().RequestBlocks(ourHeight + 1, peerHeight, peer);
}

void PeerSync::continueCatchUp(const PeerHandle& peer) {
  uint64_t target = 0;
  {
    MutexLock lock(mu_);
    auto it = catchUp_.find(peer.get());
    if (it == catchUp_.end() || it->second.peer.expired()) return;
    const uint64_t ourHeight = chain_.GetHeight();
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

void PeerSync::refuseOtherChain(log::Logger& logger, const PeerAnnouncement& announced,
                                const PeerHandle& peer, log::Fields differing) {
  bool first = false;
  {
    MutexLock lock(mu_);
    std::erase_if(refused_, [](const auto& entry) { return entry.second.expired(); });
    first = refused_.emplace(peer.get(), peer).second;
  }
  if (first) {
    log::Fields fields{{"peer", announced.address}, {"nodeID", announced.nodeID}};
    fields.insert(fields.end(), std::make_move_iterator(differing.begin()),
                  std::make_move_iterator(differing.end()));
    logger.Warn("peer on another chain", std::move(fields));
  }
  if (chain_.Network().DisconnectPeer) chain_.Network().DisconnectPeer(peer);
}

void PeerSync::HandlePeerHandshake(log::Logger& logger, const PeerAnnouncement& announced,
                                     const PeerHandle& peer) {
  const std::string& peerNodeID = announced.nodeID;
  const uint64_t peerHeight = announced.height;
  const Chain::SyncView ours = chain_.GetSyncView();
  const uint64_t ourHeight = ours.height;
  const bool adoptable = ours.adoptable;
  const std::string& ourGenesis = ours.genesisHash;
  // Another producer list is another network, whatever its genesis.
  if (const std::string& ourProducers = chain_.GetProducers().Hash();
      announced.producersHash != ourProducers) {
    refuseOtherChain(logger, announced, peer,
                     {{"peerProducers", announced.producersHash}, {"ourProducers", ourProducers}});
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
    refuseOtherChain(logger, announced, peer,
                     {{"peerGenesis", announced.genesisHash}, {"ourGenesis", ourGenesis}});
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

bool PeerSync::handleBranchBlock(const std::shared_ptr<const ledger::Block>& block,
                                 const PeerHandle& peer, const std::string& sender,
                                 const std::string& who) {
  const Chain::BranchOutcome out = chain_.HandleBranchBlock(block, peer, who);
  const uint64_t h = block->Header.Height;
  switch (out.kind) {
    case Chain::BranchOutcome::ExtendsTip:
      return false;
    case Chain::BranchOutcome::Known:
    case Chain::BranchOutcome::Kept:
      return true;
    case Chain::BranchOutcome::Refused:
      if (chain_.GetMetrics()) chain_.GetMetrics()->BlockRefused(metrics::RefuseReason::Invalid);
      peerLog(who, "invalid block",
              fmt::format("Block {} failed validation from peer {}: {}", h, sender, out.error),
              PeerAddressLine(sender, who));
      return true;
    case Chain::BranchOutcome::TooDeep:
      peerLog(who, "deep fork",
              fmt::format("Block {} {} from peer {} refused: {}", h, ledger::HashString(*block),
                          sender, out.error));
      return true;
    case Chain::BranchOutcome::UnknownParent: {
      // Above the tip the usual catch-up asks for the gap.
      if (h > out.tip + 1) return false;
      const auto now = std::chrono::steady_clock::now();
      {
        MutexLock lock(mu_);
        std::erase_if(forkAsks_,
                      [&](const auto& e) { return now - e.second > std::chrono::minutes(1); });
        auto [it, fresh] = forkAsks_.try_emplace(peer.get(), now);
        // One request per peer every two seconds: the range answers it.
        if (!fresh && now - it->second < std::chrono::seconds(2)) return true;
        it->second = now;
      }
      const int64_t configured = chain_.GetConfig().RollbackDepth;
      const uint64_t depth = configured > 0 ? static_cast<uint64_t>(configured) : 16;
      const uint64_t from = out.tip >= depth ? out.tip - depth + 1 : 1;
      peerLog(who, "fork",
              fmt::format("Block {} from peer {} is on another branch: requesting blocks {}-{}", h,
                          sender, from, h));
      if (chain_.Network().RequestBlocks) chain_.Network().RequestBlocks(from, h, peer);
      return true;
    }
    case Chain::BranchOutcome::Switched: {
      // Blocks of this branch above the old tip were passed over while
      // their parents were unknown: ask again from the new tip.
      uint64_t target = 0;
      {
        MutexLock lock(mu_);
        if (auto it = catchUp_.find(peer.get()); it != catchUp_.end()) {
          target = it->second.target;
          it->second.batchEnd = 0;
        }
      }
      if (target > out.tip) RequestBlocksFromPeer(target, peer);
      return true;
    }
  }
  return true;
}

}  // namespace vlt::blockchain
