#include "blockchain/fees.h"

#include <variant>

namespace vlt::blockchain {

uint64_t DeclaredFee(const ledger::TypedRecord& record) {
  return std::visit(
      [](const auto& r) -> uint64_t {
        if constexpr (requires { r.Fee; }) {
          return r.Fee;
        } else {
          return 0;
        }
      },
      record);
}

uint64_t DeclaredFee(const std::optional<ledger::TypedRecord>& record) {
  return record ? DeclaredFee(*record) : 0;
}

}  // namespace vlt::blockchain
