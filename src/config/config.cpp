/*
 * Turns a YAML file into a Config. Load reads the text and hands it to Parse, which has Decode
 * walk the top-level mapping and then fills in defaults. Decode looks each key up in the table
 * from Keys(), whose entry knows both the field to write and how to read its value. The same table
 * feeds the suggestions for unknown keys and KnownKeys, so a new setting needs a field in Config
 * and a row there. Failures travel back as Result errors, with the position in the file where
 * yaml-cpp gives one.
 */
#include "config/config.h"

#include "base/edit_distance.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>
#include <set>
#include <system_error>

#include <yaml-cpp/yaml.h>

namespace vlt::config {
namespace {

// yaml-cpp tags an unquoted scalar "?" and a quoted one "!", which is how the decoders below tell
// 8080 from "8080". The two long tags are what an explicit !!int or !!bool resolves to.
const std::string kPlainTag = "?";
const std::string kIntTag = "tag:yaml.org,2002:int";
const std::string kBoolTag = "tag:yaml.org,2002:bool";

// Reads errno at the moment of the call, so it must run before any other system call can change
// it.
std::string ErrnoText() { return std::generic_category().message(errno); }

// Reads until end of file instead of asking for the size first. The limit is tested before each
// read, so memory use passes it by at most one buffer, and a file of exactly kMaxConfigBytes is
// still accepted.
Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, ErrnoText());
  std::string data;
  char buf[16384];
  for (;;) {
    if (data.size() > kMaxConfigBytes) {
      ::close(fd);
      return Errorf("{}: larger than {} bytes", path, kMaxConfigBytes);
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; trying again loses nothing.
      if (errno == EINTR) continue;
      // The message is built before close, which may overwrite errno.
      Error err = Errorf("read {}: {}", path, ErrnoText());
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// "line 3, column 13: " for a node's position in the file.
std::string Where(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return fmt::format("line {}, column {}: ", mark.line + 1, mark.column + 1);
}

Error WrongType(std::string_view key, const YAML::Node& v, std::string_view want) {
  if (v.IsScalar()) {
    return Errorf("{}{}: cannot use \"{}\" as {}", Where(v.Mark()), key, v.Scalar(), want);
  }
  return Errorf("{}{}: cannot use a {} as {}", Where(v.Mark()), key,
                v.IsSequence() ? "sequence" : "mapping", want);
}

// Integers as the YAML core schema writes them: decimal with an optional
// sign, 0o octal or 0x hexadecimal. No YAML 1.1 leftovers (leading-zero
// octal, underscores, sexagesimal) and no floats; quoted values are texts.
bool ParseInt(std::string_view s, int64_t& out) {
  bool negative = false;
  int base = 10;
  // A sign and a base prefix exclude each other: "-0x10" stays decimal after its sign and is
  // refused at the x. "0x" alone is too short for the prefix branch and fails the same way, while
  // "010" is plain decimal 10.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  // Catches an empty text and a sign with nothing after it.
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= (base == 8 ? '7' : '9')) ||
              (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return false;
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // The loop has already limited the text to digits of the base, so what can still fail here is a
  // number too large for 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    // The negative range reaches one further than the positive: 9223372036854775808 is accepted
    // only with a minus sign. That value is assigned as INT64_MIN directly, because its magnitude
    // does not fit an int64_t and could not be negated there.
    if (magnitude > kMaxPositive + 1) return false;
    out = magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > kMaxPositive) return false;
    out = static_cast<int64_t>(magnitude);
  }
  return true;
}

// The tag is not looked at, so "chain_id: 7" and "chain_id: true" are stored as the texts 7 and
// true, just as written.
Status DecodeText(std::string_view key, const YAML::Node& v, std::string& out) {
  if (!v.IsScalar()) return WrongType(key, v, "a text");
  out = v.Scalar();
  return Ok();
}

// The tag test refuses a quoted number even when its digits would parse. ParseInt comes last and
// writes only on success, so a refused value leaves the field alone.
Status DecodeInt(std::string_view key, const YAML::Node& v, int64_t& out) {
  if (!v.IsScalar() || (v.Tag() != kPlainTag && v.Tag() != kIntTag) || !ParseInt(v.Scalar(), out)) {
    return WrongType(key, v, "an integer");
  }
  return Ok();
}

// The convert call of yaml-cpp also takes yes/no, on/off and y/n besides true/false. The tag test
// keeps a quoted "true" from counting as a boolean.
Status DecodeBool(std::string_view key, const YAML::Node& v, bool& out) {
  if (!v.IsScalar() || (v.Tag() != kPlainTag && v.Tag() != kBoolTag) ||
      !YAML::convert<bool>::decode(v, out)) {
    return WrongType(key, v, "a boolean");
  }
  return Ok();
}

// A single value is not taken as a list of one. Null items keep their place as empty texts, so [a,
// ~, b] gives three entries with the middle one empty. For a bad item, the error carries the
// item's own position and the list's key.
Status DecodeList(std::string_view key, const YAML::Node& v, std::vector<std::string>& out) {
  if (!v.IsSequence()) return WrongType(key, v, "a list");
  out.clear();
  for (const YAML::Node& item : v) {
    if (item.IsNull()) {
      out.emplace_back();
      continue;
    }
    if (!item.IsScalar()) return WrongType(key, item, "a text");
    out.push_back(item.Scalar());
  }
  return Ok();
}

using Decoder = std::function<Status(Config&, std::string_view, const YAML::Node&)>;

// Wraps a field pointer and a typed decode function in one common signature, so fields of
// different types can share a table. Pairing a field with a decoder for another type does not
// compile.
template <typename T, typename Fn>
Decoder Bind(T Config::*field, Fn decode) {
  return [field, decode](Config& c, std::string_view key, const YAML::Node& v) {
    return decode(key, v, c.*field);
  };
}

// The key views a string literal, so it stays valid for the whole run, even after being copied out
// by KnownKeys.
struct KeyDecoder {
  std::string_view key;
  Decoder decode;
};

// Built on the first call and constant afterwards, so pointers to its entries stay valid. Row
// order is the order KnownKeys reports.
const std::vector<KeyDecoder>& Keys() {
  static const std::vector<KeyDecoder> keys = {
      {"network", Bind(&Config::Network, DecodeText)},
      {"chain_id", Bind(&Config::ChainID, DecodeText)},
      {"block_time", Bind(&Config::BlockTime, DecodeInt)},
      {"difficulty_adjustment", Bind(&Config::DifficultyAdjustment, DecodeBool)},
      {"adjustment_interval", Bind(&Config::AdjustmentInterval, DecodeInt)},
      {"target_timespan", Bind(&Config::TargetTimespan, DecodeInt)},
      {"auto_mine", Bind(&Config::AutoMine, DecodeBool)},
      {"rpc_host", Bind(&Config::RPCHost, DecodeText)},
      {"rpc_port", Bind(&Config::RPCPort, DecodeInt)},
      {"ws_port", Bind(&Config::WSPort, DecodeInt)},
      {"data_dir", Bind(&Config::DataDir, DecodeText)},
      {"miner_address", Bind(&Config::MinerAddress, DecodeText)},
      {"p2p_enabled", Bind(&Config::P2PEnabled, DecodeBool)},
      {"p2p_host", Bind(&Config::P2PHost, DecodeText)},
      {"p2p_port", Bind(&Config::P2PPort, DecodeInt)},
      {"max_peers", Bind(&Config::MaxPeers, DecodeInt)},
      {"boot_peers", Bind(&Config::BootPeers, DecodeList)},
      {"max_outbound_peers", Bind(&Config::MaxOutboundPeers, DecodeInt)},
      {"p2p_address_exchange", Bind(&Config::P2PAddressExchange, DecodeBool)},
      {"p2p_ban_time", Bind(&Config::P2PBanTime, DecodeInt)},
      {"p2p_serve_bytes_per_second", Bind(&Config::P2PServeBytesPerSecond, DecodeInt)},
      {"p2p_peer_blocks_per_second", Bind(&Config::P2PPeerBlocksPerSecond, DecodeInt)},
      {"p2p_peer_transactions_per_second", Bind(&Config::P2PPeerTransactionsPerSecond, DecodeInt)},
      {"p2p_peer_block_requests_per_second", Bind(&Config::P2PPeerBlockRequestsPerSecond, DecodeInt)},
      {"enable_cors", Bind(&Config::EnableCORS, DecodeBool)},
      {"allowed_hosts", Bind(&Config::AllowedHosts, DecodeList)},
      {"ws_allowed_origins", Bind(&Config::WSAllowedOrigins, DecodeList)},
      // RPC connection limits
      {"rpc_max_connections", Bind(&Config::RPCMaxConnections, DecodeInt)},
      {"rpc_header_timeout_ms", Bind(&Config::RPCHeaderTimeoutMs, DecodeInt)},
      {"rpc_body_timeout_ms", Bind(&Config::RPCBodyTimeoutMs, DecodeInt)},
      {"rpc_write_timeout_ms", Bind(&Config::RPCWriteTimeoutMs, DecodeInt)},
      {"rpc_idle_timeout_ms", Bind(&Config::RPCIdleTimeoutMs, DecodeInt)},
      {"rpc_ws_ping_interval_ms", Bind(&Config::RPCWsPingIntervalMs, DecodeInt)},
      {"rpc_ws_pong_timeout_ms", Bind(&Config::RPCWsPongTimeoutMs, DecodeInt)},
      {"rpc_ws_queue_bytes", Bind(&Config::RPCWsQueueBytes, DecodeInt)},
      {"rpc_ws_max_subscriptions", Bind(&Config::RPCWsMaxSubscriptions, DecodeInt)},
      // Peer network limits.
      {"p2p_max_line_bytes", Bind(&Config::P2PMaxLineBytes, DecodeInt)},
      {"p2p_send_queue_bytes", Bind(&Config::P2PSendQueueBytes, DecodeInt)},
      {"p2p_send_timeout_ms", Bind(&Config::P2PSendTimeoutMs, DecodeInt)},
      {"p2p_handshake_timeout_ms", Bind(&Config::P2PHandshakeTimeoutMs, DecodeInt)},
      // Chain and mempool.
      {"genesis_file", Bind(&Config::GenesisFile, DecodeText)},
      {"mempool_max_txs", Bind(&Config::MempoolMaxTxs, DecodeInt)},
      {"mempool_max_bytes", Bind(&Config::MempoolMaxBytes, DecodeInt)},
      {"min_relay_fee_rate", Bind(&Config::MinRelayFeeRate, DecodeInt)},
      // Mining.
      {"max_block_transactions", Bind(&Config::MaxBlockTransactions, DecodeInt)},
      // Identity actions.
      {"require_identity_signatures", Bind(&Config::RequireIdentitySignatures, DecodeBool)},
      // Named block producers.
      {"producers", Bind(&Config::Producers, DecodeList)},
      {"producer_key", Bind(&Config::ProducerKey, DecodeText)},
      {"producer_key_passphrase_file", Bind(&Config::ProducerKeyPassphraseFile, DecodeText)},
      {"producer_timeout", Bind(&Config::ProducerTimeout, DecodeInt)},
      {"rollback_depth", Bind(&Config::RollbackDepth, DecodeInt)},
      // The block store.
      {"chain_check_blocks", Bind(&Config::ChainCheckBlocks, DecodeInt)},
      {"disk_reserve_bytes", Bind(&Config::DiskReserveBytes, DecodeInt)},
      {"allow_backup_rpc", Bind(&Config::AllowBackupRPC, DecodeBool)},
      {"backup_dir", Bind(&Config::BackupDir, DecodeText)},
  };
  return keys;
}

// YAML allows a sequence or mapping as a key; such a key has no name to compare, so it gets a
// placeholder and no suggestion.
Error UnknownKey(const YAML::Node& keyNode) {
  const std::string name = keyNode.IsScalar() ? keyNode.Scalar() : std::string("(not a text)");
  std::vector<std::string_view> known;
  for (const KeyDecoder& k : Keys()) known.push_back(k.key);
  const std::string_view best = keyNode.IsScalar() ? NearestName(name, known) : std::string_view();
  if (best.empty()) return Errorf("{}unknown key {}", Where(keyNode.Mark()), name);
  return Errorf("{}unknown key {}; did you mean {}?", Where(keyNode.Mark()), name, best);
}

Result<Config> Decode(const YAML::Node& root, const ParseOptions& options) {
  Config cfg;
  // Returns the untouched record, which Parse then fills with defaults, so an empty file is a
  // valid configuration.
  if (root.IsNull()) return cfg;  // empty file, or only comments
  if (!root.IsMap()) return Errorf("{}the top level is not a mapping", Where(root.Mark()));
  std::set<std::string_view> seen;
  for (const auto& kv : root) {
    const KeyDecoder* known = nullptr;
    if (kv.first.IsScalar()) {
      for (const KeyDecoder& k : Keys()) {
        // The match is exact and case-sensitive: RPC_PORT is an unknown key.
        if (k.key == kv.first.Scalar()) {
          known = &k;
          break;
        }
      }
    }
    if (known == nullptr) {
      // Skipped before the duplicate test, so a repeated unknown key is not an error in this mode.
      if (options.allowUnknownKeys) continue;
      return UnknownKey(kv.first);
    }
    // Without this the later of two entries would silently replace the earlier. It comes before
    // the null test, so a key given once as null and once with a value is refused too.
    if (!seen.insert(known->key).second) {
      return Errorf("{}key \"{}\" appears more than once", Where(kv.first.Mark()), known->key);
    }
    // The field keeps its initial value from Config, which is not zero everywhere: a null
    // p2p_address_exchange stays true.
    if (kv.second.IsNull()) continue;  // null: as if the key were missing
    if (Status st = known->decode(cfg, known->key, kv.second); !st) return st.error();
  }
  return cfg;
}

}  // namespace

