#include "crypto/mldsa44.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_paths.h"
#include "crypto/hash.h"
#include "crypto/keccak.h"
#include "crypto/mldsa44_internal.h"

namespace vlt::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Unhex(std::string_view hex) {
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("bad hex digit");
  };
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

// The vector files are lists of flat records under one key:
// {"section": [{"key": "text" | true | false, ...}, ...]}. This reads just
// that shape; values come back as their text ("true" for the literal).
using Record = std::map<std::string, std::string>;

std::vector<Record> ReadRecords(const std::string& file, const std::string& section) {
  std::ifstream in(vlt::testutil::TestDataDir() + "/" + file);
  if (!in) throw std::runtime_error("cannot open " + file);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  size_t p = text.find("\"" + section + "\"");
  if (p == std::string::npos) throw std::runtime_error("no section " + section);
  p = text.find('[', p);
  auto skipSpace = [&] {
    while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
  };
  auto readString = [&] {
    if (text.at(p) != '"') throw std::runtime_error("expected a string");
    const size_t end = text.find('"', p + 1);
    std::string s = text.substr(p + 1, end - p - 1);
    p = end + 1;
    return s;
  };
  std::vector<Record> records;
  ++p;
  for (;;) {
    skipSpace();
    if (text.at(p) == ']') break;
    if (text.at(p) == ',') { ++p; continue; }
    if (text.at(p) != '{') throw std::runtime_error("expected a record");
    ++p;
    Record r;
    for (;;) {
      skipSpace();
      if (text.at(p) == '}') { ++p; break; }
      if (text.at(p) == ',') { ++p; continue; }
      std::string key = readString();
      skipSpace();
      if (text.at(p) != ':') throw std::runtime_error("expected ':'");
      ++p;
      skipSpace();
      if (text.at(p) == '"') {
        r[key] = readString();
      } else {
        const size_t end = text.find_first_of(",}", p);
        std::string literal = text.substr(p, end - p);
        while (!literal.empty() && std::isspace(static_cast<unsigned char>(literal.back()))) literal.pop_back();
        r[key] = literal;
        p = end;
      }
    }
    records.push_back(std::move(r));
  }
  return records;
}

// Every test runs on each kernel path the CPU has.
class MLDSA44 : public ::testing::TestWithParam<mldsa44::KernelPath> {
 protected:
  void SetUp() override {
    if (!mldsa44::PathSupported(GetParam())) GTEST_SKIP() << "this CPU lacks the instructions of this path";
    mldsa44::LimitKernels(GetParam());
    ASSERT_EQ(&mldsa44::ActiveKernels(), &mldsa44::KernelsFor(GetParam()));
  }
  void TearDown() override {
    mldsa44::ForcePortableKernels(false);
    UseKeccakF1600Variant(nullptr);
  }
};

