/*
 * Splits a request target into path and query, and decides from a constant table what becomes of a
 * request. ParseTarget comes first, since Route compares the decoded path with the table byte for
 * byte. Route tries an exact match, then a match without one trailing slash, and last falls to
 * preflight or not found; it only reports the decision and sends nothing.
 */
#include "rpc/router.h"

#include <array>

namespace vlt::rpc {

namespace {

constexpr std::array<RouteEntry, 4> kRoutes{{
    {"POST", "/", Handler::JSONRPC, "handleJSONRPC"},
    {"GET", "/ws", Handler::WebSocket, "handleWebSocket"},
    {"GET", "/health", Handler::Health, "handleHealth"},
    {"GET", "/metrics", Handler::Metrics, "handleMetrics"},
}};

// Case counts in both parts, and a HEAD on "/health" finds nothing. The pointer refers to the
// constant table, so it never dangles.
const RouteEntry* Find(std::string_view method, std::string_view path) {
  for (const RouteEntry& r : kRoutes) {
    if (r.method == method && r.path == path) return &r;
  }
  return nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);  // the usual path
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the percent sign: in "/a%2" i is 2, and 2 + 2 reaches the size 4,
    // so the target is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 << 4 | 15 = 47, a slash.
    out += static_cast<char>(hi << 4 | lo);
    // Skips the two digits, so "%2541" becomes "%41" and is not decoded twice.
    i += 2;
  }
  return out;
}

}  // namespace

std::span<const RouteEntry> Routes() { return kRoutes; }

RouteDecision Route(std::string_view method, std::string_view path, std::string_view query,
                    bool cors) {
  RouteDecision d;
  if (const RouteEntry* r = Find(method, path)) {
    d.kind = RouteDecision::Kind::Handle;
    d.handler = r->handler;
    return d;
  }
  // The size test keeps "/" from being trimmed to an empty path.
  if (path.size() > 1 && path.back() == '/' && method != "CONNECT") {
    const std::string_view trimmed = path.substr(0, path.size() - 1);
    if (Find(method, trimmed) != nullptr) {
      d.kind = RouteDecision::Kind::Redirect;
      // A 307 makes the client repeat its method and body, which a POST needs.
      d.status = method == "GET" ? 301 : 307;
      d.location = std::string(trimmed);
      if (!query.empty()) {
        d.location += '?';
        d.location += query;
      }
      return d;
    }
  }
  d.kind = cors && method == "OPTIONS" ? RouteDecision::Kind::Preflight
                                       : RouteDecision::Kind::NotFound;
  return d;
}

std::optional<Target> ParseTarget(std::string_view target) {
  if (target == "*") return Target{"*", ""};
  std::string_view rest = target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.size() >= scheme.size()) {
      bool match = true;
      for (size_t i = 0; i < scheme.size(); ++i) {
        char c = rest[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) match = false;
      }
      if (match) {
        rest.remove_prefix(scheme.size());
        const size_t slash = rest.find_first_of("/?");
        if (slash == std::string_view::npos) return Target{"/", ""};
        rest = rest.substr(slash);
        if (rest.front() == '?') return Target{"/", std::string(rest.substr(1))};
        break;
      }
    }
  }
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  const size_t q = rest.find('?');
  // Split before decoding, so an escaped "%3F" stays in the path instead of starting a query.
  // Without a question mark q is npos and the whole rest is the path.
  std::optional<std::string> path = PercentDecode(rest.substr(0, q));
  if (!path) return std::nullopt;
  Target t;
  t.path = std::move(*path);
  if (q != std::string_view::npos) t.query = std::string(rest.substr(q + 1));
  return t;
}

}  // namespace vlt::rpc
