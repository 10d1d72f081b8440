#include "wallet/commands.h"

#include "crypto/hash.h"
#include "json/writer.h"
#include "ledger/address.h"
#include "ledger/base64.h"
#include "ledger/codec.h"
#include "ledger/identity_message.h"
#include "ledger/transaction.h"
#include "wallet/amount.h"
#include "wallet/hex.h"
#include "wallet/key.h"
#include "wallet/keyfile.h"
#include "wallet/node_commands.h"
#include "wallet/passphrase.h"
#include "wallet/pending.h"
#include "wallet/rpc_client.h"
#include "wallet/transfer.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

namespace vlt::wallet {

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Command table and argument parsing

enum class OptionKind { Flag, Value };

struct OptionSpec {
  std::string_view name;  // without the leading dashes
  OptionKind kind;
  std::string_view value;        // the value's placeholder in help ("FILE")
  std::string_view help;         // one line for `vlt COMMAND --help`
  std::string_view defaultText;  // shown as "(default ...)" when not empty
};

// Every option any command takes; an option means the same everywhere.
constexpr OptionSpec kOptions[] = {
    {"help", OptionKind::Flag, "", "this text", ""},
    {"json", OptionKind::Flag, "", "print the node's result as JSON instead of a table", ""},
    {"wait", OptionKind::Flag, "", "wait until a block carries the transaction", ""},
    {"rpc", OptionKind::Value, "URL", "node JSON-RPC address", kDefaultRpcUrl},
    {"timeout", OptionKind::Value, "SECS", "time limit for each call to the node", "10"},
    {"type", OptionKind::Value, "TYPE", "key type: ml-dsa-44 or ed25519", "ml-dsa-44"},
    {"out", OptionKind::Value, "FILE", "where to write the key file",
     "~/.vlt/ADDRESS.key"},
    {"passphrase-file", OptionKind::Value, "FILE",
     "read the passphrase from the first line of FILE", "ask on the terminal"},
    {"scrypt-log-n", OptionKind::Value, "N", "scrypt cost of the key file, 2^N (10 to 20)", "17"},
    {"key", OptionKind::Value, "FILE", "the key file to sign with", ""},
    {"to", OptionKind::Value, "ADDRESS", "the recipient", ""},
    {"amount", OptionKind::Value, "COINS", "coins to send, up to eight decimals", ""},
    {"fee", OptionKind::Value, "COINS", "fee for the block producer", "0"},
    {"wait-timeout", OptionKind::Value, "SECONDS", "how long --wait waits (1 to 86400)", "120"},
    {"document-hash", OptionKind::Value, "HEX", "SHA3-256 of the DID document", ""},
    {"document", OptionKind::Value, "FILE", "the DID document, hashed with SHA3-256", ""},
    {"hash", OptionKind::Value, "HEX", "the 32-byte proof hash", ""},
    {"file", OptionKind::Value, "FILE", "a file whose SHA3-256 is the proof hash", ""},
    {"proof-type", OptionKind::Value, "0-255", "proof type code", "custom"},
    {"metadata", OptionKind::Value, "TEXT", "text stored with the proof", "none"},
    {"limit", OptionKind::Value, "N", "entries per page (1 to 500)", "20"},
    {"cursor", OptionKind::Value, "CURSOR", "where the page starts (from the previous page)",
     "the newest"},
};

struct Args {
  std::vector<std::string> positional;  // command words first
  std::map<std::string, std::string, std::less<>> options;

  bool Has(std::string_view name) const { return options.find(name) != options.end(); }
  std::optional<std::string> Get(std::string_view name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
};

struct Context;
using Handler = int (*)(Context&);

struct CommandSpec {
  std::vector<std::string_view> words;      // "key", "new"
  std::vector<std::string_view> operands;   // names of positional operands
  std::vector<std::string_view> options;    // allowed besides the global ones
  std::string_view synopsis;                // the options part of the usage line
  std::string_view summary;
  Handler handler;
  // How many of the last operands may be left out.
  size_t optionalOperands = 0;
};

// The global options every command accepts.
constexpr std::string_view kGlobalOptions[] = {"help", "json", "rpc", "timeout"};

struct Context {
  const Args& args;
  const CommandSpec& command;
  std::ostream& out;
  std::ostream& err;
  bool json = false;
  std::string rpcUrl;
  std::chrono::milliseconds rpcTimeout{10000};

  const std::string& Operand(size_t i) const { return args.positional[command.words.size() + i]; }
  bool HasOperand(size_t i) const { return args.positional.size() > command.words.size() + i; }
};

// A failed operation: the message, exit 1.
int Fail(Context& ctx, const Error& e) {
  ctx.err << "vlt: " << e.message() << "\n";
  return kExitFailed;
}

int Usage(Context& ctx, std::string_view message) {
  std::string words;
  for (std::string_view w : ctx.command.words) words += fmt::format(" {}", w);
  ctx.err << "vlt: " << message << "\n"
          << fmt::format("Run 'vlt{} --help' for usage.\n", words);
  return kExitUsage;
}

Result<RpcClient> Client(const Context& ctx) { return RpcClient::Create(ctx.rpcUrl, ctx.rpcTimeout); }

// Two-column "name  value" lines, names padded to the widest.
void PrintTable(std::ostream& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [name, value] : rows) width = std::max(width, name.size());
  for (const auto& [name, value] : rows) {
    out << fmt::format("{:<{}}  {}\n", name, width, value);
  }
}

std::string Text(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr || v->is_null()) return "-";
  if (v->is_string()) return v->as_string();
  return json::Encode(*v);
}

uint64_t UnixNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A Unix time as a UTC date, "2025-12-05 00:00:00 UTC".
std::string UtcTime(uint64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(unixSeconds);
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
    return std::to_string(unixSeconds);
  }
  return buf;
}

// The UTC date of a member holding Unix seconds, "-" when it has none.
std::string TimeText(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr || !v->is_number() || v->as_number() < 0) return "-";
  return UtcTime(static_cast<uint64_t>(v->as_number()));
}

// A long hash, key or address shortened for a table: its first 10 and last
// 8 characters. --json always gives the full text.
std::string Short(const std::string& s) {
  if (s.size() <= 24) return s;
  return s.substr(0, 10) + "..." + s.substr(s.size() - 8);
}

std::optional<uint64_t> ParseUnsigned(std::string_view text) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// A number of seconds option (1..86400) as a duration.
std::optional<std::chrono::seconds> SecondsOption(const Args& args, std::string_view name,
                                                  std::chrono::seconds fallback) {
  auto text = args.Get(name);
  if (!text) return fallback;
  auto v = ParseUnsigned(*text);
  if (!v || *v == 0 || *v > 86400) return std::nullopt;
  return std::chrono::seconds(*v);
}

Result<Passphrase> GetPassphrase(const Context& ctx, std::string_view prompt, bool confirm) {
  if (auto file = ctx.args.Get("passphrase-file")) return ReadPassphraseFile(*file);
  return PromptPassphrase(prompt, confirm);
}

