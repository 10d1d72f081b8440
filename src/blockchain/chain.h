// Chain: the chain's state and its rules, the one owner of ledger state
// while the process runs.
//
// Who owns whom:
//
//   node (src/cmd/vltd, main thread)
//   ├── Chain ─────────── state: tip, height, genesis hash, UTXO set
//   │   ├── Mempool            (own lock)
//   │   ├── IdentityRegistry   (own lock)
//   │   └── SeenSet ×2         (recent blocks, recent transactions; own lock each)
//   ├── PeerSync (peer_sync.h) ── refers to the Chain: handshakes, catch-up,
//   │                             adoption, refused peers
//   └── Miner (miner.h) ───────── refers to the Chain; owns its thread
//
// The Chain outlives the PeerSync and the Miner that refer to it. It refers
// to the block store and the configuration (both outlive it) and, once set
// at start-up, reaches the peer network only through the capabilities of
// `PeerNetwork` (it knows no P2P types: a peer is an opaque `PeerHandle`).
//
// A network is named by its genesis block: blocks and transactions of a
// peer whose handshake names another genesis are never taken. A node that
// only holds the genesis block it made itself (no genesis file, height 0)
// adopts the chain of the first peer that is ahead of it.
//
// Threads: no thread of its own. Its methods run on the RPC I/O threads, the
// peer reader tasks (through PeerSync), the miner thread and the main thread.
//
// Locking:
//   mu_ (the chain lock, reader/writer) guards bestBlock_, height_,
//   genesisHash_ and the UTXO set (which has no lock of its own).
//   Shared: the queries, every validation against the UTXO set, admission
//   to the mempool, the miner's SelectTransactions, and an append's
//   (AddBlock, AcceptBlock) store write. Exclusive: an append's apply of the
//   stored block, AdoptGenesis, the branch switch and roll-back. Signature
//   checks of a submitted transaction run with no lock held.
//   appendMu_ serialises the changes of the chain (AddBlock, AcceptBlock,
//   AdoptGenesis, HandleBranchBlock, RollBack), each held over its whole
//   change.
//   Lock order (the one place it is written down for src/blockchain):
//     PeerSync's mutex  →  appendMu_  →  chain lock  →  Mempool's / IdentityRegistry's lock
//   SeenSet locks and the peer-log limiter are leaves, taken with nothing
//   else held or under the chain lock. No network capability is called while
//   the chain lock is held (broadcasts follow the release of the lock).
//   The observer (events.h) is the one call out under the chain lock: it
//   is told of appends, roll-backs and admissions where they happen, so in
//   the chain's order, and it only queues.
//   db_, config_, the owned objects, network_, metrics_, observer_ and clock_ are set
//   before the chain is shared and read without the lock.
//   tip_ is published (an atomic store) under the exclusive chain lock each
//   time bestBlock_, height_ or genesisHash_ change, and read by Tip() with
//   no lock at all: a reader sees one consistent snapshot, possibly one
//   block behind a writer that has not released the chain lock yet.
//
// Thread-safety: every public method may be called from any thread.
#pragma once

#include "base/clock.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "blockchain/events.h"
#include "blockchain/identity.h"
#include "blockchain/mempool.h"
#include "config/config.h"
#include "ledger/records.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlt::storage {
class Database;
class PreparedIndex;
}
namespace vlt::ledger {
class UTXOSet;
}
namespace vlt::metrics {
class Metrics;
}
namespace vlt::keys {
class ProducerSet;
}

namespace vlt::blockchain {

class SeenSet;
using keys::ProducerSet;
class Sealer;
class BlockText;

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
  // False when the peer is gone (or does not read): stop sending to it.
  std::function<bool(const PeerHandle&, const ledger::Block&)> SendBlockToPeer;
  // Closes the connection to a peer the chain refuses.
  std::function<void(const PeerHandle&)> DisconnectPeer;
  // The peer broke a rule (`reason`: "invalid_block",
  // "invalid_transactions"): its address is banned and it is disconnected.
  std::function<void(const PeerHandle&, std::string_view reason)> BanPeer;
  // The height and genesis hash to advertise from now on; with `announce`,
  // handshaken peers are told at once (after the genesis block changed).
  std::function<void(uint64_t height, const std::string& genesisHash, bool announce)> UpdateChainInfo;
};

