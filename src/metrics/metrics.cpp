/*
 * Creates the Prometheus series up front and afterwards updates them through stored pointers. The
 * constructor registers the families and fills the label tables for peer messages and RPC methods,
 * each with an extra "other" entry that unknown names fall back to. The counting methods then find
 * their series and increment it without taking a lock here. Render is the pull side: under
 * renderMu_ it runs the callbacks given to SetSources, copies their values into gauges and
 * serialises the registry.
 */
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>

namespace vlt::metrics {
namespace {

// The constructor makes one counter per element, and BlockRefused looks the reason up with at(),
// which throws for a missing key. A new RefuseReason therefore has to be added here as well as in
// ReasonLabel.
constexpr std::array kReasons{RefuseReason::Malformed, RefuseReason::Invalid,
                              RefuseReason::NotNext, RefuseReason::StoreError};
// The position here is the index into RPCSeries, so the order must stay the same for writer and
// reader. These five fill slots 0 to 4; slot 5 of the six is kOther.
constexpr std::array<std::string_view, 5> kRPCStatuses{kRPCOk, kRPCError, kRPCNotFound,
                                                       kRPCParseError, kRPCInternal};

// Latency buckets from 0.5 ms to 10 s: an RPC answer, a block write and a
// block's signature checks all fall inside that range.
prometheus::Histogram::BucketBoundaries DurationBuckets() {
  // Upper bounds in seconds, which must ascend. An observation of 0.003 falls in the bucket that
  // ends at 0.005; anything above 10 lands in the implicit +Inf bucket.
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

}  // namespace

std::string_view ReasonLabel(RefuseReason r) {
  switch (r) {
    case RefuseReason::Malformed: return "malformed";
    case RefuseReason::Invalid: return "invalid";
    case RefuseReason::NotNext: return "not_next";
    case RefuseReason::StoreError: return "store_error";
  }
  // Reached only for a value that is no named enumerator, such as one made by a cast.
  return kOther;
}

Metrics::Metrics(Options options) : registry_(std::make_shared<prometheus::Registry>()) {
  using prometheus::BuildCounter;
  using prometheus::BuildGauge;
  using prometheus::BuildHistogram;
  prometheus::Registry& r = *registry_;
  // The registry owns the families and their series, so the raw pointers kept in the members stay
  // valid for as long as registry_ holds it.
  auto gauge = [&r](const char* name, const char* help) -> prometheus::Gauge* {
    return &BuildGauge().Name(name).Help(help).Register(r).Add({});
  };
  height_ = gauge("vlt_chain_height", "Height of the chain tip.");
  tipAge_ = gauge("vlt_chain_tip_age_seconds",
                  "Seconds between the tip block's timestamp and the scrape.");
  mempoolTxs_ = gauge("vlt_mempool_transactions", "Transactions waiting in the mempool.");
  mempoolBytes_ = gauge("vlt_mempool_bytes",
                        "Encoded size of the transactions waiting in the mempool.");
  storeBytes_ = gauge("vlt_store_size_bytes", "Bytes of the files under the data directory.");
  auto& peers = BuildGauge().Name("vlt_peers").Help("Listed peers by direction.").Register(r);
  peersIn_ = &peers.Add({{"direction", "in"}});
  peersOut_ = &peers.Add({{"direction", "out"}});

  blocksAccepted_ = &BuildCounter()
                         .Name("vlt_blocks_accepted_total")
                         .Help("Blocks appended to the chain (mined or from peers).")
                         .Register(r)
                         .Add({});
  auto& refused = BuildCounter()
                      .Name("vlt_blocks_refused_total")
                      .Help("Blocks offered to the chain and not appended, by reason.")
                      .Register(r);
  for (RefuseReason reason : kReasons) {
    blocksRefused_[reason] = &refused.Add({{"reason", std::string(ReasonLabel(reason))}});
  }
  blockSave_ = &BuildHistogram()
                    .Name("vlt_block_save_duration_seconds")
                    .Help("Time to write one block to the store.")
                    .Register(r)
                    .Add({}, DurationBuckets());
  blockValidation_ = &BuildHistogram()
                          .Name("vlt_block_validation_duration_seconds")
                          .Help("Time to validate one block against the UTXO set.")
                          .Register(r)
                          .Add({}, DurationBuckets());

  auto& messages = BuildCounter()
                       .Name("vlt_peer_messages_total")
                       .Help("Peer messages by direction and type.")
                       .Register(r);
  auto& bytes = BuildCounter()
                    .Name("vlt_peer_message_bytes_total")
                    .Help("Bytes of peer messages on the wire by direction and type.")
                    .Register(r);
  // Must be added before the loop: PeerMessage falls back to this entry and uses the result of the
  // lookup without checking it. `options` is a by-value copy, so the caller's list is untouched.
  options.peerMessageTypes.emplace_back(kOther);
  for (const std::string& type : options.peerMessageTypes) {
    for (auto [table, dir] : {std::pair{&peerIn_, "in"}, std::pair{&peerOut_, "out"}}) {
      // Both families get the same labels, so message and byte counts can be matched series by
      // series.
      const prometheus::Labels labels{{"direction", dir}, {"type", type}};
      (*table)[type] = PeerSeries{&messages.Add(labels), &bytes.Add(labels)};
    }
  }

  auto& requests = BuildCounter()
                       .Name("vlt_rpc_requests_total")
                       .Help("JSON-RPC requests by method and outcome.")
                       .Register(r);
  options.rpcMethods.emplace_back(kOther);
  for (const std::string& method : options.rpcMethods) {
    // Map nodes do not move when others are inserted, and rpc_ is not changed after construction,
    // so RPCRequest can keep a pointer to this array.
    auto& byStatus = rpc_[method];
    for (size_t i = 0; i < kRPCStatuses.size(); ++i) {
      byStatus[i] =
          &requests.Add({{"method", method}, {"status", std::string(kRPCStatuses[i])}});
    }
    byStatus[kRPCStatuses.size()] =
        &requests.Add({{"method", method}, {"status", std::string(kOther)}});
  }
  rpcLatency_ = &BuildHistogram()
                     .Name("vlt_rpc_request_duration_seconds")
                     .Help("Time from a JSON-RPC request's arrival to its answer being ready.")
                     .Register(r)
                     .Add({}, DurationBuckets());
  wsSlowClosed_ = &BuildCounter()
                       .Name("vlt_rpc_ws_slow_clients_closed_total")
                       .Help("WebSocket clients closed because they did not read what was "
                             "queued for them.")
                       .Register(r)
                       .Add({});
}

Metrics::~Metrics() = default;

void Metrics::SetSources(Sources sources) {
  MutexLock lock(renderMu_);
  sources_ = std::move(sources);
}

void Metrics::BlockAccepted() { blocksAccepted_->Increment(); }

// Throws std::out_of_range for a reason that has no counter.
void Metrics::BlockRefused(RefuseReason reason) { blocksRefused_.at(reason)->Increment(); }

void Metrics::ObserveBlockSave(double seconds) { blockSave_->Observe(seconds); }

void Metrics::ObserveBlockValidation(double seconds) { blockValidation_->Observe(seconds); }

void Metrics::PeerMessage(Direction direction, std::string_view type, uint64_t bytes) {
  const PeerTable& table = direction == Direction::In ? peerIn_ : peerOut_;
  // The table's transparent comparator lets a string_view be looked up without building a string.
  auto it = table.find(type);
  if (it == table.end()) it = table.find(kOther);
  it->second.messages->Increment();
  it->second.bytes->Increment(static_cast<double>(bytes));
}

uint64_t Metrics::NextID() {
  // Starts at 1 because RPCRequest uses 0 for "no owner yet". Relaxed order is enough: only
  // distinct values matter, not their order against other memory.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::RPCRequest(std::string_view method, std::string_view status, double seconds) {
  // Every answered request comes here: the last method's series is kept per
  // thread (compared by name), since clients mostly repeat a method.
  // (A registry's id, not its address, names the owner: a registry made
  // where a destroyed one was must not find the old series.)
  thread_local uint64_t lastOwner = 0;
  thread_local std::string lastMethod;
  thread_local const RPCSeries* lastSeries = nullptr;
  // A thread's first call always enters here, since lastOwner is 0 and no id is, so lastSeries is
  // set before it is used.
  if (lastOwner != id_ || method != lastMethod) {
    auto m = rpc_.find(method);
    if (m == rpc_.end()) m = rpc_.find(kOther);
    lastOwner = id_;
    // The requested name is stored even when the series is that of "other", so a repeated unknown
    // method also skips the lookup.
    lastMethod.assign(method.data(), method.size());
    lastSeries = &m->second;
  }
  // "not_found" stops at slot 2; a status outside the list runs to 5, which is the "other" slot.
  size_t s = 0;
  while (s < kRPCStatuses.size() && kRPCStatuses[s] != status) ++s;
  (*lastSeries)[s]->Increment();
  // One histogram serves all methods and outcomes; it has no labels.
  rpcLatency_->Observe(seconds);
}

void Metrics::WebSocketSlowClientClosed() { wsSlowClosed_->Increment(); }

std::string Metrics::Render() {
  // Held through Collect as well, so one scrape cannot overwrite gauges between another's reading
  // and serialising.
  MutexLock lock(renderMu_);
  auto set = [](prometheus::Gauge* g, const auto& source) {
    // Generic because sources return either uint64_t or double. A gauge without a source is left
    // as it was.
    if (source) g->Set(static_cast<double>(source()));
  };
  set(height_, sources_.height);
  set(tipAge_, sources_.tipAgeSeconds);
  set(mempoolTxs_, sources_.mempoolTransactions);
  set(mempoolBytes_, sources_.mempoolBytes);
  set(peersIn_, sources_.peersIn);
  set(peersOut_, sources_.peersOut);
  set(storeBytes_, sources_.storeBytes);
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace vlt::metrics