// ~/.vlt, where `vlt key new` puts key files unless told otherwise; made
// (mode 0700) when missing. Errors: "HOME is not set ...", "create DIR: ...".
Result<std::string> DefaultKeyDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Error("HOME is not set: name the key file with --out FILE");
  }
  const std::string dir = std::string(home) + "/.vlt";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("create {}: {}", dir, std::generic_category().message(errno));
  }
  return dir;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("cannot read {}", path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void PrintJson(std::ostream& out, const json::Value& v) { out << json::Encode(v) << "\n"; }

// ---------------------------------------------------------------------------
// key new / key show

json::Value KeyInfoJson(uint8_t keyType, const ledger::Bytes& publicKey,
                        const std::string& address) {
  return json::Value(json::Object{
      {"address", json::Value(address)},
      {"key_type", json::Value(KeyTypeDisplayName(keyType))},
      {"public_key", json::Value(ToHex(publicKey))},
  });
}

int KeyNew(Context& ctx) {
  Result<uint8_t> keyType = ParseKeyTypeName(ctx.args.Get("type").value_or("ml-dsa-44"));
  if (!keyType.ok()) return Usage(ctx, keyType.error().message());
  ScryptParams params = kDefaultScrypt;
  if (auto logN = ctx.args.Get("scrypt-log-n")) {
    auto v = ParseUnsigned(*logN);
    if (!v || *v < 10 || *v > 20) return Usage(ctx, "--scrypt-log-n must be 10 to 20");
    params.N = uint64_t{1} << *v;
  }
  Result<Key> key = Key::Generate(*keyType);
  if (!key.ok()) return Fail(ctx, key.error());
  std::string path;
  if (auto out = ctx.args.Get("out")) {
    path = *out;
  } else {
    // Keys live outside whatever folder the command runs in: ~/.vlt/, made
    // readable by its owner only.
    Result<std::string> dir = DefaultKeyDir();
    if (!dir.ok()) return Fail(ctx, dir.error());
    path = *dir + "/" + key->address() + ".key";
  }
  Result<Passphrase> pass = GetPassphrase(ctx, "Passphrase for the new key: ", true);
  if (!pass.ok()) return Fail(ctx, pass.error());
  if (pass->empty()) return Fail(ctx, Error("empty passphrase refused"));
  if (Status st = WriteKeyFile(path, *key, *pass, params); !st.ok()) return Fail(ctx, st.error());
  if (ctx.json) {
    json::Value v = KeyInfoJson(key->keyType(), key->publicKey(), key->address());
    v.as_object().emplace("file", json::Value(path));
    PrintJson(ctx.out, v);
  } else {
    ctx.out << key->address() << "\n";
    ctx.err << fmt::format("wrote {} key to {}\n", KeyTypeDisplayName(key->keyType()), path);
  }
  return kExitOk;
}

int KeyShow(Context& ctx) {
  Result<KeyFileInfo> info = ReadKeyFileInfo(ctx.Operand(0));
  if (!info.ok()) return Fail(ctx, info.error());
  if (ctx.json) {
    PrintJson(ctx.out, KeyInfoJson(info->keyType, info->publicKey, info->address));
    return kExitOk;
  }
  PrintTable(ctx.out, {{"type", std::string(KeyTypeDisplayName(info->keyType))},
                       {"address", info->address},
                       {"public key", ToHex(info->publicKey)}});
  return kExitOk;
}

// ---------------------------------------------------------------------------
// Read commands

// status and peers (node_commands.h).
int StatusCmd(Context& ctx) {
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  return PrintNodeStatus(*client, ctx.json, ctx.out, ctx.err);
}

int PeersCmd(Context& ctx) {
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  return PrintPeers(*client, ctx.json, UnixNow(), ctx.out, ctx.err);
}

int BlockCmd(Context& ctx) {
  auto height = ParseUnsigned(ctx.Operand(0));
  if (!height) return Usage(ctx, fmt::format("bad block height \"{}\"", ctx.Operand(0)));
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  Result<json::Value> block = client->Call("chain_getBlock", fmt::format("[{}]", *height));
  if (!block.ok()) {
    if (block.error().message() == "node refused chain_getBlock: not found") {
      return Fail(ctx, Errorf("no block at height {}", *height));
    }
    return Fail(ctx, block.error());
  }
  if (ctx.json) {
    PrintJson(ctx.out, *block);
    return kExitOk;
  }
  std::string time = TimeText(*block, "timestamp");
  PrintTable(ctx.out, {{"height", Text(*block, "height")},
                       {"hash", Text(*block, "hash")},
                       {"previous", Text(*block, "prev_hash")},
                       {"merkle root", Text(*block, "merkle_root")},
                       {"timestamp", time},
                       {"transactions", Text(*block, "tx_count")},
                       {"difficulty", Text(*block, "difficulty")},
                       {"nonce", Text(*block, "nonce")}});
  return kExitOk;
}

// The address operand, checked so that a mistyped address is caught here
// instead of reading as an empty balance.
std::optional<std::string> AddressOperand(Context& ctx, std::string_view text) {
  Result<ledger::AddressParts> parts = ledger::ParseAddress(text);
  if (!parts.ok()) {
    Usage(ctx, fmt::format("bad address \"{}\": {}", text, parts.error().message()));
    return std::nullopt;
  }
  return std::string(text);
}

int Balance(Context& ctx) {
  auto address = AddressOperand(ctx, ctx.Operand(0));
  if (!address) return kExitUsage;
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  Result<json::Value> r = client->Call("chain_getBalance", json::Array{json::Value(*address)});
  if (!r.ok()) return Fail(ctx, r.error());
  if (ctx.json) {
    PrintJson(ctx.out, *r);
    return kExitOk;
  }
  PrintTable(ctx.out, {{"address", Text(*r, "address")},
                       {"confirmed", Text(*r, "confirmed")},
                       {"unconfirmed", Text(*r, "unconfirmed")},
                       {"total", Text(*r, "total")}});
  return kExitOk;
}

int Utxos(Context& ctx) {
  auto address = AddressOperand(ctx, ctx.Operand(0));
  if (!address) return kExitUsage;
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  Result<json::Value> r = client->Call("chain_getUtxos", json::Array{json::Value(*address)});
  if (!r.ok()) return Fail(ctx, r.error());
  if (ctx.json) {
    PrintJson(ctx.out, *r);
    return kExitOk;
  }
  Result<std::vector<Coin>> coins = CoinsFromUtxos(*r);
  if (!coins.ok()) return Fail(ctx, coins.error());
  std::sort(coins->begin(), coins->end(), [](const Coin& a, const Coin& b) {
    return a.confirmations < b.confirmations;
  });
  ctx.out << fmt::format("{:<67}  {:>20}  {:>13}  {}\n", "OUTPUT", "AMOUNT", "CONFIRMATIONS",
                         "KEY TYPE");
  for (const Coin& c : *coins) {
    ctx.out << fmt::format("{:<67}  {:>20}  {:>13}  {}\n",
                           fmt::format("{}:{}", ToHex(c.txHash), c.outputIndex),
                           FormatCoins(c.amount), c.confirmations, c.keyTypeName);
  }
  ctx.out << fmt::format("{} outputs, total {}\n", Text(*r, "count"), Text(*r, "total_amount"));
  return kExitOk;
}

int DidShow(Context& ctx) {
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  Result<json::Value> r = client->Call("identity_getDID", json::Array{json::Value(ctx.Operand(0))});
  if (!r.ok()) return Fail(ctx, r.error());
  const json::Value* found = r->Find("found");
  const bool isFound = found != nullptr && found->is_bool() && found->as_bool();
  if (ctx.json) {
    PrintJson(ctx.out, *r);
  } else if (isFound) {
    PrintTable(ctx.out, {{"did", Text(*r, "did")},
                         {"key type", Text(*r, "key_type")},
                         {"public key", Short(Text(*r, "public_key"))},
                         {"document hash", Text(*r, "document_hash")},
                         {"registration tx", Text(*r, "registration_tx")},
                         {"block height", Text(*r, "block_height")},
                         {"registered", TimeText(*r, "timestamp")},
                         {"signed", Text(*r, "signed") == "true" ? "yes" : "no"}});
  }
  if (!isFound) {
    ctx.err << fmt::format("vlt: DID not found: {}\n", ctx.Operand(0));
    return kExitFailed;
  }
  return kExitOk;
}

int Proofs(Context& ctx) {
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  Result<json::Value> r =
      client->Call("identity_getProofs", json::Array{json::Value(ctx.Operand(0))});
  if (!r.ok()) return Fail(ctx, r.error());
  if (ctx.json) {
    PrintJson(ctx.out, *r);
    return kExitOk;
  }
  ctx.out << fmt::format("{:<64}  {:>5}  {:>8}  {:<23}  {:<6}  {:<21}  {}\n", "PROOF HASH",
                         "TYPE", "HEIGHT", "TIME", "SIGNED", "ANCHOR TX", "METADATA");
  const json::Value* list = r->Find("proofs");
  if (list != nullptr && list->is_array()) {
    for (const json::Value& p : list->as_array()) {
      const json::Value* meta = p.Find("metadata");
      ctx.out << fmt::format("{:<64}  {:>5}  {:>8}  {:<23}  {:<6}  {:<21}  {}\n",
                             Text(p, "proof_hash"), Text(p, "proof_type"), Text(p, "block_height"),
                             TimeText(p, "timestamp"), Text(p, "signed") == "true" ? "yes" : "no",
                             Short(Text(p, "anchor_tx")),
                             meta != nullptr && meta->is_string() ? meta->as_string() : "");
    }
  }
  ctx.out << fmt::format("{} proofs for {}\n", Text(*r, "proof_count"), Text(*r, "did"));
  return kExitOk;
}

bool ProofValid(const json::Value& r) {
  const json::Value* valid = r.Find("valid");
  return valid != nullptr && valid->is_bool() && valid->as_bool();
}

int ProofVerify(Context& ctx) {
  // The proof hash: the operand, or the SHA3-256 of --file.
  std::string hash;
  if (ctx.HasOperand(0) == ctx.args.Has("file")) {
    return Usage(ctx, "give exactly one of HASH and --file FILE");
  }
  if (ctx.HasOperand(0)) {
    if (!HashFromHex(ctx.Operand(0))) {
      return Usage(ctx,
                   fmt::format("bad proof hash \"{}\": expected 64 hex digits", ctx.Operand(0)));
    }
    hash = ctx.Operand(0);
  } else {
    Result<std::string> content = ReadWholeFile(*ctx.args.Get("file"));
    if (!content.ok()) return Fail(ctx, content.error());
    hash = crypto::HexString(crypto::HashSHA3_256(*content));
    if (!ctx.json) ctx.err << fmt::format("proof hash {}\n", hash);
  }
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  Result<json::Value> r = client->Call("chain_verifyProof", json::Array{json::Value(hash)});
  if (!r.ok()) return Fail(ctx, r.error());
  const bool valid = ProofValid(*r);
  if (ctx.json) {
    PrintJson(ctx.out, *r);
  } else if (valid) {
    PrintTable(ctx.out, {{"proof hash", Text(*r, "proof_hash")},
                         {"valid", "yes"},
                         {"did", Text(*r, "identity_did")},
                         {"proof type", Text(*r, "proof_type")},
                         {"anchor tx", Text(*r, "tx_hash")},
                         {"block height", Text(*r, "block_height")},
                         {"anchored", TimeText(*r, "timestamp")},
                         {"metadata", Text(*r, "metadata") == "-" ? "" : Text(*r, "metadata")},
                         {"signed", Text(*r, "signed") == "true" ? "yes" : "no"}});
  }
  if (!valid) {
    ctx.err << fmt::format("vlt: proof not found on the chain: {}\n", hash);
    return kExitFailed;
  }
  return kExitOk;
}

// The address an output pays, from the base64 script of its JSON form.
std::string OutputAddress(const json::Value& output) {
  const json::Value* script = output.Find("script_pubkey");
  if (script == nullptr || !script->is_string()) return "-";
  ledger::Bytes bytes;
  if (!ledger::Base64Decode(script->as_string(), &bytes)) return "-";
  return std::string(bytes.begin(), bytes.end());
}

// A hash in the ledger's JSON form (a list of 32 numbers) as hex.
std::string HashListHex(const json::Value* v) {
  if (v == nullptr || !v->is_array()) return "-";
  ledger::Bytes bytes;
  for (const json::Value& n : v->as_array()) {
    if (!n.is_number()) return "-";
    bytes.push_back(static_cast<uint8_t>(n.as_number()));
  }
  return ToHex(bytes);
}

bool IsPending(const json::Value& tx) {
  const json::Value* p = tx.Find("pending");
  return p != nullptr && p->is_bool() && p->as_bool();
}

// "not found" from the node: the transaction is neither in a block nor
// pending.
bool IsNotFound(const Error& e, std::string_view method) {
  return e.message() == fmt::format("node refused {}: not found", method);
}

int TxCmd(Context& ctx) {
  if (!HashFromHex(ctx.Operand(0))) {
    return Usage(ctx, fmt::format("bad transaction hash \"{}\": expected 64 hex digits",
                                  ctx.Operand(0)));
  }
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  Result<json::Value> r =
      client->Call("chain_getTransaction", json::Array{json::Value(ctx.Operand(0))});
  if (!r.ok()) {
    if (IsNotFound(r.error(), "chain_getTransaction")) {
      return Fail(ctx, Errorf("transaction not found (neither in a block nor pending): {}",
                              ctx.Operand(0)));
    }
    return Fail(ctx, r.error());
  }
  if (ctx.json) {
    PrintJson(ctx.out, *r);
    return kExitOk;
  }
  const bool pending = IsPending(*r);
  std::vector<std::pair<std::string, std::string>> rows = {
      {"hash", Text(*r, "tx_hash")},
      {"type", Text(*r, "type")},
      {"status", pending ? "pending (in the mempool)" : "confirmed"},
  };
  rows.emplace_back("confirmations", Text(*r, "confirmations"));
  if (!pending) {
    rows.emplace_back("block", Text(*r, "block_height") + " (" + Short(Text(*r, "block_hash")) + ")");
    rows.emplace_back("position", Text(*r, "position"));
    rows.emplace_back("block time", TimeText(*r, "block_time"));
  }
  rows.emplace_back("created", TimeText(*r, "timestamp"));
  const json::Value* data = r->Find("data");
  if (data != nullptr && data->is_object()) {
    if (const json::Value* fee = data->Find("fee"); fee != nullptr && fee->is_number()) {
      rows.emplace_back("fee", FormatCoins(static_cast<uint64_t>(fee->as_number())));
    }
    if (const json::Value* ins = data->Find("inputs"); ins != nullptr && ins->is_array()) {
      for (const json::Value& in : ins->as_array()) {
        rows.emplace_back("input", Short(HashListHex(in.Find("prev_tx_hash"))) + ":" +
                                       Text(in, "output_index"));
      }
    }
    if (const json::Value* outs = data->Find("outputs"); outs != nullptr && outs->is_array()) {
      for (const json::Value& out : outs->as_array()) {
        const json::Value* amount = out.Find("amount");
        rows.emplace_back(
            "output", fmt::format("{} to {}",
                                  amount != nullptr && amount->is_number()
                                      ? FormatCoins(static_cast<uint64_t>(amount->as_number()))
                                      : "-",
                                  OutputAddress(out)));
      }
    }
    if (const json::Value* did = data->Find("did"); did != nullptr && did->is_string()) {
      rows.emplace_back("did", did->as_string());
    }
    if (const json::Value* did = data->Find("identity_did"); did != nullptr && did->is_string()) {
      rows.emplace_back("did", did->as_string());
    }
  }
  PrintTable(ctx.out, rows);
  return kExitOk;
}

int History(Context& ctx) {
  auto address = AddressOperand(ctx, ctx.Operand(0));
  if (!address) return kExitUsage;
  uint64_t limit = 20;
  if (auto l = ctx.args.Get("limit")) {
    auto v = ParseUnsigned(*l);
    if (!v || *v == 0 || *v > 500) return Usage(ctx, "--limit must be 1 to 500");
    limit = *v;
  }
  json::Object options{{"limit", json::Value(static_cast<double>(limit))}};
  if (auto c = ctx.args.Get("cursor")) options.emplace("cursor", json::Value(*c));
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  Result<json::Value> r = client->Call(
      "chain_getTransactionHistory", json::Array{json::Value(*address), json::Value(options)});
  if (!r.ok()) return Fail(ctx, r.error());
  if (ctx.json) {
    PrintJson(ctx.out, *r);
    return kExitOk;
  }
  ctx.out << fmt::format("{:<23}  {:>8}  {:<3}  {:>20}  {}\n", "TIME", "HEIGHT", "DIR", "AMOUNT",
                         "TRANSACTION");
  size_t count = 0;
  if (const json::Value* list = r->Find("transactions"); list != nullptr && list->is_array()) {
    for (const json::Value& e : list->as_array()) {
      ctx.out << fmt::format("{:<23}  {:>8}  {:<3}  {:>20}  {}\n", TimeText(e, "time"),
                             Text(e, "height"), Text(e, "direction"), Text(e, "amount"),
                             Text(e, "tx_hash"));
      ++count;
    }
  }
  const std::string next = Text(*r, "next_cursor");
  if (next != "-") {
    ctx.out << fmt::format("{} entries; more with: vlt history {} --cursor {}\n", count, *address,
                           next);
  } else {
    ctx.out << fmt::format("{} entries\n", count);
  }
  return kExitOk;
}

int PendingCmd(Context& ctx) {
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  Result<json::Value> r = client->Call("chain_getMempool");
  if (!r.ok()) return Fail(ctx, r.error());
  if (ctx.json) {
    PrintJson(ctx.out, *r);
    return kExitOk;
  }
  ctx.out << fmt::format("{:<64}  {:<16}  {:>7}  {:>12}  {}\n", "TRANSACTION", "TYPE", "SIZE",
                         "FEE", "CREATED");
  if (const json::Value* list = r->Find("transactions"); list != nullptr && list->is_array()) {
    for (const json::Value& e : list->as_array()) {
      ctx.out << fmt::format("{:<64}  {:<16}  {:>7}  {:>12}  {}\n", Text(e, "tx_hash"),
                             Text(e, "type"), Text(e, "size"), Text(e, "fee"),
                             TimeText(e, "timestamp"));
    }
  }
  ctx.out << fmt::format("{} pending transactions\n", Text(*r, "count"));
  return kExitOk;
}

// ---------------------------------------------------------------------------
// Write commands

// Set by SIGINT while a command waits for a block; the wait then ends and
// says how to look the transaction up later.
volatile std::sig_atomic_t gInterrupted = 0;

// Catches SIGINT for its lifetime (a wait), restoring the previous action.
class InterruptCatcher {
 public:
  InterruptCatcher() {
    gInterrupted = 0;
    struct sigaction sa {};
    sa.sa_handler = [](int) { gInterrupted = 1; };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &previous_);
  }
  ~InterruptCatcher() { sigaction(SIGINT, &previous_, nullptr); }
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

 private:
  struct sigaction previous_ {};
};