// The tip as one immutable value: what read-only callers (the RPC health
// check, the block height, network info) need, readable without the chain
// lock. A new snapshot replaces the old one whenever the tip changes; a
// snapshot once published never changes.
struct TipSnapshot {
  uint64_t height = 0;
  std::shared_ptr<const ledger::Block> block;  // the tip block, never null
  std::string hash;                            // its hash, lowercase hex
  std::string genesisHash;                     // hash of block 0, lowercase hex
};

class Chain {
 public:
  // Loads the chain from the store (rebuilding the UTXO set and replaying
  // identity transactions) or stores the genesis block: the one in
  // config.GenesisFile when set, else one it makes. With a genesis file, a
  // stored block 0 that differs is an error naming both hashes.
  // Errors: "failed to load blockchain state: <cause>", "failed to
  // initialize genesis: <cause>", "stored genesis block <hash> differs from
  // the genesis file's <hash>". `db` and `config` must outlive the chain.
  static Result<std::unique_ptr<Chain>> New(storage::Database& db, const config::Config& config);

  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // Set once during start-up, before the P2P server starts and before mining.
  void SetPeerNetwork(PeerNetwork network);
  // The capabilities set by SetPeerNetwork (PeerSync sends through them).
  const PeerNetwork& Network() const { return network_; }
  // Set once during start-up, before the chain is shared: where block
  // acceptance counts and times itself (null: nowhere). Must outlive the chain.
  void SetMetrics(metrics::Metrics* m) { metrics_ = m; }
  metrics::Metrics* GetMetrics() const { return metrics_; }
  // Set once during start-up, before the chain is shared: who is told of
  // appended and rolled-back blocks and admitted transactions (events.h;
  // null: nobody). Must outlive the chain's last append or admission.
  void SetObserver(ChainObserver* observer) { observer_ = observer; }
  // Set before any other call (tests; the node keeps the default): the
  // clock the block rules judge timestamps by, the producer turns are timed
  // by and the miner stamps its blocks with. Empty means UnixNow.
  void SetClock(UnixClock clock) { clock_ = clock ? std::move(clock) : UnixClock(UnixNow); }
  // The chain's clock, in Unix seconds.
  uint64_t Now() const { return clock_(); }

  uint64_t GetHeight() const EXCLUDES(mu_);
  std::shared_ptr<const ledger::Block> GetBestBlock() const EXCLUDES(mu_);
  // The latest published tip; takes no lock, so it never waits behind a
  // block being saved. Never null once New has returned.
  std::shared_ptr<const TipSnapshot> Tip() const { return tip_.load(std::memory_order_acquire); }
  // The published tip's height alone: one atomic load, where Tip() takes the
  // snapshot's reference count (a shared cache line between readers).
  uint64_t TipHeight() const { return tipHeight_.load(std::memory_order_acquire); }
  // The stored block at `height`; the store's error ("not found") otherwise.
  Result<ledger::Block> GetBlock(uint64_t height) const;
  // The transaction with this hash and the height of its block, found
  // through the store's transaction index; the store's ErrNotFound when no
  // stored block holds it.
  Result<std::pair<ledger::Transaction, uint64_t>> GetTransaction(const ledger::Hash32& hash) const;
  // The block store, for the index queries of the RPC methods (blocks by
  // hash, address history, DID entries). Safe from any thread.
  storage::Database& GetStore() const { return db_; }
  uint64_t GetBalance(std::string_view address) const EXCLUDES(mu_);
  std::vector<std::shared_ptr<const ledger::UTXO>> GetUTXOs(std::string_view address) const
      EXCLUDES(mu_);
  Mempool& GetMempool() const;
  IdentityRegistry& GetIdentityRegistry() const;

  // The genesis block from a file in the ledger JSON form, checked with
  // CheckGenesis. Errors: "read genesis file: <cause>", "decode genesis
  // file: <cause>", CheckGenesis's.
  static Result<ledger::Block> LoadGenesisFile(const std::string& path);
  // Height 0, zero PrevBlockHash, exactly one transaction and that a
  // coinbase, TxCount and MerkleRoot describing it.
  static Status CheckGenesis(const ledger::Block& block);
  // Hash of the current block 0, lowercase hex.
  std::string GenesisHash() const EXCLUDES(mu_);

