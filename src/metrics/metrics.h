// Metrics: the node's counters, gauges and histograms, and their text
// exposition for GET /metrics.
//
// One Metrics object per process. It owns the registry and every series in
// it; the components that count (chain manager, peer server, RPC server) get
// a plain pointer to it at start-up and call the typed methods below; none of
// them needs another component to count. Gauges that describe state owned by
// someone else (height, tip age, mempool, peers, store size) are not pushed:
// their sources are callbacks set once at start-up and read on every scrape.
//
// Label values are bounded by construction: every label value a series can
// carry is created in the constructor, and a value from outside the fixed
// sets (a peer message type, an RPC method name) is counted as "other".
// Nothing a peer or a client sends can add a series.
//
// Ownership: the node process owns the Metrics (std::shared_ptr) and keeps it
// alive longer than every component that holds a pointer to it.
//
// Thread-safety: every counting method may be called from any thread at any
// time (the series are atomic or guarded by the library; the label tables are
// read-only after construction). SetSources must be called before the first
// Render and before other threads see the object. Render serialises scrapes
// on its own mutex and calls the sources from the scraping thread, holding
// that mutex; a source must not call Render.
#pragma once

#include "base/thread_annotations.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
}  // namespace prometheus

namespace vlt::metrics {

// Why a block offered to the chain was not appended. The label values are
// the lowercase names: "malformed", "invalid", "not_next", "store_error".
enum class RefuseReason { Malformed, Invalid, NotNext, StoreError };
// Why the peer network banned an address: the labels of
// vlt_peer_bans_total.
inline constexpr std::string_view kBanReasons[] = {"invalid_block", "oversize_message",
                                                   "invalid_transactions", "over_budget",
                                                   "address_flood"};
std::string_view ReasonLabel(RefuseReason r);

enum class Direction { In, Out };

// The label value used for anything outside a fixed set.
inline constexpr std::string_view kOther = "other";

// Outcome of one JSON-RPC request, as its "status" label.
inline constexpr std::string_view kRPCOk = "ok";                  // a result
inline constexpr std::string_view kRPCError = "error";            // the method's error
inline constexpr std::string_view kRPCNotFound = "not_found";     // no such method
inline constexpr std::string_view kRPCParseError = "parse_error"; // body not a request
inline constexpr std::string_view kRPCInternal = "internal";      // a failure inside the node

struct Options {
  // The peer message types counted under their own name.
  std::vector<std::string> peerMessageTypes;
  // The RPC method names counted under their own name.
  std::vector<std::string> rpcMethods;
};

// Where the scrape-time gauges read their values; an empty function leaves
// its gauge at 0.
struct Sources {
  std::function<uint64_t()> height;
  std::function<double()> tipAgeSeconds;
  std::function<uint64_t()> mempoolTransactions;
  std::function<uint64_t()> mempoolBytes;
  // A running total (the counter vlt_mempool_evictions_total follows it).
  std::function<uint64_t()> mempoolEvictions;
  std::function<uint64_t()> peersIn;
  std::function<uint64_t()> peersOut;
  std::function<uint64_t()> storeBytes;
  // Bytes free on the data directory's file system.
  std::function<uint64_t()> diskFreeBytes;
};

class Metrics {
 public:
  explicit Metrics(Options options);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void SetSources(Sources sources) EXCLUDES(renderMu_);

  // Chain.
  void BlockAccepted();
  void BlockRefused(RefuseReason reason);
  void ObserveBlockSave(double seconds);
  void ObserveBlockValidation(double seconds);

  // Peers: one message of `type` (counted as "other" when outside the set)
  // and its size on the wire, line feed included.
  void PeerMessage(Direction direction, std::string_view type, uint64_t bytes);

  // Peers: a new ban of a peer's address for `reason` (one of kBanReasons;
  // anything else counts as "other").
  void PeerBanned(std::string_view reason);

  // RPC: one answered JSON-RPC request. `method` outside the set counts as
  // "other"; `status` is one of the kRPC* values (anything else: "other").
  void RPCRequest(std::string_view method, std::string_view status, double seconds);
  // RPC: a WebSocket client closed (status 1008) because it did not read
  // what was queued for it.
  void WebSocketSlowClientClosed();

  // The whole registry in the Prometheus text format (version 0.0.4), with
  // the scrape-time gauges read just before.
  std::string Render() EXCLUDES(renderMu_);

  // Content-Type of Render's output.
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  struct PeerSeries {
    prometheus::Counter* messages = nullptr;
    prometheus::Counter* bytes = nullptr;
  };
  using PeerTable = std::map<std::string, PeerSeries, std::less<>>;
  // method -> counter per status: kRPCOk, kRPCError, kRPCNotFound,
  // kRPCParseError, kRPCInternal, then kOther.
  using RPCSeries = std::array<prometheus::Counter*, 6>;
  using RPCTable = std::map<std::string, RPCSeries, std::less<>>;

  std::shared_ptr<prometheus::Registry> registry_;
  Mutex renderMu_;  // serialises Render
  Sources sources_ GUARDED_BY(renderMu_);

  prometheus::Gauge* height_ = nullptr;
  prometheus::Gauge* tipAge_ = nullptr;
  prometheus::Gauge* mempoolTxs_ = nullptr;
  prometheus::Gauge* mempoolBytes_ = nullptr;
  prometheus::Counter* mempoolEvictions_ = nullptr;
  prometheus::Gauge* peersIn_ = nullptr;
  prometheus::Gauge* peersOut_ = nullptr;
  prometheus::Gauge* storeBytes_ = nullptr;
  prometheus::Gauge* diskFree_ = nullptr;
  prometheus::Counter* blocksAccepted_ = nullptr;
  std::map<RefuseReason, prometheus::Counter*> blocksRefused_;
  std::map<std::string, prometheus::Counter*, std::less<>> peerBans_;
  prometheus::Histogram* blockSave_ = nullptr;
  prometheus::Histogram* blockValidation_ = nullptr;
  prometheus::Histogram* rpcLatency_ = nullptr;
  prometheus::Counter* wsSlowClosed_ = nullptr;
  PeerTable peerIn_, peerOut_;
  RPCTable rpc_;
  // Distinct for every Metrics made in the process (never 0).
  const uint64_t id_ = NextID();
  static uint64_t NextID();
};

// Measures the time from construction to destruction and hands it, in
// seconds, to `observe` on `m` when `m` is not null. For timing a scope with
// several exits:
//   metrics::ScopedTimer t(metrics_, &metrics::Metrics::ObserveBlockSave);
class ScopedTimer {
 public:
  using Observe = void (Metrics::*)(double);
  ScopedTimer(Metrics* m, Observe observe)
      : m_(m), observe_(observe), start_(std::chrono::steady_clock::now()) {}
  ~ScopedTimer() {
    if (m_ != nullptr) {
      (m_->*observe_)(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    }
  }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  Metrics* m_;
  Observe observe_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace vlt::metrics
