// The dynamic JSON value: decoded JSON held unchanged.
//
// null, boolean, number (always an IEEE-754 double), string (raw bytes,
// normally UTF-8), array, and object (string keys, unique, kept in ascending
// byte order of the key, which is also the order in which they are encoded).
//
// Used for generic transaction payloads, JSON-RPC params and ids, and peer
// message payload envelopes. Values are plain data: copyable, no locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vlt::json {

class Value;
using Array = std::vector<Value>;
// std::less<std::string> compares bytes as unsigned char, which is the
// required member order.
using Object = std::map<std::string, Value, std::less<>>;

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(int i) : v_(static_cast<double>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors; calling the wrong one for the kind is a programming error
  // (std::bad_variant_access).
  bool as_bool() const { return std::get<bool>(v_); }
  double as_number() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Object member by exact key, or failing that by a key equal when letter
  // case is ignored (json::KeyEqualFold; the first such key in byte order).
  // nullptr when this is not an object or there is no such member.
  const Value* Find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> v_;
};

// Whether `v` nests more than `limit` levels of arrays and objects (a scalar
// nests 0, `[]` and `{}` nest 1). Stops descending past the limit, so its cost
// is bounded by the limit as well as by the value's size.
bool NestsDeeperThan(const Value& v, int limit);

}  // namespace vlt::json
