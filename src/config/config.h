// The node's configuration record and its loader.
//
// `Config` mirrors the YAML configuration file key by key. `Load` reads the
// file, fills a zero-valued record from the mapping, then puts defaults into
// the fields that are still zero or empty.
//
// Ownership and thread-safety: a plain value. The node writes its one copy
// only during start-up (loading and the command-line overrides), before any
// background task exists; afterwards every task reads it without locking.
#pragma once

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::config {

// Field order is the file's key order; the comment gives the YAML key.
// Integers are YAML integers, booleans YAML booleans, texts any YAML scalar,
// lists sequences of scalars.
struct Config {
  std::string Network;                // network
  std::string ChainID;                // chain_id
  int64_t BlockTime = 0;              // block_time, seconds
  bool DifficultyAdjustment = false;  // difficulty_adjustment
  int64_t AdjustmentInterval = 0;     // adjustment_interval
  int64_t TargetTimespan = 0;         // target_timespan
  bool AutoMine = false;              // auto_mine
  std::string RPCHost;                // rpc_host, default "0.0.0.0"
  int64_t RPCPort = 0;                // rpc_port, default 9933
  int64_t WSPort = 0;                 // ws_port, default 9944
  std::string DataDir;                // data_dir, default "./data"
  std::string MinerAddress;           // miner_address
  bool P2PEnabled = false;            // p2p_enabled
  std::string P2PHost;                // p2p_host, default "0.0.0.0"
  int64_t P2PPort = 0;                // p2p_port, default 30333
  int64_t MaxPeers = 0;               // max_peers, default 25 (inbound plus outbound)
  std::vector<std::string> BootPeers;     // boot_peers, "host:port" each
  int64_t MaxOutboundPeers = 0;           // max_outbound_peers, default 8 (0 or less: the default)
  // p2p_address_exchange: learn and pass on peers' addresses, keep them in
  // peers.json and dial them; false leaves the links to boot_peers alone.
  bool P2PAddressExchange = true;
  int64_t P2PBanTime = 0;                 // p2p_ban_time, seconds, default 600 (0 or less: the default)
  // p2p_serve_bytes_per_second: blocks served to all peers together for
  // their range requests, bytes per second (0 or less: unlimited).
  int64_t P2PServeBytesPerSecond = 0;
  // What one peer may send per second before it is slowed (0 or less: the
  // defaults 1000, 20000 and 20); blocks this node asked for are free.
  int64_t P2PPeerBlocksPerSecond = 0;        // p2p_peer_blocks_per_second
  int64_t P2PPeerTransactionsPerSecond = 0;  // p2p_peer_transactions_per_second
  int64_t P2PPeerBlockRequestsPerSecond = 0; // p2p_peer_block_requests_per_second
  bool EnableCORS = false;                // enable_cors
  std::vector<std::string> AllowedHosts;  // allowed_hosts
  // Browser origins ("https://host[:port]") admitted on /ws while
  // enable_cors is off; a client that sends no Origin is always admitted.
  std::vector<std::string> WSAllowedOrigins;  // ws_allowed_origins

  // RPC connection limits (rpc/limits.h). Times in milliseconds; a value of
  // zero or below takes the default.
  int64_t RPCMaxConnections = 0;     // rpc_max_connections, default 1024
  int64_t RPCHeaderTimeoutMs = 0;    // rpc_header_timeout_ms, default 10000
  int64_t RPCBodyTimeoutMs = 0;      // rpc_body_timeout_ms, default 30000
  int64_t RPCWriteTimeoutMs = 0;     // rpc_write_timeout_ms, default 30000
  int64_t RPCIdleTimeoutMs = 0;      // rpc_idle_timeout_ms, default 60000
  int64_t RPCWsPingIntervalMs = 0;   // rpc_ws_ping_interval_ms, default 30000
  int64_t RPCWsPongTimeoutMs = 0;    // rpc_ws_pong_timeout_ms, default 30000
  int64_t RPCWsQueueBytes = 0;       // rpc_ws_queue_bytes, default 4194304
  int64_t RPCWsMaxSubscriptions = 0; // rpc_ws_max_subscriptions, default 64
  // Peer network limits (zero or less: the default).
  int64_t P2PMaxLineBytes = 0;          // p2p_max_line_bytes, default 16 MiB
  int64_t P2PSendQueueBytes = 0;        // p2p_send_queue_bytes, default 32 MiB
  int64_t P2PSendTimeoutMs = 0;         // p2p_send_timeout_ms, default 30000
  int64_t P2PHandshakeTimeoutMs = 0;    // p2p_handshake_timeout_ms, default 10000
  // Chain and mempool.
  std::string GenesisFile;     // genesis_file: block 0 in the ledger JSON form; empty: own genesis
  int64_t MempoolMaxTxs = 0;   // mempool_max_txs, default 50000 (0 or less: the default)
  int64_t MempoolMaxBytes = 0; // mempool_max_bytes, default 67108864 (0 or less: the default)
  // min_relay_fee_rate: base units per encoded byte a transaction must pay
  // to be admitted and relayed (0 or less: none).
  int64_t MinRelayFeeRate = 0;
  // Mining: transactions a mined block carries besides its coinbase.
  int64_t MaxBlockTransactions = 0;  // max_block_transactions, default 1000 (0 or less: the default)
  // Identity actions: refuse DID registrations and proof anchors submitted
  // over RPC without a signature.
  bool RequireIdentitySignatures = false;  // require_identity_signatures

  // Named block producers (blockchain/producers.h). Empty `Producers`: any
  // node may make blocks, none carries a seal.
  std::vector<std::string> Producers;     // producers, "TYPE:HEX" each, same on every node
  std::string ProducerKey;                // producer_key: this node's key file, when it is one
  std::string ProducerKeyPassphraseFile;  // producer_key_passphrase_file; else VLTD_PRODUCER_PASSPHRASE
  int64_t ProducerTimeout = 0;            // producer_timeout, seconds; 0 or less: 3 block times
  int64_t RollbackDepth = 0;              // rollback_depth, blocks; 0 or less: 16

  // The block store (docs/operator-guide.md, "Backup and restore").
  // Blocks checked at start-up below the tip (0 or less: 100); -verify-chain
  // checks them all.
  int64_t ChainCheckBlocks = 0;   // chain_check_blocks
  // Blocks are neither mined nor taken from peers while this many bytes or
  // fewer are free on the data directory's file system. 0 or less: twice
  // the largest block a peer may send (p2p_max_line_bytes) plus 64 MiB.
  int64_t DiskReserveBytes = 0;   // disk_reserve_bytes
  // RPC system_backup, which writes a backup under backup_dir (both needed).
  bool AllowBackupRPC = false;    // allow_backup_rpc
  std::string BackupDir;          // backup_dir

  bool operator==(const Config&) const = default;
};

// A configuration file is read whole; anything larger is refused.
inline constexpr size_t kMaxConfigBytes = size_t{1} << 20;

struct ParseOptions {
  // Skip keys the record does not have instead of refusing the file (for a
  // file shared with newer versions or other tools).
  bool allowUnknownKeys = false;
};

// Reads and parses the file at `path` and applies the defaults.
// Errors: "failed to read config file: <cause>" when the file cannot be read
// or is larger than kMaxConfigBytes; "failed to parse config: <cause>" when
// it is not YAML, its top level is not a mapping (an empty document is
// fine), a known key appears twice, a value has the wrong type for its key
// (the cause names the key, line and column), or a key is unknown ("line 3,
// column 1: unknown key auto_mien; did you mean auto_mine?", the suggestion
// only for a near miss) unless `options.allowUnknownKeys`. A null value
// leaves the field empty (zero), as if the key were missing, so its default
// applies.
Result<Config> Load(const std::string& path, const ParseOptions& options = {});

// The parsing and defaulting half of Load, for text already in memory.
Result<Config> Parse(std::string_view yaml, const ParseOptions& options = {});

// Puts the defaults into zero or empty fields, in the documented order.
void ApplyDefaults(Config& cfg);

// Every key the file may hold, in the file's key order.
std::vector<std::string_view> KnownKeys();

}  // namespace vlt::config
