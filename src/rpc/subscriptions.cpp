/*
 * Turns chain events into JSON-RPC notifications for subscribed clients. The chain's calls
 * (BlockAppended, BlocksRolledBack, TransactionAdmitted) put an Event on a queue under queueMu_
 * and return; the hub's own thread takes the whole queue, matches each event against the
 * subscriptions under mu_ and hands the finished text to the client's deliver callback. Subscribe,
 * Unsubscribe and DropClient change subs_, clients_ and the per-kind counts together under mu_,
 * and these must stay in step. Pending transaction hashes take a slower path: they gather in
 * pending_ and go out in batches.
 */
#include "rpc/subscriptions.h"

#include "crypto/hash.h"
#include "json/writer.h"
#include "ledger/address.h"
#include "ledger/block.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <variant>

namespace vlt::rpc {

namespace {

// Used in error texts alone: ParseSubscribeParams compares with literals of its own, so a new kind
// has to be added in both places.
constexpr std::string_view kKinds = "newHeads, address, did, pendingTransactions";
// A DID longer than this cannot be registered by anyone's client in
// practice; the bound keeps a subscription's filter small.
constexpr size_t kMaxDIDLength = 1024;

// What one transaction touches, worked out once for every subscription.
struct Touched {
  // Script bytes taken unchanged as text, to compare directly with SubscriptionFilter::address.
  std::vector<std::string> paid;          // addresses of its outputs
  std::vector<ledger::Hash32> signers;    // key hashes of its inputs
  std::string did;                        // registered or anchored to ("" none)
  // Set when did came from a ProofAnchor; proofHash means something only then.
  bool anchor = false;
  ledger::Hash32 proofHash{};
};

// A payload that does not decode gives an empty result, which NotifyTransaction takes as touching
// nobody. The flags skip copying and hashing that no current subscription would use.
Touched TouchedBy(const ledger::Transaction& tx, bool wantAddresses, bool wantDIDs) {
  Touched t;
  std::optional<ledger::TypedRecord> record = ledger::TypedPayload(tx);
  if (!record) return t;
  if (wantDIDs) {
    if (const auto* reg = std::get_if<ledger::IdentityRegister>(&*record)) {
      t.did = reg->DID;
    } else if (const auto* anchor = std::get_if<ledger::ProofAnchor>(&*record)) {
      t.did = anchor->IdentityDID;
      t.anchor = true;
      t.proofHash = anchor->ProofHash;
    }
  }
  if (wantAddresses) {
    for (const ledger::TxOutput& out : ledger::getTransactionOutputs(*record)) {
      if (out.ScriptPubKey) t.paid.emplace_back(out.ScriptPubKey->begin(), out.ScriptPubKey->end());
    }
    // The record is moved from here, so the DID and the outputs must be read before this loop.
    for (const ledger::TxInput& in : ledger::getTransactionInputs(std::move(*record))) {
      if (in.PublicKey) t.signers.push_back(crypto::HashSHA3_256(*in.PublicKey));
    }
  }
  return t;
}

// Expects `out` to be an object under construction that begins with its brace, and decides on the
// comma by length alone: "{" has size 1 and gets none, while anything longer already holds a
// member and gets one.
void AppendMember(std::string& out, std::string_view key) {
  if (out.size() > 1) out.push_back(',');
  json::AppendString(out, key);
  out.push_back(':');
}

// The members every transaction notification carries: "tx", "status" and,
// for a block, "height" (and "block" once confirmed). Left open for more.
std::string TxResultStart(const ledger::Transaction& tx, std::string_view status,
                          const ledger::Block* block, const std::string& blockHash) {
  std::string out = "{";
  AppendMember(out, "tx");
  json::AppendString(out, ledger::HexHash(tx.TxHash));
  AppendMember(out, "status");
  json::AppendString(out, status);
  if (block != nullptr) {
    AppendMember(out, "height");
    json::AppendUint(out, block->Header.Height);
    // A rollback passes an empty blockHash, so the hash is written for confirmed blocks and a
    // rolled-back one is named by its height.
    if (status == "confirmed") {
      AppendMember(out, "block");
      json::AppendString(out, blockHash);
    }
  }
  return out;
}

}  // namespace

// Checks the array, then the kind, then whether that kind takes a filter. Elements after the
// second are ignored.
Result<SubscriptionFilter> ParseSubscribeParams(const json::Value& params) {
  if (!params.is_array() || params.as_array().empty()) {
    return Error("invalid params: expected [kind, filter?]");
  }
  const json::Array& p = params.as_array();
  if (!p[0].is_string()) return Error(fmt::format("invalid params: kind must be one of {}", kKinds));
  const std::string& kind = p[0].as_string();
  // An explicit null counts as no filter: ["newHeads", null] is accepted, ["address", null] is
  // refused.
  const bool hasFilter = p.size() > 1 && !p[1].is_null();
  SubscriptionFilter f;
  if (kind == "newHeads" || kind == "pendingTransactions") {
    f.kind = kind == "newHeads" ? SubscriptionKind::NewHeads : SubscriptionKind::PendingTransactions;
    if (hasFilter) return Error(fmt::format("invalid params: {} takes no filter", kind));
    return f;
  }
  if (kind == "address") {
    f.kind = SubscriptionKind::Address;
    if (!hasFilter || !p[1].is_string()) {
      return Error("invalid params: address needs an address as its filter");
    }
    auto parts = ledger::ParseAddress(p[1].as_string());
    if (!parts) return Error("invalid params: invalid address: " + parts.error().message());
    // Both forms are kept because they match different sides of a transaction: the text is
    // compared with its outputs, the parsed Program with the key hashes of its inputs.
    f.address = p[1].as_string();
    f.keyHash = parts->Program;
    return f;
  }
  if (kind == "did") {
    f.kind = SubscriptionKind::DID;
    if (!hasFilter || !p[1].is_string() || p[1].as_string().empty()) {
      return Error("invalid params: did needs a DID as its filter");
    }
    if (p[1].as_string().size() > kMaxDIDLength) {
      return Error(fmt::format("invalid params: DID longer than {} bytes", kMaxDIDLength));
    }
    f.did = p[1].as_string();
    return f;
  }
  // The kind is the client's own text, so it is quoted as a JSON string before it goes into the
  // message.
  std::string shown;
  json::AppendString(shown, kind);
  return Error(fmt::format("invalid params: unknown subscription kind {} (one of {})", shown, kKinds));
}

// The id's format is not checked here; one that names no subscription makes Unsubscribe return
// false.
Result<std::string> ParseUnsubscribeParams(const json::Value& params) {
  if (!params.is_array() || params.as_array().empty() || !params.as_array()[0].is_string()) {
    return Error("invalid params: expected [subscription id]");
  }
  return params.as_array()[0].as_string();
}

// `resultJSON` is inserted as it stands, so it must be one complete JSON value; the id is quoted
// here. The two closing braces end "params" and the message.
std::string NotificationText(std::string_view id, std::string_view resultJSON) {
  std::string out = R"({"jsonrpc":"2.0","method":"chain_subscription","params":{"subscription":)";
  json::AppendString(out, id);
  out.append(R"(,"result":)");
  out.append(resultJSON);
  out.append("}}");
  return out;
}

// The thread may enter Run before this constructor returns, so every member Run uses has to be
// initialized before thread_.
SubscriptionHub::SubscriptionHub(Options options)
    : options_(options), thread_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

// The stop request also ends a wait in Run, since both waits take the stop token. Events still
// queued at that point are not delivered.
SubscriptionHub::~SubscriptionHub() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

Result<std::string> SubscriptionHub::Subscribe(const void* client, const Deliver& deliver,
                                               SubscriptionFilter filter, size_t maxPerClient) {
  MutexLock lk(mu_);
  // Creates the entry on a client's first subscription. Outside mu_, an entry in clients_ stands
  // for at least one subscription.
  Client& c = clients_[client];
  if (c.subscriptions >= maxPerClient) {
    // Reached when the limit is zero: the entry just created is taken out again.
    if (c.subscriptions == 0) clients_.erase(client);
    return Error(fmt::format("too many subscriptions on this connection (at most {})", maxPerClient));
  }
  // The first subscription's callback serves the client's later ones too; another one passed while
  // the entry exists is ignored.
  if (c.subscriptions == 0) c.deliver = deliver;
  ++c.subscriptions;
  // The counter is shared by all clients and is not wound back on unsubscribing, so ids are not
  // handed out again. A value of 26 gives 0x000000000000001a.
  std::string id = fmt::format("0x{:016x}", nextId_++);
  // Counts the entries of subs_ by kind. Each erase from subs_ has to subtract again, as
  // Unsubscribe and DropClient do.
  kinds_[static_cast<size_t>(filter.kind)].fetch_add(1);
  subs_.emplace(id, Subscription{client, std::move(filter)});
  return id;
}

// Another client's id gives the same false as an unknown one, so a connection can end only its own
// subscriptions. Removing the last one also drops the client's entry and with it the callback.
bool SubscriptionHub::Unsubscribe(const void* client, std::string_view id) {
  MutexLock lk(mu_);
  auto it = subs_.find(id);
  if (it == subs_.end() || it->second.client != client) return false;
  kinds_[static_cast<size_t>(it->second.filter.kind)].fetch_sub(1);
  subs_.erase(it);
  auto c = clients_.find(client);
  if (c != clients_.end() && --c->second.subscriptions == 0) clients_.erase(c);
  return true;
}

// Callbacks run with mu_ held, so once this returns none is in progress for the client, and none
// follows unless it subscribes again. The caller may then destroy what the callback uses.
// Repeating the call does nothing.
void SubscriptionHub::DropClient(const void* client) {
  MutexLock lk(mu_);
  if (clients_.erase(client) == 0) return;
  for (auto it = subs_.begin(); it != subs_.end();) {
    if (it->second.client == client) {
      kinds_[static_cast<size_t>(it->second.filter.kind)].fetch_sub(1);
      it = subs_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t SubscriptionHub::SubscriptionCount() const {
  MutexLock lk(mu_);
  return subs_.size();
}

void SubscriptionHub::BlockAppended(std::shared_ptr<const ledger::Block> block) noexcept {
  if (!AnyAtAll()) return;
  Event e;
  e.kind = Event::Kind::Appended;
  e.blocks.push_back(std::move(block));
  Enqueue(std::move(e), /*mayDrop=*/false);
}

void SubscriptionHub::BlocksRolledBack(
    std::vector<std::shared_ptr<const ledger::Block>> blocks) noexcept {
  if (!AnyAtAll()) return;
  Event e;
  e.kind = Event::Kind::RolledBack;
  e.blocks = std::move(blocks);
  Enqueue(std::move(e), /*mayDrop=*/false);
}

void SubscriptionHub::TransactionAdmitted(std::shared_ptr<const ledger::Transaction> tx) noexcept {
  // NewHeads is not tested, because an admitted transaction produces nothing for those
  // subscribers.
  if (!Any(SubscriptionKind::Address) && !Any(SubscriptionKind::DID) &&
      !Any(SubscriptionKind::PendingTransactions)) {
    return;
  }
  Event e;
  e.kind = Event::Kind::Admitted;
  e.tx = std::move(tx);
  Enqueue(std::move(e), /*mayDrop=*/true);
}

void SubscriptionHub::Enqueue(Event event, bool mayDrop) noexcept {
  try {
    {
      MutexLock lk(queueMu_);
      // The bound applies to admitted transactions alone, though waiting block events count
      // towards it. Block events are queued even past it, since losing one would leave clients
      // with a wrong view of the chain.
      if (mayDrop && events_.size() >= options_.maxQueuedEvents) return;
      events_.push_back(std::move(event));
    }
    wake_.notify_one();
  } catch (...) {
    // Out of memory: the event is lost, the chain goes on.
  }
}

// queueMu_ is held just to wait and swap, and is released before mu_ is taken, so the chain's
// calls never wait while notifications are built and delivered.
void SubscriptionHub::Run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  bool batchWaits = false;  // pending hashes wait for flushAt
  Clock::time_point flushAt{};
  while (!stop.stop_requested()) {
    std::deque<Event> batch;
    {
      MutexLock lk(queueMu_);
      // Called by the condition variable with queueMu_ held again.
      auto ready = [&]() REQUIRES(queueMu_) { return !events_.empty(); };
      if (batchWaits) {
        // May end at flushAt with no event; the batch is then empty and the code below goes
        // straight to the flush.
        wake_.wait_until(queueMu_, stop, flushAt, ready);
      } else {
        wake_.wait(queueMu_, stop, ready);
      }
      if (stop.stop_requested()) return;
      batch.swap(events_);
    }
    try {
      MutexLock lk(mu_);
      for (const Event& e : batch) HandleLocked(e);
      const auto now = Clock::now();
      batchWaits = false;
      if (pending_.empty() && pendingDropped_ == 0) {
        // nothing to send
      } else if (now - lastFlush_ >= options_.pendingBatch) {
        FlushPending();
        lastFlush_ = now;
      } else {
        batchWaits = true;
        flushAt = lastFlush_ + options_.pendingBatch;
      }
    } catch (...) {
      // Out of memory while building notifications: those are lost.
    }
  }
}

// Runs on the hub's thread with mu_ held. Any() is asked before a result is built, so a kind
// without subscribers costs no JSON work.
void SubscriptionHub::HandleLocked(const Event& event) {
  switch (event.kind) {
    case Event::Kind::Appended: {
      // BlockAppended puts exactly one block into the event.
      const ledger::Block& block = *event.blocks.front();
      const std::string hash = ledger::HashString(block);
      if (Any(SubscriptionKind::NewHeads)) {
        std::string head = "{";
        AppendMember(head, "hash");
        json::AppendString(head, hash);
        AppendMember(head, "height");
        json::AppendUint(head, block.Header.Height);
        if (block.Seal) {
          AppendMember(head, "producer");
          json::AppendUint(head, block.Seal->Producer);
        }
        AppendMember(head, "time");
        json::AppendUint(head, block.Header.Timestamp);
        AppendMember(head, "tx_count");
        json::AppendUint(head, block.Transactions ? block.Transactions->size() : 0);
        head.push_back('}');
        for (const auto& [id, sub] : subs_) {
          if (sub.filter.kind == SubscriptionKind::NewHeads) Send(sub, id, head);
        }
      }
      // Comes after the heads, so a client subscribed to both hears of the block before its
      // transactions.
      NotifyBlock(block, hash, "confirmed");
      break;
    }
    case Event::Kind::RolledBack: {
      if (Any(SubscriptionKind::NewHeads)) {
        std::vector<uint64_t> heights;
        for (const auto& b : event.blocks) heights.push_back(b->Header.Height);
        // Heights are listed in ascending order whatever order the caller gave: blocks 12, 11, 10
        // give [10,11,12]. The per-transaction notices below keep the caller's order.
        std::sort(heights.begin(), heights.end());
        std::string result = R"({"rolled_back":[)";
        for (size_t i = 0; i < heights.size(); ++i) {
          if (i > 0) result.push_back(',');
          json::AppendUint(result, heights[i]);
        }
        result.append("]}");
        for (const auto& [id, sub] : subs_) {
          if (sub.filter.kind == SubscriptionKind::NewHeads) Send(sub, id, result);
        }
      }
      for (const auto& b : event.blocks) NotifyBlock(*b, std::string(), "rolled_back");
      break;
    }
    case Event::Kind::Admitted: {
      if (Any(SubscriptionKind::PendingTransactions)) {
        // Past the cap hashes are only counted, which bounds the message; FlushPending reports the
        // count as "dropped".
        if (pending_.size() < kMaxPendingBatch) {
          pending_.push_back(ledger::HexHash(event.tx->TxHash));
        } else {
          ++pendingDropped_;
        }
      }
      NotifyTransaction(*event.tx, "pending", nullptr, std::string());
      break;
    }
  }
}

void SubscriptionHub::NotifyBlock(const ledger::Block& block, const std::string& hash,
                                  std::string_view status) {
  if (!block.Transactions) return;
  if (!Any(SubscriptionKind::Address) && !Any(SubscriptionKind::DID)) return;
  for (const ledger::Transaction& tx : *block.Transactions) {
    NotifyTransaction(tx, status, &block, hash);
  }
}

// Works out what the transaction touches once, then walks all subscriptions. Each gets at most one
// notification per transaction, even if its address both pays and is paid.
void SubscriptionHub::NotifyTransaction(const ledger::Transaction& tx, std::string_view status,
                                        const ledger::Block* block, const std::string& blockHash) {
  const bool wantAddresses = Any(SubscriptionKind::Address);
  const bool wantDIDs = Any(SubscriptionKind::DID);
  if (!wantAddresses && !wantDIDs) return;
  const Touched t = TouchedBy(tx, wantAddresses, wantDIDs);
  if (t.paid.empty() && t.signers.empty() && t.did.empty()) return;
  std::string addressResult;  // made for the first match, then reused
  std::string didResult;
  for (const auto& [id, sub] : subs_) {
    const SubscriptionFilter& f = sub.filter;
    if (f.kind == SubscriptionKind::Address) {
      const bool paid = std::find(t.paid.begin(), t.paid.end(), f.address) != t.paid.end();
      const bool signer =
          !paid && std::find(t.signers.begin(), t.signers.end(), f.keyHash) != t.signers.end();
      if (!paid && !signer) continue;
      // Empty means not built yet; a built result is never empty, as it starts with a brace.
      if (addressResult.empty()) addressResult = TxResultStart(tx, status, block, blockHash) + "}";
      Send(sub, id, addressResult);
    } else if (f.kind == SubscriptionKind::DID && !t.did.empty() && f.did == t.did) {
      if (didResult.empty()) {
        didResult = TxResultStart(tx, status, block, blockHash);
        AppendMember(didResult, "did");
        json::AppendString(didResult, t.did);
        AppendMember(didResult, "event");
        json::AppendString(didResult, t.anchor ? "anchor" : "registration");
        if (t.anchor) {
          AppendMember(didResult, "proof_hash");
          json::AppendString(didResult, ledger::HexHash(t.proofHash));
        }
        didResult.push_back('}');
      }
      Send(sub, id, didResult);
    }
  }
}

void SubscriptionHub::FlushPending() {
  std::string result = R"({"transactions":[)";
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (i > 0) result.push_back(',');
    json::AppendString(result, pending_[i]);
  }
  result.push_back(']');
  if (pendingDropped_ > 0) {
    AppendMember(result, "dropped");
    json::AppendUint(result, pendingDropped_);
  }
  result.push_back('}');
  // Cleared before sending, so that an exception from a callback, caught in Run, cannot make the
  // same hashes go out twice.
  pending_.clear();
  pendingDropped_ = 0;
  for (const auto& [id, sub] : subs_) {
    if (sub.filter.kind == SubscriptionKind::PendingTransactions) Send(sub, id, result);
  }
}

// Needs mu_ held, so a callback must not call back into the hub's methods that take it. The text
// differs per subscription because it carries the id; the shared pointer lets the receiver keep it
// after the call.
void SubscriptionHub::Send(const Subscription& sub, std::string_view id,
                           std::string_view resultJSON) {
  auto c = clients_.find(sub.client);
  if (c == clients_.end() || !c->second.deliver) return;
  c->second.deliver(std::make_shared<const std::string>(NotificationText(id, resultJSON)));
}

}  // namespace vlt::rpc
