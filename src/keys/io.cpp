/*
 * Turns JSON numbers, which are doubles, into range-checked integers.
 */
#include "keys/io.h"

#include <cmath>

namespace vlt::keys {

std::optional<uint64_t> WholeNumber(const json::Value* v, uint64_t max) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->as_number();
  // !(d >= 0) refuses NaN too, unlike d < 0.
  if (!(d >= 0) || d > static_cast<double>(max) || std::trunc(d) != d) return std::nullopt;
  return static_cast<uint64_t>(d);
}

}  // namespace vlt::keys
