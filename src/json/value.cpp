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

}  // namespace vlt::json
