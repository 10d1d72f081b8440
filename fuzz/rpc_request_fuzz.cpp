// The RPC request path on hostile input: JSON-RPC bodies through the
// envelope (decoding, dispatch by name, id echo, params text handed to a
// method), WebSocket message checks, and request-target parsing with routing.
// Invariants checked besides "no crash, no sanitizer report": every answer
// is 200 or 400 (the stand-in methods never throw), a 400 is exactly the
// parse-error body, and a 200 body is one JSON object that the JSON reader
// accepts.
#include "json/reader.h"
#include "log/plain.h"
#include "rpc/envelope.h"
#include "rpc/router.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

const vlt::rpc::MethodTable& Methods() {
  static const vlt::rpc::MethodTable table = [] {
    using vlt::Result;
    using vlt::rpc::ResultValue;
    vlt::rpc::MethodTable t;
    t["echo"] = [](const vlt::json::Value& params, std::string_view) -> Result<ResultValue> {
      return ResultValue(ResultValue::Object{{"params", ResultValue::FromJSON(params)}});
    };
    t["text"] = [](const vlt::json::Value&, std::string_view text) -> Result<ResultValue> {
      // The params text must itself be one JSON value (or absent).
      if (!text.empty() && !vlt::json::Parse(text).ok()) std::abort();
      return ResultValue(std::string(text));
    };
    t["fail"] = [](const vlt::json::Value&, std::string_view) -> Result<ResultValue> {
      return vlt::Error("failed <&>");
    };
    // Params checked, not built: the first one's text must itself be one
    // JSON value (or absent), and nothing may have been built.
    vlt::rpc::MethodEntry first([](const vlt::json::Value& params,
                                   std::string_view text) -> Result<ResultValue> {
      if (!params.is_null()) std::abort();
      if (!text.empty()) {
        vlt::json::Reader r(text, vlt::json::Reader::kUnlimited);
        vlt::json::Value v;
        if (!r.ReadValue(&v) || !r.Finish()) std::abort();
      }
      return ResultValue(std::string(text));
    });
    first.firstParamText = true;
    t.emplace("first", std::move(first));
    return t;
  }();
  return table;
}

constexpr std::string_view kParseError =
    R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vlt::log::SetPlainHookForTest([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const vlt::rpc::RPCReply reply = vlt::rpc::Dispatch(Methods(), input);
  if (reply.status == 400) {
    if (reply.body != kParseError) std::abort();
  } else if (reply.status == 200) {
    auto parsed = vlt::json::Parse(reply.body);
    if (!parsed.ok() || !parsed->is_object()) std::abort();
  } else {
    std::abort();
  }

  (void)vlt::rpc::IsJSONObjectOrNull(input);

  if (auto target = vlt::rpc::ParseTarget(input)) {
    for (std::string_view method : {"GET", "POST", "OPTIONS"}) {
      (void)vlt::rpc::Route(method, target->path, target->query, size % 2 == 0);
    }
  }
  return 0;
}
