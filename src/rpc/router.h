// The HTTP router's decisions, apart from the socket code: which handler a
// request goes to, or whether it is redirected, answered as a CORS preflight
// or not found.
//
// Routes: POST "/" -> handleJSONRPC, GET "/ws" -> handleWebSocket,
// GET "/health" -> handleHealth, GET "/metrics" -> handleMetrics. Anything else is not found (404, no 405).
// A path that is registered for the request's method once one trailing slash
// is removed is redirected there (301 for GET, 307 otherwise, query kept).
// While CORS is on, OPTIONS to any unregistered path is a preflight (200).
//
// Thread-safety: pure functions over constant tables.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vlt::rpc {

enum class Handler { JSONRPC, WebSocket, Health, Metrics };

struct RouteEntry {
  std::string_view method;
  std::string_view path;
  Handler handler;
  std::string_view name;  // for the debug-mode route listing
};

// The registered routes, in registration order.
std::span<const RouteEntry> Routes();

struct RouteDecision {
  enum class Kind { Handle, Redirect, Preflight, NotFound };
  Kind kind = Kind::NotFound;
  Handler handler = Handler::JSONRPC;  // for Handle
  unsigned status = 0;                 // for Redirect: 301 or 307
  std::string location;                // for Redirect
};

// `path` is the decoded path, `query` the raw query without its "?".
RouteDecision Route(std::string_view method, std::string_view path, std::string_view query,
                    bool cors);

// A request target split into its percent-decoded path and raw query.
struct Target {
  std::string path;
  std::string query;
};

// Accepts origin form ("/a?b"), absolute form ("http://host/a?b") and "*";
// nullopt for anything else or a malformed percent escape.
std::optional<Target> ParseTarget(std::string_view target);

}  // namespace vlt::rpc