std::string PathName(const ::testing::TestParamInfo<mldsa44::KernelPath>& info) {
  switch (info.param) {
    case mldsa44::KernelPath::kPortable: return "Portable";
    case mldsa44::KernelPath::kAvx2: return "Avx2";
    case mldsa44::KernelPath::kAvx512: return "Avx512";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Paths, MLDSA44,
                         ::testing::Values(mldsa44::KernelPath::kPortable, mldsa44::KernelPath::kAvx2,
                                           mldsa44::KernelPath::kAvx512),
                         PathName);

MLDSA44KeyPair KeyFromSeed(uint8_t fill) {
  std::array<uint8_t, kMLDSA44SeedSize> seed;
  seed.fill(fill);
  return MLDSA44KeyGen(seed);
}

Bytes SignOrDie(const MLDSA44KeyPair& kp, const Bytes& msg, bool deterministic) {
  auto sig = MLDSA44Sign(kp.secretKey.bytes(), msg, deterministic);
  if (!sig.ok()) throw std::runtime_error(sig.error().message());
  return std::move(sig).value();
}

// On each kernel path, with each build of the one-state permutation this
// CPU has (the run-time choice would otherwise only ever test the fastest).
TEST_P(MLDSA44, VerificationVectors) {
  const auto vectors = ReadRecords("signatures.json", "mldsa44");
  ASSERT_FALSE(vectors.empty());
  for (const KeccakVariant& keccak : KeccakF1600Variants()) {
    UseKeccakF1600Variant(keccak.permute);
    for (const Record& v : vectors) {
      const Bytes pk = Unhex(v.at("pk")), msg = Unhex(v.at("msg")), sig = Unhex(v.at("sig"));
      // Well-sized: a refusal is Invalid, never one of the malformed reasons.
      EXPECT_EQ(VerifyMLDSA44(pk, msg, sig).reason, v.at("valid") == "true"
                                                        ? Verdict::Reason::Valid
                                                        : Verdict::Reason::Invalid)
          << v.at("note") << " msg " << v.at("msg") << " keccak " << keccak.name;
    }
  }
  UseKeccakF1600Variant(nullptr);
}

TEST_P(MLDSA44, KeyGenAndDeterministicSigningVectors) {
  const auto cases = ReadRecords("mldsa44-keygen-sign.json", "cases");
  ASSERT_FALSE(cases.empty());
  for (const Record& c : cases) {
    const Bytes seed = Unhex(c.at("seed")), msg = Unhex(c.at("msg"));
    ASSERT_EQ(seed.size(), kMLDSA44SeedSize);
    const MLDSA44KeyPair kp = MLDSA44KeyGen(std::span<const uint8_t, kMLDSA44SeedSize>(seed.data(), seed.size()));
    EXPECT_EQ(HexString(kp.publicKey), c.at("pk")) << "seed " << c.at("seed");
    EXPECT_EQ(HexString(kp.secretKey.bytes()), c.at("sk")) << "seed " << c.at("seed");
    const Bytes sig = SignOrDie(kp, msg, /*deterministic=*/true);
    EXPECT_EQ(HexString(sig), c.at("sig_deterministic")) << "seed " << c.at("seed");
    EXPECT_TRUE(VerifyMLDSA44(kp.publicKey, msg, sig));
  }
}

TEST_P(MLDSA44, HedgedSignaturesDifferAndVerify) {
  std::array<uint8_t, kMLDSA44SeedSize> seed;
  ASSERT_EQ(RAND_bytes(seed.data(), seed.size()), 1);
  const MLDSA44KeyPair kp = MLDSA44KeyGen(seed);
  for (const Bytes& msg : {Bytes{}, Bytes(32, 0xab), Bytes(5000, 7)}) {
    const Bytes a = SignOrDie(kp, msg, false), b = SignOrDie(kp, msg, false);
    ASSERT_EQ(a.size(), kMLDSA44SignatureSize);
    EXPECT_NE(a, b) << "fresh randomness per signature";
    EXPECT_TRUE(VerifyMLDSA44(kp.publicKey, msg, a));
    EXPECT_TRUE(VerifyMLDSA44(kp.publicKey, msg, b));
    EXPECT_EQ(SignOrDie(kp, msg, true), SignOrDie(kp, msg, true));
  }
}

// Flipping any one bit of the message, the signature or the key must fail.
// Positions cover c~, every z polynomial, the hints, rho and every t1.
TEST_P(MLDSA44, TamperedInputsAreRefused) {
  const MLDSA44KeyPair kp = KeyFromSeed(0x42);
  const Bytes msg(32, 0x5a);
  const Bytes sig = SignOrDie(kp, msg, true);
  const Bytes pk(kp.publicKey.begin(), kp.publicKey.end());
  ASSERT_TRUE(VerifyMLDSA44(pk, msg, sig));

  for (size_t bit : {0u, 7u, 255u}) {
    Bytes m = msg;
    m[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_EQ(VerifyMLDSA44(pk, m, sig).reason, Verdict::Reason::Invalid) << "message bit " << bit;
  }
  Bytes longer = msg;
  longer.push_back(0);
  EXPECT_EQ(VerifyMLDSA44(pk, longer, sig).reason, Verdict::Reason::Invalid);
  for (size_t byte : {0u, 31u, 32u, 600u, 1200u, 1800u, 2335u, 2400u, 2419u}) {
    Bytes s = sig;
    s[byte] ^= 0x10;
    EXPECT_EQ(VerifyMLDSA44(pk, msg, s).reason, Verdict::Reason::Invalid) << "signature byte " << byte;
  }
  for (size_t byte : {0u, 31u, 32u, 400u, 700u, 1000u, 1311u}) {
    Bytes k = pk;
    k[byte] ^= 0x01;
    EXPECT_EQ(VerifyMLDSA44(k, msg, sig).reason, Verdict::Reason::Invalid) << "public key byte " << byte;
  }
  const MLDSA44KeyPair other = KeyFromSeed(0x43);
  EXPECT_EQ(VerifyMLDSA44(other.publicKey, msg, sig).reason, Verdict::Reason::Invalid);
}

// Encodings the standard refuses. The first three leave the decoded hint
// set unchanged, so a lenient decoder would accept the signature: only the
// encoding rules refuse them. The rest break the count rules or put z at the
// edges of its range.
TEST_P(MLDSA44, MalformedEncodingsAreRefused) {
  const MLDSA44KeyPair kp = KeyFromSeed(0x07);
  const Bytes msg = {1, 2, 3};
  // Find a deterministic signature whose hints allow every mutation below:
  // some polynomial with two or more hints, fewer than omega in total.
  Bytes sig;
  Bytes m = msg;
  constexpr size_t kHints = kMLDSA44SignatureSize - 84;  // omega + k bytes
  auto count = [&](const Bytes& s, size_t i) { return s[kHints + 80 + i]; };
  for (int attempt = 0; attempt < 64; ++attempt, ++m[0]) {
    sig = SignOrDie(kp, m, true);
    const size_t total = count(sig, 3);
    bool pair = count(sig, 0) >= 2;
    for (size_t i = 1; i < 4; ++i) pair = pair || count(sig, i) - count(sig, i - 1) >= 2;
    if (pair && total < 80) break;
  }
  ASSERT_TRUE(VerifyMLDSA44(kp.publicKey, m, sig));
  const size_t total = count(sig, 3);
  size_t poly = 4, first = 0;
  for (size_t i = 0; i < 4 && poly == 4; ++i) {
    first = i == 0 ? 0 : count(sig, i - 1);
    if (count(sig, i) - first >= 2) poly = i;
  }
  ASSERT_LT(poly, 4u) << "no polynomial with two hints";
  ASSERT_LT(total, 80u);

  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
  };
  const std::vector<Case> cases = {
      {"nonzero unused slot", [&](Bytes& s) { s[kHints + total] = 1; }},
      {"indices out of order",
       [&](Bytes& s) { std::swap(s[kHints + first], s[kHints + first + 1]); }},
      {"repeated index",
       [&](Bytes& s) {
         // Duplicate the first index of `poly`, shifting the rest up.
         for (size_t j = total; j > first; --j) s[kHints + j] = s[kHints + j - 1];
         for (size_t i = poly; i < 4; ++i) ++s[kHints + 80 + i];
       }},
      {"decreasing counts", [&](Bytes& s) { s[kHints + 80 + 1] = static_cast<uint8_t>(s[kHints + 80] - 1); }},
      {"count above omega", [&](Bytes& s) { s[kHints + 80 + 3] = 81; }},
      {"count 255", [&](Bytes& s) { s[kHints + 80 + 0] = 255; }},
      {"z coefficient at gamma1 - beta",
       [&](Bytes& s) {
         // The first coefficient is 18 bits at byte 32: gamma1 - z = beta.
         s[32] = 78;
         s[33] = 0;
         s[34] = static_cast<uint8_t>(s[34] & 0xfc);
       }},
      {"z coefficient at -gamma1 + 1",
       [&](Bytes& s) {
         s[32] = 0xff;
         s[33] = 0xff;
         s[34] = static_cast<uint8_t>(s[34] | 0x03);
       }},
  };
  for (const Case& c : cases) {
    Bytes s = sig;
    c.mutate(s);
    ASSERT_NE(s, sig) << c.name;
    EXPECT_EQ(VerifyMLDSA44(kp.publicKey, m, s).reason, Verdict::Reason::Invalid) << c.name;
  }
}

TEST(MLDSA44Sizes, WrongSizesAreRefusedWithTheirReason) {
  const MLDSA44KeyPair kp = KeyFromSeed(0x01);
  const Bytes msg(32, 1);
  Bytes sig = SignOrDie(kp, msg, true);
  struct Case {
    size_t pkSize, sigSize;
    std::string line;  // empty: well-sized
  };
  const Case cases[] = {
      {1311, 2420, "Invalid ML-DSA-44 public key size: 1311 (expected 1312)"},
      {1313, 2420, "Invalid ML-DSA-44 public key size: 1313 (expected 1312)"},
      {0, 2420, "Invalid ML-DSA-44 public key size: 0 (expected 1312)"},
      {1312, 0, "Invalid ML-DSA-44 signature size: 0 (expected 2420)"},
      {1312, 2419, "Invalid ML-DSA-44 signature size: 2419 (expected 2420)"},
      {1312, 2421, "Invalid ML-DSA-44 signature size: 2421 (expected 2420)"},
      {897, 666, "Invalid ML-DSA-44 public key size: 897 (expected 1312)"},  // only the key's line
      {1312, 2420, ""},
  };
  for (const Case& c : cases) {
    Bytes pk(kp.publicKey.begin(), kp.publicKey.end());
    Bytes s = sig;
    pk.resize(c.pkSize);
    s.resize(c.sigSize);
    const Verdict v = VerifyMLDSA44(pk, msg, s);
    EXPECT_EQ(bool(v), c.line.empty()) << c.pkSize << "/" << c.sigSize;
    EXPECT_EQ(v.Malformed(), !c.line.empty()) << c.pkSize << "/" << c.sigSize;
    EXPECT_EQ(v.Text(), c.line);
  }
}

std::vector<const mldsa44::Kernels*> KernelTables() {
  std::vector<const mldsa44::Kernels*> tables;
  for (auto path : {mldsa44::KernelPath::kPortable, mldsa44::KernelPath::kAvx2, mldsa44::KernelPath::kAvx512}) {
    if (mldsa44::PathSupported(path)) tables.push_back(&mldsa44::KernelsFor(path));
  }
  return tables;
}

// Multiplication through the transforms equals schoolbook multiplication
// in Z_q[X]/(X^256 + 1), and both kernel tables agree bit for bit.
TEST(MLDSA44Kernels, TransformsMultiplyAndAgree) {
  using namespace mldsa44;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int32_t> coeff(-(kQ - 1), kQ - 1);
  const std::vector<const Kernels*> tables = KernelTables();
  for (int round = 0; round < 20; ++round) {
    Poly a, b;
    for (size_t i = 0; i < kN; ++i) {
      a.c[i] = coeff(rng);
      b.c[i] = coeff(rng);
    }
    if (round == 0) {  // extremes
      for (size_t i = 0; i < kN; ++i) a.c[i] = b.c[i] = (i % 2) ? kQ - 1 : -(kQ - 1);
    }
    int64_t expect[kN] = {};
    for (size_t i = 0; i < kN; ++i) {
      for (size_t j = 0; j < kN; ++j) {
        const int64_t p = int64_t{a.c[i]} * b.c[j] % kQ;
        if (i + j < kN) {
          expect[i + j] = (expect[i + j] + p) % kQ;
        } else {
          expect[i + j - kN] = (expect[i + j - kN] - p) % kQ;
        }
      }
    }
    std::vector<Poly> results;
    for (const Kernels* k : tables) {
      Poly fa = a, fb = b, prod;
      k->ntt(fa);
      k->ntt(fb);
      const Poly* lhs[] = {&fa};
      const Poly* rhs[] = {&fb};
      k->pointwiseAcc(prod, lhs, rhs, 1);
      k->invNtt(prod);
      for (size_t i = 0; i < kN; ++i) {
        ASSERT_LT(std::abs(prod.c[i]), kQ);
        ASSERT_EQ(((prod.c[i] - expect[i]) % kQ + kQ) % kQ, 0) << k->name << " coefficient " << i;
      }
      results.push_back(prod);
    }
    for (size_t t = 1; t < results.size(); ++t) {
      ASSERT_EQ(0, std::memcmp(results[0].c, results[t].c, sizeof results[0].c)) << tables[t]->name;
    }
  }
}

// Every residue, with and without a hint, against the scalar definition;
// then values off the canonical range, as verification passes them.
TEST(MLDSA44Kernels, UseHintCoversEveryResidue) {
  using namespace mldsa44;
  for (const Kernels* k : KernelTables()) {
    Poly w, zero{}, w1;
    uint8_t noHints[kN] = {}, allHints[kN];
    std::memset(allHints, 1, sizeof allHints);
    for (int32_t base = 0; base < kQ; base += kN) {
      for (size_t n = 0; n < kN; ++n) w.c[n] = std::min<int32_t>(base + static_cast<int32_t>(n), kQ - 1);
      for (const uint8_t* hints : {noHints, allHints}) {
        k->useHint(w1, w, zero, hints);
        for (size_t n = 0; n < kN; ++n) {
          ASSERT_EQ(w1.c[n], UseHint(hints[n] != 0, w.c[n])) << k->name << " r=" << w.c[n] << " hint " << int{hints[n]};
        }
      }
    }
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> wDist(-(kQ - 1), kQ - 1), ctDist(-65535, 65535);
    for (int round = 0; round < 200; ++round) {
      Poly ct1;
      uint8_t hints[kN];
      for (size_t n = 0; n < kN; ++n) {
        w.c[n] = wDist(rng);
        ct1.c[n] = ctDist(rng);
        hints[n] = static_cast<uint8_t>(rng() % 3);
      }
      k->useHint(w1, w, ct1, hints);
      for (size_t n = 0; n < kN; ++n) {
        int64_t r = (int64_t{w.c[n]} - int64_t{ct1.c[n]} * 8192) % kQ;
        if (r < 0) r += kQ;
        ASSERT_EQ(w1.c[n], UseHint(hints[n] != 0, static_cast<int32_t>(r))) << k->name;
      }
    }
  }
}

TEST(MLDSA44Kernels, ChallengeProductIsNegacyclic) {
  using namespace mldsa44;
  std::mt19937 rng(99);
  for (int round = 0; round < 50; ++round) {
    // tau distinct positions, ascending, random signs; t up to 2^20 in size.
    std::vector<uint8_t> positions(kN);
    for (size_t i = 0; i < kN; ++i) positions[i] = static_cast<uint8_t>(i);
    std::shuffle(positions.begin(), positions.end(), rng);
    positions.resize(kTau);
    std::sort(positions.begin(), positions.end());
    if (round == 0) {  // the extremes of the shift: X^0 and X^255
      positions.front() = 0;
      positions.back() = 255;
    }
    Challenge c;
    int32_t dense[kN] = {};
    for (size_t i = 0; i < kTau; ++i) {
      c.pos[i] = positions[i];
      c.negative[i] = rng() & 1;
      dense[positions[i]] = c.negative[i] ? -1 : 1;
    }
    Poly t;
    for (int32_t& x : t.c) x = static_cast<int32_t>(rng() % (1 << 21)) - (1 << 20);
    int64_t expect[kN] = {};
    for (size_t i = 0; i < kN; ++i) {
      for (size_t j = 0; j < kN; ++j) {
        const int64_t p = int64_t{dense[i]} * t.c[j];
        if (i + j < kN) {
          expect[i + j] += p;
        } else {
          expect[i + j - kN] -= p;
        }
      }
    }
    for (const Kernels* k : KernelTables()) {
      Poly out;
      k->mulChallenge(out, t, c);
      for (size_t n = 0; n < kN; ++n) ASSERT_EQ(out.c[n], expect[n]) << k->name << " coefficient " << n;
    }
  }
}

// z decoding and its norm check on every table: random polynomials of
// allowed values, then each edge of the bound (either sign) placed at every
// eighth position in turn, so that each lane of a vector sees it.
TEST(MLDSA44Kernels, UnpackZChecksTheBoundInEveryLane) {
  using namespace mldsa44;
  constexpr int32_t kLimit = kGamma1 - kBeta;  // |z| must stay below this
  auto pack = [](const int32_t (&z)[kN], uint8_t* out) {
    std::memset(out, 0, kPolyZBytes + 8);
    for (size_t i = 0; i < kN; ++i) {
      const uint32_t v = static_cast<uint32_t>(kGamma1 - z[i]);
      for (size_t b = 0; b < 18; ++b) {
        if ((v >> b) & 1) out[(18 * i + b) / 8] |= static_cast<uint8_t>(1u << ((18 * i + b) % 8));
      }
    }
  };
  std::mt19937 rng(3);
  std::uniform_int_distribution<int32_t> allowed(-(kLimit - 1), kLimit - 1);
  struct Edge {
    int32_t value;
    bool ok;
  };
  const Edge edges[] = {{kLimit - 1, true}, {-(kLimit - 1), true}, {kLimit, false},
                        {-kLimit, false},   {kGamma1, false},      {-kGamma1 + 1, false}};
  for (int round = 0; round < 40; ++round) {
    int32_t z[kN];
    for (int32_t& x : z) x = allowed(rng);
    for (const Edge& e : edges) {
      const size_t lane = static_cast<size_t>(round) % 8;
      int32_t edged[kN];
      std::memcpy(edged, z, sizeof z);
      for (size_t i = lane; i < kN; i += 8 * (1 + rng() % 8)) edged[i] = e.value;
      uint8_t bytes[kPolyZBytes + 8];
      pack(edged, bytes);
      for (const Kernels* k : KernelTables()) {
        Poly out;
        ASSERT_EQ(k->unpackZ(out, bytes), e.ok) << k->name << " value " << e.value << " lane " << lane;
        if (e.ok) {
          ASSERT_EQ(0, std::memcmp(out.c, edged, sizeof edged)) << k->name;
        }
      }
    }
  }
}

// t1 decoding on every table against a bit-by-bit reading. The encoding
// ends its own heap block, so the sanitizer build sees any read past it
// (the last t1 ends the public key).
TEST(MLDSA44Kernels, UnpackT1ReadsOnlyItsBytes) {
  using namespace mldsa44;
  std::mt19937 rng(8);
  for (int round = 0; round < 20; ++round) {
    std::vector<uint8_t> bytes(kPolyT1Bytes);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(round == 0 ? 0xff : rng());
    int32_t expect[kN] = {};
    for (size_t i = 0; i < kN; ++i) {
      for (size_t b = 0; b < 10; ++b) expect[i] |= ((bytes[(10 * i + b) / 8] >> ((10 * i + b) % 8)) & 1) << b;
    }
    for (const Kernels* k : KernelTables()) {
      Poly t1;
      k->unpackT1(t1, bytes.data());
      ASSERT_EQ(0, std::memcmp(t1.c, expect, sizeof expect)) << k->name;
    }
  }
}

// The vector sampler against the scalar one on buffers crafted to reject
// often (candidates at and around q, and the top bit of each third byte set,
// which must be ignored), from several starting counts and lengths.
TEST(MLDSA44Kernels, VectorSamplingMatchesScalar) {
  using namespace mldsa44;
  if (!Avx2Supported()) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> buf(840 + 8);
    for (size_t i = 0; i + 3 <= 840; i += 3) {
      uint32_t v;
      switch (rng() % 4) {
        case 0: v = rng() & 0x7fffff; break;
        case 1: v = static_cast<uint32_t>(kQ) + rng() % (0x800000 - kQ); break;  // rejected
        case 2: v = static_cast<uint32_t>(kQ) - 1 + rng() % 2; break;            // q - 1 or q
        default: v = rng() % 1000; break;
      }
      v |= (rng() & 1) << 23;  // ignored bit
      buf[i] = static_cast<uint8_t>(v);
      buf[i + 1] = static_cast<uint8_t>(v >> 8);
      buf[i + 2] = static_cast<uint8_t>(v >> 16);
    }
    const size_t start = round % 3 == 0 ? 0 : rng() % 256;
    const size_t len = round % 2 == 0 ? 840 : 3 * (rng() % 281);
    // Past kN, a sentinel: the samplers write into matrix entries in place,
    // so a store beyond the polynomial would clobber the next entry.
    int32_t scalar[kN + 8], vector[kN + 8];
    std::fill(std::begin(scalar), std::end(scalar), -1);
    std::fill(std::begin(vector), std::end(vector), -1);
    for (size_t i = 0; i < start; ++i) scalar[i] = vector[i] = static_cast<int32_t>(i);
    const size_t a = RejectUniform(scalar, start, buf.data(), len);
    const size_t b = RejectUniformAvx2(vector, start, buf.data(), len);
    ASSERT_EQ(a, b) << "round " << round;
    ASSERT_EQ(0, std::memcmp(scalar, vector, a * sizeof(int32_t))) << "round " << round;
    for (size_t i = kN; i < kN + 8; ++i) ASSERT_EQ(vector[i], -1) << "round " << round;
  }
}

