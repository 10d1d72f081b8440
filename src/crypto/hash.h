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

// out[i] = HashSHA3_256(messages[i]) for every i, for any number of messages
// of any lengths. On a CPU with AVX-512 eight messages are hashed at once
// (a lane whose message ends takes the next one), so a list of messages of
// similar lengths costs far less than hashing them one at a time; elsewhere
// they are hashed one at a time. `out` must be as long as `messages`; a
// list of another length is a caller error and throws std::invalid_argument.
void HashSHA3_256Many(std::span<const std::span<const uint8_t>> messages, std::span<Digest> out);

// 64 lowercase hex digits, two per byte, high half first.
std::string HexString(std::span<const uint8_t> bytes);

}  // namespace vlt::crypto
