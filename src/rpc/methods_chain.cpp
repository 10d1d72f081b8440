// The chain side of the JSON-RPC methods: queries, submission and the fixed
// history page.

#include "blockchain/chain.h"
#include "blockchain/format.h"
#include "blockchain/mempool.h"
#include "config/config.h"
#include "json/reader.h"
#include "json/writer.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "rpc/forms.h"
#include "rpc/methods.h"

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

// The text of the first element of a params list, as it stood in the body.
std::optional<std::string_view> FirstElementText(std::string_view paramsText) {
  json::Reader r(paramsText);
  std::string_view raw;
  if (!r.BeginArray() || !r.NextElement() || !r.SkipValue(&raw)) return std::nullopt;
  return raw;
}

}  // namespace

uint64_t UnixNow() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

Result<ResultValue> handleGetBlockHeight(const json::Value&, MethodContext& ctx) {
  return ResultValue(Object{{"height", ctx.chain.GetHeight()}});
}

Result<ResultValue> handleGetBlock(const json::Value& params, MethodContext& ctx) {
  const json::Value* first = FirstParam(params);
  if (first == nullptr) return Error("invalid params");
  if (!first->is_number()) return Error("invalid block height");
  Result<ledger::Block> block = ctx.chain.GetBlock(HeightParam(first->as_number()));
  if (!block.ok()) return block.error();
  const ledger::BlockHeader& h = block->Header;
  return ResultValue(Object{
      {"difficulty", h.Difficulty},
      {"hash", ledger::HashString(*block)},
      {"height", h.Height},
      {"merkle_root", ledger::HexHash(h.MerkleRoot)},
      {"nonce", h.Nonce},
      {"prev_hash", ledger::HexHash(h.PrevBlockHash)},
      {"timestamp", h.Timestamp},
      {"tx_count", h.TxCount},
  });
}

Result<ResultValue> handleGetBalance(const json::Value& params, MethodContext& ctx) {
  const json::Value* first = FirstParam(params);
  if (first == nullptr) return Error("invalid params");
  if (!first->is_string()) return Error("invalid address");
  const std::string& address = first->as_string();
  const std::string balance = blockchain::FormatAmount(ctx.chain.GetBalance(address));
  return ResultValue(Object{
      {"address", address},
      {"confirmed", balance},
      {"total", balance},
      {"unconfirmed", "0.00000000"},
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
        {"amount", blockchain::FormatAmount(utxo->Amount)},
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
      {"total_amount", blockchain::FormatAmount(total)},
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
  auto found = ctx.chain.GetTransaction(FillHash32(*bytes));
  if (!found.ok()) return found.error();
  const auto& [tx, blockHeight] = *found;
  const uint64_t height = ctx.chain.GetHeight();
  return ResultValue(Object{
      {"block_height", blockHeight},
      {"confirmations", height - blockHeight + 1},
      {"data", ResultValue::Raw{EncodePayload(tx.Data)}},
      {"timestamp", tx.Timestamp},
      {"tx_hash", ledger::HexHash(tx.TxHash)},
      {"type", txTypeName(tx.Type)},
  });
}

Result<ResultValue> handleGetNetworkInfo(const json::Value&, MethodContext& ctx) {
  const std::shared_ptr<const ledger::Block> best = ctx.chain.GetBestBlock();
  // The chain always has a tip once loaded; without one this is a fault
  // for the failure guard, not a client error.
  if (!best) throw std::logic_error("chain has no best block");
  const uint64_t height = ctx.chain.GetHeight();
  const int64_t mempoolSize = ctx.chain.GetMempool().Size();
  return ResultValue(Object{
      {"block_time", ctx.config.BlockTime},
      {"difficulty", best->Header.Difficulty},
      {"height", height},
      {"mempool_size", mempoolSize},
      {"network", ctx.config.Network},
      {"version", "1.0.0-alpha"},
  });
}

Result<ResultValue> handleSubmitTransaction(const json::Value& params, std::string_view paramsText,
                                            MethodContext& ctx) {
  if (FirstParam(params) == nullptr) return Error("invalid params");
  const std::optional<std::string_view> text = FirstElementText(paramsText);
  if (!text) return Error("invalid params");  // unreachable: params decoded as a list
  Result<ledger::Transaction> tx = ledger::DecodeTransaction(*text);
  if (!tx.ok()) return Wrap("invalid transaction", tx.error());
  if (Status st = ctx.chain.SubmitTransaction(*tx); !st.ok()) return st.error();
  return ResultValue(Object{
      {"message", "Transaction accepted to mempool"},
      {"status", "pending"},
      {"tx_hash", ledger::HexHash(tx->TxHash)},
  });
}

Result<ResultValue> handleGetTransactionHistory(const json::Value&, MethodContext&) {
  return ResultValue(Object{
      {"address", "vlt1..."},
      {"limit", 50},
      {"offset", 0},
      {"total", 0},
      {"transactions", List{}},
  });
}

}  // namespace vlt::rpc