// The whole matrix, and the hashes verification takes from the same lanes,
// from every kernel table, for many seeds. The message lengths put the end
// of mu's input (64 + 2 + length bytes) before, on and after a block edge,
// and across several blocks.
TEST(MLDSA44Kernels, MatrixExpansionAgrees) {
  using namespace mldsa44;
  std::mt19937 rng(11);
  const size_t lengths[] = {0, 32, 69, 70, 71, 205, 206, 1000, 5000};
  for (int round = 0; round < 20; ++round) {
    uint8_t pk[kPublicKeyBytes], ctilde[kCTildeBytes];
    for (uint8_t& b : pk) b = static_cast<uint8_t>(rng());
    for (uint8_t& b : ctilde) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> msg(lengths[static_cast<size_t>(round) % std::size(lengths)]);
    for (uint8_t& b : msg) b = static_cast<uint8_t>(rng());

    uint8_t tr[kTrBytes];
    Shake256 h;
    h.Absorb(std::span<const uint8_t>(pk, kPublicKeyBytes));
    h.Squeeze(tr);
    VerifyHashes expect;
    const uint8_t prefix[2] = {0, 0};
    Shake256 mu;
    mu.Absorb(tr);
    mu.Absorb(prefix);
    mu.Absorb(msg);
    mu.Squeeze(expect.mu);
    Shake256 c;
    c.Absorb(ctilde);
    c.Squeeze(expect.challengeBlock);

    Matrix portable;
    PortableKernels().expandA(portable, pk);
    const VerifyInput in{pk, msg.data(), msg.size(), ctilde};
    for (const Kernels* k : KernelTables()) {
      Matrix plain, withHashes;
      VerifyHashes hashes;
      k->expandAVerify(withHashes, in, hashes);
      k->expandA(plain, pk);
      ASSERT_EQ(0, std::memcmp(&portable, &plain, sizeof portable)) << k->name;
      ASSERT_EQ(0, std::memcmp(&portable, &withHashes, sizeof portable)) << k->name;
      ASSERT_EQ(0, std::memcmp(expect.mu, hashes.mu, sizeof expect.mu)) << k->name << " length " << msg.size();
      ASSERT_EQ(0, std::memcmp(expect.challengeBlock, hashes.challengeBlock, sizeof expect.challengeBlock))
          << k->name;
    }
  }
}