  // Block acceptance. ValidateBlock judges a block as the next one on the
  // tip, cheapest checks first: height, link to the tip, version,
  // difficulty, timestamp (not below the tip's, at most 2 hours ahead of the
  // clock), transaction count and Merkle root, exactly one coinbase at
  // position 0 whose block_height is the block's, its payout within reward
  // plus fees; only then the transactions, signatures last.
  Status ValidateBlock(const ledger::Block& block) const EXCLUDES(mu_);
  // Appends a block that extends the tip (checked again under the lock),
  // drops from the mempool what it carries or made unspendable, and, with
  // `broadcast`, passes it to every peer but `except` once the lock is
  // released. `source` ("mined", "peer <address>") is named in a debug line
  // after the accepted block's line, whose text stays the same for every
  // source. A block that does not extend the tip is refused
  // before anything of it is read or encoded. `block` is never null.
  Status AddBlock(std::shared_ptr<const ledger::Block> block, bool broadcast,
                  const PeerHandle& except = nullptr, std::string_view source = {}) EXCLUDES(mu_);
  // ValidateBlock then AddBlock under one hold of appendMu_, as a peer's
  // block is taken. For a block whose store text is large, the text is
  // encoded and written to the store (Database::StageBlock, above the tip,
  // so never read as part of the chain) while the transactions are
  // validated, so that the disk writes it during the signature checks; a
  // refused block's text is deleted again. On failure `refused` (when
  // given) says which half refused: true for validation, false for the
  // append. `block` is never null (the caller made it from a peer's bytes).
  // The text is written ahead only when `writeAhead` (the sender is in good
  // standing) and only once the header and the block's structure passed
  // their checks, so a block refused by those costs no disk at all and one
  // refused for its transactions costs the write of its own text once.
  // `ruleBroken` (when given) is set on a refusal by a rule of the block
  // itself: not for a block that merely does not link to the tip (late, a
  // duplicate, another branch) and not for a store failure.
  Status AcceptBlock(std::shared_ptr<const ledger::Block> block, bool* refused, bool broadcast,
                     const PeerHandle& except = nullptr, std::string_view source = {},
                     bool writeAhead = true, bool* ruleBroken = nullptr) EXCLUDES(mu_);
  void BroadcastBlock(const ledger::Block& block) const;

  // Judges a transaction from outside (a peer or an RPC client), adds it to
  // the mempool and passes it on to the peers: refuses coinbases and
  // over-deep payloads without the lock, runs the checks against the UTXO
  // set under the shared chain lock, verifies the signatures with no lock
  // held, and admits under the shared lock (judging again in full when a
  // block was appended in between).
  // Transactions the mempool evicted to make room are logged at debug.
  // Errors: "coinbase transactions cannot be submitted", the validator's
  // message, or the mempool's (Mempool::Admit: the fee-rate floor, a
  // pending spender of an input, "mempool full: fee rate <r> below the
  // lowest kept <k>", ...).
  Status SubmitTransaction(ledger::Transaction tx) EXCLUDES(mu_);
  // For transactions the node makes itself on a client's behalf (identity
  // registrations, proof anchors), already judged by their maker: admits to
  // the mempool and passes on to the peers. Errors: the mempool's; a full
  // pool is "failed to add transaction to mempool (mempool full)" with the
  // mempool's words on a second line.
  Status AdmitOwnTransaction(const ledger::Transaction& tx) EXCLUDES(mu_);
  // SubmitTransaction without the log line and the broadcast, for a
  // transaction a peer sent: the caller words the outcome and passes it on.
  // `intrinsic` (when given) is set when a refusal holds whatever the
  // chain's state: the transaction is malformed, not submittable, or a
  // signature fails. A refusal for spent or unknown inputs is not.
  Status AdmitPeerTransaction(const ledger::Transaction& tx, bool* intrinsic = nullptr)
      EXCLUDES(mu_);

  // Whether a block or transaction with this hash was taken recently (it
  // came back over another connection).
  bool SeenBlock(const ledger::Hash32& hash) const;
  bool SeenTransaction(const ledger::Hash32& hash) const;

  // What the peer exchange compares a peer's claims against, read under
  // one hold of the lock.
  struct SyncView {
    uint64_t height = 0;
    // No genesis file and nothing above block 0: the chain may still be
    // replaced by a peer's.
    bool adoptable = false;
    std::string genesisHash;      // lowercase hex
    ledger::Hash32 genesisBytes;  // filled only when adoptable
  };
  SyncView GetSyncView() const EXCLUDES(mu_);
  // Replaces block 0 by a peer's (one store write) and rebuilds the set of
  // outputs from it alone, if the chain is still adoptable. False when the
  // chain grew meanwhile (it stays); the store's error when the write failed.
  Result<bool> AdoptGenesis(const std::shared_ptr<const ledger::Block>& genesis) EXCLUDES(mu_);

