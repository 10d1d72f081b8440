// The RPC server's settings from the node's configuration.

#include "config/config.h"
#include "rpc/server.h"

#include <algorithm>
#include <chrono>

namespace vlt::rpc {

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
  settings.wsAllowedOrigins = config.WSAllowedOrigins;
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
  if (config.RPCWsQueueBytes > 0) l.wsQueueBytes = static_cast<size_t>(config.RPCWsQueueBytes);
  if (config.RPCWsMaxSubscriptions > 0) {
    l.wsMaxSubscriptions = static_cast<size_t>(config.RPCWsMaxSubscriptions);
  }
  return settings;
}

}  // namespace vlt::rpc
