// The CORS filter's part of an answer: while `enable_cors` is on, every
// routed answer (404 included) carries the same three headers, and OPTIONS is
// answered as a preflight (router.h decides that). The answer's head is
// written by ResponseHead (response.h), which puts these fields after
// Content-Type.
#pragma once

#include <boost/beast/http/field.hpp>

#include <array>
#include <string_view>
#include <utility>

namespace vlt::rpc {

// Access-Control-Allow-Origin "*", -Methods "POST, GET, OPTIONS" and
// -Headers "Content-Type", in the order they are written.
inline constexpr std::array<std::pair<boost::beast::http::field, std::string_view>, 3> kCORSHeaders{{
    {boost::beast::http::field::access_control_allow_origin, "*"},
    {boost::beast::http::field::access_control_allow_methods, "POST, GET, OPTIONS"},
    {boost::beast::http::field::access_control_allow_headers, "Content-Type"},
}};

}  // namespace vlt::rpc
