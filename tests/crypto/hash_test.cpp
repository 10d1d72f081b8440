// HashSHA3_256 and HashSHA3_256Many against OpenSSL's SHA3-256, an
// implementation independent of ours, on the lengths where the sponge's
// block and padding logic can go wrong, and the batch on every path it can
// take: eight lanes (where the CPU has AVX-512) and one message at a time,
// on each build of the one-state permutation.
#include "crypto/hash.h"
#include "crypto/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vlt::crypto {
namespace {

Digest Reference(std::span<const uint8_t> m) {
  Digest out{};
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(m.data(), m.size(), out.data(), &len, EVP_sha3_256(), nullptr), 1);
  EXPECT_EQ(len, out.size());
  return out;
}

// Different bytes in every message, so that a lane mixed up with another
// gives a wrong digest.
std::vector<uint8_t> Message(size_t len, size_t seed) {
  std::vector<uint8_t> m(len);
  for (size_t i = 0; i < len; ++i) m[i] = static_cast<uint8_t>(seed * 131 + i * 7 + (i >> 8));
  return m;
}

// Either side of the 136-byte block edge, where the padding moves to a
// block of its own, and the lengths block validation hashes.
constexpr size_t kLengths[] = {0, 1, 135, 136, 137, 271, 272, 1312, 1800};

// The paths the batch can take on this CPU: eight lanes when it has them,
// and one message at a time on every build of the one-state permutation
// (which the eight-lane path also uses for its last message).
struct Path {
  std::string name;
  bool lanes;
  void (*permute)(std::array<uint64_t, 25>&);
};

std::vector<Path> Paths() {
  std::vector<Path> out;
  for (const KeccakVariant& v : KeccakF1600Variants()) {
    out.push_back({std::string("one at a time, ") + v.name, false, v.permute});
    if (KeccakF1600x8Available()) out.push_back({std::string("8 lanes, ") + v.name, true, v.permute});
  }
  return out;
}

class HashPaths : public ::testing::Test {
 protected:
  void Use(const Path& p) {
    UseKeccakF1600x8(p.lanes);
    UseKeccakF1600Variant(p.permute);
  }
  void TearDown() override {
    UseKeccakF1600x8(true);
    UseKeccakF1600Variant(nullptr);
  }

  static std::vector<Digest> Many(const std::vector<std::vector<uint8_t>>& msgs) {
    std::vector<std::span<const uint8_t>> spans(msgs.begin(), msgs.end());
    std::vector<Digest> out(msgs.size());
    HashSHA3_256Many(spans, out);
    return out;
  }
};

TEST_F(HashPaths, KnownAnswers) {
  const std::string abc = "abc";
  const std::vector<std::vector<uint8_t>> msgs = {{}, {abc.begin(), abc.end()}};
  for (const Path& p : Paths()) {
    Use(p);
    SCOPED_TRACE(p.name);
    EXPECT_EQ(HexString(HashSHA3_256("")),
              "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
    EXPECT_EQ(HexString(HashSHA3_256("abc")),
              "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
    const std::vector<Digest> out = Many(msgs);
    EXPECT_EQ(HexString(out[0]), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
    EXPECT_EQ(HexString(out[1]), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  }
}

TEST_F(HashPaths, OneMessageMatchesReference) {
  for (const Path& p : Paths()) {
    Use(p);
    for (size_t len : kLengths) {
      const std::vector<uint8_t> m = Message(len, len);
      EXPECT_EQ(HashSHA3_256(m), Reference(m)) << p.name << ", " << len << " bytes";
    }
  }
}

// Lists of every count from 1 to 17 (one lane, a partly filled set, eight,
// more than eight with lanes refilled, and the last message alone), each of
// messages of one length and of all lengths mixed (lanes ending at
// different permutations, long messages after short ones).
TEST_F(HashPaths, ManyMatchesReference) {
  for (const Path& p : Paths()) {
    Use(p);
    for (size_t count = 1; count <= 17; ++count) {
      std::vector<std::vector<std::vector<uint8_t>>> lists;
      for (size_t len : kLengths) {
        auto& list = lists.emplace_back();
        for (size_t i = 0; i < count; ++i) list.push_back(Message(len, i));
      }
      auto& mixed = lists.emplace_back();
      for (size_t i = 0; i < count; ++i) {
        mixed.push_back(Message(kLengths[(i * 5) % std::size(kLengths)], i));
      }
      for (const auto& list : lists) {
        const std::vector<Digest> out = Many(list);
        ASSERT_EQ(out.size(), list.size());
        for (size_t i = 0; i < list.size(); ++i) {
          ASSERT_EQ(out[i], Reference(list[i]))
              << p.name << ", " << count << " messages, message " << i << " of "
              << list[i].size() << " bytes";
        }
      }
    }
  }
}

TEST_F(HashPaths, ManyOfNothingAndMismatchedOutput) {
  std::vector<Digest> none;
  EXPECT_NO_THROW(HashSHA3_256Many({}, none));
  const std::vector<uint8_t> m = Message(10, 1);
  const std::span<const uint8_t> one[] = {m};
  std::vector<Digest> two(2);
  EXPECT_THROW(HashSHA3_256Many(one, two), std::invalid_argument);
}

}  // namespace
}  // namespace vlt::crypto
