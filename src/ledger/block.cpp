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
  for (size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  return p + sizeof(U);
}

}  // namespace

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

Hash32 Hash(const Block& b) { return crypto::HashSHA3_256(HeaderBytes(b.Header)); }

std::string HashString(const Block& b) { return HexHash(Hash(b)); }

Hash32 CalculateMerkleRoot(const Block& b) {
  if (!b.Transactions || b.Transactions->empty()) return Hash32{};
  std::vector<Hash32> level;
  level.reserve(b.Transactions->size());
  for (const Transaction& tx : *b.Transactions) level.push_back(tx.TxHash);
  // The pairs of a level are independent: they are hashed in one call
  // (eight at a time where the CPU can), into the front of the level.
  std::vector<std::array<uint8_t, 64>> pairs;
  std::vector<std::span<const uint8_t>> messages;
  while (level.size() > 1) {
    const size_t n = level.size();
    pairs.resize((n + 1) / 2);
    messages.clear();
    for (size_t i = 0; i < n; i += 2) {
      std::array<uint8_t, 64>& pair = pairs[i / 2];
      std::memcpy(pair.data(), level[i].data(), 32);
      std::memcpy(pair.data() + 32, (i + 1 < n ? level[i + 1] : level[i]).data(), 32);
      messages.push_back(pair);
    }
    level.resize(pairs.size());
    crypto::HashSHA3_256Many(messages, level);
  }
  return level[0];
}

std::vector<std::optional<TypedRecord>> TypedPayloads(const Block& b) {
  std::vector<std::optional<TypedRecord>> out;
  if (!b.Transactions) return out;
  const std::vector<Transaction>& txs = *b.Transactions;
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
  b.Header.MerkleRoot = CalculateMerkleRoot(b);
  return b;
}

}  // namespace vlt::ledger
