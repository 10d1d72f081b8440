// The chain's side of named producers: its own turn and seal, and the fork
// choice (competing branches, the rule that picks one, and the roll-back
// that switches to it).
//
// Two valid sealed blocks can exist at one height (a late producer and its
// stand-in). Every node prefers, among branches that leave the chain at the
// same block, the one with more blocks sealed in turn, then the longer one,
// then the one whose first block has the lower hash. Comparing from the
// common block is the same as comparing whole chains by those sums, so all
// nodes that see the same blocks choose the same chain. A branch that leaves
// the chain more than rollback_depth blocks below the tip is refused.
#include "blockchain/chain.h"
#include "blockchain/identity.h"
#include "blockchain/mempool.h"
#include "blockchain/producers.h"
#include "blockchain/seal.h"
#include "blockchain/seen.h"
#include "blockchain/undo.h"
#include "ledger/block.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"
#include "log/plain.h"
#include "storage/db.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

namespace vlt::blockchain {
namespace {

// Side blocks kept at most; the lowest go first.
constexpr size_t kMaxSideBlocks = 512;

struct Score {
  uint64_t inTurn = 0;
  uint64_t length = 0;
  ledger::Hash32 first{};
};

Score ScoreOf(const ProducerSet& producers,
              const std::vector<std::shared_ptr<const ledger::Block>>& branch) {
  Score s;
  s.length = branch.size();
  if (!branch.empty()) s.first = ledger::Hash(*branch.front());
  for (const auto& b : branch) s.inTurn += SealedInTurn(producers, *b) ? 1 : 0;
  return s;
}

// True when `a` is the better branch.
bool Better(const Score& a, const Score& b) {
  if (a.inTurn != b.inTurn) return a.inTurn > b.inTurn;
  if (a.length != b.length) return a.length > b.length;
  return a.first < b.first;
}

uint64_t RollbackDepth(const config::Config& c) {
  return c.RollbackDepth > 0 ? static_cast<uint64_t>(c.RollbackDepth) : 16;
}

}  // namespace

void Chain::SetSealer(std::unique_ptr<Sealer> sealer) { sealer_ = std::move(sealer); }

std::optional<uint32_t> Chain::SealerIndex() const {
  if (!sealer_) return std::nullopt;
  return sealer_->index();
}

bool Chain::SealTurnDue() const {
  if (!sealer_ || producers_->empty()) return false;
  ReaderLock lock(mu_);
  const uint64_t h = height_ + 1;
  const uint64_t parent = bestBlock_->Header.Timestamp;
  const uint32_t rank = producers_->Rank(h, sealer_->index());
  uint64_t due = ProducerSet::EarliestTimestamp(parent, rank, ProducerTimeoutSeconds(config_));
  // Even in turn, a producer leaves a block time after its parent.
  const uint64_t paced = ProducerSet::EarliestTimestamp(
      parent, 1, config_.BlockTime > 0 ? static_cast<uint64_t>(config_.BlockTime) : 0);
  due = std::max(due, paced);
  return clock_() >= due;
}

Result<ledger::BlockSeal> Chain::SealBlock(const ledger::Block& block) const {
  if (!sealer_) return Error("this node has no producer key");
  return sealer_->Seal(block);
}

Status Chain::saveWithUndoLocked(const ledger::Block& block,
                                 std::span<const std::string_view> pieces,
                                 storage::PreparedIndex* prepared) {
  const BlockUndo undo = CollectUndo(*utxoSet_, *identityRegistry_, block);
  const std::string record = EncodeUndo(undo);
  // Twice the roll-back depth, so that a switch soon after another still
  // finds undo records for every block it may take off.
  const uint64_t keep = 2 * RollbackDepth(config_);
  return db_.Write(
      {.block = &block, .text = pieces, .prepared = prepared, .undo = record, .keepUndo = keep});
}

Chain::BranchOutcome Chain::HandleBranchBlock(const std::shared_ptr<const ledger::Block>& block,
                                              const PeerHandle& from, const std::string& who) {
  BranchOutcome out;
  const uint64_t h = block->Header.Height;
  if (h == 0) return out;
  const ledger::Hash32 hash = ledger::Hash(*block);
  const uint64_t depth = RollbackDepth(config_);
  std::shared_ptr<const ledger::Block> newTip;
  std::string genesis;
  {
    MutexLock append(appendMu_);
    WriterLock lock(mu_);
    out.tip = height_;
    if (tipLinkLocked(block->Header) == TipLink::kExtends) return out;
    if (sideBlocks_.contains(hash)) {
      out.kind = BranchOutcome::Known;
      return out;
    }
    std::optional<ledger::Block> mine;
    if (h <= height_) {
      auto stored = db_.GetBlockByHeight(h);
      if (stored && ledger::Hash(*stored) == hash) {
        out.kind = BranchOutcome::Known;
        return out;
      }
      if (stored) mine = std::move(*stored);
    }

    // The parent: a side block, or the block of our chain one height below.
    ledger::BlockHeader parent;
    bool known = false;
    if (auto it = sideBlocks_.find(block->Header.PrevBlockHash); it != sideBlocks_.end()) {
      parent = it->second->Header;
      known = true;
    } else if (h - 1 == height_) {
      if (ledger::Hash(*bestBlock_) == block->Header.PrevBlockHash) {
        parent = bestBlock_->Header;
        known = true;
      }
    } else if (h - 1 < height_) {
      auto stored = db_.GetBlockByHeight(h - 1);
      if (stored && ledger::Hash(*stored) == block->Header.PrevBlockHash) {
        parent = stored->Header;
        known = true;
      }
    }
    if (!known) {
      if (h <= height_ + 1 && h - 1 + depth <= height_) {
        out.kind = BranchOutcome::TooDeep;
        out.error = fmt::format("its branch leaves our chain more than {} blocks below the tip {}",
                                depth, height_);
      } else {
        out.kind = BranchOutcome::UnknownParent;
      }
      return out;
    }

    if (auto st = CheckSeal(*producers_, *block, parent, ProducerTimeoutSeconds(config_), clock_());
        !st) {
      out.kind = BranchOutcome::Refused;
      out.error = st.error().message();
      return out;
    }
    // Evidence: one producer, two blocks at one height.
    auto evidence = [&](const ledger::Block& other) {
      if (other.Seal && other.Seal->Producer == block->Seal->Producer &&
          ledger::Hash(other) != hash) {
        log::Plainf("⚠️  Producer {} sealed two different blocks at height {}: {} and {}",
                    block->Seal->Producer, h, ledger::HashString(other), ledger::HexHash(hash));
      }
    };
    if (mine) evidence(*mine);
    for (const auto& [k, b] : sideBlocks_) {
      if (b->Header.Height == h) evidence(*b);
    }
    if (sideBlocks_.size() >= kMaxSideBlocks) {
      auto lowest = std::min_element(sideBlocks_.begin(), sideBlocks_.end(),
                                     [](const auto& a, const auto& b) {
                                       return a.second->Header.Height < b.second->Header.Height;
                                     });
      sideBlocks_.erase(lowest);
    }
    sideBlocks_.emplace(hash, block);

    uint64_t rolledBack = 0;
    if (auto st = reorganiseLocked(hash, who, &rolledBack); !st) {
      out.kind = st.error().message().find("blocks below the tip") != std::string::npos
                     ? BranchOutcome::TooDeep
                     : BranchOutcome::Refused;
      out.error = st.error().message();
      return out;
    }
    out.tip = height_;
    if (rolledBack == 0) {
      out.kind = BranchOutcome::Kept;
      return out;
    }
    out.kind = BranchOutcome::Switched;
    out.rolledBack = rolledBack;
    newTip = bestBlock_;
    genesis = genesisHash_;
  }
  (void)seenBlocks_->CheckAndInsert(ledger::Hash(*newTip));
  // Outside the chain lock: the network only queues.
  if (network_.UpdateChainInfo) network_.UpdateChainInfo(out.tip, genesis, false);
  if (network_.BroadcastBlock) network_.BroadcastBlock(*newTip, from);
  return out;
}

Status Chain::rollbackLocked(uint64_t height,
                                  std::vector<std::shared_ptr<const ledger::Block>>* removed) {
  std::vector<std::pair<std::shared_ptr<const ledger::Block>, BlockUndo>> taken;
  for (uint64_t h = height_; h > height; --h) {
    std::shared_ptr<const ledger::Block> block;
    if (h == height_) {
      block = bestBlock_;
    } else {
      auto read = db_.GetBlockByHeight(h);
      if (!read) return Wrap(fmt::format("read block {}", h), read.error());
      block = std::make_shared<const ledger::Block>(std::move(*read));
    }
    auto text = db_.GetUndo(h);
    if (!text) return Wrap(fmt::format("no undo data for block {}", h), text.error());
    auto undo = DecodeUndo(*text);
    if (!undo) return Wrap(fmt::format("undo data of block {}", h), undo.error());
    taken.emplace_back(std::move(block), std::move(*undo));
  }
  auto base = db_.GetBlockByHeight(height);
  if (!base) return Wrap(fmt::format("read block {}", height), base.error());
  // The store first: it is the one step that can fail, and it is atomic.
  if (auto st = db_.RollbackTo(height); !st) return st;
  std::vector<std::shared_ptr<const ledger::Block>> gone;
  for (const auto& [block, undo] : taken) {
    RevertBlock(*utxoSet_, *identityRegistry_, *block, undo);
    removed->push_back(block);
    gone.push_back(block);
  }
  ++utxoVersion_;
  bestBlock_ = std::make_shared<const ledger::Block>(std::move(*base));
  height_ = height;
  publishTipLocked();
  if (observer_ != nullptr) observer_->BlocksRolledBack(std::move(gone));
  return Ok();
}

bool Chain::readmitLocked(const ledger::Transaction& tx) {
  Mempool::Admission admission;
  if (!mempool_->Admit(tx, /*judged=*/false, &admission)) return false;
  if (observer_ != nullptr) observer_->TransactionAdmitted(std::move(admission.stored));
  return true;
}

Status Chain::RollBack(uint64_t height) {
  std::vector<std::shared_ptr<const ledger::Block>> removed;
  std::string genesis;
  uint64_t now = 0;
  {
    MutexLock append(appendMu_);
    WriterLock lock(mu_);
    if (height >= height_) return Ok();
    const uint64_t depth = RollbackDepth(config_);
    if (height_ - height > depth) {
      return Errorf("cannot roll back {} blocks (rollback_depth is {})", height_ - height, depth);
    }
    if (auto st = rollbackLocked(height, &removed); !st) return st;
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
      if (!(*it)->Transactions) continue;
      for (const auto& tx : *(*it)->Transactions) {
        if (tx.Type != ledger::TxTypeCoinbase && judgeTransactionLocked(tx).ok()) {
          readmitLocked(tx);
        }
      }
    }
    now = height_;
    genesis = genesisHash_;
  }
  log::Plainf("Rolled back {} blocks to height {}", removed.size(), now);
  if (network_.UpdateChainInfo) network_.UpdateChainInfo(now, genesis, false);
  return Ok();
}

