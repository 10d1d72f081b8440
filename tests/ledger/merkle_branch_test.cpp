// Merkle branches: every position of blocks of 1 to 9 transactions folds back
// to CalculateMerkleRoot, and a branch proves its own position only.
#include "crypto/hash.h"
#include "ledger/block.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace vlt::ledger {
namespace {

Block BlockOf(size_t count) {
  Block b;
  b.Transactions.emplace();
  for (size_t i = 0; i < count; ++i) {
    Transaction tx;
    tx.TxHash = crypto::HashSHA3_256(std::string(1, static_cast<char>('a' + i)));
    b.Transactions->push_back(tx);
  }
  b.Header.TxCount = static_cast<uint32_t>(count);
  return b;
}

Hash32 Pair(const Hash32& left, const Hash32& right) {
  std::array<uint8_t, 64> bytes{};
  std::memcpy(bytes.data(), left.data(), 32);
  std::memcpy(bytes.data() + 32, right.data(), 32);
  return crypto::HashSHA3_256(bytes);
}

TEST(MerkleBranch, EveryPositionFoldsToTheRoot) {
  for (size_t count = 1; count <= 9; ++count) {
    const Block b = BlockOf(count);
    const Hash32 root = CalculateMerkleRoot(b);
    for (size_t pos = 0; pos < count; ++pos) {
      SCOPED_TRACE(testing::Message() << count << " transactions, position " << pos);
      const std::vector<Hash32> branch = MerkleBranch(b, pos);
      const Hash32& leaf = (*b.Transactions)[pos].TxHash;
      Result<Hash32> folded = FoldMerkleBranch(leaf, pos, count, branch);
      ASSERT_TRUE(folded.ok()) << folded.error().message();
      EXPECT_EQ(*folded, root);

      // Any changed step gives another root or a refusal.
      for (size_t step = 0; step < branch.size(); ++step) {
        std::vector<Hash32> changed = branch;
        changed[step][0] ^= 1;
        Result<Hash32> f = FoldMerkleBranch(leaf, pos, count, changed);
        EXPECT_TRUE(!f.ok() || *f != root) << "step " << step;
      }
      // So does any other position below the count, and positions at or past it.
      for (uint64_t other = 0; other < count + 2; ++other) {
        if (other == pos) continue;
        Result<Hash32> f = FoldMerkleBranch(leaf, other, count, branch);
        EXPECT_TRUE(!f.ok() || *f != root) << "position " << other;
      }
      // And a branch one step short or long.
      if (!branch.empty()) {
        std::vector<Hash32> shorter(branch.begin(), branch.end() - 1);
        EXPECT_FALSE(FoldMerkleBranch(leaf, pos, count, shorter).ok());
      }
      std::vector<Hash32> longer = branch;
      longer.push_back(root);
      EXPECT_FALSE(FoldMerkleBranch(leaf, pos, count, longer).ok());
    }
  }
}

TEST(MerkleBranch, OddLevelsPairTheLastNodeWithItself) {
  // Three leaves: the third is paired with itself at the first level.
  const Block b = BlockOf(3);
  const auto& t = *b.Transactions;
  const std::vector<Hash32> branch = MerkleBranch(b, 2);
  ASSERT_EQ(branch.size(), 2u);
  EXPECT_EQ(branch[0], t[2].TxHash);
  EXPECT_EQ(branch[1], Pair(t[0].TxHash, t[1].TxHash));
  EXPECT_EQ(CalculateMerkleRoot(b), Pair(branch[1], Pair(t[2].TxHash, t[2].TxHash)));
}

TEST(MerkleBranch, TheSelfPairedCopyIsNoPosition) {
  // The same root as three leaves, read as four whose last is a copy of the
  // third: the copy's position is refused.
  const Block b = BlockOf(3);
  const auto& t = *b.Transactions;
  const std::vector<Hash32> copy{t[2].TxHash, Pair(t[0].TxHash, t[1].TxHash)};
  Result<Hash32> f = FoldMerkleBranch(t[2].TxHash, 3, 4, copy);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "step 1: a right node equal to its left sibling is a self-paired copy");
  // A last odd node whose "sibling" is another hash is refused too.
  std::vector<Hash32> other = MerkleBranch(b, 2);
  other[0] = t[1].TxHash;
  EXPECT_FALSE(FoldMerkleBranch(t[2].TxHash, 2, 3, other).ok());
}

TEST(MerkleBranch, OutOfRangeAndEmptyBlocks) {
  EXPECT_TRUE(MerkleBranch(BlockOf(4), 4).empty());
  EXPECT_TRUE(MerkleBranch(BlockOf(0), 0).empty());
  EXPECT_FALSE(FoldMerkleBranch(Hash32{}, 0, 0, {}).ok());
}

}  // namespace
}  // namespace vlt::ledger
