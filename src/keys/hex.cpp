/*
 * Converts between bytes and hex text: a digit lookup that reports failure as -1 feeds the general
 * decoder, and the hash parser puts a length check in front of that decoder.
 */
#include "keys/hex.h"

#include <algorithm>

namespace vlt::keys {

namespace {

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ToHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::optional<ledger::Bytes> FromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  ledger::Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = Nibble(text[i]);
    const int lo = Nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "a5", hi is 10 and lo is 5, giving 10 * 16 + 5 = 165.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::optional<ledger::Hash32> HashFromHex(std::string_view text) {
  // Checked first so that the copy below fills the 32-byte hash exactly.
  if (text.size() != 64) return std::nullopt;
  auto bytes = FromHex(text);
  if (!bytes) return std::nullopt;
  ledger::Hash32 h{};
  std::copy(bytes->begin(), bytes->end(), h.begin());
  return h;
}

}  // namespace vlt::keys
