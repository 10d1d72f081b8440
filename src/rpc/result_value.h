// ResultValue: the value a JSON-RPC method answers with, and its encoder.
//
// Results hold integers exactly: a height or amount above 2^53 must reach the
// client digit for digit, which a json::Value (numbers as doubles) cannot
// promise. So results are built from this small type instead: null, bool,
// signed and unsigned 64-bit integers, text, lists, objects (keys written in
// ascending byte order) and pre-encoded JSON (a ledger payload, an echoed id).
// Strings are escaped by the JSON library's writer, so results read exactly
// like every other JSON the node writes.
//
// Thread-safety: a plain value; copies share nothing.
#pragma once

#include "json/value.h"

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlt::rpc {

class ResultValue {
 public:
  using List = std::vector<ResultValue>;
  // std::less<> on std::string compares bytes as unsigned char: the order
  // members are written in.
  using Object = std::map<std::string, ResultValue, std::less<>>;
  // JSON text written as it stands; the maker guarantees it is one valid,
  // compact JSON value.
  struct Raw {
    std::string text;
  };

  ResultValue() = default;  // null
  ResultValue(std::nullptr_t) {}  // NOLINT: implicit by design, like the members below
  ResultValue(bool b) : kind_(Kind::Bool), b_(b) {}  // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  ResultValue(T n) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Int;
      i_ = static_cast<int64_t>(n);
    } else {
      kind_ = Kind::Uint;
      u_ = static_cast<uint64_t>(n);
    }
  }
  ResultValue(std::string s) : kind_(Kind::String), s_(std::move(s)) {}  // NOLINT
  ResultValue(std::string_view s) : kind_(Kind::String), s_(s) {}  // NOLINT
  ResultValue(const char* s) : kind_(Kind::String), s_(s) {}  // NOLINT
  ResultValue(List l) : kind_(Kind::List), list_(std::move(l)) {}  // NOLINT
  ResultValue(Object o) : kind_(Kind::Object), object_(std::move(o)) {}  // NOLINT
  ResultValue(Raw r) : kind_(Kind::Raw), s_(std::move(r.text)) {}  // NOLINT

  // A dynamic JSON value, written in the JSON library's encoding (numbers
  // as shortest round-trip doubles, so 1e21 reads back as 1e+21).
  static ResultValue FromJSON(const json::Value& v);

  bool is_null() const { return kind_ == Kind::Null; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_list() const { return kind_ == Kind::List; }
  // The members or elements; empty for any other kind.
  const Object& object() const { return object_; }
  const List& list() const { return list_; }

  // Appends the compact JSON text of this value.
  void AppendTo(std::string& out) const;
  std::string Encode() const;

  // Compared by their JSON text: a Raw value equals the structured value it
  // spells.
  friend bool operator==(const ResultValue& a, const ResultValue& b) {
    return a.Encode() == b.Encode();
  }

 private:
  // A tagged record rather than a std::variant: GCC 12 reports false
  // "maybe uninitialized" errors for variants of this shape built in
  // initializer lists.
  enum class Kind : uint8_t { Null, Bool, Int, Uint, String, List, Object, Raw };
  Kind kind_ = Kind::Null;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  std::string s_;  // String and Raw
  List list_;
  Object object_;
};

}  // namespace vlt::rpc
