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
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vlt::rpc {

// A method: the request's params (null when absent) to a result or an error
// whose text becomes the JSON-RPC error message. `paramsText` is the params
// member exactly as it stood in the body ("" when absent), for methods that
// decode it by rules of their own.
using Method =
    std::function<Result<ResultValue>(const json::Value& params, std::string_view paramsText)>;

// A method with how the server runs it.
struct MethodEntry {
  MethodEntry() = default;
  template <typename F>
    requires(std::is_constructible_v<Method, F> && !std::is_same_v<std::decay_t<F>, MethodEntry>)
  MethodEntry(F f) : call(std::move(f)) {}  // NOLINT: a bare callable is an entry with defaults

  Result<ResultValue> operator()(const json::Value& params, std::string_view paramsText) const {
    return call(params, paramsText);
  }

  Method call;
  // Answered on the connection's I/O thread: only for methods that never
  // wait on a lock held across slow work (the chain lock, the store), such as
  // those served from the chain's tip snapshot. Everything else runs on the
  // server's worker pool.
  bool onIoThread = false;
  // The method reads only the raw text of its first param: the envelope
  // checks params without building them, `params` is null and `paramsText`
  // is the text of the first element of a params list ("" when params is
  // not a non-empty list). Saves building a large value that is decoded
  // again by other rules (a submitted transaction).
  bool firstParamText = false;
};

// Methods by exact, case-sensitive name.
using MethodTable = std::map<std::string, MethodEntry, std::less<>>;

// The decoded request body. Its "jsonrpc" member is checked for kind only and
// otherwise ignored.
struct Request {
  std::string method;  // "" when absent or null
  json::Value params;  // null when absent, or when not built (below)
  json::Value id;      // null when absent
  // The text of the (last) params member, possibly with white space around
  // it; a view into the body.
  std::string_view paramsText;
  // False when the params member was checked but not built (the method named
  // before it takes its first param's text); `firstParam` is then the text
  // of the first element of a params list, "" when there is none.
  bool paramsBuilt = true;
  std::string_view firstParam;
};

// Decodes the first JSON value of `body` (whatever follows it is ignored).
// Member names match exactly or ignoring letter case; a later duplicate wins;
// unknown members are skipped. Fails for an empty body, malformed JSON, a
// top-level value that is not an object, and a "jsonrpc" or "method" member
// that is neither a string nor null. With `methods`, params that follow the
// member naming a `firstParamText` method are checked, not built (the
// request fails or not exactly as when they are built).
Result<Request> DecodeRequest(std::string_view body, const MethodTable* methods = nullptr);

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
  // Busy: refused before the method ran (BusyReply).
  enum class Kind { Result, MethodError, NotFound, ParseError, Internal, Busy };
  Kind kind = Kind::Internal;
  // The table's own key of the method that was called (so it outlives the
  // request body); "" when no method was called.
  std::string_view method;
};
RPCReply Dispatch(const MethodTable& methods, std::string_view body,
                  DispatchOutcome* outcome = nullptr);

// Dispatch in two steps, for a server that runs the method elsewhere than it
// decodes the body: Prepare decodes and finds the method, Run calls it and
// encodes the answer. Prepare then Run answers exactly as Dispatch.
struct PreparedCall {
  // Set when the answer is known without calling a method (parse error,
  // unknown method, a failure while decoding).
  std::optional<RPCReply> reply;
  const MethodEntry* method = nullptr;  // the table's entry, when reply is unset
  Request request;                      // views into the body: keep it alive
};
PreparedCall Prepare(const MethodTable& methods, std::string_view body, DispatchOutcome* outcome);
// Calls `entry` with the params of a prepared request in the form it takes.
Result<ResultValue> CallMethod(const MethodEntry& entry, const Request& req);
RPCReply Run(PreparedCall& call, DispatchOutcome* outcome);

// The answer to a call refused because the server's workers are all busy
// and their queue is full: HTTP 503 with
//   {"jsonrpc":"2.0","error":{"code":-32000,"message":"server busy, try again later"},"id":...}
RPCReply BusyReply(const json::Value& id);

// True when `text` is exactly one JSON object or null (white space around it
// allowed) whose numbers all fit a double: what a WebSocket message must be.
// Checks without building the value, so a large message costs no memory
// beyond its text.
bool IsJSONObjectOrNull(std::string_view text);

// True when `text` is a JSON object whose "method" member (matched as
// DecodeRequest matches it; the last one that is not null wins) is a
// non-empty string: what a WebSocket message must be to be answered as a
// JSON-RPC request. Anything else on a WebSocket is read and dropped.
bool NamesAMethod(std::string_view text);

}  // namespace vlt::rpc
