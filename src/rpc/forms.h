// Parameter and value forms shared by the JSON-RPC methods: the one checked
// conversion from a JSON number to an integer, hex parameters, and the names
// of key and transaction types.
//
// JSON numbers arrive as doubles. Converting a double that is out of range
// (or NaN) to an integer type is undefined behaviour in C++, so every such
// conversion in the methods goes through `TruncateToInteger`, and the two
// parameter rules built on it (`CodeParam`, `HeightParam`) state what happens
// outside the range.
//
// Thread-safety: pure functions.
#pragma once

#include "base/result.h"
#include "ledger/records.h"

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vlt::rpc {

// `d` truncated toward zero, when the truncated value fits T; nullopt when it
// does not or `d` is not finite.
template <std::integral T>
std::optional<T> TruncateToInteger(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  const double t = std::trunc(d);
  // Both bounds are powers of two, so they are exact doubles and the
  // comparisons below are exact.
  constexpr int kDigits = std::numeric_limits<T>::digits;
  const double upper = std::ldexp(1.0, kDigits);  // max() + 1
  const double lower = std::is_signed_v<T> ? -upper : 0.0;
  if (t < lower || t >= upper) return std::nullopt;
  return static_cast<T>(t);
}

// A key type or proof type code: truncated toward zero to a 32-bit signed
// integer whose low eight bits are the code (2.9 -> 2, 257 -> 1, -1 -> 255);
// a number outside the 32-bit signed range gives 0.
uint8_t CodeParam(double d);

// A height no block can have: what a block height parameter that names no
// block turns into.
inline constexpr uint64_t kNoBlockHeight = std::numeric_limits<uint64_t>::max();

// A block height: truncated toward zero (1.7 -> 1), the full unsigned range
// included (2^63 and above as unsigned values). A negative number, or one at
// or above 2^64, names no block (kNoBlockHeight).
uint64_t HeightParam(double d);

// Hex text to bytes, upper- and lower-case digits accepted. Fails on an odd
// length or a character that is not a hex digit; "" gives no bytes.
std::optional<ledger::Bytes> DecodeHex(std::string_view text);

// A 32-byte field filled from the start with `bytes`: missing bytes stay
// zero, bytes beyond the 32nd are dropped.
ledger::Hash32 FillHash32(std::span<const uint8_t> bytes);

// Bytes as lowercase hex, two digits per byte.
std::string HexLower(std::span<const uint8_t> bytes);

// 0 "ML-DSA-44", 1 "Falcon-512", 2 "Ed25519", otherwise "Unknown".
std::string_view keyTypeName(uint8_t keyType);
// 0 "Transfer", 1 "Coinbase", 2 "ProofAnchor", 3 "IdentityRegister",
// 4 "MultiSig", otherwise "Unknown".
std::string_view txTypeName(uint8_t txType);

}  // namespace vlt::rpc
