// SHA3-256 (FIPS 202), the digest that names blocks and transactions.
//
// Thread-safety: stateless; safe on any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vlt::crypto {

using Digest = std::array<uint8_t, 32>;

Digest HashSHA3_256(std::span<const uint8_t> data);
Digest HashSHA3_256(std::string_view data);

// 64 lowercase hex digits, two per byte, high half first.
std::string HexString(std::span<const uint8_t> bytes);

}  // namespace vlt::crypto
