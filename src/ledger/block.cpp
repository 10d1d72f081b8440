#include "ledger/block.h"

#include "base/parallel.h"
#include "crypto/hash.h"
#include "ledger/transaction.h"

#include <cstring>
#include <vector>

namespace vlt::ledger {
namespace {

template <typename U>
uint8_t* PutLE(uint8_t* p, U v) {
  for (size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  return p + sizeof(U);
}

Hash32 HashPair(const Hash32& left, const Hash32& right) {
  uint8_t buf[64];
  std::memcpy(buf, left.data(), 32);
  std::memcpy(buf + 32, right.data(), 32);
  return crypto::HashSHA3_256(std::span<const uint8_t>(buf, sizeof buf));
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
  // Each level is built in place over the front of the previous one.
  while (level.size() > 1) {
    const size_t n = level.size();
    for (size_t i = 0; i < n; i += 2) {
      level[i / 2] = HashPair(level[i], i + 1 < n ? level[i + 1] : level[i]);
    }
    level.resize((n + 1) / 2);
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
