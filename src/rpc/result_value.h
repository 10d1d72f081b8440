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
#include <variant>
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
  ResultValue(bool b) : v_(b) {}  // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  ResultValue(T n) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }
  ResultValue(std::string s) : v_(std::move(s)) {}  // NOLINT
  ResultValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  ResultValue(const char* s) : v_(std::string(s)) {}  // NOLINT
  ResultValue(List l) : v_(std::move(l)) {}  // NOLINT
  ResultValue(Object o) : v_(std::move(o)) {}  // NOLINT
  ResultValue(Raw r) : v_(std::move(r)) {}  // NOLINT

  // A dynamic JSON value, written in the JSON library's encoding (numbers
  // as shortest round-trip doubles, so 1e21 reads back as 1e+21).
  static ResultValue FromJSON(const json::Value& v);

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }
  bool is_list() const { return std::holds_alternative<List>(v_); }
  // Accessors for tests and builders; the wrong kind throws
  // std::bad_variant_access.
  const Object& object() const { return std::get<Object>(v_); }
  const List& list() const { return std::get<List>(v_); }

  // Appends the compact JSON text of this value.
  void AppendTo(std::string& out) const;
  std::string Encode() const;

  friend bool operator==(const ResultValue& a, const ResultValue& b);

 private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, std::string, List, Object, Raw> v_;
};

}  // namespace vlt::rpc
