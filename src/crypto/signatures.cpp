/*
 * Dispatches on the key type byte to one of three scheme verifiers, passing the spans through
 * untouched, so length checks rest with the verifier, whose verdict is returned as is.
 */
#include "crypto/signatures.h"

#include "crypto/ed25519.h"
#include "crypto/falcon512.h"
#include "crypto/mldsa44.h"

namespace vlt::crypto {

Verdict VerifySignature(uint8_t keyType, std::span<const uint8_t> publicKey,
                     std::span<const uint8_t> message, std::span<const uint8_t> signature) {
  switch (keyType) {
    case KeyTypeMLDSA44:
      return VerifyMLDSA44(publicKey, message, signature);
    case KeyTypeFalcon512:
      return VerifyFalcon512(publicKey, message, signature);
    case KeyTypeEd25519:
      return VerifyEd25519(publicKey, message, signature);
    // Any other byte value lands here, and the verdict is built from that code.
    default:
      return Verdict::UnknownKeyType(keyType);
  }
}

}  // namespace vlt::crypto
