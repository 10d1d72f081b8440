// The chain side of the JSON-RPC methods: queries, submission and the fixed
// history page.

#include "base/clock.h"
#include "base/version.h"
#include "blockchain/chain.h"
#include "blockchain/mempool.h"
#include "config/config.h"
#include "json/reader.h"
#include "json/writer.h"
#include "ledger/amount.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "rpc/forms.h"
#include "rpc/methods.h"
#include "storage/db.h"
#include "ledger/utxo.h"

#include <algorithm>
#include <map>
#include <tuple>

#include <stdexcept>

namespace vlt::rpc {

namespace {

using Object = ResultValue::Object;
using List = ResultValue::List;

// The first param when params is a non-empty list, else nullptr.
const json::Value* FirstParam(const json::Value& params) {
  if (!params.is_array() || params.as_array().empty()) return nullptr;
  return &params.as_array()[0];
}

// A transaction's payload in the ledger's JSON form.
std::string EncodePayload(const ledger::Payload& data) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(const json::Value& v) const { return json::Encode(v); }
    std::string operator()(const ledger::Transfer& p) const { return ledger::Encode(p); }
    std::string operator()(const ledger::Coinbase& p) const { return ledger::Encode(p); }
    std::string operator()(const ledger::ProofAnchor& p) const { return ledger::Encode(p); }
    std::string operator()(const ledger::IdentityRegister& p) const { return ledger::Encode(p); }
  };
  return std::visit(Visitor{}, data);
}

// The second param when it is an object, else nullptr.
const json::Value* OptionsParam(const json::Value& params) {
  if (!params.is_array() || params.as_array().size() < 2) return nullptr;
  const json::Value& v = params.as_array()[1];
  return v.is_object() ? &v : nullptr;
}

const json::Value* Member(const json::Value* object, std::string_view name) {
  if (object == nullptr) return nullptr;
  const auto& o = object->as_object();
  auto it = o.find(std::string(name));
  return it == o.end() ? nullptr : &it->second;
}

// The transaction in the ledger's JSON form.
ResultValue TransactionJSON(const ledger::Transaction& tx) {
  return ResultValue::Raw{ledger::Encode(tx)};
}

// An amount that may be negative: "-" before the amount text.
std::string SignedAmount(uint64_t plus, uint64_t minus) {
  if (plus >= minus) return ledger::FormatAmount(plus - minus);
  return "-" + ledger::FormatAmount(minus - plus);
}

// History cursors: the position of the last entry of a page, as 24 hex
// digits. Clients treat them as opaque.
std::string EncodeCursor(storage::TxLocation loc) {
  std::string bytes;
  for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<char>(loc.Height >> (8 * i)));
  for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<char>(loc.Position >> (8 * i)));
  return HexLower(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<storage::TxLocation> DecodeCursor(std::string_view text) {
  const std::optional<ledger::Bytes> b = DecodeHex(text);
  if (!b || b->size() != 12) return std::nullopt;
  storage::TxLocation loc;
  for (size_t i = 0; i < 8; ++i) loc.Height = (loc.Height << 8) | (*b)[i];
  for (size_t i = 8; i < 12; ++i) loc.Position = (loc.Position << 8) | (*b)[i];
  return loc;
}

constexpr uint64_t kDefaultHistoryLimit = 50;
constexpr uint64_t kMaxHistoryLimit = 500;
// An old-style offset skips entries one by one; past this it is refused.
constexpr uint64_t kMaxHistoryOffset = 100000;
// chain_getMempool lists at most this many entries ("count" has them all).
constexpr size_t kMaxMempoolEntries = 1000;

}  // namespace

Result<ResultValue> handleGetBlockHeight(const json::Value&, MethodContext& ctx) {
  // The most frequent call of all: its one-member object is written
  // directly rather than built as a map.
  std::string text = R"({"height":)";
  json::AppendUint(text, ctx.chain.TipHeight());
  text += '}';
  return ResultValue(ResultValue::Raw{std::move(text)});
}