  // What the next block builds on, and the pending transactions it may
  // carry: each judged against the UTXO set, no two spending one output.
  struct Selection {
    uint64_t height = 0;  // of the next block
    std::shared_ptr<const ledger::Block> tip;
    std::vector<ledger::Transaction> transactions;  // highest fee rate first
    uint64_t fees = 0;  // declared by `transactions`; reward + fees fits in 64 bits
  };
  // Takes at most `max` pending transactions in the mempool's rank (highest
  // fee rate first, then first seen), under the shared chain lock
  // (submissions go on meanwhile; blocks wait). A transaction the chain
  // judged on admission is judged again only if one of its inputs is gone
  // (a block spent it, or a peer's genesis replaced the set); any other is
  // judged in full. One that can never be carried as it stands is dropped
  // from the mempool with a log line; one that conflicts with a transaction
  // taken before it stays pending, and so does one whose fee would take
  // the block's reward plus fees past 64 bits.
  Selection SelectTransactions(size_t max) EXCLUDES(mu_);
  // Coinbase of a block the node makes: pays MinerAddress with the key type
  // the address names (0 when it names none).
  ledger::Transaction MakeCoinbase(uint64_t height, uint64_t reward, std::string_view extra) const;
  // Reward of the block at `height`: 50 coins halved every 210000 blocks.
  static uint64_t CalculateBlockReward(uint64_t height);

  const config::Config& GetConfig() const { return config_; }

  // Named producers (producers.h). The list comes from config.Producers
  // (New refuses a malformed one); empty means any node may make blocks.
  // With a list, every block above 0 must carry a valid seal (seal.h),
  // judged before any of its transactions, and the miner makes blocks only
  // in this node's turn, sealed by the Sealer set here once during start-up
  // (none: the node only follows).
  const ProducerSet& GetProducers() const { return *producers_; }
  void SetSealer(std::unique_ptr<Sealer> sealer);
  // This node's place in the list when it seals blocks.
  std::optional<uint32_t> SealerIndex() const;
  // Whether this node may seal the next height now: its turn (or its
  // stand-in time) has come and a block time has passed since the tip.
  bool SealTurnDue() const EXCLUDES(mu_);
  // The seal of a block this node made (every header field set first).
  Result<ledger::BlockSeal> SealBlock(const ledger::Block& block) const;

  // Named producers, fork choice (fork.cpp). What became of a peer block
  // that does not simply extend the tip.
  struct BranchOutcome {
    enum Kind {
      ExtendsTip,     // takes the usual road (AcceptBlock)
      Known,          // ours already, or a side block already kept
      Kept,           // a valid side block; our chain stays the better one
      Switched,       // the chain now follows the block's branch
      UnknownParent,  // its branch leaves our chain below what we hold of it
      TooDeep,        // its branch leaves our chain below rollback_depth
      Refused,        // invalid (seal, or a block of the branch)
    } kind = ExtendsTip;
    uint64_t tip = 0;         // our height afterwards
    uint64_t rolledBack = 0;  // Switched: blocks taken off
    std::string error;        // TooDeep, Refused: why
  };
  // A block off the tip is kept as a side block when its parent is known
  // and its seal valid; when its branch is better (more blocks sealed in
  // turn, then longer, then the lower hash of its first block) the chain
  // rolls back to the common block and appends the branch, all under one
  // hold of the lock, and then passes the new tip to the peers.
  BranchOutcome HandleBranchBlock(const std::shared_ptr<const ledger::Block>& block,
                                  const PeerHandle& from, const std::string& who) EXCLUDES(mu_);
  // Takes the blocks above `height` off the chain (at most rollback_depth of
  // them), restoring the UTXO set, the registry and the store's index from
  // the undo records; their transactions return to the mempool when still
  // valid. Needs undo records, which only a chain with named producers
  // keeps. Errors: "cannot roll back N blocks (rollback_depth is D)", the
  // store's.
  Status RollBack(uint64_t height) EXCLUDES(mu_);

 private:
  Chain(storage::Database& db, const config::Config& config);

