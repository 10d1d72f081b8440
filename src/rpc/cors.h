// The CORS filter's part of an answer: while `enable_cors` is on, every
// routed answer (404 included) carries the same three headers, and OPTIONS is
// answered as a preflight (router.h decides that).
//
// Thread-safety: a pure function of the response it is given.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vlt::rpc {

// Sets Access-Control-Allow-Origin "*", -Methods "POST, GET, OPTIONS" and
// -Headers "Content-Type", replacing earlier values.
void SetCORSHeaders(boost::beast::http::response<boost::beast::http::string_body>& res);

}  // namespace vlt::rpc