// Polls `check` every half second until it gives true or an error, or the
// time limit passes.
Result<bool> PollUntil(std::chrono::seconds limit, const std::function<Result<bool>()>& check) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    Result<bool> r = check();
    if (!r.ok() || *r) return r;
    if (Clock::now() >= deadline) return false;
    for (int i = 0; i < 5 && !gInterrupted; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (gInterrupted) return Error("interrupted");
  }
}

// A 32-byte hash given as --NAME HEX or as the SHA3-256 of --FILEOPT FILE.
Result<std::string> HashOption(const Context& ctx, std::string_view hexOpt,
                               std::string_view fileOpt, bool* usage) {
  *usage = true;
  const bool hasHex = ctx.args.Has(hexOpt);
  const bool hasFile = ctx.args.Has(fileOpt);
  if (hasHex == hasFile) return Errorf("give exactly one of --{} HEX and --{} FILE", hexOpt, fileOpt);
  if (hasHex) {
    const std::string text = *ctx.args.Get(hexOpt);
    auto h = HashFromHex(text);
    if (!h) return Errorf("bad --{} \"{}\": expected 64 hex digits", hexOpt, text);
    if (*h == ledger::Hash32{}) return Errorf("--{} cannot be all zeros", hexOpt);
    std::string lower = ToHex(*h);
    return lower;
  }
  *usage = false;
  Result<std::string> content = ReadWholeFile(*ctx.args.Get(fileOpt));
  if (!content.ok()) return content.error();
  return crypto::HexString(crypto::HashSHA3_256(*content));
}

