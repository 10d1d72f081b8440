// Ed25519 (plain: no context, no prehash): verification for the ledger, and
// key derivation and signing from a 32-byte seed for wallets and tests.
//
// Verification runs on libsodium, which measured about twice as fast here
// as OpenSSL 3.0's EVP path. Besides RFC 8032's rules it refuses public keys
// and R values of small order (points an honest signer never produces).
// A scalar half S >= L is refused here before the library sees it.
//
// Thread-safety: stateless; safe on any number of threads at once. Secret
// material copied internally is wiped before returning.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/verdict.h"

namespace vlt::crypto {

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kEd25519SeedSize = 32;

using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<uint8_t, kEd25519SignatureSize>;

// Whether `signature` is a valid Ed25519 signature of `message` under
// `publicKey`. The key's length is checked first (32 bytes), then the
// signature's (64); a wrong one gives its size verdict and nothing else is
// looked at.
Verdict VerifyEd25519(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);

// The public key of the private key `seed` (RFC 8032's 32-byte secret).
Ed25519PublicKey Ed25519PublicKeyFromSeed(std::span<const uint8_t, kEd25519SeedSize> seed);

// The deterministic RFC 8032 signature of `message` under `seed`.
Ed25519Signature SignEd25519(std::span<const uint8_t, kEd25519SeedSize> seed,
                             std::span<const uint8_t> message);

}  // namespace vlt::crypto
