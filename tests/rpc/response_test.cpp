// The hand-written answer head against the HTTP library's own serializer:
// every kind of answer the sessions send must come out byte for byte as the
// library writes the same answer built as a message.

#include "rpc/cors.h"
#include "rpc/response.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace vlt::rpc {
namespace {

namespace http = boost::beast::http;

struct Case {
  unsigned version;
  unsigned status;
  std::string_view contentType;
  bool cors;
  bool keepAlive;
  std::string_view body;
  bool head = false;  // a HEAD answer: the body is left out, its length stated
  std::optional<std::pair<http::field, std::string_view>> extra = std::nullopt;
};

// The answer built as a message, the way the sessions built it before.
std::string ByLibrary(const Case& c) {
  http::response<http::string_body> res;
  res.result(c.status);
  res.version(c.version);
  if (!c.contentType.empty()) res.set(http::field::content_type, c.contentType);
  if (c.cors) {
    res.set(http::field::access_control_allow_origin, "*");
    res.set(http::field::access_control_allow_methods, "POST, GET, OPTIONS");
    res.set(http::field::access_control_allow_headers, "Content-Type");
  }
  res.body() = std::string(c.body);
  res.keep_alive(c.keepAlive);
  res.prepare_payload();
  if (c.head) res.body().clear();
  if (c.extra) res.set(c.extra->first, c.extra->second);
  std::ostringstream out;
  out << res;
  return out.str();
}

std::string ByHand(const Case& c) {
  ResponseHead head;
  // A head written before must leave nothing behind.
  head.Begin(11, 503, "text/plain", true, false);
  head.Add(http::field::retry_after, "1");
  (void)head.Finish(99);

  head.Begin(c.version, c.status, c.contentType, c.cors, c.keepAlive);
  if (c.extra) head.Add(c.extra->first, c.extra->second);
  std::string out(head.Finish(c.body.size()));
  if (!c.head) out += c.body;
  return out;
}

TEST(ResponseHead, SameBytesAsTheLibrary) {
  constexpr std::string_view kJSON = "application/json; charset=utf-8";
  constexpr std::string_view kText = "text/plain; charset=utf-8";
  const std::string_view health =
      R"({"height":7,"status":"healthy","timestamp":1765000000,"version":"1.0.0-alpha"})";
  const Case cases[] = {
      {11, 200, kJSON, false, true, health},
      {11, 200, kJSON, true, true, health},
      {11, 200, kJSON, false, false, health},
      {10, 200, kJSON, false, true, health},
      {10, 200, kJSON, false, false, health},
      {10, 200, kJSON, true, false, health},
      {11, 200, kJSON, false, true, health, /*head=*/true},
      {11, 400, kJSON, false, true, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"},
      {11, 500, kJSON, true, true, ""},
      {11, 500, "", false, true, ""},
      {11, 404, kText, true, true, "404 page not found"},
      {11, 200, "", true, true, ""},  // CORS preflight
      {11, 413, kText, false, false, "413 request body too large"},
      {11, 431, kText, false, false, "431 Request Header Fields Too Large"},
      {11, 414, kText, false, true, "414 URI Too Long"},
      {11, 403, kText, false, true, "websocket: request origin not allowed"},
      {11, 400, kText, false, true, "websocket: bad", false, {{http::field::sec_websocket_version, "13"}}},
      {11, 503, kJSON, true, true, R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"server busy, try again later"},"id":1})",
       false, {{http::field::retry_after, "1"}}},
      {11, 301, "", false, true, "", false, {{http::field::location, "/health?a=1"}}},
      {10, 307, "", false, false, "", false, {{http::field::location, "/"}}},
      {11, 200, "text/plain; version=0.0.4; charset=utf-8", false, true, std::string_view("# HELP x\n\0x 1\n", 14)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "HTTP/1." << c.version % 10 << " " << c.status
                                    << " cors=" << c.cors << " keepAlive=" << c.keepAlive
                                    << " head=" << c.head);
    EXPECT_EQ(ByHand(c), ByLibrary(c));
  }

  // One head reused as a connection reuses it: each answer twice in a row
  // (the second keeps the first's status line and fields), then the next
  // kind, which must not keep any of them.
  ResponseHead reused;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      for (int repeat = 0; repeat < 2; ++repeat) {
        SCOPED_TRACE(testing::Message() << "reused, round " << round << " repeat " << repeat
                                        << ": HTTP/1." << c.version % 10 << " " << c.status
                                        << " cors=" << c.cors << " keepAlive=" << c.keepAlive);
        reused.Begin(c.version, c.status, c.contentType, c.cors, c.keepAlive);
        if (c.extra) reused.Add(c.extra->first, c.extra->second);
        std::string out(reused.Finish(c.body.size()));
        if (!c.head) out += c.body;
        EXPECT_EQ(out, ByLibrary(c));
      }
    }
  }
}

}  // namespace
}  // namespace vlt::rpc