// Works on values alone and cannot tell a written zero from a missing key, so "rpc_port: 0" ends
// up as 9933. MempoolMaxTxs, MempoolMaxBytes, MaxBlockTransactions and ProducerTimeout are not
// filled in here, so code reading them may still see zero or less.
void ApplyDefaults(Config& cfg) {
  if (cfg.RPCHost.empty()) cfg.RPCHost = "0.0.0.0";
  if (cfg.RPCPort == 0) cfg.RPCPort = 9933;
  if (cfg.WSPort == 0) cfg.WSPort = 9944;
  if (cfg.DataDir.empty()) cfg.DataDir = "./data";
  if (cfg.P2PHost.empty()) cfg.P2PHost = "0.0.0.0";
  if (cfg.P2PPort == 0) cfg.P2PPort = 30333;
  if (cfg.MaxPeers == 0) cfg.MaxPeers = 25;
  // RPC connection limits: zero or below means the default.
  auto positiveOr = [](int64_t& v, int64_t d) {
    if (v <= 0) v = d;
  };
  positiveOr(cfg.RPCMaxConnections, 1024);
  positiveOr(cfg.RPCHeaderTimeoutMs, 10000);
  positiveOr(cfg.RPCBodyTimeoutMs, 30000);
  positiveOr(cfg.RPCWriteTimeoutMs, 30000);
  positiveOr(cfg.RPCIdleTimeoutMs, 60000);
  positiveOr(cfg.RPCWsPingIntervalMs, 30000);
  positiveOr(cfg.RPCWsPongTimeoutMs, 30000);
  positiveOr(cfg.RPCWsQueueBytes, 4 << 20);
  positiveOr(cfg.RPCWsMaxSubscriptions, 64);
  // Peer network limits.
  if (cfg.P2PMaxLineBytes <= 0) cfg.P2PMaxLineBytes = int64_t{16} << 20;
  if (cfg.P2PSendQueueBytes <= 0) cfg.P2PSendQueueBytes = int64_t{32} << 20;
  if (cfg.P2PSendTimeoutMs <= 0) cfg.P2PSendTimeoutMs = 30'000;
  if (cfg.P2PHandshakeTimeoutMs <= 0) cfg.P2PHandshakeTimeoutMs = 10'000;
  if (cfg.MaxOutboundPeers <= 0) cfg.MaxOutboundPeers = 8;
  if (cfg.P2PBanTime <= 0) cfg.P2PBanTime = 600;
  if (cfg.P2PPeerBlocksPerSecond <= 0) cfg.P2PPeerBlocksPerSecond = 1000;
  if (cfg.P2PPeerTransactionsPerSecond <= 0) cfg.P2PPeerTransactionsPerSecond = 20'000;
  if (cfg.P2PPeerBlockRequestsPerSecond <= 0) cfg.P2PPeerBlockRequestsPerSecond = 20;
  // Named block producers: the stand-in wait follows block_time, which a
  // command-line override may still change, so it is computed where used.
  if (cfg.RollbackDepth <= 0) cfg.RollbackDepth = 16;
  // The block store. The reserve holds two of the largest blocks there can
  // be (a peer's line bound stands for the block size bound) and room for
  // RocksDB's own flushes and compactions.
  if (cfg.ChainCheckBlocks <= 0) cfg.ChainCheckBlocks = 100;
  // Must stay after the default for P2PMaxLineBytes, which it reads. With both keys missing: 2 *
  // 16 MiB + 64 MiB = 96 MiB.
  if (cfg.DiskReserveBytes <= 0) cfg.DiskReserveBytes = 2 * cfg.P2PMaxLineBytes + (int64_t{64} << 20);
}

