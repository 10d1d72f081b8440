// Following the node's subscriptions (chain_subscribe over GET "/ws") for
// `vlt watch` and `vlt send --wait`.
//
// One WebSocket connection to the node's RPC address: opened, upgraded and
// subscribed within the client's time limit, then read for as long as the
// caller wants notifications (the node's pings are answered while reading).
// Failures are errors a person can act on, worded like RpcClient's:
// "cannot reach node at URL: ...", "node at URL did not answer within N s",
// "node refused chain_subscribe: ..." (the node's message), "connection to
// node at URL ended: ...".
//
// Thread-safety: a Subscription is used by one thread at a time.
#pragma once

#include "base/result.h"
#include "json/value.h"
#include "wallet/rpc_client.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vlt::wallet {

class Subscription {
 public:
  // Connects and subscribes with `paramsJson` (the JSON text of
  // chain_subscribe's params).
  static Result<std::unique_ptr<Subscription>> Open(const RpcClient& node,
                                                    std::string_view paramsJson);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The id the node gave the subscription.
  const std::string& id() const;
  // The "result" of the next notification; nothing when `until` passes or
  // `stop` answers true first (asked about every 200 ms); an error when the
  // connection ends. A read cut short by `until` or `stop` goes on at the
  // next call.
  Result<std::optional<json::Value>> Next(std::chrono::steady_clock::time_point until,
                                          const std::function<bool()>& stop = {});
  // Closes the connection normally (bounded by the client's time limit).
  void Close();

  struct Impl;

 private:
  explicit Subscription(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Subscribes with `paramsJson`, tells `subscribed` the subscription's id
// (when given), and hands the "result" of each notification to `each`,
// until `each` answers false (then Ok, the connection closed normally) or
// the connection ends (an error).
Status Watch(const RpcClient& node, std::string_view paramsJson,
             const std::function<bool(const json::Value& result)>& each,
             const std::function<void(const std::string& id)>& subscribed = {});

}  // namespace vlt::wallet
