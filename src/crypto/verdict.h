// Verdict: what a signature check found. It tests like a bool (true only
// for a signature that verifies), so `if (!VerifySignature(...))` reads as
// before, and for malformed input it also says what was wrong.
//
// The verifiers never log: keys and signatures come from peers and clients,
// so only a caller that knows where the input came from, and holds a rate
// limiter, may turn a malformed verdict into a log line (Text gives its
// words).
//
// Also home of the key type codes, which name the schemes a Verdict speaks
// of.
//
// Thread-safety: a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vlt::crypto {

inline constexpr uint8_t KeyTypeMLDSA44 = 0;
inline constexpr uint8_t KeyTypeFalcon512 = 1;
inline constexpr uint8_t KeyTypeEd25519 = 2;

struct Verdict {
  enum class Reason : uint8_t {
    Valid,          // the signature verifies
    Invalid,        // well-sized, but it does not verify
    PublicKeySize,  // the public key has the wrong length; nothing else was looked at
    SignatureSize,  // the key's length is right, the signature's is not
    UnknownKeyType, // no scheme has this key type code; nothing was looked at
  };

  Reason reason = Reason::Invalid;
  // The scheme's key type code, or the unknown code itself.
  uint8_t keyType = 0;
  // For the two size reasons: the length found and the lengths the scheme
  // takes (expectedMin == expectedMax for a scheme with one length).
  size_t size = 0;
  size_t expectedMin = 0;
  size_t expectedMax = 0;

  static Verdict Checked(uint8_t keyType, bool verifies) {
    return {verifies ? Reason::Valid : Reason::Invalid, keyType, 0, 0, 0};
  }
  static Verdict WrongPublicKeySize(uint8_t keyType, size_t size, size_t expected) {
    return {Reason::PublicKeySize, keyType, size, expected, expected};
  }
  static Verdict WrongSignatureSize(uint8_t keyType, size_t size, size_t expectedMin,
                                    size_t expectedMax) {
    return {Reason::SignatureSize, keyType, size, expectedMin, expectedMax};
  }
  static Verdict UnknownKeyType(uint8_t keyType) {
    return {Reason::UnknownKeyType, keyType, 0, 0, 0};
  }

  explicit operator bool() const { return reason == Reason::Valid; }

  // A wrong length or an unknown key type: the input never reached the
  // scheme's arithmetic.
  bool Malformed() const { return reason != Reason::Valid && reason != Reason::Invalid; }

  // The log line of a malformed verdict, e.g. "Invalid Ed25519 public key
  // size: 31 (expected 32)", "Invalid Falcon-512 signature size: 599
  // (expected 600-700)", "Unknown signature algorithm: 3"; empty for Valid
  // and Invalid.
  std::string Text() const;
};

}  // namespace vlt::crypto
