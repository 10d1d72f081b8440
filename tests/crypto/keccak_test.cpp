#include "crypto/hash.h"
#include "crypto/keccak.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlt::crypto {
namespace {

template <typename S>
std::string ShakeHex(const std::string& msg, size_t outLen, size_t chunk) {
  S s;
  s.Absorb(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  std::vector<uint8_t> out(outLen);
  // Squeeze in pieces: the stream must not depend on how it is read.
  for (size_t i = 0; i < outLen; i += chunk) {
    s.Squeeze(std::span<uint8_t>(out.data() + i, std::min(chunk, outLen - i)));
  }
  return HexString(out);
}

TEST(Keccak, KnownAnswers) {
  EXPECT_EQ(HexString(HashSHA3_256("")),
            "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(HexString(HashSHA3_256("abc")),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(ShakeHex<Shake128>("", 16, 16), "7f9c2ba4e88f827d616045507605853e");
  EXPECT_EQ(ShakeHex<Shake256>("", 32, 32),
            "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
}

TEST(Keccak, SqueezeIsAStream) {
  const std::string msg(1000, 'x');  // several absorbed blocks
  const std::string whole = ShakeHex<Shake256>(msg, 700, 700);
  EXPECT_EQ(ShakeHex<Shake256>(msg, 700, 1), whole);
  EXPECT_EQ(ShakeHex<Shake256>(msg, 700, 137), whole);

  Shake256 blocks;
  blocks.Absorb(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  std::vector<uint8_t> out(6 * Shake256::kRate);
  blocks.SqueezeBlocks(out.data(), 6);
  EXPECT_EQ(HexString(std::span<const uint8_t>(out.data(), 700)), whole);
}

// The run-time choice hides the other builds of the permutation on this
// CPU: each must match the portable one, from the zero state on.
TEST(Keccak, EveryBuildOfThePermutationAgrees) {
  const std::vector<KeccakVariant> variants = KeccakF1600Variants();
  ASSERT_GE(variants.size(), 1u);
  std::array<uint64_t, 25> expect{};
  std::vector<std::array<uint64_t, 25>> states(variants.size());
  for (int round = 0; round < 50; ++round) {
    variants[0].permute(expect);
    for (size_t v = 1; v < variants.size(); ++v) {
      variants[v].permute(states[v]);
      ASSERT_EQ(states[v], expect) << variants[v].name << " after " << round + 1;
    }
  }
  // The first permutation of the zero state, a published value.
  std::array<uint64_t, 25> zero{};
  variants[0].permute(zero);
  EXPECT_EQ(zero[0], 0xf1258f7940e1dde7ULL);
}

// The eight-state builds against the portable one-state build, on eight
// different states (a lane or word mixed up with another shows), and the
// four-state one leaving states 4..7 as they were.
TEST(Keccak, EightStatesAgreeWithOneAtATime) {
  if (!KeccakF1600x8Available()) GTEST_SKIP() << "this CPU has no AVX-512";
  const auto portable = KeccakF1600Variants()[0].permute;
  std::array<std::array<uint64_t, 25>, 8> expect{};
  alignas(64) uint64_t states[200];
  for (size_t j = 0; j < 8; ++j) {
    for (size_t w = 0; w < 25; ++w) {
      expect[j][w] = 0x0123456789abcdefULL * (j + 1) ^ (w << 40);
      states[8 * w + j] = expect[j][w];
    }
  }
  for (int round = 0; round < 3; ++round) {
    KeccakF1600x8(states);
    for (size_t j = 0; j < 8; ++j) portable(expect[j]);
    KeccakF1600x8Low4(states);
    for (size_t j = 0; j < 4; ++j) portable(expect[j]);
    for (size_t j = 0; j < 8; ++j) {
      for (size_t w = 0; w < 25; ++w) {
        ASSERT_EQ(states[8 * w + j], expect[j][w])
            << "state " << j << ", word " << w << ", round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace vlt::crypto
