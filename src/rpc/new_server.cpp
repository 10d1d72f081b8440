// NewServer: the node's RPC server over the configuration and the chain
// manager, and the method table it serves.

#include "blockchain/chain.h"
#include "config/config.h"
#include "rpc/methods.h"
#include "rpc/request_log.h"
#include "rpc/server.h"

namespace vlt::rpc {

MethodTable MakeMethodTable(std::shared_ptr<MethodContext> ctx) {
  using Handler = Result<ResultValue> (*)(const json::Value&, MethodContext&);
  MethodTable table;
  auto add = [&](std::string name, Handler h) {
    table.emplace(std::move(name),
                  [ctx, h](const json::Value& params, std::string_view) { return h(params, *ctx); });
  };
  add("chain_getBlockHeight", handleGetBlockHeight);
  add("chain_getBlock", handleGetBlock);
  add("chain_getBalance", handleGetBalance);
  add("chain_getUtxos", handleGetUtxos);
  add("chain_getTransaction", handleGetTransaction);
  add("chain_getNetworkInfo", handleGetNetworkInfo);
  table.emplace("chain_submitTransaction",
                [ctx](const json::Value& params, std::string_view text) {
                  return handleSubmitTransaction(params, text, *ctx);
                });
  add("chain_getTransactionHistory", handleGetTransactionHistory);
  add("chain_anchorProof", handleAnchorProof);
  add("chain_verifyProof", handleVerifyProof);
  add("identity_registerDID", handleRegisterDID);
  add("identity_getDID", handleGetDID);
  add("identity_getProofs", handleGetProofs);
  add("system_peers", handleSystemPeers);
  add("system_mining", handleSystemMining);
  add("system_health", handleSystemHealth);
  return table;
}

std::unique_ptr<Server> NewServer(const config::Config& config, blockchain::Blockchain& chain) {
  return NewServer(config, chain, NodeServices{});
}

std::unique_ptr<Server> NewServer(const config::Config& config, blockchain::Blockchain& chain,
                                  NodeServices services) {
  ServerSettings settings;
  settings.metrics = services.metrics;
  settings.host = config.RPCHost;
  settings.port = config.RPCPort;
  settings.enableCORS = config.EnableCORS;
  settings.debugMode = config.Network == "development";
  settings.color = StdoutWantsColor();
  auto ctx = std::make_shared<MethodContext>(MethodContext{
      chain, config, UnixNow, std::make_shared<const SystemInfo>(std::move(services.system))});
  blockchain::Blockchain* c = &chain;
  return std::make_unique<Server>(std::move(settings), MakeMethodTable(std::move(ctx)),
                                  [c] { return c->GetHeight(); });
}

}  // namespace vlt::rpc