Result<ResultValue> handleGetBlock(const json::Value& params, MethodContext& ctx) {
  const json::Value* first = FirstParam(params);
  if (first == nullptr) return Error("invalid params");
  Result<ledger::Block> block = Error("not found");
  if (first->is_string()) {
    // A block hash: 64 hex digits.
    // A block hash: 64 hex digits; any other text is no height either.
    const std::optional<ledger::Bytes> bytes = DecodeHex(first->as_string());
    if (!bytes || bytes->size() != 32) return Error("invalid block height");
    Result<uint64_t> height = ctx.chain.GetStore().GetHeightByBlockHash(FillHash32(*bytes));
    if (!height.ok()) return height.error();
    block = ctx.chain.GetBlock(*height);
  } else if (first->is_number()) {
    block = ctx.chain.GetBlock(HeightParam(first->as_number()));
  } else {
    return Error("invalid block height");
  }
  if (!block.ok()) return block.error();
  const json::Value* full = Member(OptionsParam(params), "full");
  const bool withTransactions = full != nullptr && full->is_bool() && full->as_bool();

  const ledger::BlockHeader& h = block->Header;
  List hashes;
  List transactions;
  if (block->Transactions) {
    for (const auto& tx : *block->Transactions) {
      hashes.emplace_back(ledger::HexHash(tx.TxHash));
      if (withTransactions) transactions.push_back(TransactionJSON(tx));
    }
  }
  Object out{
      {"difficulty", h.Difficulty},
      {"hash", ledger::HashString(*block)},
      {"height", h.Height},
      {"merkle_root", ledger::HexHash(h.MerkleRoot)},
      {"nonce", h.Nonce},
      {"prev_hash", ledger::HexHash(h.PrevBlockHash)},
      {"timestamp", h.Timestamp},
      {"tx_count", h.TxCount},
      {"tx_hashes", std::move(hashes)},
  };
  if (withTransactions) out.emplace("transactions", std::move(transactions));
  return ResultValue(std::move(out));
}

Result<ResultValue> handleGetBalance(const json::Value& params, MethodContext& ctx) {
  const json::Value* first = FirstParam(params);
  if (first == nullptr) return Error("invalid params");
  if (!first->is_string()) return Error("invalid address");
  const std::string& address = first->as_string();
  const uint64_t confirmed = ctx.chain.GetBalance(address);

  // What the mempool adds to the address and takes from it: pending outputs
  // paid to it, and pending inputs that spend its confirmed outputs.
  // The confirmed outputs are read first: the visit below holds the
  // mempool's lock and must not take the chain lock.
  std::map<ledger::UTXOKey, uint64_t> owned;
  for (const auto& utxo : ctx.chain.GetUTXOs(address)) {
    owned.emplace(ledger::makeUTXOKey(utxo->TxHash, utxo->OutputIndex), utxo->Amount);
  }
  uint64_t incoming = 0;
  uint64_t outgoing = 0;
  const ledger::Bytes script(address.begin(), address.end());
  ctx.chain.GetMempool().Visit([&](const ledger::Transaction& tx) {
    std::optional<ledger::TypedRecord> record = ledger::TypedPayload(tx);
    if (!record) return;
    for (const auto& in : ledger::getTransactionInputs(*record)) {
      auto it = owned.find(ledger::makeUTXOKey(in.PrevTxHash, in.OutputIndex));
      if (it == owned.end()) continue;
      outgoing += it->second;
      owned.erase(it);  // counted once, however many pending spends name it
    }
    for (const auto& out : ledger::getTransactionOutputs(*record)) {
      if (out.ScriptPubKey == script) incoming += out.Amount;
    }
  });
  const std::string balance = ledger::FormatAmount(confirmed);
  return ResultValue(Object{
      {"address", address},
      {"confirmed", balance},
      {"total", SignedAmount(confirmed + incoming, outgoing)},
      {"unconfirmed", SignedAmount(incoming, outgoing)},
  });
}

Result<ResultValue> handleGetUtxos(const json::Value& params, MethodContext& ctx) {
  const json::Value* first = FirstParam(params);
  if (first == nullptr) return Error("invalid params");
  if (!first->is_string()) return Error("invalid address");
  const std::string& address = first->as_string();

  List entries;
  uint64_t total = 0;  // wraps like the unsigned sum it stands for
  for (const auto& utxo : ctx.chain.GetUTXOs(address)) {
    // The height is read anew for every entry: no snapshot is promised.
    const uint64_t confirmations = ctx.chain.GetHeight() - utxo->BlockHeight + 1;
    entries.emplace_back(Object{
        {"amount", ledger::FormatAmount(utxo->Amount)},
        {"confirmations", confirmations},
        {"key_type", keyTypeName(utxo->KeyType)},
        {"output_index", utxo->OutputIndex},
        {"spendable", confirmations >= 1},
        {"tx_hash", ledger::HexHash(utxo->TxHash)},
    });
    total += utxo->Amount;
  }
  const int64_t count = static_cast<int64_t>(entries.size());
  return ResultValue(Object{
      {"address", address},
      {"count", count},
      {"total_amount", ledger::FormatAmount(total)},
      // null, not [], when there are none
      {"utxos", entries.empty() ? ResultValue() : ResultValue(std::move(entries))},
  });
}

