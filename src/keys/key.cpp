/*
 * Builds signing keys from 32-byte seeds and signs with them, next to small lookups between key
 * type codes and names. Generating a key only draws a random seed and hands it to the seed
 * constructor, so new and reloaded keys take the same path. That path fills in the public key
 * first and then the address computed from it. Signing branches on the stored type: one scheme
 * uses the expanded pair, the other works from the seed.
 */
#include "keys/key.h"

#include "crypto/ed25519.h"
#include "ledger/address.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace vlt::keys {

Result<uint8_t> ParseKeyTypeName(std::string_view name) {
  std::string lower(name);
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "ml-dsa-44" || lower == "mldsa44") return ledger::KeyTypeMLDSA44;
  if (lower == "ed25519") return ledger::KeyTypeEd25519;
  if (lower == "falcon-512" || lower == "falcon512") {
    return Error("key type falcon-512 is not supported by this wallet (use ml-dsa-44 or ed25519)");
  }
  return Errorf("unknown key type \"{}\" (use ml-dsa-44 or ed25519)", name);
}

bool WalletSupportsKeyType(uint8_t keyType) {
  return keyType == ledger::KeyTypeMLDSA44 || keyType == ledger::KeyTypeEd25519;
}

size_t PublicKeySize(uint8_t keyType) {
  // Every type other than ML-DSA-44 gets the Ed25519 length, so check WalletSupportsKeyType before
  // relying on the result.
  return keyType == ledger::KeyTypeMLDSA44 ? crypto::kMLDSA44PublicKeySize
                                           : crypto::kEd25519PublicKeySize;
}

std::string_view KeyTypeDisplayName(uint8_t keyType) {
  switch (keyType) {
    case ledger::KeyTypeMLDSA44: return "ML-DSA-44";
    case ledger::KeyTypeFalcon512: return "Falcon-512";
    case ledger::KeyTypeEd25519: return "Ed25519";
    default: return "Unknown";
  }
}

std::string_view KeyTypeArgName(uint8_t keyType) {
  switch (keyType) {
    case ledger::KeyTypeMLDSA44: return "ml-dsa-44";
    case ledger::KeyTypeFalcon512: return "falcon-512";
    case ledger::KeyTypeEd25519: return "ed25519";
    default: return "unknown";
  }
}

Result<Key> Key::Generate(uint8_t keyType) {
  crypto::SecretBytes<kSeedSize> seed;
  if (RAND_bytes(seed.mutable_bytes().data(), static_cast<int>(kSeedSize)) != 1) {
    return Error("the system random source failed");
  }
  return FromSeed(keyType, seed.bytes());
}

Result<Key> Key::FromSeed(uint8_t keyType, std::span<const uint8_t, kSeedSize> seed) {
  // Leaves exactly two types, so the plain else below can only mean Ed25519.
  if (!WalletSupportsKeyType(keyType)) {
    return Errorf("key type {} ({}) is not supported by this wallet", keyType,
                  KeyTypeDisplayName(keyType));
  }
  Key key;
  key.keyType_ = keyType;
  std::copy(seed.begin(), seed.end(), key.seed_.mutable_bytes().begin());
  if (keyType == ledger::KeyTypeMLDSA44) {
    key.mldsa_ = std::make_unique<crypto::MLDSA44KeyPair>(crypto::MLDSA44KeyGen(seed));
    key.publicKey_.assign(key.mldsa_->publicKey.begin(), key.mldsa_->publicKey.end());
  } else {
    const crypto::Ed25519PublicKey pub = crypto::Ed25519PublicKeyFromSeed(seed);
    key.publicKey_.assign(pub.begin(), pub.end());
  }
  // The address depends on both the type and the public key, so it has to come after the branches
  // above.
  Result<std::string> address = ledger::Address(keyType, key.publicKey_);
  if (!address.ok()) return address.error();
  key.address_ = std::move(*address);
  return key;
}

Result<ledger::Bytes> Key::Sign(std::span<const uint8_t> message) const {
  if (keyType_ == ledger::KeyTypeMLDSA44) {
    // FromSeed sets mldsa_ for this type, but moving a key away leaves the pointer null while
    // keyType_ stays, so a moved-from key must not sign.
    auto sig = crypto::MLDSA44Sign(mldsa_->secretKey.bytes(), message);
    if (!sig.ok()) return Wrap("ML-DSA-44 signing failed", sig.error());
    return ledger::Bytes(sig->begin(), sig->end());
  }
  const crypto::Ed25519Signature sig = crypto::SignEd25519(seed_.bytes(), message);
  return ledger::Bytes(sig.begin(), sig.end());
}

}  // namespace vlt::keys
