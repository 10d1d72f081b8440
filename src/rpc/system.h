// The node's view of itself for the system_* JSON-RPC methods: what the RPC
// layer cannot read from the chain (peers, the miner's schedule, uptime),
// given to it as callbacks at start-up so that it depends on neither the
// peer server nor the process.
//
//   system_peers  -> {"count", "peers": [{"address", "direction" ("in"/"out"),
//                     "node_id", "height", "genesis_hash", "last_seen"
//                     (Unix seconds), "bytes_in", "bytes_out"}]}
//   system_mining -> {"mining", "block_time", "next_block_in" (seconds, null
//                     when not mining), "miner_address"}
//   system_health -> {"status" ("healthy" or "degraded"), "warnings" [...],
//                     "height", "tip_age", "peers", "mempool_size",
//                     "mining", "uptime"}
// None takes params; any given are ignored.
//
// Thread-safety: the callbacks are called from the RPC I/O threads, several
// at once; whoever sets them makes them safe for that.
#pragma once

#include "base/result.h"
#include "json/value.h"
#include "rpc/result_value.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::blockchain {
class Chain;
}

namespace vlt::rpc {

struct MethodContext;

struct PeerSummary {
  std::string address;  // remote address, ip:port
  bool outbound = false;
  std::string nodeID;   // from the peer's handshake
  uint64_t height = 0;  // as the peer last announced it
  std::string genesisHash;
  int64_t lastSeen = 0;  // Unix seconds
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
};

// An address the peer network refuses for now.
struct BanSummary {
  std::string address;  // the host, without a port
  std::string reason;   // one of metrics::kBanReasons
  int64_t expires = 0;  // Unix seconds
  uint32_t offences = 0;
};

struct SystemInfo {
  // The listed peers; empty (and no peers reported) when the peer network is
  // off.
  std::function<std::vector<PeerSummary>()> peers;
  // The bans in force; empty when the peer network is off.
  std::function<std::vector<BanSummary>()> bans;
  // Whole seconds until the miner's next round; nullopt or empty when the
  // node does not mine.
  std::function<std::optional<uint64_t>()> nextBlockIn;
  // When the node started, for "uptime".
  std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
};

// A tip older than this many block times while mining, or no peers while the
// peer network is on, makes system_health "degraded".
inline constexpr int64_t kStaleTipBlockTimes = 10;

Result<ResultValue> handleSystemPeers(const json::Value& params, MethodContext& ctx);
// Named producers (methods_producers.cpp): the list with each producer's
// last block, whose turn the next height is, and this node's place.
Result<ResultValue> handleSystemProducers(const json::Value& params, MethodContext& ctx);
Result<ResultValue> handleSystemMining(const json::Value& params, MethodContext& ctx);
Result<ResultValue> handleSystemHealth(const json::Value& params, MethodContext& ctx);
// [name]: a backup of the store (storage/backup.h) in backup_dir/name
// (default "backup-<height>-<unix time>"), answered with {"dir", "height",
// "time", "tip_hash", "version"}. Off unless allow_backup_rpc is set and
// backup_dir names a directory. The name stays inside backup_dir: no
// absolute path, no "..", no symbolic link that leads out.
Result<ResultValue> handleSystemBackup(const json::Value& params, MethodContext& ctx);
// Where backup `name` goes under `backupDir`, or why it may not go there.
Result<std::filesystem::path> BackupTarget(const std::string& backupDir, std::string_view name);

// Why the chain's store takes no blocks now (storage::Database::Writable),
// "" when it does.
std::string StoreProblem(blockchain::Chain& chain);
// The health status for that problem: "disk full" or "store failed".
std::string_view StoreProblemStatus(std::string_view problem);

// Names of every method the node serves, for the request counters' labels.
std::vector<std::string> MethodNames();

}  // namespace vlt::rpc