Result<ResultValue> handleGetTransaction(const json::Value& params, MethodContext& ctx) {
  const json::Value* first = FirstParam(params);
  if (first == nullptr) return Error("invalid params");
  if (!first->is_string()) return Error("invalid tx hash");
  const std::optional<ledger::Bytes> bytes = DecodeHex(first->as_string());
  if (!bytes) return Error("invalid tx hash format");
  const ledger::Hash32 hash = FillHash32(*bytes);
  auto found = ctx.chain.GetTransaction(hash);
  if (!found.ok()) {
    if (!found.error().Is(storage::ErrNotFound())) return found.error();
    // Not on the chain: perhaps still waiting in the mempool.
    std::optional<ledger::Transaction> pending = ctx.chain.GetMempool().Find(hash);
    if (!pending) return found.error();
    return ResultValue(Object{
        {"block_hash", nullptr},
        {"block_height", nullptr},
        {"confirmations", 0},
        {"data", ResultValue::Raw{EncodePayload(pending->Data)}},
        {"pending", true},
        {"position", nullptr},
        {"timestamp", pending->Timestamp},
        {"transaction", TransactionJSON(*pending)},
        {"tx_hash", ledger::HexHash(pending->TxHash)},
        {"type", txTypeName(pending->Type)},
    });
  }
  const auto& [tx, blockHeight] = *found;
  const uint64_t height = ctx.chain.GetHeight();
  Object out{
      {"block_height", blockHeight},
      {"confirmations", height - blockHeight + 1},
      {"data", ResultValue::Raw{EncodePayload(tx.Data)}},
      {"pending", false},
      {"timestamp", tx.Timestamp},
      {"transaction", TransactionJSON(tx)},
      {"tx_hash", ledger::HexHash(tx.TxHash)},
      {"type", txTypeName(tx.Type)},
  };
  if (auto loc = ctx.chain.GetStore().GetTxLocation(hash); loc.ok()) {
    out.emplace("position", loc->Position);
  }
  if (auto block = ctx.chain.GetBlock(blockHeight); block.ok()) {
    out.emplace("block_hash", ledger::HashString(*block));
    out.emplace("block_time", block->Header.Timestamp);
  }
  return ResultValue(std::move(out));
}

Result<ResultValue> handleGetNetworkInfo(const json::Value&, MethodContext& ctx) {
  const std::shared_ptr<const blockchain::TipSnapshot> tip = ctx.chain.Tip();
  // The chain always has a tip once loaded; without one this is a fault
  // for the failure guard, not a client error.
  if (!tip || !tip->block) throw std::logic_error("chain has no best block");
  const int64_t mempoolSize = ctx.chain.GetMempool().Size();
  return ResultValue(Object{
      {"block_time", ctx.config.BlockTime},
      {"difficulty", tip->block->Header.Difficulty},
      {"height", tip->height},
      {"mempool_size", mempoolSize},
      {"network", ctx.config.Network},
      {"version", std::string(kVersion)},
  });
}

Result<ResultValue> handleSubmitTransaction(std::string_view transactionText, MethodContext& ctx) {
  if (transactionText.empty()) return Error("invalid params");
  // The one decode of the transaction: the envelope only checked its syntax.
  // (When the ledger decodes from a positioned json::Reader, the check and
  // this decode can become one pass.)
  Result<ledger::Transaction> tx = ledger::DecodeTransaction(transactionText);
  if (!tx.ok()) return Wrap("invalid transaction", tx.error());
  std::string hash = ledger::HexHash(tx->TxHash);
  if (Status st = ctx.chain.SubmitTransaction(std::move(*tx)); !st.ok()) return st.error();
  return ResultValue(Object{
      {"message", "Transaction accepted to mempool"},
      {"status", "pending"},
      {"tx_hash", std::move(hash)},
  });
}