// SampleInBall with its first block given, against the algorithm run by
// hand over an explicit stream: the real first block (the case that
// verification meets), and given blocks that run out of draws (all 0xff
// rejects every position below 255), after which the sponge must go on with
// the second block of SHAKE256(c~), not the first.
TEST(MLDSA44Kernels, SampleInBallTakesTheGivenBlockAndGoesOn) {
  using namespace mldsa44;
  auto byHand = [](const std::vector<uint8_t>& stream) {
    int c[kN] = {};
    uint64_t signs = 0;
    for (size_t i = 0; i < 8; ++i) signs |= uint64_t{stream[i]} << (8 * i);
    size_t pos = 8;
    for (size_t i = kN - kTau; i < kN; ++i) {
      size_t j;
      do {
        j = stream.at(pos++);
      } while (j > i);
      c[i] = c[j];
      c[j] = (signs & 1) ? -1 : 1;
      signs >>= 1;
    }
    return std::vector<int>(std::begin(c), std::end(c));
  };
  auto dense = [](const Challenge& ch) {
    std::vector<int> c(kN, 0);
    for (size_t k = 0; k < kTau; ++k) c[ch.pos[k]] = ch.negative[k] ? -1 : 1;
    return c;
  };
  std::mt19937 rng(21);
  for (int round = 0; round < 20; ++round) {
    uint8_t ctilde[kCTildeBytes];
    for (uint8_t& b : ctilde) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> stream(8 * kShake256Rate);
    Shake256 h;
    h.Absorb(ctilde);
    h.Squeeze(stream);
    std::vector<uint8_t> given(stream.begin(), stream.begin() + kShake256Rate);
    EXPECT_EQ(dense(SampleInBall(ctilde, nullptr)), byHand(stream));
    EXPECT_EQ(dense(SampleInBall(ctilde, given.data())), byHand(stream));
    std::fill(given.begin() + 8 + round % 5, given.end(), 0xff);
    std::copy(given.begin(), given.end(), stream.begin());
    EXPECT_EQ(dense(SampleInBall(ctilde, given.data())), byHand(stream)) << "round " << round;
  }
}

TEST(MLDSA44Secrets, SecretBytesWipeOnMove) {
  SecretBytes<4> a;
  a.mutable_bytes()[0] = 9;
  SecretBytes<4> b = std::move(a);
  EXPECT_EQ(b.bytes()[0], 9);
  EXPECT_EQ(a.bytes()[0], 0);  // NOLINT(bugprone-use-after-move): the point of the test
}

}  // namespace
}  // namespace vlt::crypto
