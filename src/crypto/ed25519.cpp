#include "crypto/ed25519.h"

#include <openssl/crypto.h>
#include <sodium.h>

#include <stdexcept>

namespace vlt::crypto {
namespace {

// The group order L = 2^252 + 27742317777372353535851937790883648493,
// little-endian like S.
constexpr uint8_t kGroupOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// S (little-endian) < L, compared from the most significant byte down.
bool ScalarBelowGroupOrder(std::span<const uint8_t> s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kGroupOrder[i]) return s[i] < kGroupOrder[i];
  }
  return false;  // S == L
}

void EnsureSodium() {
  // sodium_init is idempotent; the static makes the first caller run it once.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium failed to initialise");
}

}  // namespace

Verdict VerifyEd25519(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                      std::span<const uint8_t> signature) {
  if (publicKey.size() != kEd25519PublicKeySize) {
    return Verdict::WrongPublicKeySize(KeyTypeEd25519, publicKey.size(), kEd25519PublicKeySize);
  }
  if (signature.size() != kEd25519SignatureSize) {
    return Verdict::WrongSignatureSize(KeyTypeEd25519, signature.size(), kEd25519SignatureSize,
                                       kEd25519SignatureSize);
  }
  // A scalar at or above L would make S and S+L two signatures for one; the
  // rule is ours, whatever the library underneath does.
  if (!ScalarBelowGroupOrder(signature.subspan(32))) return Verdict::Checked(KeyTypeEd25519, false);
  EnsureSodium();
  return Verdict::Checked(KeyTypeEd25519,
                          crypto_sign_verify_detached(signature.data(), message.data(),
                                                      message.size(), publicKey.data()) == 0);
}

Ed25519PublicKey Ed25519PublicKeyFromSeed(std::span<const uint8_t, kEd25519SeedSize> seed) {
  EnsureSodium();
  Ed25519PublicKey pk{};
  uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, seed.data());
  OPENSSL_cleanse(sk, sizeof sk);
  return pk;
}

Ed25519Signature SignEd25519(std::span<const uint8_t, kEd25519SeedSize> seed,
                             std::span<const uint8_t> message) {
  EnsureSodium();
  Ed25519PublicKey pk{};
  uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, seed.data());
  Ed25519Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk);
  OPENSSL_cleanse(sk, sizeof sk);
  return sig;
}

}  // namespace vlt::crypto