// [address, {limit, cursor}], or the older [address, limit, offset].
Result<ResultValue> handleGetTransactionHistory(const json::Value& params, MethodContext& ctx) {
  const json::Value* first = FirstParam(params);
  if (first == nullptr) return Error("invalid params");
  if (!first->is_string()) return Error("invalid address");
  const std::string& address = first->as_string();
  const auto& list = params.as_array();

  uint64_t limit = kDefaultHistoryLimit;
  uint64_t offset = 0;
  std::optional<storage::TxLocation> after;
  auto readLimit = [&](const json::Value& v) -> Status {
    const std::optional<uint64_t> n =
        v.is_number() ? TruncateToInteger<uint64_t>(v.as_number()) : std::nullopt;
    if (!n || *n == 0) return Error("invalid limit");
    limit = std::min(*n, kMaxHistoryLimit);
    return Ok();
  };
  if (const json::Value* options = OptionsParam(params)) {
    if (const json::Value* l = Member(options, "limit"); l != nullptr && !l->is_null()) {
      if (auto st = readLimit(*l); !st) return st.error();
    }
    if (const json::Value* c = Member(options, "cursor"); c != nullptr && !c->is_null()) {
      after = c->is_string() ? DecodeCursor(c->as_string()) : std::nullopt;
      if (!after) return Error("invalid cursor");
    }
  } else {
    if (list.size() >= 2 && !list[1].is_null()) {
      if (auto st = readLimit(list[1]); !st) return st.error();
    }
    if (list.size() >= 3 && !list[2].is_null()) {
      const std::optional<uint64_t> n =
          list[2].is_number() ? TruncateToInteger<uint64_t>(list[2].as_number()) : std::nullopt;
      if (!n || *n > kMaxHistoryOffset) return Error("invalid offset");
      offset = *n;
    }
  }

  auto entries = ctx.chain.GetStore().GetAddressHistory(address, after, offset + limit + 1);
  if (!entries.ok()) return entries.error();
  const size_t skip = std::min<size_t>(offset, entries->size());
  List page;
  std::optional<storage::TxLocation> last;
  bool more = false;
  for (size_t i = skip; i < entries->size(); ++i) {
    if (page.size() == limit) {
      more = true;
      break;
    }
    const storage::AddressEntry& e = (*entries)[i];
    page.emplace_back(Object{
        {"amount", ledger::FormatAmount(e.Amount)},
        {"direction", e.Dir == storage::Direction::In ? "in" : "out"},
        {"height", e.Location.Height},
        {"position", e.Location.Position},
        {"time", e.Time},
        {"tx_hash", ledger::HexHash(e.TxHash)},
    });
    last = e.Location;
  }
  const int64_t count = static_cast<int64_t>(page.size());
  return ResultValue(Object{
      {"address", address},
      {"limit", limit},
      {"next_cursor", more && last ? ResultValue(EncodeCursor(*last)) : ResultValue()},
      {"offset", offset},
      {"total", count},
      {"transactions", std::move(page)},
  });
}

Result<ResultValue> handleGetMempool(const json::Value&, MethodContext& ctx) {
  struct Entry {
    uint64_t timestamp;
    std::string hash;
    int64_t size;
    uint64_t fee;
    uint8_t type;
  };
  std::vector<Entry> entries;
  ctx.chain.GetMempool().Visit([&](const ledger::Transaction& tx) {
    uint64_t fee = 0;
    if (std::optional<ledger::TypedRecord> record = ledger::TypedPayload(tx)) {
      std::visit(
          [&fee](const auto& p) {
            if constexpr (requires { p.Fee; }) fee = p.Fee;
          },
          *record);
    }
    entries.push_back(Entry{tx.Timestamp, ledger::HexHash(tx.TxHash),
                            static_cast<int64_t>(ledger::Encode(tx).size()), fee, tx.Type});
  });
  // Oldest first, then by hash: a stable order for a pool that keeps none.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.timestamp, a.hash) < std::tie(b.timestamp, b.hash);
  });
  const int64_t count = static_cast<int64_t>(entries.size());
  if (entries.size() > kMaxMempoolEntries) entries.resize(kMaxMempoolEntries);
  List list;
  for (const Entry& e : entries) {
    list.emplace_back(Object{
        {"fee", ledger::FormatAmount(e.fee)},
        {"size", e.size},
        {"timestamp", e.timestamp},
        {"tx_hash", e.hash},
        {"type", txTypeName(e.type)},
    });
  }
  return ResultValue(Object{{"count", count}, {"transactions", std::move(list)}});
}

}  // namespace vlt::rpc
