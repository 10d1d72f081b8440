// SubscriptionHub: the chain's events (blockchain/events.h) turned into the
// notifications of WebSocket subscriptions (chain_subscribe).
//
// Kinds and what each notification's "result" holds:
//   newHeads             {"height","hash","time","tx_count"} and "producer"
//                        on a sealed block; before the heads of a branch the
//                        chain switched to, {"rolled_back":[heights, lowest
//                        first]}.
//   address ADDR         {"tx","status":"pending"}, then {"tx","status":
//                        "confirmed","height","block"}, and {"tx","status":
//                        "rolled_back","height"} if a roll-back takes its
//                        block off: for a transaction with an output paying
//                        ADDR or an input signed by ADDR's key.
//   did DID              the same statuses with "did" and "event"
//                        ("registration", or "anchor" with "proof_hash").
//   pendingTransactions  {"transactions":[hashes]}: what entered the mempool,
//                        gathered and sent at most once per batch interval
//                        (100 ms); at most kMaxPendingBatch hashes a batch,
//                        the rest counted in "dropped".
//
// Ownership: the node owns the hub, sets it as the chain's observer before
// the chain is shared, and hands it to the RPC server; it outlives both.
// Sessions register as clients (an opaque pointer with a Deliver function)
// and must DropClient before they go.
//
// Threads: one thread of its own turns queued events into notifications, so
// the chain's side (BlockAppended, ...) only queues: a short leaf lock, never
// a callout. Subscribe, Unsubscribe and DropClient run on the RPC I/O
// threads.
//
// Locks (never held together):
//   queueMu_  guards events_, eventsDropped_, stopping_; a leaf, taken under
//             the chain's locks by the ChainObserver calls.
//   mu_       guards clients_, subs_, nextId_, the pending batch; held while
//             the hub thread matches an event and calls Deliver, so once
//             DropClient returns no Deliver of that client runs or starts.
//             Deliver must only queue (post to the client's thread).
#pragma once

#include "base/result.h"
#include "base/thread_annotations.h"
#include "blockchain/events.h"
#include "json/value.h"
#include "ledger/records.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vlt::rpc {

enum class SubscriptionKind : uint8_t { NewHeads, Address, DID, PendingTransactions };

// What one subscription listens to, from chain_subscribe's params.
struct SubscriptionFilter {
  SubscriptionKind kind = SubscriptionKind::NewHeads;
  std::string address;       // Address: the address text, as outputs carry it
  ledger::Hash32 keyHash{};  // Address: SHA3-256 of its key (how inputs name it)
  std::string did;           // DID
};

// chain_subscribe's params: [kind, filter?]. Errors start "invalid params: ".
Result<SubscriptionFilter> ParseSubscribeParams(const json::Value& params);
// chain_unsubscribe's params: [id]. Errors start "invalid params: ".
Result<std::string> ParseUnsubscribeParams(const json::Value& params);

// The notification of subscription `id` whose result is `resultJSON`.
std::string NotificationText(std::string_view id, std::string_view resultJSON);

class SubscriptionHub final : public blockchain::ChainObserver {
 public:
  // Hands one notification to a client; called with mu_ held, so it must
  // only queue.
  using Deliver = std::function<void(std::shared_ptr<const std::string>)>;

  static constexpr size_t kMaxPendingBatch = 10'000;

  struct Options {
    std::chrono::milliseconds pendingBatch{100};
    // Events waiting for the hub thread; past this, transaction events are
    // dropped (blocks and roll-backs are always kept).
    size_t maxQueuedEvents = 65'536;
  };

  // Starts the hub thread.
  explicit SubscriptionHub(Options options);
  SubscriptionHub() : SubscriptionHub(Options{}) {}
  // Stops and joins the thread; events still queued are dropped.
  ~SubscriptionHub() override;
  SubscriptionHub(const SubscriptionHub&) = delete;
  SubscriptionHub& operator=(const SubscriptionHub&) = delete;

  // A new subscription of `client` (its id, text), or, when the client holds
  // `maxPerClient` already, "too many subscriptions on this connection (at
  // most N)". The first subscription of a client registers `deliver` for it.
  Result<std::string> Subscribe(const void* client, const Deliver& deliver,
                                SubscriptionFilter filter, size_t maxPerClient) EXCLUDES(mu_);
  // Ends one subscription of `client`; false when it holds none by that id.
  bool Unsubscribe(const void* client, std::string_view id) EXCLUDES(mu_);
  // Ends every subscription of `client`. Afterwards no Deliver of it runs.
  void DropClient(const void* client) EXCLUDES(mu_);
  size_t SubscriptionCount() const EXCLUDES(mu_);

  // ChainObserver: queue only.
  void BlockAppended(std::shared_ptr<const ledger::Block> block) noexcept override;
  void BlocksRolledBack(std::vector<std::shared_ptr<const ledger::Block>> blocks) noexcept override;
  void TransactionAdmitted(std::shared_ptr<const ledger::Transaction> tx) noexcept override;

 private:
  struct Event {
    enum class Kind : uint8_t { Appended, RolledBack, Admitted } kind = Kind::Appended;
    std::vector<std::shared_ptr<const ledger::Block>> blocks;  // Appended: one
    std::shared_ptr<const ledger::Transaction> tx;
  };
  struct Subscription {
    const void* client = nullptr;
    SubscriptionFilter filter;
  };
  struct Client {
    Deliver deliver;
    size_t subscriptions = 0;
  };

  void Enqueue(Event event, bool mayDrop) noexcept EXCLUDES(queueMu_);
  void Run(std::stop_token stop);
  void HandleLocked(const Event& event) REQUIRES(mu_);
  // Address and DID notifications with `status` for the transactions of a
  // block (its hash: "" when not needed), or for one admitted transaction
  // (`block` null).
  void NotifyBlock(const ledger::Block& block, const std::string& hash, std::string_view status)
      REQUIRES(mu_);
  void NotifyTransaction(const ledger::Transaction& tx, std::string_view status,
                         const ledger::Block* block, const std::string& blockHash) REQUIRES(mu_);
  void FlushPending() REQUIRES(mu_);
  void Send(const Subscription& sub, std::string_view id, std::string_view resultJSON)
      REQUIRES(mu_);
  bool Any(SubscriptionKind kind) const { return kinds_[static_cast<size_t>(kind)].load() > 0; }
  bool AnyAtAll() const {
    return std::any_of(std::begin(kinds_), std::end(kinds_), [](const auto& n) { return n.load() > 0; });
  }

  const Options options_;

  Mutex queueMu_;
  std::condition_variable_any wake_;  // waits on queueMu_
  std::deque<Event> events_ GUARDED_BY(queueMu_);

  mutable Mutex mu_;
  std::unordered_map<const void*, Client> clients_ GUARDED_BY(mu_);
  std::map<std::string, Subscription, std::less<>> subs_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  std::vector<std::string> pending_ GUARDED_BY(mu_);  // hashes not yet sent
  uint64_t pendingDropped_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point lastFlush_ GUARDED_BY(mu_);
  // Subscriptions per kind, read without a lock by the observer calls so
  // that events nobody listens to are never queued.
  std::atomic<size_t> kinds_[4] = {};

  std::jthread thread_;  // last: joined before the members above go
};

}  // namespace vlt::rpc
