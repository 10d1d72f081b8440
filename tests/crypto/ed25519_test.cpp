/*
 * Checks Ed25519 key derivation, signing and verification against stored vectors, known answers
 * and deliberately altered input. Where a test needs a signature of its own it makes one from a
 * fixed seed, so each run sees the same bytes, and then hands key, message and signature to
 * VerifyEd25519. The verdict separates two refusals: wrong sizes are malformed and carry a text,
 * while input of the right size that fails is Invalid. Altered signatures rely on the layout of 32
 * bytes R followed by 32 bytes S.
 */
#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/signature_vectors.h"

namespace vlt::crypto {
namespace {

using testing::FromHex;
using testing::LoadSignatureVectors;

// The text must decode to at most 32 bytes, as the copy has no bound of its own; a shorter one
// leaves zeros at the end.
std::array<uint8_t, 32> Seed(std::string_view hex) {
  std::array<uint8_t, 32> seed{};
  const auto bytes = FromHex(hex);
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  return seed;
}

// S + L, little-endian, on the scalar half of a signature (fits: S < L < 2^253).
std::vector<uint8_t> WithScalarPlusL(std::vector<uint8_t> sig) {
  // L is stored lowest byte first, so the closing 10 is the top byte and stands for 2^252.
  const auto l = FromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // Adds byte by byte as on paper: 0x20 + 0xed = 0x10d stores 0x0d and carries 1. The sum is at
    // most 255 + 255 + 1 = 511, so the carry is 0 or 1.
    const unsigned sum = sig[32 + i] + l[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  // A carry left over would mean the top bit was lost, and the result would no longer be congruent
  // to S.
  EXPECT_EQ(carry, 0u);
  return sig;
}

// Well-sized vectors: a refusal is Invalid, never one of the malformed reasons.
TEST(Ed25519, EveryVectorGivesItsExpectedAnswer) {
  for (const auto& v : LoadSignatureVectors("ed25519")) {
    EXPECT_EQ(VerifyEd25519(v.pk, v.msg, v.sig).reason,
              v.valid ? Verdict::Reason::Valid : Verdict::Reason::Invalid)
        << v.note;
  }
}

TEST(Ed25519, SizeChecksRefuseWithTheirReason) {
  struct Case {
    size_t pkSize, sigSize;
    std::string line;
  };
  // The key is checked before the signature, which the row with both sizes wrong pins down. 897 is
  // the length of a Falcon-512 key, so a key of that scheme is refused here by its size.
  const Case cases[] = {
      {31, 64, "Invalid Ed25519 public key size: 31 (expected 32)"},
      {31, 0, "Invalid Ed25519 public key size: 31 (expected 32)"},  // both wrong: key only
      {33, 64, "Invalid Ed25519 public key size: 33 (expected 32)"},
      {0, 64, "Invalid Ed25519 public key size: 0 (expected 32)"},
      {897, 64, "Invalid Ed25519 public key size: 897 (expected 32)"},
      {32, 63, "Invalid Ed25519 signature size: 63 (expected 64)"},
      {32, 65, "Invalid Ed25519 signature size: 65 (expected 64)"},
      {32, 0, "Invalid Ed25519 signature size: 0 (expected 64)"},
  };
  const auto seed = Seed("0101010101010101010101010101010101010101010101010101010101010101");
  const std::vector<uint8_t> msg(32, 0x5a);
  const auto pk = Ed25519PublicKeyFromSeed(seed);
  const auto sig = SignEd25519(seed, msg);
  for (const auto& c : cases) {
    // Real key and signature bytes, cut or extended: only the length is wrong.
    std::vector<uint8_t> k(pk.begin(), pk.end()), s(sig.begin(), sig.end());
    // Shortening drops bytes from the end and lengthening adds zeros; the part whose size is right
    // stays unchanged.
    k.resize(c.pkSize, 0);
    s.resize(c.sigSize, 0);
    const Verdict v = VerifyEd25519(k, msg, s);
    EXPECT_FALSE(v) << c.line;
    EXPECT_TRUE(v.Malformed()) << c.line;
    EXPECT_EQ(v.Text(), c.line);
  }
}

// RFC 8032, section 7.1, tests 1 to 3.
TEST(Ed25519, KeysAndSignaturesFromSeedMatchKnownAnswers) {
  struct Case {
    const char* seed;
    const char* pk;
    const char* msg;
    const char* sig;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701"
       "cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d"
       "0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f7609"
       "84dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    const auto seed = Seed(c.seed);
    const auto msg = FromHex(c.msg);
    const auto pk = Ed25519PublicKeyFromSeed(seed);
    const auto sig = SignEd25519(seed, msg);
    // Ed25519 signing uses no randomness: the same seed and message give the same signature, so
    // the bytes can be compared exactly.
    EXPECT_EQ(HexString(pk), c.pk);
    EXPECT_EQ(HexString(sig), c.sig);
    EXPECT_TRUE(VerifyEd25519(pk, msg, sig));
  }
}

// The base point has order L, so S and S + L give the same point and the verification equation
// cannot tell them apart. Without the range rule one signature would have a second accepted form.
TEST(Ed25519, RefusesScalarAtOrAboveGroupOrder) {
  const auto seed = Seed("2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a");
  const std::vector<uint8_t> msg = FromHex("00112233445566778899aabbccddeeff");
  const auto pk = Ed25519PublicKeyFromSeed(seed);
  const auto s = SignEd25519(seed, msg);
  const std::vector<uint8_t> sig(s.begin(), s.end());
  // The unaltered signature has to pass first, or the refusals below would prove nothing.
  ASSERT_TRUE(VerifyEd25519(pk, msg, sig));

  // S + L is congruent to S: only the range rule refuses it.
  EXPECT_EQ(VerifyEd25519(pk, msg, WithScalarPlusL(sig)).reason, Verdict::Reason::Invalid);
  // S = L exactly, and the largest 256-bit value.
  auto atL = sig;
  const auto l = FromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // R in the first 32 bytes stays as it was; only the scalar half is replaced.
  std::copy(l.begin(), l.end(), atL.begin() + 32);
  EXPECT_EQ(VerifyEd25519(pk, msg, atL).reason, Verdict::Reason::Invalid);
  auto top = sig;
  std::fill(top.begin() + 32, top.end(), 0xff);
  EXPECT_EQ(VerifyEd25519(pk, msg, top).reason, Verdict::Reason::Invalid);
}

// What the ledger signs is the 32 raw bytes of a transaction hash.
TEST(Ed25519, SignatureOverHashBytesDoesNotCoverItsHexText) {
  const auto seed = Seed("7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c");
  const auto pk = Ed25519PublicKeyFromSeed(seed);
  const Digest hash = HashSHA3_256("a transaction");
  const auto sig = SignEd25519(seed, hash);
  EXPECT_TRUE(VerifyEd25519(pk, hash, sig));
  // The digest's 32 bytes become 64 hex characters, which is a different message to the verifier.
  // Signer and verifier must therefore agree on the raw form.
  const std::string hex = HexString(hash);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_FALSE(VerifyEd25519(
      pk, std::span(reinterpret_cast<const uint8_t*>(hex.data()), hex.size()), sig));
}

// The identity point as key with R = identity and S = 0 satisfies RFC 8032's
// equation for every message; the library refuses small-order keys, and so
// do we.
TEST(Ed25519, RefusesSmallOrderPublicKey) {
  std::vector<uint8_t> pk(32, 0);
  // A point is encoded as its y coordinate, lowest byte first, with the sign of x in the top bit.
  // The identity has x = 0 and y = 1, hence a single 01 followed by zeros; R below gets the same
  // encoding.
  pk[0] = 0x01;
  std::vector<uint8_t> sig(64, 0);
  sig[0] = 0x01;
  EXPECT_FALSE(VerifyEd25519(pk, FromHex("00"), sig));
}

}  // namespace
}  // namespace vlt::crypto
