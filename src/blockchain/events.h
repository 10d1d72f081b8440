// ChainObserver: what the chain tells an outside listener about its changes
// (blocks that became the tip, blocks taken off by a roll-back or a branch
// switch, transactions taken into the mempool), so that clients can be told
// without polling.
//
// Ownership: the node sets one observer on the chain once, before the chain
// is shared (Chain::SetObserver); the observer outlives the chain's last
// call to it.
//
// Calling contract: the chain calls these while it holds appendMu_ and, for
// a block applied or taken off, its exclusive chain lock; an admission calls
// under the shared chain lock. That is what keeps the events in the chain's
// own order (a transaction is reported pending before the block that carries
// it is reported, a roll-back before the blocks of the new branch), and it is
// why an observer may only hand the event on: take a short leaf lock of its
// own, queue, wake a thread. It must never call back into the chain, log
// through a lock, block, or throw.
//
// Thread-safety: called from the miner thread, peer readers and RPC workers
// (one at a time for block events, serialised by appendMu_; admissions
// concurrently with each other).
#pragma once

#include "ledger/records.h"

#include <memory>
#include <vector>

namespace vlt::blockchain {

class ChainObserver {
 public:
  virtual ~ChainObserver() = default;
  // `block` is the new tip (a plain append, or one block of a branch the
  // chain switched to).
  virtual void BlockAppended(std::shared_ptr<const ledger::Block> block) noexcept = 0;
  // Blocks taken off the chain, the highest first; the tip is now the block
  // below the last of them.
  virtual void BlocksRolledBack(std::vector<std::shared_ptr<const ledger::Block>> blocks) noexcept = 0;
  // `tx` entered the mempool (from a client, a peer, the node itself, or
  // back from a block taken off).
  virtual void TransactionAdmitted(std::shared_ptr<const ledger::Transaction> tx) noexcept = 0;
};

}  // namespace vlt::blockchain
