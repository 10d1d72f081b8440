#include "blockchain/format.h"

#include <fmt/format.h>

namespace vlt::blockchain {

std::string FormatAmount(uint64_t amount) {
  // fmt's fixed-precision output is correctly rounded from the double's exact
  // value, like "%.8f", and never consults the C locale.
  return fmt::format("{:.8f}", static_cast<double>(amount) / 1e8);
}

}  // namespace vlt::blockchain
