#include "crypto/falcon512.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/signature_vectors.h"

namespace vlt::crypto {
namespace {

using falcon512::kN;
using falcon512::kNonceSize;
using falcon512::kQ;
using testing::LoadSignatureVectors;
using testing::SignatureVector;

constexpr size_t kBodyOffset = 1 + kNonceSize;

// The compressed encoding, written independently of the decoder: per
// coefficient a sign bit, 7 low bits, then |s| >> 7 zeros and a 1. With
// `negativeZeroAt` >= 0, that coefficient (which must be 0) is written with
// its sign bit set.
struct Encoded {
  std::vector<uint8_t> bytes;
  size_t bits = 0;
};
Encoded Compress(const std::vector<int>& s, int negativeZeroAt = -1) {
  Encoded e;
  auto put = [&e](int bit) {
    if (e.bits % 8 == 0) e.bytes.push_back(0);
    if (bit) e.bytes.back() |= static_cast<uint8_t>(0x80 >> (e.bits % 8));
    ++e.bits;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const int m = s[i] < 0 ? -s[i] : s[i];
    put(s[i] < 0 || static_cast<int>(i) == negativeZeroAt);
    for (int b = 6; b >= 0; --b) put((m >> b) & 1);
    for (int k = 0; k < (m >> 7); ++k) put(0);
    put(1);
  }
  return e;
}

std::vector<int> Decompressed(std::span<const uint8_t> body) {
  std::array<int16_t, kN> s2{};
  EXPECT_TRUE(falcon512::DecompressS2(body, s2));
  return std::vector<int>(s2.begin(), s2.end());
}

std::vector<SignatureVector> ValidVectors() {
  std::vector<SignatureVector> out;
  for (auto& v : LoadSignatureVectors("falcon512")) {
    if (v.valid) out.push_back(std::move(v));
  }
  return out;
}

std::vector<uint8_t> WithBody(const std::vector<uint8_t>& sig, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out(sig.begin(), sig.begin() + kBodyOffset);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Well-sized vectors: a refusal is Invalid, never one of the malformed reasons.
TEST(Falcon512, EveryVectorGivesItsExpectedAnswer) {
  const auto vectors = LoadSignatureVectors("falcon512");
  for (const auto& v : vectors) {
    EXPECT_EQ(VerifyFalcon512(v.pk, v.msg, v.sig).reason,
              v.valid ? Verdict::Reason::Valid : Verdict::Reason::Invalid)
        << v.note;
  }
}

// Signatures from the independent signer kept for other tests' fixtures
// (scripts/make-falcon-fixtures.sh): they must verify here, and only over
// their own message.
TEST(Falcon512, CommittedFixturesVerify) {
  const auto fixtures = testing::ReadSignatureVectors(
      vlt::testutil::TestDataDir() + "/falcon512-fixtures.json", "falcon512");
  for (const auto& f : fixtures) {
    EXPECT_TRUE(VerifyFalcon512(f.pk, f.msg, f.sig)) << f.note;
    auto other = f.msg;
    other[0] ^= 0x80;
    EXPECT_FALSE(VerifyFalcon512(f.pk, other, f.sig)) << f.note;
  }
}

TEST(Falcon512, SizeChecksRefuseWithTheirReason) {
  struct Case {
    size_t pkSize, sigSize;
    std::string line;  // empty: the size checks pass
  };
  const Case cases[] = {
      {897, 599, "Invalid Falcon-512 signature size: 599 (expected 600-700)"},
      {897, 701, "Invalid Falcon-512 signature size: 701 (expected 600-700)"},
      {897, 0, "Invalid Falcon-512 signature size: 0 (expected 600-700)"},
      {897, 600, ""},
      {897, 700, ""},
      {896, 650, "Invalid Falcon-512 public key size: 896 (expected 897)"},
      {898, 650, "Invalid Falcon-512 public key size: 898 (expected 897)"},
      {0, 650, "Invalid Falcon-512 public key size: 0 (expected 897)"},
      // Both wrong: only the key is reported.
      {32, 64, "Invalid Falcon-512 public key size: 32 (expected 897)"},
  };
  const std::vector<uint8_t> msg(32, 0xab);
  for (const auto& c : cases) {
    std::vector<uint8_t> pk(c.pkSize, 0);
    if (!pk.empty()) pk[0] = 0x09;
    std::vector<uint8_t> sig(c.sigSize, 0);
    if (!sig.empty()) sig[0] = 0x39;
    const Verdict v = VerifyFalcon512(pk, msg, sig);
    EXPECT_FALSE(v) << c.pkSize << "/" << c.sigSize;
    EXPECT_EQ(v.Malformed(), !c.line.empty()) << c.pkSize << "/" << c.sigSize;
    EXPECT_EQ(v.Text(), c.line);
  }
}

TEST(Falcon512, RefusesWrongHeaders) {
  const SignatureVector v = ValidVectors().at(0);
  ASSERT_TRUE(VerifyFalcon512(v.pk, v.msg, v.sig));
  for (uint8_t header : {0x00, 0x08, 0x0a, 0x89}) {
    auto pk = v.pk;
    pk[0] = header;
    EXPECT_FALSE(VerifyFalcon512(pk, v.msg, v.sig)) << int(header);
  }
  // 0x59: uncompressed encoding of logn 9; 0x29: the padded one of a
  // different format; 0x3a: logn 10.
  for (uint8_t header : {0x29, 0x38, 0x3a, 0x59, 0xb9}) {
    auto sig = v.sig;
    sig[0] = header;
    EXPECT_FALSE(VerifyFalcon512(v.pk, v.msg, sig)) << int(header);
  }
}

// A coefficient of h written as h_i + q is congruent to h_i, so only the
// range check stands between it and a signature that verifies.
TEST(Falcon512, RefusesPublicKeyCoefficientAtOrAboveQ) {
  const SignatureVector v = ValidVectors().at(0);
  // Coefficient i occupies bits [14i, 14i + 14) after the header byte.
  auto get = [](const std::vector<uint8_t>& pk, int i) {
    uint32_t x = 0;
    for (int b = 0; b < 14; ++b) {
      const size_t bit = 14 * i + b;
      x = x << 1 | ((pk[1 + bit / 8] >> (7 - bit % 8)) & 1);
    }
    return x;
  };
  auto set = [](std::vector<uint8_t>& pk, int i, uint32_t x) {
    for (int b = 0; b < 14; ++b) {
      const size_t bit = 14 * i + b;
      const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
      if ((x >> (13 - b)) & 1) pk[1 + bit / 8] |= mask;
      else pk[1 + bit / 8] &= static_cast<uint8_t>(~mask);
    }
  };
  // One coefficient per position within a 7-byte group of four.
  int tested = 0;
  for (int i = 0; i < kN && tested < 4; ++i) {
    const uint32_t h = get(v.pk, i);
    if (i % 4 != tested || h + kQ >= (1u << 14)) continue;
    auto pk = v.pk;
    set(pk, i, h + kQ);
    EXPECT_NE(pk, v.pk);
    EXPECT_FALSE(VerifyFalcon512(pk, v.msg, v.sig)) << "coefficient " << i;
    ++tested;
  }
  EXPECT_EQ(tested, 4);
  // And the top of the range: 16383 is refused too, though no signature can
  // be checked against that key.
  auto pk = v.pk;
  set(pk, 7, 0x3fff);
  EXPECT_FALSE(VerifyFalcon512(pk, v.msg, v.sig));
}

TEST(Falcon512, CompressedEncodingRoundTripsAgainstIndependentEncoder) {
  for (const auto& v : ValidVectors()) {
    const std::span<const uint8_t> body(v.sig.begin() + kBodyOffset, v.sig.end());
    const Encoded e = Compress(Decompressed(body));
    // The vectors carry the shortest encoding: no padding bytes.
    EXPECT_EQ(e.bytes, std::vector<uint8_t>(body.begin(), body.end())) << v.note;
  }
}

// Each variant starts from a valid signature; the decoder must take or
// refuse it exactly as the encoding rules say.
TEST(Falcon512, EncodingVariantsOfAValidSignature) {
  const auto valid = ValidVectors();
  ASSERT_FALSE(valid.empty());
  int withZero = 0;  // signatures with a zero coefficient to re-sign as -0
  for (const auto& v : valid) {
    const std::vector<uint8_t> body(v.sig.begin() + kBodyOffset, v.sig.end());
    const std::vector<int> s2 = Decompressed(body);
    const Encoded e = Compress(s2);
    int zeroAt = -1;
    for (int i = 0; i < kN && zeroAt < 0; ++i) {
      if (s2[i] == 0) zeroAt = i;
    }

    struct Variant {
      std::string name;
      std::vector<uint8_t> body;
      bool valid;
    };
    std::vector<Variant> variants;
    auto padded = [&](size_t total) {
      auto b = body;
      b.resize(total - kBodyOffset, 0);
      return b;
    };
    variants.push_back({"one zero byte appended", padded(v.sig.size() + 1), true});
    variants.push_back({"zero-padded to 666 bytes", padded(666), true});
    variants.push_back({"zero-padded to 667 bytes", padded(667), false});
    {
      auto b = padded(v.sig.size() + 3);
      b.back() = 0x01;
      variants.push_back({"non-zero byte after the padding", b, false});
    }
    {
      auto b = body;
      b.pop_back();
      variants.push_back({"last byte missing", b, false});
    }
    if (e.bits % 8 != 0) {
      auto b = body;
      b.back() |= 0x01;
      variants.push_back({"padding bit set in the last byte", b, false});
    }
    if (zeroAt >= 0) {
      variants.push_back({"negative zero", Compress(s2, zeroAt).bytes, false});
      ++withZero;
    }

    for (const auto& var : variants) {
      EXPECT_EQ(bool(VerifyFalcon512(v.pk, v.msg, WithBody(v.sig, var.body))), var.valid)
          << v.note << ": " << var.name;
    }
  }
  EXPECT_GT(withZero, 0);
}

TEST(Falcon512, DecoderMagnitudeLimits) {
  struct Case {
    int value;
    bool ok;
  };
  const Case cases[] = {{0, true},     {127, true},   {128, true},   {-128, true},
                        {2047, true},  {-2047, true}, {2048, false}, {-2048, false},
                        {4095, false}};
  for (const auto& c : cases) {
    for (int at : {0, 200, kN - 1}) {
      std::vector<int> s(kN, 1);
      s[at] = c.value;
      const Encoded e = Compress(s);
      std::array<int16_t, kN> out{};
      ASSERT_EQ(falcon512::DecompressS2(e.bytes, out), c.ok) << c.value << " at " << at;
      if (c.ok) {
        EXPECT_EQ(out[at], c.value);
      }
    }
  }
}

TEST(Falcon512, DecoderRefusesOversizedAndShortBodies) {
  std::array<int16_t, kN> out{};
  const Encoded zeros = Compress(std::vector<int>(kN, 0));  // 512 * 9 bits = 576 bytes
  ASSERT_EQ(zeros.bytes.size(), 576u);
  EXPECT_TRUE(falcon512::DecompressS2(zeros.bytes, out));
  auto b = zeros.bytes;
  b.resize(falcon512::kMaxCompressedSize, 0);
  EXPECT_TRUE(falcon512::DecompressS2(b, out));
  b.push_back(0);
  EXPECT_FALSE(falcon512::DecompressS2(b, out));
  for (size_t n : {0, 1, 100, 575}) {
    EXPECT_FALSE(falcon512::DecompressS2(std::span(zeros.bytes).first(n), out)) << n;
  }
  // All zero bits: an unending unary run, refused at the magnitude limit.
  EXPECT_FALSE(falcon512::DecompressS2(std::vector<uint8_t>(600, 0), out));
}

TEST(Falcon512, SignatureDoesNotCarryOverToOtherKeysOrMessages) {
  const auto valid = ValidVectors();
  ASSERT_GE(valid.size(), 2u);
  EXPECT_FALSE(VerifyFalcon512(valid[1].pk, valid[0].msg, valid[0].sig));
  EXPECT_FALSE(VerifyFalcon512(valid[0].pk, valid[1].msg, valid[0].sig));
  auto longer = valid[0].msg;
  longer.push_back(0);
  EXPECT_FALSE(VerifyFalcon512(valid[0].pk, longer, valid[0].sig));
  auto nonce = valid[0].sig;
  nonce[1 + kNonceSize - 1] ^= 0x01;
  EXPECT_FALSE(VerifyFalcon512(valid[0].pk, valid[0].msg, nonce));
}

}  // namespace
}  // namespace vlt::crypto
