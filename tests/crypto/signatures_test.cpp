#include "crypto/signatures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/plain_log.h"
#include "crypto/signature_vectors.h"
#include "log/plain.h"

namespace vlt::crypto {
namespace {

using testing::LoadSignatureVectors;
using testing::SignatureVector;

struct Scheme {
  uint8_t keyType;
  const char* vectors;
};
constexpr Scheme kSchemes[] = {
    {KeyTypeMLDSA44, "mldsa44"}, {KeyTypeFalcon512, "falcon512"}, {KeyTypeEd25519, "ed25519"}};

TEST(VerifySignature, KeyTypeCodes) {
  EXPECT_EQ(KeyTypeMLDSA44, 0);
  EXPECT_EQ(KeyTypeFalcon512, 1);
  EXPECT_EQ(KeyTypeEd25519, 2);
}

TEST(VerifySignature, DispatchesEveryVectorToItsScheme) {
  for (const auto& scheme : kSchemes) {
    testutil::PlainLogCapture log;
    for (const auto& v : LoadSignatureVectors(scheme.vectors)) {
      EXPECT_EQ(VerifySignature(scheme.keyType, v.pk, v.msg, v.sig), v.valid)
          << scheme.vectors << ": " << v.note;
    }
    EXPECT_TRUE(log.lines().empty()) << scheme.vectors;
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
        valid = std::move(v);
        break;
      }
    }
    ASSERT_FALSE(valid.pk.empty()) << c.vectors;
    testutil::PlainLogCapture log;
    EXPECT_FALSE(VerifySignature(c.keyType, valid.pk, valid.msg, valid.sig)) << c.line;
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
  }
}

TEST(VerifySignature, SizeLinesOfEachScheme) {
  struct Case {
    uint8_t keyType;
    size_t pkSize, sigSize;
    std::string line;
  };
  const Case cases[] = {
      {KeyTypeMLDSA44, 1312, 0, "Invalid ML-DSA-44 signature size: 0 (expected 2420)"},
      {KeyTypeMLDSA44, 1311, 2420, "Invalid ML-DSA-44 public key size: 1311 (expected 1312)"},
      {KeyTypeFalcon512, 897, 599, "Invalid Falcon-512 signature size: 599 (expected 600-700)"},
      {KeyTypeEd25519, 31, 64, "Invalid Ed25519 public key size: 31 (expected 32)"},
      {KeyTypeEd25519, 32, 63, "Invalid Ed25519 signature size: 63 (expected 64)"},
  };
  const std::vector<uint8_t> msg(32, 0);
  for (const auto& c : cases) {
    testutil::PlainLogCapture log;
    EXPECT_FALSE(VerifySignature(c.keyType, std::vector<uint8_t>(c.pkSize, 0), msg,
                                 std::vector<uint8_t>(c.sigSize, 0)));
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
  }
}

TEST(VerifySignature, UnknownKeyTypeLogsItsCode) {
  // Even a triple that is valid under some scheme is refused.
  const auto ed = LoadSignatureVectors("ed25519");
  ASSERT_TRUE(ed.at(0).valid);
  for (int code : {3, 4, 127, 128, 255}) {
    testutil::PlainLogCapture log;
    EXPECT_FALSE(VerifySignature(static_cast<uint8_t>(code), ed[0].pk, ed[0].msg, ed[0].sig));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Unknown signature algorithm: " + std::to_string(code)});
  }
}

}  // namespace
}  // namespace vlt::crypto
