// A signing key: its type, public key, address and the 32-byte seed
// everything else is derived from. The wallet spends with it; a producer's
// node seals blocks with it.
//
// Both key types the wallet makes are fully determined by a 32-byte seed:
// ML-DSA-44 by the key generation seed xi (FIPS 204 KeyGen_internal), Ed25519
// by the RFC 8032 secret key. The seed is the only secret a key file stores.
//
// Ownership: a Key owns its secret material and wipes it when destroyed or
// moved from; it is move-only so that no copy of a secret is made by
// accident. Thread-safety: const methods may be called from several threads
// at once; nothing is shared between keys.
#pragma once

#include "base/result.h"
#include "crypto/mldsa44.h"
#include "ledger/records.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vlt::keys {

inline constexpr size_t kSeedSize = 32;

// "ml-dsa-44" -> 0, "ed25519" -> 2 (as typed on the command line, any case).
Result<uint8_t> ParseKeyTypeName(std::string_view name);
// Whether the wallet can make and sign with keys of this type (0 and 2;
// Falcon-512 is verified by the ledger but the wallet has no signer for it).
bool WalletSupportsKeyType(uint8_t keyType);
// The public key length of a supported key type.
size_t PublicKeySize(uint8_t keyType);
// "ML-DSA-44", "Falcon-512", "Ed25519", else "Unknown".
std::string_view KeyTypeDisplayName(uint8_t keyType);
// The name ParseKeyTypeName takes: "ml-dsa-44", "falcon-512", "ed25519",
// else "unknown".
std::string_view KeyTypeArgName(uint8_t keyType);

class Key {
 public:
  // A fresh key from the system random source.
  static Result<Key> Generate(uint8_t keyType);
  // The key a seed determines.
  static Result<Key> FromSeed(uint8_t keyType, std::span<const uint8_t, kSeedSize> seed);

  Key(Key&&) noexcept = default;
  Key& operator=(Key&&) noexcept = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  uint8_t keyType() const { return keyType_; }
  const ledger::Bytes& publicKey() const { return publicKey_; }
  const std::string& address() const { return address_; }
  std::span<const uint8_t, kSeedSize> seed() const { return seed_.bytes(); }

  // A signature of `message` under this key (ML-DSA-44 hedged, Ed25519
  // deterministic).
  Result<ledger::Bytes> Sign(std::span<const uint8_t> message) const;

 private:
  Key() = default;

  uint8_t keyType_ = 0;
  ledger::Bytes publicKey_;
  std::string address_;
  crypto::SecretBytes<kSeedSize> seed_;
  // The expanded ML-DSA-44 pair (only for that type); its secret half wipes
  // itself too.
  std::unique_ptr<crypto::MLDSA44KeyPair> mldsa_;
};

}  // namespace vlt::keys