Status CheckDid(std::string_view did) {
  if (did.empty() || did.size() > 256) {
    return Errorf("a DID must be 1 to 256 bytes long, not {}", did.size());
  }
  return Ok();
}

int DidRegister(Context& ctx) {
  const std::string& did = ctx.Operand(0);
  if (Status st = CheckDid(did); !st.ok()) return Usage(ctx, st.error().message());
  auto keyPath = ctx.args.Get("key");
  if (!keyPath) return Usage(ctx, "--key FILE is required");
  bool usage = false;
  Result<std::string> docHash = HashOption(ctx, "document-hash", "document", &usage);
  if (!docHash.ok()) return usage ? Usage(ctx, docHash.error().message()) : Fail(ctx, docHash.error());
  auto waitLimit = SecondsOption(ctx.args, "wait-timeout", std::chrono::seconds(120));
  if (!waitLimit) return Usage(ctx, "--wait-timeout must be 1 to 86400 seconds");
  Result<KeyFileInfo> info = ReadKeyFileInfo(*keyPath);
  if (!info.ok()) return Fail(ctx, info.error());
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());

  // The registration is always signed by the key being registered, so
  // anyone can tell it from one made with somebody else's public key.
  Result<Passphrase> pass = GetPassphrase(ctx, "Passphrase: ", false);
  if (!pass.ok()) return Fail(ctx, pass.error());
  Result<Key> key = ReadKeyFile(*keyPath, *pass);
  if (!key.ok()) return Fail(ctx, key.error());
  const auto docBytes = HashFromHex(*docHash);
  Result<ledger::Bytes> signature =
      key->Sign(ledger::RegistrationMessage(did, key->publicKey(), docBytes.value_or(ledger::Hash32{})));
  if (!signature.ok()) return Fail(ctx, signature.error());

  // The node takes any registration into its mempool; one for a DID that is
  // already registered would be mined and then ignored by the registry, so
  // say so now.
  Result<json::Value> existing = client->Call("identity_getDID", json::Array{json::Value(did)});
  if (!existing.ok()) return Fail(ctx, existing.error());
  if (const json::Value* f = existing->Find("found"); f != nullptr && f->is_bool() && f->as_bool()) {
    return Fail(ctx, Errorf("DID {} is already registered", did));
  }
  Result<json::Value> r = client->Call(
      "identity_registerDID",
      json::Array{json::Value(did), json::Value(ToHex(info->publicKey)),
                  json::Value(static_cast<double>(info->keyType)), json::Value(*docHash),
                  json::Value(ToHex(*signature))});
  if (!r.ok()) return Fail(ctx, r.error());
  const std::string txHash = Text(*r, "tx_hash");
  if (ctx.json) {
    PrintJson(ctx.out, *r);
  } else {
    ctx.out << txHash << "\n";
  }
  if (!ctx.args.Has("wait")) return kExitOk;
  ctx.err << "waiting for a block to carry the registration...\n";
  Result<bool> done = PollUntil(*waitLimit, [&]() -> Result<bool> {
    Result<json::Value> d = client->Call("identity_getDID", json::Array{json::Value(did)});
    if (!d.ok()) return d.error();
    const json::Value* f = d->Find("found");
    if (f == nullptr || !f->is_bool() || !f->as_bool()) return false;
    if (Text(*d, "registration_tx") != txHash) {
      return Errorf("DID {} was registered by another transaction ({})", did,
                    Text(*d, "registration_tx"));
    }
    return true;
  });
  if (!done.ok()) return Fail(ctx, done.error());
  if (!*done) {
    return Fail(ctx, Errorf("gave up waiting after {} s: no block has carried {} yet",
                            waitLimit->count(), txHash));
  }
  ctx.err << fmt::format("registered {}\n", did);
  return kExitOk;
}

