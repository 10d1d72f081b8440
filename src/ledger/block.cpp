/*
 * Turns blocks into hashes and proofs of membership, and builds the first block. A block's hash
 * covers only its header bytes, so transactions affect it through the Merkle root stored there.
 * Root and branch both start from the stored transaction hashes and climb with the same
 * level-hashing step, which keeps their pairing identical. Folding a branch replays that climb
 * from one leaf and needs only the transaction count, not the block; the caller compares the
 * result with the root it expects.
 */
#include "ledger/block.h"

#include "base/parallel.h"
#include "crypto/hash.h"
#include "ledger/transaction.h"

#include <array>
#include <cstring>
#include <span>
#include <vector>

namespace vlt::ledger {
namespace {

template <typename U>
uint8_t* PutLE(uint8_t* p, U v) {
  // Shifting makes the bytes independent of the host's byte order: 0x1d00ffff is written as ff ff
  // 00 1d.
  for (size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  return p + sizeof(U);
}

}  // namespace

// Field order and integer widths are part of the block hash. The four integers must fill exactly
// the 24 bytes beside the two hashes; a wider member type would write past the array.
std::array<uint8_t, 88> HeaderBytes(const BlockHeader& h) {
  std::array<uint8_t, 88> out{};
  uint8_t* p = out.data();
  p = PutLE(p, h.Version);
  std::memcpy(p, h.PrevBlockHash.data(), 32);
  p += 32;
  std::memcpy(p, h.MerkleRoot.data(), 32);
  p += 32;
  p = PutLE(p, h.Timestamp);
  p = PutLE(p, h.Difficulty);
  PutLE(p, h.Nonce);
  return out;
}

Hash32 Hash(const BlockHeader& h) { return crypto::HashSHA3_256(HeaderBytes(h)); }

Hash32 Hash(const Block& b) { return Hash(b.Header); }

std::string HashString(const Block& b) { return HexHash(Hash(b)); }

namespace {

// Replaces `level` by the level above it: pairwise SHA3-256, the last odd
// node paired with itself. The pairs of a level are independent: they are
// hashed in one call (eight at a time where the CPU can), into the front of
// the level. `pairs` and `messages` are scratch kept across levels.
void HashLevel(std::vector<Hash32>& level, std::vector<std::array<uint8_t, 64>>& pairs,
               std::vector<std::span<const uint8_t>>& messages) {
  const size_t n = level.size();
  // Sized before any span is taken, since growing it later could leave the spans in messages
  // dangling.
  pairs.resize((n + 1) / 2);
  messages.clear();
  for (size_t i = 0; i < n; i += 2) {
    std::array<uint8_t, 64>& pair = pairs[i / 2];
    std::memcpy(pair.data(), level[i].data(), 32);
    std::memcpy(pair.data() + 32, (i + 1 < n ? level[i + 1] : level[i]).data(), 32);
    messages.push_back(pair);
  }
  // Shrinking and overwriting the level is fine here because the messages point into pairs, which
  // holds copies.
  level.resize(pairs.size());
  crypto::HashSHA3_256Many(messages, level);
}

std::vector<Hash32> Leaves(const Block& b) {
  std::vector<Hash32> level;
  if (!b.Transactions) return level;
  level.reserve(b.Transactions->size());
  for (const Transaction& tx : *b.Transactions) level.push_back(tx.TxHash);
  return level;
}

}  // namespace

Hash32 CalculateMerkleRoot(const Block& b) {
  std::vector<Hash32> level = Leaves(b);
  if (level.empty()) return Hash32{};
  std::vector<std::array<uint8_t, 64>> pairs;
  std::vector<std::span<const uint8_t>> messages;
  while (level.size() > 1) HashLevel(level, pairs, messages);
  return level[0];
}

std::vector<Hash32> MerkleBranch(const Block& b, size_t position) {
  std::vector<Hash32> level = Leaves(b);
  std::vector<Hash32> branch;
  if (position >= level.size()) return branch;
  std::vector<std::array<uint8_t, 64>> pairs;
  std::vector<std::span<const uint8_t>> messages;
  while (level.size() > 1) {
    // Flipping the low bit gives the other half of the pair: 2 and 3 swap. In a level of five,
    // position 4 gives 5, which is out of range, so the node itself is recorded.
    const size_t sibling = position ^ 1;
    branch.push_back(level[sibling < level.size() ? sibling : position]);
    // Must follow the push above, as it overwrites the level the sibling is read from.
    HashLevel(level, pairs, messages);
    position /= 2;
  }
  return branch;
}

Result<Hash32> FoldMerkleBranch(const Hash32& leaf, uint64_t position, uint64_t count,
                                std::span<const Hash32> branch) {
  if (position >= count) {
    return Errorf("position {} is not below the block's {} transactions", position, count);
  }
  size_t height = 0;
  // Halves rounding up, as the levels shrink: 5, 3, 2, 1 gives height 3. A count of zero was
  // already refused above.
  for (uint64_t n = count; n > 1; n = (n + 1) / 2) ++height;
  if (branch.size() != height) {
    return Errorf("a block of {} transactions needs a branch of {} steps, not {}", count, height,
                  branch.size());
  }
  Hash32 node = leaf;
  std::array<uint8_t, 64> pair{};
  uint64_t n = count;
  for (size_t step = 0; step < branch.size(); ++step, position /= 2, n = (n + 1) / 2) {
    const Hash32& sibling = branch[step];
    const bool right = (position & 1) != 0;
    if (!right && position + 1 == n && sibling != node) {
      return Errorf("step {}: the last node of an odd level pairs with itself", step + 1);
    }
    // Three leaves and the same three with the last repeated give one root, so without this check
    // position 3 of a claimed four would also pass.
    if (right && sibling == node) {
      return Errorf("step {}: a right node equal to its left sibling is a self-paired copy",
                    step + 1);
    }
    std::memcpy(pair.data(), (right ? sibling : node).data(), 32);
    std::memcpy(pair.data() + 32, (right ? node : sibling).data(), 32);
    node = crypto::HashSHA3_256(pair);
  }
  return node;
}

std::vector<std::optional<TypedRecord>> TypedPayloads(const Block& b) {
  std::vector<std::optional<TypedRecord>> out;
  if (!b.Transactions) return out;
  const std::vector<Transaction>& txs = *b.Transactions;
  // Sized up front so that each parallel call writes only its own slot and nothing reallocates.
  out.resize(txs.size());
  ParallelFor(txs.size(), [&](size_t i) { out[i] = TypedPayload(txs[i]); });
  return out;
}

Block NewGenesisBlock(std::string_view minerAddress) {
  Block b;
  b.Transactions = std::vector<Transaction>{
      NewCoinbaseTransaction(0, minerAddress, kGenesisReward, "3 Vuzar Ovad - Genesis Block")};
  b.Header.Version = 1;
  b.Header.Timestamp = kGenesisTimestamp;
  b.Header.Difficulty = kGenesisDifficulty;
  b.Header.Nonce = 0;
  b.Header.Height = 0;
  b.Header.TxCount = 1;
  // Computed after the transaction list is set, since the root is read from it.
  b.Header.MerkleRoot = CalculateMerkleRoot(b);
  return b;
}

}  // namespace vlt::ledger
