/*
 * Turns a result value into compact JSON by a depth-first walk that appends to one string, so
 * nested values need no temporary strings.
 */
#include "rpc/result_value.h"

#include "json/writer.h"

namespace vlt::rpc {

// The result is Raw, so is_object and is_list are false even when the JSON value is an object or a
// list.
ResultValue ResultValue::FromJSON(const json::Value& v) { return Raw{json::Encode(v)}; }

void ResultValue::AppendTo(std::string& out) const {
  switch (kind_) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += b_ ? "true" : "false";
      return;
    case Kind::Int:
      json::AppendInt(out, i_);
      return;
    case Kind::Uint:
      json::AppendUint(out, u_);
      return;
    case Kind::String:
      json::AppendString(out, s_);
      return;
    case Kind::Raw:
      // Neither escaped nor checked: invalid text here would spoil the whole answer.
      out += s_;
      return;
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const ResultValue& e : list_) {
        if (!first) out += ',';
        first = false;
        e.AppendTo(out);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      // The map iterates in key order, so equal members give equal text, which operator== relies
      // on.
      for (const auto& [key, value] : object_) {
        if (!first) out += ',';
        first = false;
        json::AppendString(out, key);
        out += ':';
        value.AppendTo(out);
      }
      out += '}';
      return;
    }
  }
}

std::string ResultValue::Encode() const {
  std::string out;
  AppendTo(out);
  return out;
}

}  // namespace vlt::rpc