int ProofAnchor(Context& ctx) {
  const std::string& did = ctx.Operand(0);
  if (Status st = CheckDid(did); !st.ok()) return Usage(ctx, st.error().message());
  bool usage = false;
  Result<std::string> proofHash = HashOption(ctx, "hash", "file", &usage);
  if (!proofHash.ok()) {
    return usage ? Usage(ctx, proofHash.error().message()) : Fail(ctx, proofHash.error());
  }
  uint64_t proofType = ledger::ProofTypeCustom;
  if (auto t = ctx.args.Get("proof-type")) {
    auto v = ParseUnsigned(*t);
    if (!v || *v > 255) return Usage(ctx, "--proof-type must be 0 to 255");
    proofType = *v;
  }
  const std::string metadata = ctx.args.Get("metadata").value_or("");
  if (metadata.size() > 512) {
    return Usage(ctx, fmt::format("--metadata is {} bytes; at most 512 are allowed", metadata.size()));
  }
  auto keyPath = ctx.args.Get("key");
  if (!keyPath) return Usage(ctx, "--key FILE is required (the key registered for the DID)");
  auto waitLimit = SecondsOption(ctx.args, "wait-timeout", std::chrono::seconds(120));
  if (!waitLimit) return Usage(ctx, "--wait-timeout must be 1 to 86400 seconds");
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());

  // The anchor is always signed by the DID's registered key.
  Result<Passphrase> pass = GetPassphrase(ctx, "Passphrase: ", false);
  if (!pass.ok()) return Fail(ctx, pass.error());
  Result<Key> key = ReadKeyFile(*keyPath, *pass);
  if (!key.ok()) return Fail(ctx, key.error());
  Result<ledger::Bytes> signature = key->Sign(ledger::AnchorMessage(
      HashFromHex(*proofHash).value_or(ledger::Hash32{}), static_cast<uint8_t>(proofType), did));
  if (!signature.ok()) return Fail(ctx, signature.error());

  // A second anchor of a hash would only add a later copy that
  // chain_verifyProof never shows (it gives the earliest).
  Result<json::Value> before =
      client->Call("chain_verifyProof", json::Array{json::Value(*proofHash)});
  if (!before.ok()) return Fail(ctx, before.error());
  if (ProofValid(*before)) {
    return Fail(ctx, Errorf("proof {} is already anchored (transaction {}, DID {})", *proofHash,
                            Text(*before, "tx_hash"), Text(*before, "identity_did")));
  }
  Result<json::Value> r = client->Call(
      "chain_anchorProof", json::Array{json::Value(*proofHash),
                                       json::Value(static_cast<double>(proofType)),
                                       json::Value(did), json::Value(metadata),
                                       json::Value(ToHex(*signature))});
  if (!r.ok()) return Fail(ctx, r.error());
  const std::string txHash = Text(*r, "tx_hash");
  if (ctx.json) {
    PrintJson(ctx.out, *r);
  } else {
    ctx.out << txHash << "\n";
    if (!ctx.args.Has("hash")) ctx.err << fmt::format("proof hash {}\n", *proofHash);
  }
  if (!ctx.args.Has("wait")) return kExitOk;
  ctx.err << "waiting for a block to carry the anchor...\n";
  Result<bool> done = PollUntil(*waitLimit, [&]() -> Result<bool> {
    Result<json::Value> v = client->Call("chain_verifyProof", json::Array{json::Value(*proofHash)});
    if (!v.ok()) return v.error();
    return ProofValid(*v);
  });
  if (!done.ok()) return Fail(ctx, done.error());
  if (!*done) {
    return Fail(ctx, Errorf("gave up waiting after {} s: no block has carried {} yet",
                            waitLimit->count(), txHash));
  }
  ctx.err << fmt::format("anchored {}\n", *proofHash);
  return kExitOk;
}

