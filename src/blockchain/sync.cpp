// The chain's side of the peer network: blocks and transactions from peers,
// answering range requests, and asking peers for the blocks we lack.
#include "blockchain/chain.h"
#include "blockchain/mempool.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "log/plain.h"
#include "metrics/metrics.h"
#include "storage/db.h"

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

void Blockchain::HandlePeerBlock(std::string_view payload, const std::string& sender,
                                 const PeerHandle& peer) {
  auto decoded = ledger::DecodeBlock(payload);
  if (!decoded) {
    if (metrics_) metrics_->BlockRefused(metrics::RefuseReason::Malformed);
    log::Plainf("Invalid block from peer {}: {}", sender, decoded.error().message());
    return;
  }
  auto block = std::make_shared<const ledger::Block>(std::move(*decoded));
  const uint64_t height = block->Header.Height;
  log::Plainf("Received block {} from peer {}", height, sender);

  // A block beyond tip + 1 cannot be appended yet: ask its sender for the
  // blocks in between (the block itself comes again with that range).
  const uint64_t ourHeight = GetHeight();
  if (height > ourHeight + 1) {
    RequestBlocksFromPeer(height, peer);
    return;
  }

  if (auto st = ValidateBlock(block.get()); !st) {
    if (metrics_) metrics_->BlockRefused(metrics::RefuseReason::Invalid);
    log::Plainf("Block {} failed validation from peer {}: {}", height, sender, st.error().message());
    return;
  }
  if (auto st = AddBlock(block, false); !st) {
    log::Plainf("Failed to add peer block: {}", st.error().message());
    return;
  }
  log::Plainf("✅ Block {} added from peer {}", height, sender);
  continueCatchUp(peer);
}

void Blockchain::HandlePeerTransaction(std::string_view payload, const std::string& sender) {
  auto tx = ledger::DecodeTransaction(payload);
  if (!tx) {
    log::Plainf("Invalid transaction from peer {}: {}", sender, tx.error().message());
    return;
  }
  {
    std::shared_lock lock(mu_);
    if (auto st = judgeTransactionLocked(*tx); !st) {
      log::Plainf("Rejected transaction from peer {}: {}", sender, st.error().message());
      return;
    }
  }
  if (!mempool_->Add(*tx)) {
    log::Plain("Failed to add peer transaction to mempool (full)");
    return;
  }
  log::Plainf("Transaction {} added from peer {}", ledger::HashString(*tx), sender);
}

void Blockchain::SendBlocksToPeer(uint64_t fromHeight, uint64_t toHeight, const PeerHandle& peer) {
  const uint64_t ourHeight = GetHeight();
  if (toHeight > ourHeight) toHeight = ourHeight;
  if (fromHeight <= toHeight && toHeight - fromHeight > kMaxBlocksPerRequest - 1) {
    toHeight = fromHeight + (kMaxBlocksPerRequest - 1);
  }
  log::Plainf("Sending blocks {}-{} to peer", fromHeight, toHeight);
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

void Blockchain::HandlePeerHandshake(log::Logger& logger, const std::string& peerNodeID,
                                     uint64_t peerHeight, const PeerHandle& peer) {
  const uint64_t ourHeight = GetHeight();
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
