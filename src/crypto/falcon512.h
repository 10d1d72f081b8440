// Falcon-512 signature verification.
//
// Public key: one header byte 0x09, then the 512 coefficients of h, each
// 14 bits, packed big-endian (897 bytes). Signature: header byte 0x39
// (compressed encoding, logn 9), a 40-byte nonce, then the compressed s2.
// The message is hashed to a point c with SHAKE256(nonce || message); the
// signature holds when s1 = c - s2*h mod q and the squared norm of (s1, s2)
// is at most 34034726.
//
// Verification handles public data only, so it is not constant time; it
// never reads outside its inputs, whatever they hold.
//
// Thread-safety: stateless; safe on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/verdict.h"

namespace vlt::crypto {

inline constexpr size_t kFalcon512PublicKeySize = 897;
inline constexpr size_t kFalcon512MinSignatureSize = 600;
inline constexpr size_t kFalcon512MaxSignatureSize = 700;

// Whether `signature` is a valid Falcon-512 signature of `message` under
// `publicKey`. The key's length is checked first (897 bytes), then the
// signature's (600 to 700, both included); a wrong one gives its size
// verdict and nothing else is looked at.
Verdict VerifyFalcon512(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature);

namespace falcon512 {

inline constexpr int kN = 512;
inline constexpr uint32_t kQ = 12289;
inline constexpr uint8_t kPublicKeyHeader = 0x09;
inline constexpr uint8_t kSignatureHeader = 0x39;
inline constexpr size_t kNonceSize = 40;
// A signer never emits more than this many bytes of compressed s2 (5000
// bits); shorter encodings may be zero-padded up to it.
inline constexpr size_t kMaxCompressedSize = 625;
// The largest |coefficient| the compressed encoding may carry.
inline constexpr int kMaxCoefficient = 2047;
inline constexpr uint32_t kNormBound = 34034726;

// Decodes the compressed s2 (everything after header and nonce) into `out`.
// Refuses: more than kMaxCompressedSize bytes, input that ends before 512
// coefficients, a negative zero, a magnitude above kMaxCoefficient, and any
// set bit after the last coefficient (in its byte or in later bytes).
// On refusal `out` holds unspecified values.
bool DecompressS2(std::span<const uint8_t> body, std::span<int16_t, kN> out);

}  // namespace falcon512
}  // namespace vlt::crypto