Result<std::vector<Coin>> FetchCoins(const RpcClient& client, const std::string& address) {
  Result<json::Value> r = client.Call("chain_getUtxos", json::Array{json::Value(address)});
  if (!r.ok()) return r.error();
  return CoinsFromUtxos(*r);
}

// Waits until a block carries the transaction `hash`, following it with
// chain_getTransaction; `last` gets the node's last answer. A transaction
// the node no longer knows at all was dropped, or lost its inputs to
// another one, and will never be carried.
Result<bool> WaitForTransaction(const RpcClient& client, const std::string& hash,
                                std::chrono::seconds limit, json::Value* last) {
  return PollUntil(limit, [&]() -> Result<bool> {
    Result<json::Value> r = client.Call("chain_getTransaction", json::Array{json::Value(hash)});
    if (!r.ok()) {
      if (IsNotFound(r.error(), "chain_getTransaction")) {
        return Errorf("transaction {} will not be carried: the node holds it neither in a block "
                      "nor in its mempool",
                      hash);
      }
      return r.error();
    }
    *last = *r;
    return !IsPending(*r);
  });
}

int Send(Context& ctx) {
  auto keyPath = ctx.args.Get("key");
  auto to = ctx.args.Get("to");
  auto amountText = ctx.args.Get("amount");
  if (!keyPath || !to || !amountText) return Usage(ctx, "--key, --to and --amount are required");
  Result<uint64_t> amount = ParseAmount(*amountText);
  if (!amount.ok()) return Usage(ctx, amount.error().message());
  if (*amount == 0) return Usage(ctx, "the amount must be more than zero");
  Result<uint64_t> fee = ParseAmount(ctx.args.Get("fee").value_or("0"));
  if (!fee.ok()) return Usage(ctx, Wrap("--fee", fee.error()).message());
  uint64_t need = 0;
  if (!AddUnits(*amount, *fee, &need)) return Usage(ctx, "amount plus fee is too large");
  if (!AddressOperand(ctx, *to)) return kExitUsage;
  auto waitLimit = SecondsOption(ctx.args, "wait-timeout", std::chrono::seconds(120));
  if (!waitLimit) return Usage(ctx, "--wait-timeout must be 1 to 86400 seconds");

  Result<KeyFileInfo> info = ReadKeyFileInfo(*keyPath);
  if (!info.ok()) return Fail(ctx, info.error());
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());

  Result<std::vector<Coin>> coins = FetchCoins(*client, info->address);
  if (!coins.ok()) return Fail(ctx, coins.error());
  const std::string journalPath = PendingJournalPath(*keyPath);
  Result<std::vector<PendingSpend>> journal = ReadPendingJournal(journalPath);
  if (!journal.ok()) {
    ctx.err << "vlt: warning: ignoring unreadable pending-spends journal: "
            << journal.error().message() << "\n";
    journal = std::vector<PendingSpend>{};
  }
  std::vector<PendingSpend> pending = PrunePending(*journal, *coins, UnixNow());
  const std::set<Outpoint> reserved = PendingOutpoints(pending);

  // Only outputs paid to this address under this key's type can be spent
  // with it (the address a validator derives includes the key type).
  std::vector<Coin> usable;
  uint64_t balance = 0;
  uint64_t held = 0;
  for (const Coin& c : *coins) {
    if (c.keyTypeName != KeyTypeDisplayName(info->keyType)) continue;
    if (reserved.count({c.txHash, c.outputIndex}) != 0) {
      AddUnits(held, c.amount, &held);
      continue;
    }
    AddUnits(balance, c.amount, &balance);
    usable.push_back(c);
  }
  std::optional<Selection> selection = SelectCoins(usable, need);
  if (!selection) {
    std::string msg = fmt::format("insufficient funds: balance {} of {} is less than the {} needed",
                                  FormatCoins(balance), info->address, FormatCoins(need));
    if (*fee != 0) msg += fmt::format(" ({} + fee {})", FormatCoins(*amount), FormatCoins(*fee));
    if (held != 0) {
      msg += fmt::format("; a further {} is spent by pending transactions not yet in a block",
                         FormatCoins(held));
    }
    return Fail(ctx, Error(msg));
  }

  Result<Passphrase> pass = GetPassphrase(ctx, "Passphrase: ", false);
  if (!pass.ok()) return Fail(ctx, pass.error());
  Result<Key> key = ReadKeyFile(*keyPath, *pass);
  if (!key.ok()) return Fail(ctx, key.error());

  Result<ledger::Transaction> tx =
      BuildTransfer(*key, *selection, TransferRequest{*to, *amount, *fee, UnixNow()});
  if (!tx.ok()) return Fail(ctx, tx.error());
  const std::string hash = ledger::HexHash(tx->TxHash);
  Result<json::Value> r =
      client->Call("chain_submitTransaction", "[" + ledger::Encode(*tx) + "]");
  if (!r.ok()) return Fail(ctx, r.error());
  if (Text(*r, "tx_hash") != hash) {
    return Fail(ctx, Errorf("the node answered with transaction hash {} instead of {}; it did not "
                            "take this transaction",
                            Text(*r, "tx_hash"), hash));
  }

  PendingSpend spent;
  spent.txHash = tx->TxHash;
  spent.submittedAt = UnixNow();
  for (const Coin& c : selection->coins) spent.inputs.emplace_back(c.txHash, c.outputIndex);
  pending.push_back(std::move(spent));
  if (Status st = WritePendingJournal(journalPath, pending); !st.ok()) {
    ctx.err << "vlt: warning: " << st.error().message()
            << " (its outputs may be selected again before a block carries it)\n";
  }

  const bool wait = ctx.args.Has("wait");
  // With --wait, --json reports the final state instead of the submission.
  if (ctx.json && !wait) PrintJson(ctx.out, *r);
  if (!ctx.json) ctx.out << hash << "\n";
  if (!wait) return kExitOk;
  ctx.err << "waiting for a block to carry the transaction (Ctrl+C stops waiting)...\n";
  json::Value last = *r;
  Result<bool> done = [&] {
    InterruptCatcher catcher;
    return WaitForTransaction(*client, hash, *waitLimit, &last);
  }();
  if (ctx.json) PrintJson(ctx.out, last);
  if (!done.ok()) {
    if (done.error().message() == "interrupted") {
      ctx.err << fmt::format(
          "vlt: stopped waiting; transaction {} was submitted. Check it later with: vlt tx {}\n",
          hash, hash);
      return kExitFailed;
    }
    return Fail(ctx, done.error());
  }
  if (!*done) {
    return Fail(ctx, Errorf("gave up waiting after {} s: no block has carried {} yet",
                            waitLimit->count(), hash));
  }
  ctx.err << fmt::format("confirmed: {} sent to {} in block {}\n", FormatCoins(*amount), *to,
                         Text(last, "block_height"));
  return kExitOk;
}

