// ML-DSA-44 signatures (FIPS 204, parameter set ML-DSA-44, empty context
// string): verification for the ledger, and key generation from a seed and
// signing for the wallet and tests.
//
// Verification handles public data and need not run in constant time; it
// never reads outside its inputs, whatever their contents. Signing and key
// generation wipe every secret intermediate before returning.
//
// An AVX2 path is chosen at run time when the CPU has it; it gives the same
// bytes and answers as the portable path.
//
// Thread-safety: all functions are stateless and safe on any number of
// threads.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "crypto/verdict.h"

namespace vlt::crypto {

inline constexpr size_t kMLDSA44PublicKeySize = 1312;
inline constexpr size_t kMLDSA44SecretKeySize = 2560;
inline constexpr size_t kMLDSA44SignatureSize = 2420;
inline constexpr size_t kMLDSA44SeedSize = 32;

// N bytes of private key material that wipe themselves when destroyed.
// Move-only so that copies are never made by accident; a move wipes the
// source.
template <size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.Wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.Wipe();
    }
    return *this;
  }
  ~SecretBytes() { Wipe(); }

  std::span<const uint8_t, N> bytes() const { return bytes_; }
  std::span<uint8_t, N> mutable_bytes() { return bytes_; }
  void Wipe() { OPENSSL_cleanse(bytes_.data(), N); }

 private:
  std::array<uint8_t, N> bytes_{};
};

struct MLDSA44KeyPair {
  std::array<uint8_t, kMLDSA44PublicKeySize> publicKey{};
  SecretBytes<kMLDSA44SecretKeySize> secretKey;
};

// Whether `signature` is a valid ML-DSA-44 signature of `message` under
// `publicKey`. A public key that is not 1312 bytes gives the public key size
// verdict, else a signature that is not 2420 bytes the signature size
// verdict; any other refusal (bad encoding, wrong key or message) is Invalid.
Verdict VerifyMLDSA44(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);

// The key pair that the 32-byte seed xi determines (ML-DSA.KeyGen_internal).
MLDSA44KeyPair MLDSA44KeyGen(std::span<const uint8_t, kMLDSA44SeedSize> seed);

// Signs `message` with the empty context string. Hedged by default (32 fresh
// random bytes per signature); `deterministic` uses 32 zero bytes instead, so
// the signature depends on the key and message only. Fails when the system
// random source does, or when a corrupted secret key makes every one of the
// 16384 attempts the mask nonce allows fail (the standard's loop would then
// never end).
Result<std::vector<uint8_t>> MLDSA44Sign(std::span<const uint8_t, kMLDSA44SecretKeySize> secretKey,
                                         std::span<const uint8_t> message,
                                         bool deterministic = false);

}  // namespace vlt::crypto
