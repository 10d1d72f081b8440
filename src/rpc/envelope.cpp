#include "rpc/envelope.h"

#include "json/reader.h"
#include "json/writer.h"
#include "log/plain.h"

#include <exception>

namespace vlt::rpc {

namespace {

constexpr std::string_view kParseErrorBody =
    R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})";
constexpr std::string_view kInternalErrorBody =
    R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal server error"},"id":null})";

// A text member: a string sets it, null leaves it as it was, anything else
// is a decoding error.
template <typename Text>
bool ReadTextMember(json::Reader& r, Text* out) {
  if (r.TryNull()) return true;
  json::Kind kind;
  if (!r.Peek(&kind)) return false;
  if (kind != json::Kind::String) return r.Fail("member must be a string");
  return r.ReadString(out);
}

std::string ErrorBody(int code, std::string_view message, const json::Value& id) {
  std::string out = R"({"jsonrpc":"2.0","error":{"code":)";
  json::AppendInt(out, code);
  out += R"(,"message":)";
  json::AppendString(out, message);
  out += R"(},"id":)";
  json::AppendValue(out, id);
  out += '}';
  return out;
}

std::string ResultBody(const ResultValue& result, const json::Value& id) {
  std::string out = R"({"jsonrpc":"2.0","result":)";
  result.AppendTo(out);
  out += R"(,"id":)";
  json::AppendValue(out, id);
  out += '}';
  return out;
}

// Checks one value of any kind; nesting is bounded by the reader's depth
// limit, which bounds this recursion too.
bool CheckValue(json::Reader& r) {
  json::Kind kind;
  if (!r.Peek(&kind)) return false;
  switch (kind) {
    case json::Kind::Null:
      return r.ReadNull();
    case json::Kind::Bool: {
      bool b;
      return r.ReadBool(&b);
    }
    case json::Kind::Number: {
      std::string_view raw;
      double d;
      if (!r.ReadNumber(&raw)) return false;
      return json::NumberToDouble(raw, &d) || r.Fail("number out of range");
    }
    case json::Kind::String: {
      std::string_view s;
      return r.ReadString(&s);
    }
    case json::Kind::Array:
      if (!r.BeginArray()) return false;
      while (r.NextElement()) {
        if (!CheckValue(r)) return false;
      }
      return r.ok();
    case json::Kind::Object: {
      if (!r.BeginObject()) return false;
      std::string_view key;
      while (r.NextMember(&key)) {
        if (!CheckValue(r)) return false;
      }
      return r.ok();
    }
  }
  return false;
}

enum class Member { JSONRPC, Method, Params, ID, Other };

// The four names differ even ignoring case, so "exact match first" never
// has to choose between two of them; the exact names, which clients send,
// are compared first because that is cheap.
Member ClassifyMember(std::string_view key) {
  if (key == "method") return Member::Method;
  if (key == "params") return Member::Params;
  if (key == "id") return Member::ID;
  if (key == "jsonrpc") return Member::JSONRPC;
  if (json::KeyEqualFold(key, "jsonrpc")) return Member::JSONRPC;
  if (json::KeyEqualFold(key, "method")) return Member::Method;
  if (json::KeyEqualFold(key, "params")) return Member::Params;
  if (json::KeyEqualFold(key, "id")) return Member::ID;
  return Member::Other;
}

}  // namespace

bool IsJSONObjectOrNull(std::string_view text) {
  json::Reader r(text);
  json::Kind kind;
  if (!r.Peek(&kind)) return false;
  if (kind != json::Kind::Null && kind != json::Kind::Object) return false;
  return CheckValue(r) && r.Finish();
}

bool NamesAMethod(std::string_view text) {
  json::Reader r(text);
  if (!r.BeginObject()) return false;
  bool named = false;
  std::string_view key;
  while (r.NextMember(&key)) {
    if (ClassifyMember(key) != Member::Method) {
      if (!r.SkipValue()) return false;
      continue;
    }
    // null leaves the method named before, as in DecodeRequest.
    if (r.TryNull()) continue;
    json::Kind kind;
    if (!r.Peek(&kind)) return false;
    std::string_view method;
    if (kind == json::Kind::String) {
      if (!r.ReadString(&method)) return false;
      named = !method.empty();
    } else {
      if (!r.SkipValue()) return false;
      named = false;
    }
  }
  return r.ok() && named;
}