// ---------------------------------------------------------------------------

const std::vector<CommandSpec>& Commands() {
  static const std::vector<CommandSpec> kCommands = {
      {{"key", "new"}, {}, {"type", "out", "passphrase-file", "scrypt-log-n"},
       "[--type ml-dsa-44|ed25519] [--out FILE] [--passphrase-file FILE] [--scrypt-log-n N]",
       "make a key, write it encrypted to a key file (mode 0600) and print its address",
       KeyNew},
      {{"key", "show"}, {"FILE"}, {}, "FILE",
       "print the type, public key and address of a key file (no passphrase needed)", KeyShow},
      {{"status"}, {}, {}, "",
       "one-screen summary of the node: height, tip and its age, mempool, peers, mining, health",
       StatusCmd},
      {{"peers"}, {}, {}, "", "the node's peers: address, direction, height, last seen, bytes",
       PeersCmd},
      {{"block"}, {"HEIGHT"}, {}, "HEIGHT", "the header of the block at HEIGHT", BlockCmd},
      {{"balance"}, {"ADDRESS"}, {}, "ADDRESS",
       "the confirmed balance of ADDRESS and what pending transactions add or take", Balance},
      {{"tx"}, {"HASH"}, {}, "HASH",
       "a transaction: pending or in which block, confirmations, inputs and outputs", TxCmd},
      {{"history"}, {"ADDRESS"}, {"limit", "cursor"}, "ADDRESS [--limit N] [--cursor CURSOR]",
       "the transactions that paid or spent from ADDRESS, newest first, a page at a time",
       History},
      {{"pending"}, {}, {}, "", "the transactions waiting in the node's mempool", PendingCmd},
      {{"utxos"}, {"ADDRESS"}, {}, "ADDRESS", "the unspent outputs of ADDRESS", Utxos},
      {{"send"}, {}, {"key", "to", "amount", "fee", "passphrase-file", "wait", "wait-timeout"},
       "--key FILE --to ADDRESS --amount COINS [--fee COINS] [--passphrase-file FILE] [--wait] "
       "[--wait-timeout SECONDS]",
       "send coins from the key's address, with change back to it", Send},
      {{"did", "register"}, {"DID"},
       {"key", "document-hash", "document", "passphrase-file", "wait", "wait-timeout"},
       "DID --key FILE (--document-hash HEX | --document FILE) [--passphrase-file FILE] [--wait] "
       "[--wait-timeout SECONDS]",
       "register DID with the public key of a key file, signed by that key", DidRegister},
      {{"did", "show"}, {"DID"}, {}, "DID", "the registration of DID and whether it was signed",
       DidShow},
      {{"proof", "anchor"}, {"DID"},
       {"key", "hash", "file", "proof-type", "metadata", "passphrase-file", "wait", "wait-timeout"},
       "DID --key FILE (--hash HEX | --file FILE) [--proof-type 0-255] [--metadata TEXT] "
       "[--passphrase-file FILE] [--wait] [--wait-timeout SECONDS]",
       "anchor a 32-byte proof hash (or the SHA3-256 of FILE) for a registered DID, signed by "
       "the DID's key",
       ProofAnchor},
      {{"proof", "verify"}, {"HASH"}, {"file"}, "(HASH | --file FILE)",
       "whether a proof hash (or the SHA3-256 of FILE) is anchored on the chain", ProofVerify, 1},
      {{"proof", "show"}, {"HASH"}, {"file"}, "(HASH | --file FILE)",
       "an anchored proof: DID, type, block, metadata and whether it was signed", ProofVerify, 1},
      {{"proofs"}, {"DID"}, {}, "DID", "the proofs anchored for DID", Proofs},
  };
  return kCommands;
}

std::string CommandLine(const CommandSpec& c) {
  std::string line = "vlt";
  for (std::string_view w : c.words) line += fmt::format(" {}", w);
  if (!c.synopsis.empty()) line += fmt::format(" {}", c.synopsis);
  return line;
}

const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::string OptionLine(std::string_view name) {
  const OptionSpec* o = FindOption(name);
  if (o == nullptr) return {};
  std::string left = fmt::format("--{}{}{}", o->name, o->value.empty() ? "" : " ", o->value);
  std::string line = fmt::format("  {:<24} {}", left, o->help);
  if (!o->defaultText.empty()) line += fmt::format(" (default {})", o->defaultText);
  return line + "\n";
}

std::string CommandHelp(const CommandSpec& c) {
  std::string text = fmt::format("Usage: {}\n\n{}.\n", CommandLine(c), c.summary);
  if (!c.options.empty()) {
    text += "\nOptions:\n";
    for (std::string_view o : c.options) text += OptionLine(o);
  }
  text += "\nGlobal options:\n";
  for (std::string_view o : {"rpc", "timeout", "json", "help"}) text += OptionLine(o);
  return text;
}

