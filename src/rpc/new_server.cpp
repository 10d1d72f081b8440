// NewServer: the node's RPC server over the configuration and the chain
// manager, and the method table it serves.

#include "blockchain/chain.h"
#include "config/config.h"
#include "rpc/methods.h"
#include "rpc/request_log.h"
#include "rpc/server.h"

#include <algorithm>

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
  add("identity_registerDID", handleRegisterDID);
  add("identity_getDID", handleGetDID);
  add("identity_getProofs", handleGetProofs);
  add("system_peers", handleSystemPeers, kIoThread);
  add("system_mining", handleSystemMining, kIoThread);
  add("system_health", handleSystemHealth, kIoThread);
  add("system_producers", handleSystemProducers);
  return table;
}

namespace {

// Timer arithmetic must not overflow: a configured time counts as at most
// one day, and as the default when it is not positive (Load already puts the
// default there; this covers a Config built by hand).
std::chrono::milliseconds Millis(int64_t configured, std::chrono::milliseconds fallback) {
  constexpr int64_t kOneDay = 24LL * 60 * 60 * 1000;
  if (configured <= 0) return fallback;
  return std::chrono::milliseconds(std::min(configured, kOneDay));
}

}  // namespace

ServerSettings SettingsFromConfig(const config::Config& config) {
  ServerSettings settings;
  settings.host = config.RPCHost;
  settings.port = config.RPCPort;
  settings.enableCORS = config.EnableCORS;
  settings.debugMode = config.Network == "development";
  ConnectionLimits& l = settings.limits;
  const ConnectionLimits d;
  if (config.RPCMaxConnections > 0) l.maxConnections = static_cast<size_t>(config.RPCMaxConnections);
  l.headerTimeout = Millis(config.RPCHeaderTimeoutMs, d.headerTimeout);
  l.bodyTimeout = Millis(config.RPCBodyTimeoutMs, d.bodyTimeout);
  l.writeTimeout = Millis(config.RPCWriteTimeoutMs, d.writeTimeout);
  l.idleTimeout = Millis(config.RPCIdleTimeoutMs, d.idleTimeout);
  l.wsPingInterval = Millis(config.RPCWsPingIntervalMs, d.wsPingInterval);
  l.wsPongTimeout = Millis(config.RPCWsPongTimeoutMs, d.wsPongTimeout);
  return settings;
}

std::unique_ptr<Server> NewServer(const config::Config& config, blockchain::Chain& chain) {
  return NewServer(config, chain, NodeServices{});
}

std::unique_ptr<Server> NewServer(const config::Config& config, blockchain::Chain& chain,
                                  NodeServices services) {
  ServerSettings settings = SettingsFromConfig(config);
  settings.metrics = services.metrics;
  settings.color = StdoutWantsColor();
  auto ctx = std::make_shared<MethodContext>(MethodContext{
      chain, config, UnixNow, std::make_shared<const SystemInfo>(std::move(services.system))});
  blockchain::Chain* c = &chain;
  return std::make_unique<Server>(std::move(settings), MakeMethodTable(std::move(ctx)),
                                  [c] { return c->TipHeight(); });
}

}  // namespace vlt::rpc
