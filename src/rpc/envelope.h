// The JSON-RPC 2.0 envelope: decoding a request body, dispatching it to a
// method by exact name, and writing the response, as one pure function from
// request body to HTTP status and body (`Dispatch`), testable without a
// socket.
//
// Thread-safety: Dispatch may run on any number of threads at once, provided
// the methods in the table may (they are called concurrently).
#pragma once

#include "base/result.h"
#include "json/value.h"
#include "rpc/result_value.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace vlt::rpc {

// A method: the request's params (null when absent) to a result or an error
// whose text becomes the JSON-RPC error message. `paramsText` is the params
// member exactly as it stood in the body ("" when absent), for methods that
// decode it by rules of their own.
using Method =
    std::function<Result<ResultValue>(const json::Value& params, std::string_view paramsText)>;
// Methods by exact, case-sensitive name.
using MethodTable = std::map<std::string, Method, std::less<>>;

// The decoded request body. Its "jsonrpc" member is checked for kind only and
// otherwise ignored.
struct Request {
  std::string method;  // "" when absent or null
  json::Value params;  // null when absent
  json::Value id;      // null when absent
  // The text of the (last) params member, possibly with white space around
  // it; a view into the body.
  std::string_view paramsText;
};

// Decodes the first JSON value of `body` (whatever follows it is ignored).
// Member names match exactly or ignoring letter case; a later duplicate wins;
// unknown members are skipped. Fails for an empty body, malformed JSON, a
// top-level value that is not an object, and a "jsonrpc" or "method" member
// that is neither a string nor null.
Result<Request> DecodeRequest(std::string_view body);

// HTTP status and JSON body of a JSON-RPC answer.
struct RPCReply {
  unsigned status = 200;
  std::string body;
};

// Decodes `body`, runs the named method and encodes the response:
//   400 {"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null}
//   200 ... {"code":-32601,"message":"Method not found"} ... with the request id
//   200 ... {"code":-32603,"message":<the method's error text>} ...
//   200 {"jsonrpc":"2.0","result":...,"id":...}
//   500 ... {"code":-32603,"message":"Internal server error"},"id":null}
//        when an exception escapes the method or the dispatcher; the plain
//        log line "❌ PANIC in RPC handler: <what>" is written.
//
// When `outcome` is given it receives what happened, for the request
// counters.
struct DispatchOutcome {
  enum class Kind { Result, MethodError, NotFound, ParseError, Internal };
  Kind kind = Kind::Internal;
  // The table's own key of the method that was called (so it outlives the
  // request body); "" when no method was called.
  std::string_view method;
};
RPCReply Dispatch(const MethodTable& methods, std::string_view body,
                  DispatchOutcome* outcome = nullptr);

// True when `text` is exactly one JSON object or null (white space around it
// allowed) whose numbers all fit a double: what a WebSocket message must be.
// Checks without building the value, so a large message costs no memory
// beyond its text.
bool IsJSONObjectOrNull(std::string_view text);

}  // namespace vlt::rpc
