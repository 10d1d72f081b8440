// NewServer: the node's RPC server, assembled from the configuration (its
// settings), the chain (the method table over it) and the tip snapshot's
// height (/health).

#include "base/clock.h"
#include "blockchain/chain.h"
#include "config/config.h"
#include "rpc/methods.h"
#include "rpc/request_log.h"
#include "rpc/server.h"
#include "rpc/system.h"

namespace vlt::rpc {

std::unique_ptr<Server> NewServer(const config::Config& config, blockchain::Chain& chain) {
  return NewServer(config, chain, NodeServices{});
}

std::unique_ptr<Server> NewServer(const config::Config& config, blockchain::Chain& chain,
                                  NodeServices services) {
  ServerSettings settings = SettingsFromConfig(config);
  settings.metrics = services.metrics;
  settings.subscriptions = services.subscriptions;
  settings.color = StdoutWantsColor();
  auto ctx = std::make_shared<MethodContext>(MethodContext{
      chain, config, UnixNow, std::make_shared<const SystemInfo>(std::move(services.system))});
  blockchain::Chain* c = &chain;
  settings.storeProblem = [c] { return StoreProblem(*c); };
  return std::make_unique<Server>(std::move(settings), MakeMethodTable(std::move(ctx)),
                                  [c] { return c->TipHeight(); });
}

}  // namespace vlt::rpc
