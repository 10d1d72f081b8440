// Operations on blocks: the header hash, the Merkle root and the genesis
// block.
//
// Thread-safety: pure functions over values.
#pragma once

#include "base/result.h"
#include "ledger/records.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::ledger {

inline constexpr uint64_t kGenesisTimestamp = 1764892800;  // 2025-12-05 00:00:00 UTC
inline constexpr uint32_t kGenesisDifficulty = 0x1d00ffff;
inline constexpr uint64_t kGenesisReward = 5000000000;     // 50 coins

// The 88 hashed header bytes: Version, PrevBlockHash, MerkleRoot, Timestamp,
// Difficulty, Nonce; little-endian, no padding. Height and TxCount are not
// hashed.
std::array<uint8_t, 88> HeaderBytes(const BlockHeader& h);
Hash32 Hash(const BlockHeader& h);  // SHA3-256 of HeaderBytes: the block hash
Hash32 Hash(const Block& b);
std::string HashString(const Block& b);
// Over the stored TxHash values: zero for no transactions, the one TxHash for
// one, pairwise SHA3-256 upward with the last odd hash paired with itself.
Hash32 CalculateMerkleRoot(const Block& b);

// The Merkle branch of transaction `position` (below the block's count): its
// sibling at each level from the leaves up. Where the node is the last of an
// odd level the sibling is the node itself, as CalculateMerkleRoot pairs it.
// Empty for a block of one transaction.
std::vector<Hash32> MerkleBranch(const Block& b, size_t position);
// The root that `branch` folds `leaf` at `position` to, in a block of
// `count` transactions: at each level the position's low bit says whether
// the node is the right (1) or left (0) of its pair. Refused, so that a
// branch proves one position only: a position at or past `count`, a branch
// of another length than such a block's tree is high, a node last on an odd
// level whose sibling is not itself, and a right node equal to its left
// sibling (the self-paired copy, which is no position of its own).
Result<Hash32> FoldMerkleBranch(const Hash32& leaf, uint64_t position, uint64_t count,
                                std::span<const Hash32> branch);
inline bool IsGenesis(const Block& b) { return b.Header.Height == 0; }

Block NewGenesisBlock(std::string_view minerAddress);

// TypedPayload (transaction.h) of each of the block's transactions, in
// order, read on every core: a block's checks and its append read each
// payload once from this list rather than once per reader. Empty when the
// block has no transaction list.
std::vector<std::optional<TypedRecord>> TypedPayloads(const Block& b);

}  // namespace vlt::ledger
