/*
 * Words a verdict for a log line: Text picks the sentence by the verdict's reason, and two
 * file-local helpers supply the scheme's name and the accepted length or range.
 */
#include "crypto/verdict.h"

#include <fmt/format.h>

#include <string_view>

namespace vlt::crypto {
namespace {

std::string_view SchemeName(uint8_t keyType) {
  switch (keyType) {
    case KeyTypeMLDSA44:
      return "ML-DSA-44";
    case KeyTypeFalcon512:
      return "Falcon-512";
    case KeyTypeEd25519:
      return "Ed25519";
    // The size factories in Verdict accept whatever code they are given, so an unlisted one still
    // needs a name.
    default:
      return "unknown";
  }
}

std::string Expected(const Verdict& v) {
  if (v.expectedMin == v.expectedMax) return fmt::format("{}", v.expectedMin);
  return fmt::format("{}-{}", v.expectedMin, v.expectedMax);
}

}  // namespace

std::string Verdict::Text() const {
  switch (reason) {
    case Reason::Valid:
    case Reason::Invalid:
      return {};
    case Reason::PublicKeySize:
      return fmt::format("Invalid {} public key size: {} (expected {})", SchemeName(keyType), size,
                         Expected(*this));
    case Reason::SignatureSize:
      return fmt::format("Invalid {} signature size: {} (expected {})", SchemeName(keyType), size,
                         Expected(*this));
    case Reason::UnknownKeyType:
      break;
  }
  // fmt prints a uint8_t as a number, so code 3 appears as the digit.
  return fmt::format("Unknown signature algorithm: {}", keyType);
}

}  // namespace vlt::crypto
