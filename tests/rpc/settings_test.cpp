// SettingsFromConfig: the RPC server's settings from the configuration file,
// the connection limits included.

#include "config/config.h"
#include "rpc/server.h"

#include <gtest/gtest.h>

namespace vlt::rpc {
namespace {

using namespace std::chrono_literals;

// Each row's YAML is parsed and turned into settings, and the limits are compared one field at a
// time, so a failure names both the row and the field. A key that a row leaves out must keep the
// value of a default-built ConnectionLimits.
TEST(SettingsFromConfigTest, ConnectionLimitsFromTheFile) {
  const struct {
    const char* name;
    std::string yaml;
    ConnectionLimits want;
  } cases[] = {
      {"defaults", "", ConnectionLimits{}},
      {"every key",
       "rpc_max_connections: 7\nrpc_header_timeout_ms: 1\nrpc_body_timeout_ms: 2\n"
       "rpc_write_timeout_ms: 3\nrpc_idle_timeout_ms: 4\nrpc_ws_ping_interval_ms: 5\n"
       "rpc_ws_pong_timeout_ms: 6\n",
       ConnectionLimits{7, 1ms, 2ms, 3ms, 4ms, 5ms, 6ms}},
      {"zero and negative take the default",
       "rpc_max_connections: 0\nrpc_header_timeout_ms: -5\nrpc_idle_timeout_ms: 0\n",
       ConnectionLimits{}},
      {"a time above one day counts as one day", "rpc_body_timeout_ms: 9223372036854775807\n",
       [] {
         // The input is the largest signed 64-bit number of milliseconds, and the expected result
         // is capped at 24h, which is 86400000 ms. Only the body timeout is changed here, so the
         // other six limits must stay at their defaults.
         ConnectionLimits l;
         l.bodyTimeout = 24h;
         return l;
       }()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<config::Config> cfg = config::Parse(tc.yaml);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    const ConnectionLimits got = SettingsFromConfig(*cfg).limits;
    EXPECT_EQ(got.maxConnections, tc.want.maxConnections);
    EXPECT_EQ(got.headerTimeout, tc.want.headerTimeout);
    EXPECT_EQ(got.bodyTimeout, tc.want.bodyTimeout);
    EXPECT_EQ(got.writeTimeout, tc.want.writeTimeout);
    EXPECT_EQ(got.idleTimeout, tc.want.idleTimeout);
    EXPECT_EQ(got.wsPingInterval, tc.want.wsPingInterval);
    EXPECT_EQ(got.wsPongTimeout, tc.want.wsPongTimeout);
  }
}

TEST(SettingsFromConfigTest, AddressAndModes) {
  Result<config::Config> cfg =
      config::Parse("rpc_host: 127.0.0.1\nrpc_port: 8000\nenable_cors: true\nnetwork: development\n");
  ASSERT_TRUE(cfg.ok());
  const ServerSettings s = SettingsFromConfig(*cfg);
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 8000);
  EXPECT_TRUE(s.enableCORS);
  EXPECT_TRUE(s.debugMode);
  // The name must match as a whole: "developmentX" begins with "development" but leaves debug mode
  // off. This text has no rpc_port either, so the port checked below is the default.
  cfg = config::Parse("network: developmentX\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_FALSE(SettingsFromConfig(*cfg).debugMode);
  EXPECT_EQ(SettingsFromConfig(*cfg).port, 9933);
}

}  // namespace
}  // namespace vlt::rpc
