// A small synchronous JSON-RPC 2.0 client over HTTP/1.1 for the wallet.
//
// Each call opens one connection to the node, posts one request and reads
// one response; the whole exchange (name lookup, connect, write, read) has
// one time limit. Failures come back as errors a person can act on:
//   "cannot reach node at http://127.0.0.1:9933: Connection refused"
//   "node at http://127.0.0.1:9933 did not answer within 10 s"
//   "http://127.0.0.1:30333 answered, but it is not a JSON-RPC endpoint ..."
//   (a listener that closed without an HTTP answer or spoke another protocol)
//   "node refused chain_submitTransaction: insufficient inputs: ..." (a
//   JSON-RPC error, its message passed on unchanged)
//
// Ownership: holds only the parsed URL and settings; every call owns its own
// I/O context and socket. Thread-safety: const calls may run on several
// threads at once.
#pragma once

#include "base/result.h"
#include "json/value.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vlt::wallet {

inline constexpr std::string_view kDefaultRpcUrl = "http://127.0.0.1:9933";

class RpcClient {
 public:
  // Accepts "http://HOST:PORT[/PATH]", "http://HOST[/PATH]" (port 80) and
  // "HOST:PORT"; HOST may be a name, an IPv4 address or [IPv6].
  static Result<RpcClient> Create(std::string_view url,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Calls `method` with `paramsJson` (JSON text of the params, usually a
  // list) and gives the "result" value.
  Result<json::Value> Call(std::string_view method, std::string_view paramsJson = "[]") const;
  // The same with params built from values.
  Result<json::Value> Call(std::string_view method, const json::Array& params) const;

  const std::string& url() const { return url_; }
  // The parts of the URL: host name or address (without brackets), port,
  // and the request target ("/" when the URL has no path).
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  const std::string& target() const { return target_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  RpcClient() = default;

  std::string url_;
  std::string host_;
  std::string port_;
  std::string target_;
  std::chrono::milliseconds timeout_{};
};

}  // namespace vlt::wallet
