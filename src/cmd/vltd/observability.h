// The node's observability wiring: the metrics registry with the label sets
// of this node, the scrape-time gauge sources over the chain, the peer server
// and the data directory, and the RPC server's view of peers and miner.
//
// Everything here runs at start-up on the main thread; the callbacks it
// installs run later on the scraping or RPC threads and only read state that
// guards itself (the chain, its mempool, the peer table) or the file system.
#pragma once

#include "metrics/metrics.h"
#include "rpc/system.h"

#include <chrono>
#include <memory>

namespace vlt::config {
struct Config;
}
namespace vlt::blockchain {
class Chain;
}
namespace vlt::p2p {
class Server;
}

namespace vlt::node {

// A registry labelled with the peer message types and RPC methods this node
// knows.
std::unique_ptr<metrics::Metrics> NewNodeMetrics();

// Points the scrape-time gauges at `chain`, `peers` (may be null: peer
// network off) and the data directory. All three must outlive `m`'s use.
void SetMetricSources(metrics::Metrics& m, const config::Config& cfg,
                      const blockchain::Chain& chain, const p2p::Server* peers);

// The RPC server's view of the peer table and of a miner whose timer started
// at `minerStart` (used only when mining is on).
rpc::SystemInfo MakeSystemInfo(const config::Config& cfg, const p2p::Server* peers,
                               std::chrono::steady_clock::time_point minerStart);

// Seconds until the next tick of a timer that started at `start` and ticks
// every `period`, rounded up; `period` must be positive.
uint64_t SecondsToNextTick(std::chrono::steady_clock::time_point start,
                           std::chrono::steady_clock::time_point now,
                           std::chrono::seconds period);

}  // namespace vlt::node
