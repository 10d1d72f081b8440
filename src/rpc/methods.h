// The JSON-RPC methods, as pure functions from the request's params
// (and the chain they read or feed) to a result or an error whose text the
// envelope sends as the JSON-RPC error message.
//
// Params are positional: a JSON list read by position, further elements
// ignored. Every check runs in the documented order, so the first failing
// one decides the message. Numbers arrive as doubles and become integers only
// through forms.h.
//
// Chain side (methods_chain.cpp): chain_getBlockHeight, chain_getBlock,
// chain_getBalance, chain_getUtxos, chain_getTransaction,
// chain_getNetworkInfo, chain_submitTransaction, chain_getTransactionHistory,
// chain_getMempool (chain_getBlockByHash is chain_getBlock under a second
// name).
// Identity side (methods_identity.cpp): identity_registerDID,
// chain_anchorProof, chain_verifyProof, identity_getDID, identity_getProofs.
// System side (methods_system.cpp, declared in system.h): system_peers,
// system_mining, system_health.
//
// Thread-safety: the methods run concurrently, on the server's worker pool
// or (chain_getBlockHeight, chain_getNetworkInfo and the system_* methods,
// which read the chain's tip snapshot and take no chain lock) on its I/O
// threads; they hold no lock of their own and reach shared state only
// through the chain manager, its mempool and its registry, which guard
// themselves. A result built from several calls is not one snapshot.
#pragma once

#include "base/clock.h"
#include "base/result.h"
#include "json/value.h"
#include "rpc/envelope.h"
#include "rpc/result_value.h"
#include "rpc/system.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace vlt::config {
struct Config;
}
namespace vlt::blockchain {
class Chain;
}

namespace vlt::rpc {

// What the methods reach. Both references outlive every call.
struct MethodContext {
  blockchain::Chain& chain;
  const config::Config& config;
  // Whole seconds since the Unix epoch: the timestamp of transactions the
  // methods build.
  std::function<uint64_t()> now;
  // Peers, the miner's schedule and uptime for the system_* methods
  // (system.h); null: no peers, no schedule, uptime from the first call.
  std::shared_ptr<const SystemInfo> system = nullptr;
};

// Current Unix time in whole seconds.

Result<ResultValue> handleGetBlockHeight(const json::Value& params, MethodContext& ctx);
Result<ResultValue> handleGetBlock(const json::Value& params, MethodContext& ctx);
Result<ResultValue> handleGetBalance(const json::Value& params, MethodContext& ctx);
Result<ResultValue> handleGetUtxos(const json::Value& params, MethodContext& ctx);
Result<ResultValue> handleGetTransaction(const json::Value& params, MethodContext& ctx);
Result<ResultValue> handleGetNetworkInfo(const json::Value& params, MethodContext& ctx);
// [transaction]: the transaction as a JSON object in the ledger's JSON form.
// It is decoded straight from `transactionText`, the first param exactly as
// sent (MethodEntry::firstParamText; "" when params is not a non-empty
// list: "invalid params"), so its integers keep every digit and the body is
// decoded into records once.
Result<ResultValue> handleSubmitTransaction(std::string_view transactionText, MethodContext& ctx);
Result<ResultValue> handleGetTransactionHistory(const json::Value& params, MethodContext& ctx);
Result<ResultValue> handleGetMempool(const json::Value& params, MethodContext& ctx);
// [blocks?]: the fee rate (base units per encoded byte) that would have put
// a transaction into one of the next `blocks` blocks (1 to 20, default 1).
Result<ResultValue> handleEstimateFee(const json::Value& params, MethodContext& ctx);

Result<ResultValue> handleRegisterDID(const json::Value& params, MethodContext& ctx);
Result<ResultValue> handleAnchorProof(const json::Value& params, MethodContext& ctx);
Result<ResultValue> handleVerifyProof(const json::Value& params, MethodContext& ctx);
Result<ResultValue> handleGetProofReceipt(const json::Value& params, MethodContext& ctx);
Result<ResultValue> handleGetDID(const json::Value& params, MethodContext& ctx);
Result<ResultValue> handleGetProofs(const json::Value& params, MethodContext& ctx);

// The method table over `ctx`, which the returned functions keep alive.
MethodTable MakeMethodTable(std::shared_ptr<MethodContext> ctx);

}  // namespace vlt::rpc
