/*
 * Checks VerifySignature with recorded vectors and with inputs built to be refused. A key type
 * code picks the scheme, and the returned Verdict is compared by its reason, key type and text.
 * Vectors from the JSON file drive the dispatch tests, while the size tests pass zero-filled
 * buffers because only the lengths matter there. The tests share no mutable state, so they can run
 * in any order.
 */
#include "crypto/signatures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/signature_vectors.h"

namespace vlt::crypto {
namespace {

using testing::LoadSignatureVectors;
using testing::SignatureVector;

struct Scheme {
  // Passed to VerifySignature, while vectors is the scheme's key in signatures.json and must match
  // it exactly.
  uint8_t keyType;
  const char* vectors;
};
constexpr Scheme kSchemes[] = {
    {KeyTypeMLDSA44, "mldsa44"}, {KeyTypeFalcon512, "falcon512"}, {KeyTypeEd25519, "ed25519"}};

// Pins the numbers themselves: the other tests use the constants by name and would still pass if
// two codes were swapped.
TEST(VerifySignature, KeyTypeCodes) {
  EXPECT_EQ(KeyTypeMLDSA44, 0);
  EXPECT_EQ(KeyTypeFalcon512, 1);
  EXPECT_EQ(KeyTypeEd25519, 2);
}

TEST(VerifySignature, DispatchesEveryVectorToItsScheme) {
  for (const auto& scheme : kSchemes) {
    // The loader throws when a scheme has no entries, so this loop cannot pass by running zero
    // times.
    for (const auto& v : LoadSignatureVectors(scheme.vectors)) {
      const Verdict got = VerifySignature(scheme.keyType, v.pk, v.msg, v.sig);
      // A vector marked invalid must still have accepted lengths, since a size reason would not
      // equal Invalid.
      EXPECT_EQ(got.reason, v.valid ? Verdict::Reason::Valid : Verdict::Reason::Invalid)
          << scheme.vectors << ": " << v.note;
      EXPECT_EQ(got.keyType, scheme.keyType);
      // The text stays empty for a failed verification too; the reason alone tells it from a valid
      // one.
      EXPECT_EQ(got.Text(), "");
    }
  }
}

// A valid triple under another scheme's code reaches that scheme's size
// check, which is how a wrong dispatch would show.
TEST(VerifySignature, ValidTripleUnderAnotherKeyTypeIsRefusedBySizeCheck) {
  struct Case {
    const char* vectors;
    uint8_t keyType;
    std::string line;
  };
  const Case cases[] = {
      {"falcon512", KeyTypeEd25519, "Invalid Ed25519 public key size: 897 (expected 32)"},
      {"falcon512", KeyTypeMLDSA44, "Invalid ML-DSA-44 public key size: 897 (expected 1312)"},
      {"ed25519", KeyTypeFalcon512, "Invalid Falcon-512 public key size: 32 (expected 897)"},
      {"ed25519", KeyTypeMLDSA44, "Invalid ML-DSA-44 public key size: 32 (expected 1312)"},
      {"mldsa44", KeyTypeFalcon512, "Invalid Falcon-512 public key size: 1312 (expected 897)"},
      {"mldsa44", KeyTypeEd25519, "Invalid Ed25519 public key size: 1312 (expected 32)"},
  };
  for (const auto& c : cases) {
    SignatureVector valid;
    for (auto& v : LoadSignatureVectors(c.vectors)) {
      if (v.valid) {
        // Moving out of the loop's temporary list keeps the triple alive after the list is
        // destroyed.
        valid = std::move(v);
        break;
      }
    }
    // An empty key here means the scheme had no entry marked valid.
    ASSERT_FALSE(valid.pk.empty()) << c.vectors;
    const Verdict got = VerifySignature(c.keyType, valid.pk, valid.msg, valid.sig);
    EXPECT_EQ(got.reason, Verdict::Reason::PublicKeySize) << c.line;
    EXPECT_EQ(got.Text(), c.line);
  }
}

// The verdict carries what the line says: which scheme, which length was
// wrong, the length found and the lengths the scheme takes.
TEST(VerifySignature, SizeVerdictsOfEachScheme) {
  using R = Verdict::Reason;
  struct Case {
    uint8_t keyType;
    size_t pkSize, sigSize;
    R reason;
    // The two bounds are equal for a fixed length; Falcon-512 signatures take 600 to 700 bytes, so
    // 599 is one below the range.
    size_t size, expectedMin, expectedMax;
    std::string line;
  };
  const Case cases[] = {
      {KeyTypeMLDSA44, 1312, 0, R::SignatureSize, 0, 2420, 2420,
       "Invalid ML-DSA-44 signature size: 0 (expected 2420)"},
      {KeyTypeMLDSA44, 1311, 2420, R::PublicKeySize, 1311, 1312, 1312,
       "Invalid ML-DSA-44 public key size: 1311 (expected 1312)"},
      {KeyTypeFalcon512, 897, 599, R::SignatureSize, 599, 600, 700,
       "Invalid Falcon-512 signature size: 599 (expected 600-700)"},
      {KeyTypeFalcon512, 896, 650, R::PublicKeySize, 896, 897, 897,
       "Invalid Falcon-512 public key size: 896 (expected 897)"},
      {KeyTypeEd25519, 31, 64, R::PublicKeySize, 31, 32, 32,
       "Invalid Ed25519 public key size: 31 (expected 32)"},
      {KeyTypeEd25519, 32, 63, R::SignatureSize, 63, 64, 64,
       "Invalid Ed25519 signature size: 63 (expected 64)"},
      // Both wrong: the key is reported.
      {KeyTypeEd25519, 0, 0, R::PublicKeySize, 0, 32, 32,
       "Invalid Ed25519 public key size: 0 (expected 32)"},
  };
  const std::vector<uint8_t> msg(32, 0);
  for (const auto& c : cases) {
    const Verdict got = VerifySignature(c.keyType, std::vector<uint8_t>(c.pkSize, 0), msg,
                                        std::vector<uint8_t>(c.sigSize, 0));
    EXPECT_FALSE(got) << c.line;
    EXPECT_TRUE(got.Malformed()) << c.line;
    EXPECT_EQ(got.reason, c.reason) << c.line;
    EXPECT_EQ(got.keyType, c.keyType) << c.line;
    EXPECT_EQ(got.size, c.size) << c.line;
    EXPECT_EQ(got.expectedMin, c.expectedMin) << c.line;
    EXPECT_EQ(got.expectedMax, c.expectedMax) << c.line;
    EXPECT_EQ(got.Text(), c.line);
  }
}

TEST(VerifySignature, UnknownKeyTypeNamesItsCode) {
  // Even a triple that is valid under some scheme is refused.
  const auto ed = LoadSignatureVectors("ed25519");
  // Relies on file order: the first ed25519 entry must be a valid one.
  ASSERT_TRUE(ed.at(0).valid);
  // 3 is the first code past the known ones; 128 and 255 would turn negative if the code passed
  // through a signed 8-bit type, failing the keyType and text checks.
  for (int code : {3, 4, 127, 128, 255}) {
    const Verdict got =
        VerifySignature(static_cast<uint8_t>(code), ed[0].pk, ed[0].msg, ed[0].sig);
    EXPECT_FALSE(got);
    EXPECT_TRUE(got.Malformed());
    EXPECT_EQ(got.reason, Verdict::Reason::UnknownKeyType);
    EXPECT_EQ(got.keyType, code);
    EXPECT_EQ(got.Text(), "Unknown signature algorithm: " + std::to_string(code));
  }
}

}  // namespace
}  // namespace vlt::crypto