  Status loadState() REQUIRES(mu_);
  Status rebuildUTXOSet() REQUIRES(mu_);
  Status initializeGenesis() REQUIRES(mu_);
  // Block 0 against the genesis file, when one is configured.
  Status checkStoredGenesis() REQUIRES(mu_);
  bool adoptableLocked() const REQUIRES_SHARED(mu_);
  // TypedPayload of each transaction of a block, in order (ledger::TypedPayloads).
  using Payloads = std::vector<std::optional<ledger::TypedRecord>>;
  // The store work AcceptBlock did for a block ahead of its append: its
  // text staged and its index writes prepared (append.cpp).
  struct StoreAhead;
  // The header and structure rules of ValidateBlock. Once the structure is
  // sound it reads every payload into `payloads`, for its own coinbase and
  // fee rules and the transaction rules after it.
  Status checkBlockLocked(const ledger::Block& block, Payloads* payloads) const
      REQUIRES_SHARED(mu_);
  // The transaction rules a block imposes on one transaction (not a
  // coinbase, Validate).
  Status judgeTransactionLocked(const ledger::Transaction& tx) const REQUIRES_SHARED(mu_);
  // The rules of judgeTransactionLocked that read no state (they run first).
  static Status checkStateless(const ledger::Transaction& tx);
  // Debug lines for the transactions an admission of `by` evicted.
  static void LogEvictions(const Mempool::Admission& admission, const ledger::Hash32& by);
  // Judges and admits to the mempool under one hold of the lock; on success
  // remembers the hash as seen. `tx` ends in the mempool (moved there).
  Status admitJudged(ledger::Transaction&& tx, bool* intrinsic = nullptr) EXCLUDES(mu_);
  // The bodies of ValidateBlock and of an append. appendLocked adds the
  // mempool entries the block evicted to `evicted`; it is storeNextLocked
  // then applyStoredLocked under one exclusive hold. `text` is the block's
  // store encoding and `payloads` ledger::TypedPayloads(*block) when the
  // caller made them already (outside the lock), else they are made here.
  // validateLocked leaves the payloads it read in `payloads`.
  Status validateLocked(const ledger::Block& block, Payloads* payloads) const
      REQUIRES_SHARED(mu_);
  // The transaction rules of validateLocked, for a block that passed
  // checkBlockLocked (which filled `payloads`).
  Status validateTransactionsLocked(const ledger::Block& block, Payloads* payloads) const
      REQUIRES_SHARED(mu_);
  // The end of an append, with no lock held: frees the mempool entries the
  // block took, remembers the block as seen, logs the evictions and tells
  // the network (and, with `broadcast`, the peers but `except`).
  void finishAppend(const ledger::Block& block, uint64_t blockHeight,
                    const std::vector<ledger::Hash32>& evicted,
                    std::vector<std::shared_ptr<const ledger::Transaction>>& released,
                    bool broadcast, const PeerHandle& except) EXCLUDES(mu_);
  // Where a block stands to the tip: the next height on the tip's hash, or
  // which of the two differs (the height is judged first). The one judgement
  // of "extends the tip", for the block rules, the appends and the fork
  // choice.
  enum class TipLink : uint8_t { kExtends, kOtherHeight, kOtherParent };
  TipLink tipLinkLocked(const ledger::BlockHeader& header) const REQUIRES_SHARED(mu_);
  // The refusal of a block at another height than the next.
  Status notNextHeightLocked(const ledger::BlockHeader& header) const REQUIRES_SHARED(mu_);
  // The rule every append checks first: the block is the next height (and, with
  // named producers, builds on the tip); counts a refusal.
  Status extendsTipLocked(const ledger::Block& block) const REQUIRES_SHARED(mu_);
  Status appendLocked(const std::shared_ptr<const ledger::Block>& block, std::string_view source,
                      std::vector<ledger::Hash32>* evicted,
                      const Payloads* payloads = nullptr) REQUIRES(mu_);
  // The halves of an append: checks that the block extends the tip and
  // writes it to the store (reads chain state only); then applies the stored
  // block to the UTXO set, the registry and the mempool and makes it the
  // tip. Run apart (AddBlock), the caller holds appendMu_ across both, so
  // that nothing changes the chain in between. With `released`, the mempool
  // entries the block removed go there, to be freed once the lock is
  // released.
  // With `ahead`, what AcceptBlock did in the store ahead of the append.
  Status storeNextLocked(const ledger::Block& block, const BlockText* text = nullptr,
                         const Payloads* payloads = nullptr, StoreAhead* ahead = nullptr)
      REQUIRES_SHARED(mu_);
  // The two halves in turn (the write under the shared chain lock, the
  // apply under the exclusive one); the caller holds appendMu_. Fails only
  // as the write does.
  Status storeAndApply(const std::shared_ptr<const ledger::Block>& block, const BlockText& text,
                       const Payloads* payloads, StoreAhead* ahead, std::string_view source,
                       std::vector<ledger::Hash32>* evicted,
                       std::vector<std::shared_ptr<const ledger::Transaction>>* released)
      REQUIRES(appendMu_) EXCLUDES(mu_);
  void applyStoredLocked(
      const std::shared_ptr<const ledger::Block>& block, std::string_view source,
      std::vector<ledger::Hash32>* evicted,
      std::vector<std::shared_ptr<const ledger::Transaction>>* released = nullptr,
      const Payloads* payloads = nullptr) REQUIRES(mu_);
  // Named producers: the store write of an append, with the block's undo
  // record (fork.cpp); `pieces` are its encoding, `prepared` index writes
  // built ahead (or null). Reads chain state only.
  Status saveWithUndoLocked(const ledger::Block& block, std::span<const std::string_view> pieces,
                            storage::PreparedIndex* prepared) REQUIRES_SHARED(mu_);
  // Switches to the branch that ends in side block `tipHash` when it beats
  // the current chain; `rolledBack` is the number of blocks taken off (0:
  // no switch).
  Status reorganiseLocked(const ledger::Hash32& tipHash, const std::string& who,
                          uint64_t* rolledBack) REQUIRES(mu_);
  // Takes the blocks above `height` off the store, the UTXO set and the
  // registry; their blocks (newest first) go to `removed`.
  Status rollbackLocked(uint64_t height, std::vector<std::shared_ptr<const ledger::Block>>* removed)
      REQUIRES(mu_);
  // A transaction of a block taken off, back into the mempool (judged by the
  // caller); the observer is told. False when the mempool refused it.
  bool readmitLocked(const ledger::Transaction& tx) REQUIRES(mu_);
  // Publishes bestBlock_, height_ and genesisHash_ as the new tip_. `tipHash`
  // is the hex hash of bestBlock_ when the caller has it already.
  void publishTipLocked(std::string tipHash = {}) REQUIRES(mu_);