// A bash completion script for the command words and each command's options.
std::string BashCompletion() {
  std::string firstWords;
  std::string cases;
  for (const CommandSpec& c : Commands()) {
    if (firstWords.find(fmt::format(" {} ", c.words[0])) == std::string::npos) {
      firstWords += fmt::format(" {} ", c.words[0]);
    }
    std::string options = "--rpc --timeout --json --help";
    for (std::string_view o : c.options) options += fmt::format(" --{}", o);
    std::string words;
    for (std::string_view w : c.words) words += fmt::format("{}{}", words.empty() ? "" : " ", w);
    cases += fmt::format("    \"{}\"*) opts=\"{}\" ;;\n", words, options);
  }
  // Second words by first word, in table order ("did" -> "register show").
  std::vector<std::pair<std::string_view, std::string>> groups;
  for (const CommandSpec& c : Commands()) {
    if (c.words.size() != 2) continue;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == c.words[0]; });
    if (it == groups.end()) {
      groups.emplace_back(c.words[0], std::string(c.words[1]));
    } else {
      it->second += fmt::format(" {}", c.words[1]);
    }
  }
  std::string seconds;
  for (const auto& [first, subs] : groups) seconds += fmt::format("    {}) subs=\"{}\" ;;\n", first, subs);
  return fmt::format(
      "# bash completion for vlt; load with: source <(vlt completion bash)\n"
      "_vlt() {{\n"
      "  local cur=${{COMP_WORDS[COMP_CWORD]}} words=\"${{COMP_WORDS[*]:1:COMP_CWORD-1}}\" opts subs=\"\"\n"
      "  if [[ $COMP_CWORD -eq 1 ]]; then\n"
      "    COMPREPLY=($(compgen -W \"{} help completion\" -- \"$cur\")); return\n"
      "  fi\n"
      "  if [[ $COMP_CWORD -eq 2 && $cur != -* ]]; then\n"
      "    case ${{COMP_WORDS[1]}} in\n{}    esac\n"
      "    if [[ -n $subs ]]; then COMPREPLY=($(compgen -W \"$subs\" -- \"$cur\")); return; fi\n"
      "  fi\n"
      "  case \"$words\" in\n{}    *) opts=\"--rpc --timeout --json --help\" ;;\n  esac\n"
      "  if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"));\n"
      "  else COMPREPLY=($(compgen -f -- \"$cur\")); fi\n"
      "}}\n"
      "complete -F _vlt vlt\n",
      firstWords, seconds, cases);
}

// Splits arguments into words and options ("--name value", "--name=value",
// "-h"); "--" ends the options.
Result<Args> SplitArgs(std::span<const std::string> argv) {
  Args args;
  bool optionsDone = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      args.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
      continue;
    }
    if (a == "-h") {
      args.options["help"] = "";
      continue;
    }
    if (!a.starts_with("--")) return Errorf("unknown option {}", a);
    std::string name = a.substr(2);
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const OptionSpec* option = FindOption(name);
    if (option == nullptr) return Errorf("unknown option --{}", name);
    if (option->kind == OptionKind::Flag) {
      if (value) return Errorf("option --{} takes no value", name);
      args.options[name] = "";
      continue;
    }
    if (!value) {
      if (i + 1 >= argv.size()) return Errorf("option --{} needs a value", name);
      value = argv[++i];
    }
    args.options[name] = *value;
  }
  return args;
}

}  // namespace

std::string UsageText() {
  std::string text = "Usage: vlt COMMAND [ARGS] [--rpc URL] [--json]\n\nCommands:\n";
  for (const CommandSpec& c : Commands()) {
    std::string words;
    for (std::string_view w : c.words) words += fmt::format("{} ", w);
    for (std::string_view o : c.operands) words += fmt::format("{} ", o);
    text += fmt::format("  {:<22}{}\n", words, c.summary);
  }
  text += fmt::format("  {:<22}{}\n", "help [COMMAND]", "this list, or the options of COMMAND");
  text += fmt::format("  {:<22}{}\n", "completion bash", "a bash completion script");
  text += "\nRun 'vlt help COMMAND' or 'vlt COMMAND --help' for the options of a command.\n";
  return text;
}

int Run(std::span<const std::string> argv, std::ostream& out, std::ostream& err) {
  // `vlt help [COMMAND...]` is `vlt [COMMAND...] --help`.
  if (!argv.empty() && argv[0] == "help") {
    std::vector<std::string> rest(argv.begin() + 1, argv.end());
    rest.emplace_back("--help");
    return Run(rest, out, err);
  }
  if (!argv.empty() && argv[0] == "completion") {
    if (argv.size() == 2 && argv[1] == "bash") {
      out << BashCompletion();
      return kExitOk;
    }
    err << "Usage: vlt completion bash\n";
    return kExitUsage;
  }
  Result<Args> parsed = SplitArgs(argv);
  if (!parsed.ok()) {
    err << "vlt: " << parsed.error().message() << "\n" << UsageText();
    return kExitUsage;
  }
  const Args& args = *parsed;
  // The command whose words the positional arguments start with (the
  // longest match: "did show" rather than nothing).
  const CommandSpec* command = nullptr;
  for (const CommandSpec& c : Commands()) {
    if (args.positional.size() < c.words.size()) continue;
    if (!std::equal(c.words.begin(), c.words.end(), args.positional.begin())) continue;
    if (command == nullptr || c.words.size() > command->words.size()) command = &c;
  }
  if (command == nullptr) {
    if (args.Has("help") && args.positional.empty()) {
      out << UsageText();
      return kExitOk;
    }
    std::string subcommands;
    for (const CommandSpec& c : Commands()) {
      if (!args.positional.empty() && c.words.size() == 2 && c.words[0] == args.positional[0]) {
        subcommands += fmt::format("{}{}", subcommands.empty() ? "" : ", ", c.words[1]);
      }
    }
    if (args.positional.empty()) {
      err << UsageText();
    } else if (args.positional.size() == 1 && !subcommands.empty()) {
      err << fmt::format("vlt: \"{}\" needs one of: {}\n", args.positional[0], subcommands)
          << UsageText();
    } else {
      std::string words;
      for (size_t i = 0; i < std::min<size_t>(2, args.positional.size()); ++i) {
        words += (i ? " " : "") + args.positional[i];
      }
      err << fmt::format("vlt: unknown command \"{}\"\n", words) << UsageText();
    }
    return kExitUsage;
  }

  Context ctx{args, *command, out, err, false, std::string(kDefaultRpcUrl), std::chrono::seconds(10)};
  if (args.Has("help")) {
    out << CommandHelp(*command);
    return kExitOk;
  }
  for (const auto& [name, value] : args.options) {
    const bool global =
        std::find(std::begin(kGlobalOptions), std::end(kGlobalOptions), name) !=
        std::end(kGlobalOptions);
    const bool own = std::find(command->options.begin(), command->options.end(), name) !=
                     command->options.end();
    if (!global && !own) return Usage(ctx, fmt::format("option --{} does not apply here", name));
  }
  const size_t operands = args.positional.size() - command->words.size();
  if (operands + command->optionalOperands < command->operands.size() ||
      operands > command->operands.size()) {
    if (operands < command->operands.size()) {
      return Usage(ctx, fmt::format("missing {}", command->operands[operands]));
    }
    return Usage(ctx, fmt::format("unexpected argument \"{}\"",
                                  args.positional[command->words.size() + command->operands.size()]));
  }
  ctx.json = args.Has("json");
  ctx.rpcUrl = args.Get("rpc").value_or(std::string(kDefaultRpcUrl));
  auto timeout = SecondsOption(args, "timeout", std::chrono::seconds(10));
  if (!timeout) return Usage(ctx, "--timeout must be 1 to 86400 seconds");
  ctx.rpcTimeout = *timeout;
  return command->handler(ctx);
}

}  // namespace vlt::wallet
