/*
 * Looks up object members and measures nesting depth for dynamic values, reading the containers in
 * place and changing nothing.
 */
#include "json/value.h"

#include "json/reader.h"

namespace vlt::json {

const Value* Value::Find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& obj = as_object();
  if (auto it = obj.find(key); it != obj.end()) return &it->second;
  for (const auto& [k, v] : obj) {
    if (KeyEqualFold(k, key)) return &v;
  }
  return nullptr;
}

bool NestsDeeperThan(const Value& v, int limit) {
  if (!v.is_array() && !v.is_object()) return false;
  // An array or object needs a level of its own: with limit 1, `[[]]` reaches its inner array at 0
  // and gives true.
  if (limit <= 0) return true;
  if (v.is_array()) {
    for (const Value& e : v.as_array()) {
      if (NestsDeeperThan(e, limit - 1)) return true;
    }
    return false;
  }
  for (const auto& [k, e] : v.as_object()) {
    if (NestsDeeperThan(e, limit - 1)) return true;
  }
  return false;
}

}  // namespace vlt::json