  // PeerSync names mu_ in its lock-order declaration.
  friend class PeerSync;

  // Held by every change of the chain (AddBlock, AdoptGenesis,
  // HandleBranchBlock, RollBack) for its whole length, before the chain
  // lock: AddBlock stores a block under the shared chain lock and applies it
  // under the exclusive one, and no other change may come in between.
  vlt::Mutex appendMu_ ACQUIRED_BEFORE(mu_);
  mutable vlt::SharedMutex mu_ ACQUIRED_BEFORE(mempool_->mu_, identityRegistry_->mu_);
  storage::Database& db_;
  const config::Config& config_;
  // The pointer is replaced on adoption; both it and the set's contents are
  // guarded by mu_.
  std::unique_ptr<ledger::UTXOSet> utxoSet_ PT_GUARDED_BY(mu_) GUARDED_BY(mu_);
  const std::unique_ptr<Mempool> mempool_;                    // own lock
  const std::unique_ptr<IdentityRegistry> identityRegistry_;  // own lock
  std::shared_ptr<const ledger::Block> bestBlock_ GUARDED_BY(mu_);
  uint64_t height_ GUARDED_BY(mu_) = 0;
  std::string genesisHash_ GUARDED_BY(mu_);  // hex of block 0
  // Counts the changes of the UTXO set (blocks, adoption), so that a
  // judgement made under one hold of the lock is known to still hold at the
  // next.
  uint64_t utxoVersion_ GUARDED_BY(mu_) = 0;
  PeerNetwork network_;                      // set once before sharing
  std::unique_ptr<ProducerSet> producers_;   // set in New, never changed
  std::unique_ptr<Sealer> sealer_;           // set once before mining; may stay null
  // Named producers: valid sealed blocks off the current chain (competing
  // branches and blocks rolled back), by block hash; bounded.
  std::map<ledger::Hash32, std::shared_ptr<const ledger::Block>> sideBlocks_ GUARDED_BY(mu_);
  metrics::Metrics* metrics_ = nullptr;      // set once before sharing
  ChainObserver* observer_ = nullptr;        // set once before sharing
  UnixClock clock_ = UnixNow;                // set once before sharing
  // Written under mu_ (exclusive), read without it; see Tip().
  std::atomic<std::shared_ptr<const TipSnapshot>> tip_;
  // tip_->height, stored right after tip_.
  std::atomic<uint64_t> tipHeight_{0};
  // Recently taken blocks and transactions (own lock each).
  const std::unique_ptr<SeenSet> seenBlocks_;
  const std::unique_ptr<SeenSet> seenTxs_;
};

}  // namespace vlt::blockchain
