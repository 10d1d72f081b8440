/*
 * Sets three fixed CORS headers on a Beast response; `set` replaces an existing field, so
 * repeating it adds no duplicates.
 */
#include "rpc/cors.h"

namespace vlt::rpc {

namespace http = boost::beast::http;

void SetCORSHeaders(http::response<http::string_body>& res) {
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_allow_methods, "POST, GET, OPTIONS");
  res.set(http::field::access_control_allow_headers, "Content-Type");
}

}  // namespace vlt::rpc
