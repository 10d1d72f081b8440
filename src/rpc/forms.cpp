/*
 * Turns JSON-RPC parameters into codes, heights and bytes, and turns bytes and type codes back
 * into text. The numeric rules lean on TruncateToInteger and differ only in their fallback for
 * unusable numbers.
 */
#include "rpc/forms.h"

#include "keys/hex.h"

#include <algorithm>

namespace vlt::rpc {

uint8_t CodeParam(double d) {
  // The unsigned cast makes the mask well defined for negatives; 300 is 0x12c, which leaves 0x2c,
  // or 44.
  const int32_t wide = TruncateToInteger<int32_t>(d).value_or(0);
  return static_cast<uint8_t>(static_cast<uint32_t>(wide) & 0xffU);
}

uint64_t HeightParam(double d) {
  // Tested before truncation: -0.5 would otherwise truncate to zero and name block 0. NaN passes
  // this test and falls back below.
  if (d < 0) return kNoBlockHeight;
  return TruncateToInteger<uint64_t>(d).value_or(kNoBlockHeight);
}

std::optional<ledger::Bytes> DecodeHex(std::string_view text) { return keys::FromHex(text); }

ledger::Hash32 FillHash32(std::span<const uint8_t> bytes) {
  ledger::Hash32 h{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), h.size()), h.begin());
  return h;
}

std::string HexLower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: 0xa7 gives 'a', then '7'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string_view keyTypeName(uint8_t keyType) {
  switch (keyType) {
    case ledger::KeyTypeMLDSA44: return "ML-DSA-44";
    case ledger::KeyTypeFalcon512: return "Falcon-512";
    case ledger::KeyTypeEd25519: return "Ed25519";
    default: return "Unknown";
  }
}

std::string_view txTypeName(uint8_t txType) {
  switch (txType) {
    case ledger::TxTypeTransfer: return "Transfer";
    case ledger::TxTypeCoinbase: return "Coinbase";
    case ledger::TxTypeProofAnchor: return "ProofAnchor";
    case ledger::TxTypeIdentityRegister: return "IdentityRegister";
    case ledger::TxTypeMultiSig: return "MultiSig";
    default: return "Unknown";
  }
}

}  // namespace vlt::rpc