namespace {

// DecodeRequest, also handing out the table's entry for the request's
// method when the decoding looked it up already (`*found`, else nullptr),
// so that the caller need not look it up again.
Result<Request> Decode(std::string_view body, const MethodTable* methods,
                       MethodTable::const_iterator* found) {
  json::Reader r(body);
  Request req;
  std::string_view jsonrpc;  // checked for kind, then dropped
  // The entry looked up for the method named so far: valid while
  // `lookedAt` equals the count of "method" members read.
  unsigned methodMembers = 0;
  unsigned lookedAt = ~0U;
  MethodTable::const_iterator entry;
  // Whether the method named so far reads only its first param's text.
  auto textOnly = [&] {
    if (methods == nullptr) return false;
    if (lookedAt != methodMembers) {
      entry = methods->find(req.method);
      lookedAt = methodMembers;
    }
    return entry != methods->end() && entry->second.firstParamText;
  };
  if (r.BeginObject()) {
    std::string_view key;
    while (r.NextMember(&key)) {
      switch (ClassifyMember(key)) {
        case Member::JSONRPC:
          ReadTextMember(r, &jsonrpc);
          break;
        case Member::Method:
          ReadTextMember(r, &req.method);
          ++methodMembers;
          break;
        case Member::Params: {
          const size_t begin = r.offset();
          if (textOnly()) {
            std::string_view first;
            if (r.CheckValue(nullptr, &first)) {
              req.paramsText = body.substr(begin, r.offset() - begin);
              req.params = json::Value();
              req.paramsBuilt = false;
              req.firstParam = first;
            }
          } else if (r.ReadValue(&req.params)) {
            req.paramsText = body.substr(begin, r.offset() - begin);
            req.paramsBuilt = true;
            req.firstParam = {};
          }
          break;
        }
        case Member::ID:
          r.ReadValue(&req.id);
          break;
        case Member::Other:
          r.SkipValue();
          break;
      }
    }
  }
  // Whatever follows the first value is not read (no Finish()).
  if (!r.ok()) return r.status().error();
  if (found != nullptr && lookedAt == methodMembers) *found = entry;
  return req;
}

}  // namespace

Result<Request> DecodeRequest(std::string_view body, const MethodTable* methods) {
  return Decode(body, methods, nullptr);
}

namespace {

// Puts the params in the form `entry` takes. The text was checked when the
// body was decoded, so neither read can fail.
void FitParams(const MethodEntry& entry, Request& req) {
  if (entry.firstParamText) {
    if (!req.paramsBuilt) return;
    req.firstParam = {};
    json::Reader r(req.paramsText, json::Reader::kUnlimited);
    std::string_view first;
    if (r.BeginArray() && r.NextElement() && r.SkipValue(&first)) req.firstParam = first;
    req.params = json::Value();
    req.paramsBuilt = false;
    return;
  }
  if (req.paramsBuilt) return;
  json::Reader r(req.paramsText, json::Reader::kUnlimited);
  if (!r.ReadValue(&req.params)) req.params = json::Value();
  req.paramsBuilt = true;
}

}  // namespace

PreparedCall Prepare(const MethodTable& methods, std::string_view body, DispatchOutcome* outcome) {
  DispatchOutcome ignored;
  DispatchOutcome& out = outcome != nullptr ? *outcome : ignored;
  out = DispatchOutcome{};
  PreparedCall call;
  try {
    MethodTable::const_iterator it = methods.end();
    Result<Request> req = Decode(body, &methods, &it);
    if (!req.ok()) {
      out.kind = DispatchOutcome::Kind::ParseError;
      call.reply = RPCReply{400, std::string(kParseErrorBody)};
      return call;
    }
    if (it == methods.end()) it = methods.find(req->method);
    if (it == methods.end()) {
      out.kind = DispatchOutcome::Kind::NotFound;
      call.reply = RPCReply{200, ErrorBody(-32601, "Method not found", req->id)};
      return call;
    }
    out.method = it->first;
    FitParams(it->second, *req);
    call.method = &it->second;
    call.request = std::move(*req);
    return call;
  } catch (const std::exception& e) {
    log::Plainf("❌ PANIC in RPC handler: {}", e.what());
  } catch (...) {
    log::Plain("❌ PANIC in RPC handler: unknown exception");
  }
  out.kind = DispatchOutcome::Kind::Internal;
  call.method = nullptr;
  call.reply = RPCReply{500, std::string(kInternalErrorBody)};
  return call;
}

Result<ResultValue> CallMethod(const MethodEntry& entry, const Request& req) {
  return entry(req.params, entry.firstParamText ? req.firstParam : req.paramsText);
}

RPCReply Run(PreparedCall& call, DispatchOutcome* outcome) {
  if (call.reply) return *call.reply;
  DispatchOutcome ignored;
  DispatchOutcome& out = outcome != nullptr ? *outcome : ignored;
  try {
    const Request& req = call.request;
    Result<ResultValue> result = CallMethod(*call.method, req);
    if (!result.ok()) {
      out.kind = DispatchOutcome::Kind::MethodError;
      return {200, ErrorBody(-32603, result.error().message(), req.id)};
    }
    out.kind = DispatchOutcome::Kind::Result;
    return {200, ResultBody(*result, req.id)};
  } catch (const std::exception& e) {
    log::Plainf("❌ PANIC in RPC handler: {}", e.what());
  } catch (...) {
    log::Plain("❌ PANIC in RPC handler: unknown exception");
  }
  out.kind = DispatchOutcome::Kind::Internal;
  return {500, std::string(kInternalErrorBody)};
}

RPCReply Dispatch(const MethodTable& methods, std::string_view body, DispatchOutcome* outcome) {
  PreparedCall call = Prepare(methods, body, outcome);
  return Run(call, outcome);
}

RPCReply BusyReply(const json::Value& id) {
  return {503, ErrorBody(-32000, "server busy, try again later", id)};
}

}  // namespace vlt::rpc
