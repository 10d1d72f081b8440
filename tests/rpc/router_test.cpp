// Routing decisions and request-target parsing.

#include "rpc/router.h"

#include <gtest/gtest.h>

namespace vlt::rpc {
namespace {

using Kind = RouteDecision::Kind;

// Runs tables of inputs through the two steps of routing, without a server. ParseTarget splits a
// raw request target into a decoded path and a query, and Route picks the outcome from a method,
// path, query and CORS switch. They are tested apart, so the Route rows give the path and query
// already split. Rows do not affect each other, as a call gets its whole input as arguments.
TEST(Route, Table) {
  const struct {
    std::string_view method, path, query;
    // When on, OPTIONS is a preflight even at "/health/", where GET would be redirected; when off,
    // OPTIONS "/" is not found.
    bool cors;
    Kind kind;
    unsigned status = 0;
    std::string_view location = "";
  } cases[] = {
      {"POST", "/", "", false, Kind::Handle},
      {"GET", "/ws", "", false, Kind::Handle},
      {"GET", "/health", "", false, Kind::Handle},
      {"GET", "/metrics", "", false, Kind::Handle},
      {"POST", "/metrics", "", false, Kind::NotFound},
      {"GET", "/metrics/", "", false, Kind::Redirect, 301, "/metrics"},
      // No 405: a known path with another method is simply not found.
      {"GET", "/", "", false, Kind::NotFound},
      {"PUT", "/health", "", false, Kind::NotFound},
      {"HEAD", "/health", "", false, Kind::NotFound},
      {"post", "/", "", false, Kind::NotFound},
      {"GET", "/HEALTH", "", false, Kind::NotFound},
      {"GET", "/nope", "", true, Kind::NotFound},
      // One trailing slash removed names a route for this method.
      {"GET", "/health/", "", false, Kind::Redirect, 301, "/health"},
      {"GET", "/health/", "a=1&b", false, Kind::Redirect, 301, "/health?a=1&b"},
      {"GET", "/ws/", "", true, Kind::Redirect, 301, "/ws"},
      {"POST", "//", "", false, Kind::Redirect, 307, "/"},
      {"POST", "/health/", "", false, Kind::NotFound},
      {"GET", "/health//", "", false, Kind::NotFound},
      // Preflights: OPTIONS anywhere while CORS is on.
      {"OPTIONS", "/", "", true, Kind::Preflight},
      {"OPTIONS", "/anything/at/all", "", true, Kind::Preflight},
      {"OPTIONS", "/health/", "", true, Kind::Preflight},
      {"OPTIONS", "/", "", false, Kind::NotFound},
  };
  for (const auto& c : cases) {
    const RouteDecision d = Route(c.method, c.path, c.query, c.cors);
    EXPECT_EQ(d.kind, c.kind) << c.method << " " << c.path;
    // Other rows leave status and location at their defaults, which are not compared. GET rows
    // expect 301, but POST "//" expects 307, which makes a client repeat the same method and body.
    if (c.kind == Kind::Redirect) {
      EXPECT_EQ(d.status, c.status) << c.method << " " << c.path;
      EXPECT_EQ(d.location, c.location) << c.method << " " << c.path;
    }
  }
  // The table compares only the kind, so two swapped handlers would pass it; these calls pin the
  // handler of three routes.
  EXPECT_EQ(Route("POST", "/", "", false).handler, Handler::JSONRPC);
  EXPECT_EQ(Route("GET", "/ws", "", false).handler, Handler::WebSocket);
  EXPECT_EQ(Route("GET", "/health", "", false).handler, Handler::Health);
}

TEST(ParseTarget, Table) {
  const struct {
    std::string_view target;
    bool ok;
    // An empty query does not tell whether a "?" was there: "/" and "/?" give the same result.
    std::string_view path = "", query = "";
  } cases[] = {
      {"/", true, "/"},
      {"/health?x=1&y", true, "/health", "x=1&y"},
      {"/%68ealth", true, "/health"},
      {"/a%2Fb", true, "/a/b"},
      {"/?", true, "/", ""},
      {"http://example.com/health?q", true, "/health", "q"},
      {"HTTP://example.com", true, "/"},
      {"*", true, "*"},
      {"/%", false},
      {"/%4", false},
      {"/%zz", false},
      {"health", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const std::optional<Target> t = ParseTarget(c.target);
    ASSERT_EQ(t.has_value(), c.ok) << c.target;
    // A refused target, such as "/%4" with its escape cut short, has no parts to compare.
    if (t) {
      EXPECT_EQ(t->path, c.path) << c.target;
      EXPECT_EQ(t->query, c.query) << c.target;
    }
  }
}

}  // namespace
}  // namespace vlt::rpc