Status Chain::reorganiseLocked(const ledger::Hash32& tipHash, const std::string& who,
                                    uint64_t* rolledBack) {
  *rolledBack = 0;
  // The branch, oldest first, down to the block whose parent is on our chain.
  std::vector<std::shared_ptr<const ledger::Block>> branch;
  for (auto it = sideBlocks_.find(tipHash); it != sideBlocks_.end();
       it = sideBlocks_.find(branch.back()->Header.PrevBlockHash)) {
    branch.push_back(it->second);
    if (branch.size() > kMaxSideBlocks) return Error("side branch loops");
  }
  if (branch.empty()) return Ok();
  std::reverse(branch.begin(), branch.end());
  const uint64_t first = branch.front()->Header.Height;
  if (first == 0 || first - 1 > height_) return Ok();  // not attached to our chain (yet)
  const uint64_t fork = first - 1;
  auto base = fork == height_ ? std::optional<ledger::Block>(*bestBlock_)
                              : std::optional<ledger::Block>();
  if (!base) {
    auto read = db_.GetBlockByHeight(fork);
    if (!read) return read.error();
    base = std::move(*read);
  }
  if (ledger::Hash(*base) != branch.front()->Header.PrevBlockHash) return Ok();  // not attached
  const uint64_t depth = RollbackDepth(config_);
  if (height_ - fork > depth) {
    return Errorf("it leaves our chain at height {}, more than {} blocks below the tip {}", fork,
                  depth, height_);
  }
  std::vector<std::shared_ptr<const ledger::Block>> ours;
  for (uint64_t h = fork + 1; h <= height_; ++h) {
    if (h == height_) {
      ours.push_back(bestBlock_);
      break;
    }
    auto read = db_.GetBlockByHeight(h);
    if (!read) return read.error();
    ours.push_back(std::make_shared<const ledger::Block>(std::move(*read)));
  }
  if (!Better(ScoreOf(*producers_, branch), ScoreOf(*producers_, ours))) return Ok();

  const uint64_t oldTip = height_;
  const std::string oldHash = ledger::HashString(*bestBlock_);
  std::vector<std::shared_ptr<const ledger::Block>> removed;
  if (auto st = rollbackLocked(fork, &removed); !st) return st;
  std::vector<ledger::Hash32> evicted;
  size_t applied = 0;
  Status failure = Ok();
  for (const auto& b : branch) {
    Payloads payloads;
    failure = validateLocked(*b, &payloads);
    if (failure) failure = appendLocked(b, "branch of peer " + who, &evicted, &payloads);
    if (!failure) break;
    ++applied;
  }
  if (!failure) {
    // The branch holds an invalid block: drop it and what builds on it, and
    // go back to the chain we had (every block of it was valid).
    log::Plainf("Branch block {} refused during the switch: {}", branch[applied]->Header.Height,
                failure.error().message());
    for (size_t i = applied; i < branch.size(); ++i) sideBlocks_.erase(ledger::Hash(*branch[i]));
    std::vector<std::shared_ptr<const ledger::Block>> undone;
    if (auto st = rollbackLocked(fork, &undone); !st) return st;
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
      if (auto st = appendLocked(*it, "restored", &evicted); !st) return st;
    }
    return failure;
  }
  for (const auto& b : branch) sideBlocks_.erase(ledger::Hash(*b));
  for (const auto& b : removed) sideBlocks_.emplace(ledger::Hash(*b), b);
  // What the old branch carried returns to the mempool when it is still
  // valid on the new chain.
  size_t returned = 0;
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
    if (!(*it)->Transactions) continue;
    for (const auto& tx : *(*it)->Transactions) {
      if (tx.Type == ledger::TxTypeCoinbase) continue;
      if (judgeTransactionLocked(tx).ok() && readmitLocked(tx)) ++returned;
    }
  }
  *rolledBack = removed.size();
  log::Plainf("🔀 Switched to a better branch: rolled back {} blocks from height {} ({}) to {}, "
              "now at height {} ({}); {} transactions back in the mempool",
              removed.size(), oldTip, oldHash, fork, height_, ledger::HashString(*bestBlock_),
              returned);
  return Ok();
}

}  // namespace vlt::blockchain
