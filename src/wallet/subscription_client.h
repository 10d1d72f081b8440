// Following the node's subscriptions (chain_subscribe over GET "/ws") for
// `vlt watch` and `vlt send --wait`.
//
// One WebSocket connection to the node's RPC address: opened, upgraded and
// subscribed within the client's time limit, then read for as long as the
// caller wants notifications (no time limit; the node's pings are answered
// while reading). Failures are errors a person can act on, worded like
// RpcClient's: "cannot reach node at URL: ...", "node at URL did not answer
// within N s", "node refused chain_subscribe: ..." (the node's message),
// "connection to node at URL ended: ...".
//
// Thread-safety: a plain function; each call owns its connection.
#pragma once

#include "base/result.h"
#include "json/value.h"
#include "wallet/rpc_client.h"

#include <functional>
#include <string>
#include <string_view>

namespace vlt::wallet {

// Subscribes with `paramsJson` (the JSON text of chain_subscribe's params),
// tells `subscribed` the subscription's id (when given), and hands the
// "result" of each notification to `each`, until `each` answers false (then
// Ok, the connection closed normally) or the connection ends (an error).
Status Watch(const RpcClient& node, std::string_view paramsJson,
             const std::function<bool(const json::Value& result)>& each,
             const std::function<void(const std::string& id)>& subscribed = {});

}  // namespace vlt::wallet