std::vector<std::string_view> KnownKeys() {
  std::vector<std::string_view> keys;
  for (const KeyDecoder& k : Keys()) keys.push_back(k.key);
  return keys;
}

Result<Config> Parse(std::string_view yaml, const ParseOptions& options) {
  // A placeholder error; both the normal path and the handler replace it.
  Result<Config> cfg = Error();
  try {
    // Decode runs inside the try as well, because yaml-cpp can throw while nodes are read and not
    // only while the text is parsed.
    cfg = Decode(YAML::Load(std::string(yaml)), options);
  } catch (const YAML::Exception& e) {
    // Uses msg and not what(), which already contains a position in yaml-cpp's own wording and
    // would state it twice.
    cfg = Error(Where(e.mark) + e.msg);
  }
  if (!cfg) return Wrap("failed to parse config", cfg.error());
  // Reached only after a successful decode, so a caller gets either a record with defaults applied
  // or an error.
  ApplyDefaults(*cfg);
  return cfg;
}

// The two wrappers tell the stages apart: a read error names the path, while a parse error gives
// only the place within the text, as Parse never sees the path.
Result<Config> Load(const std::string& path, const ParseOptions& options) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text) return Wrap("failed to read config file", text.error());
  return Parse(*text, options);
}

}  // namespace vlt::config
