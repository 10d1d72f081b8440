#include "rpc/result_value.h"

#include "json/writer.h"

namespace vlt::rpc {

namespace {

struct Appender {
  std::string& out;

  void operator()(std::nullptr_t) const { out += "null"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(int64_t n) const { json::AppendInt(out, n); }
  void operator()(uint64_t n) const { json::AppendUint(out, n); }
  void operator()(const std::string& s) const { json::AppendString(out, s); }
  void operator()(const ResultValue::List& l) const {
    out += '[';
    bool first = true;
    for (const ResultValue& e : l) {
      if (!first) out += ',';
      first = false;
      e.AppendTo(out);
    }
    out += ']';
  }
  void operator()(const ResultValue::Object& o) const {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : o) {
      if (!first) out += ',';
      first = false;
      json::AppendString(out, key);
      out += ':';
      value.AppendTo(out);
    }
    out += '}';
  }
  void operator()(const ResultValue::Raw& r) const { out += r.text; }
};

}  // namespace

ResultValue ResultValue::FromJSON(const json::Value& v) { return Raw{json::Encode(v)}; }

void ResultValue::AppendTo(std::string& out) const { std::visit(Appender{out}, v_); }

std::string ResultValue::Encode() const {
  std::string out;
  AppendTo(out);
  return out;
}

bool operator==(const ResultValue& a, const ResultValue& b) {
  // Compared by their text: a Raw value equals the structured value it spells.
  return a.Encode() == b.Encode();
}

}  // namespace vlt::rpc
