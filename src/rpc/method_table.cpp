// The JSON-RPC method table: every method name with its handler and the
// thread kind it runs on.

#include "rpc/methods.h"

namespace vlt::rpc {

MethodTable MakeMethodTable(std::shared_ptr<MethodContext> ctx) {
  using Handler = Result<ResultValue> (*)(const json::Value&, MethodContext&);
  MethodTable table;
  // Methods on the I/O threads read the tip snapshot, the configuration and
  // the mempool's and peer table's short locks only; the rest may wait on
  // the chain lock or the store and run on the worker pool.
  auto add = [&](std::string name, Handler h, bool onIoThread = false) {
    MethodEntry entry([ctx, h](const json::Value& params, std::string_view) { return h(params, *ctx); });
    entry.onIoThread = onIoThread;
    table.emplace(std::move(name), std::move(entry));
  };
  constexpr bool kIoThread = true;
  add("chain_getBlockHeight", handleGetBlockHeight, kIoThread);
  add("chain_getBlock", handleGetBlock);
  add("chain_getBlockByHash", handleGetBlock);
  add("chain_getMempool", handleGetMempool);
  add("chain_estimateFee", handleEstimateFee);
  add("chain_getBalance", handleGetBalance);
  add("chain_getUtxos", handleGetUtxos);
  add("chain_getTransaction", handleGetTransaction);
  add("chain_getNetworkInfo", handleGetNetworkInfo, kIoThread);
  MethodEntry submit([ctx](const json::Value&, std::string_view transactionText) {
    return handleSubmitTransaction(transactionText, *ctx);
  });
  submit.firstParamText = true;
  table.emplace("chain_submitTransaction", std::move(submit));
  add("chain_getTransactionHistory", handleGetTransactionHistory);
  add("chain_anchorProof", handleAnchorProof);
  add("chain_verifyProof", handleVerifyProof);
  add("chain_getProofReceipt", handleGetProofReceipt);
  add("identity_registerDID", handleRegisterDID);
  add("identity_getDID", handleGetDID);
  add("identity_getProofs", handleGetProofs);
  add("system_peers", handleSystemPeers, kIoThread);
  add("system_mining", handleSystemMining, kIoThread);
  add("system_health", handleSystemHealth, kIoThread);
  add("system_producers", handleSystemProducers);
  add("system_backup", handleSystemBackup);
  // Subscriptions belong to a WebSocket connection, which answers these two
  // itself (websocket_session.cpp); over POST they are refused.
  for (std::string name : {"chain_subscribe", "chain_unsubscribe"}) {
    MethodEntry entry([name](const json::Value&, std::string_view) -> Result<ResultValue> {
      return Error(name + " is only available over a WebSocket (GET /ws)");
    });
    entry.onIoThread = true;
    table.emplace(std::move(name), std::move(entry));
  }
  return table;
}

}  // namespace vlt::rpc
