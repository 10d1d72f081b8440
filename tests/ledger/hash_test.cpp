// Block and transaction hashes, the Merkle root, the coinbase and the
// genesis block. Expected digests were computed independently (SHA3-256 of
// the byte layouts written out by hand).
#include "crypto/hash.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vlt::ledger {
namespace {

Hash32 Filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// The sum is cut to one byte, so values wrap after 255: Counting(0xf0) runs f0 to ff and then 00
// to 0f. Neighbouring bytes differ, so a shifted or reversed copy shows up.
Hash32 Counting(uint8_t from) {
  Hash32 h;
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(from + i);
  return h;
}

// The two hashes are filled with 0 to 31 and 32 to 63, so that side by side in the header bytes
// they read as one run from 0 to 63. Height and TxCount are nonzero so that they would be visible
// if they slipped into the hashed bytes.
BlockHeader SampleHeader() {
  BlockHeader h;
  h.Version = 1;
  h.PrevBlockHash = Counting(0);
  h.MerkleRoot = Counting(32);
  h.Timestamp = kGenesisTimestamp;
  h.Difficulty = kGenesisDifficulty;
  h.Nonce = 1;
  h.Height = 7;
  h.TxCount = 3;
  return h;
}

TEST(BlockHash, HeaderBytesAreTheLittleEndianFieldsWithoutHeightOrTxCount) {
  BlockHeader h = SampleHeader();
  // The bytes of this value and of the nonce below all differ, so a wrong byte order or a cut-off
  // half cannot pass the slice checks.
  h.Timestamp = 0x0102030405060708;
  h.Nonce = 0x1112131415161718;
  const std::array<uint8_t, 88> bytes = HeaderBytes(h);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{1, 0, 0, 0}));
  // Offsets 4 to 67 hold PrevBlockHash and then MerkleRoot. With the sample's filling, byte 4 + i
  // must equal i; swapping the two hashes would already fail at i = 0.
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(bytes[4 + i], i) << i;
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 68, bytes.begin() + 76),
            (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  // Read little-endian, ff ff 00 1d is 0x1d00ffff, or 486604799, the difficulty the genesis test
  // expects as well.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 76, bytes.begin() + 80),
            (std::vector<uint8_t>{0xff, 0xff, 0x00, 0x1d}));
  // The nonce closes the layout: 4 + 32 + 32 + 8 + 4 + 8 = 88 bytes, with no padding between
  // fields.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 80, bytes.end()),
            (std::vector<uint8_t>{0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11}));
}

TEST(BlockHash, MatchesKnownDigests) {
  Block b;
  b.Header = SampleHeader();
  // A pinned digest fails on any change to field order, width or byte order, even one made
  // consistently in HeaderBytes and Hash, which the comparisons between functions would miss.
  EXPECT_EQ(HashString(b), "aedb0913b21db3ccc24ca9e898c24dfa9d96b0f08200806260456295eaef9418");
  EXPECT_EQ(HexHash(Hash(b)), HashString(b));
  EXPECT_EQ(HashString(Block{}), "06cbb63d26ea8d240f5442c47e343e123a136e3cc105c542bb2c4e8d4c8c349e");
}

TEST(BlockHash, HeightTxCountAndTransactionsAreNotHashedButNonceBytesAre) {
  Block b;
  b.Header = SampleHeader();
  const Hash32 base = Hash(b);

  // Three changes are made at once because equality with the base hash can hold only if none of
  // them reaches the digest.
  Block other = b;
  other.Header.Height = 999;
  other.Header.TxCount = 0;
  // The stored MerkleRoot is left as it was, so this also shows that Hash takes the root from the
  // header and does not derive it from the list.
  other.Transactions = std::vector<Transaction>(2);
  EXPECT_EQ(Hash(other), base);

  for (int byte = 0; byte < 8; ++byte) {
    Block changed = b;
    // Each round flips the lowest bit of one nonce byte, starting again from nonce 1: round 0
    // gives 0, round 1 gives 257. The 64-bit one is needed because the shift goes up to 56, too
    // far for an int.
    changed.Header.Nonce ^= uint64_t{1} << (8 * byte);
    EXPECT_NE(Hash(changed), base) << "nonce byte " << byte;
  }
  Block changed = b;
  changed.Header.MerkleRoot[31] ^= 1;
  EXPECT_NE(Hash(changed), base);
}

TEST(HashText, IsSixtyFourLowercaseHexDigits) {
  EXPECT_EQ(HexHash(Hash32{}), std::string(64, '0'));
  EXPECT_EQ(HexHash(Counting(0xf0)).substr(0, 8), "f0f1f2f3");
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(HexHash(Filled(0xAB)), ab);
}

TEST(MerkleRoot, FollowsThePairingRule) {
  // Leaves are the transaction hashes in block order. Five leaves shrink to 3, 2 and 1 nodes: e is
  // paired with itself, and the node made from it is paired with itself again one level up.
  struct Case {
    std::vector<Hash32> leaves;
    std::string want;
  };
  const Hash32 a = Filled(1), b = Filled(2), c = Filled(3), d = Filled(4), e = Filled(5);
  const Case cases[] = {
      {{}, std::string(64, '0')},
      {{c}, HexHash(c)},  // one transaction: its hash, unhashed
      {{a, b}, "adcb9583b7caa53aff2b8f4ed8aaf407399051b1b4f5a39aa2c97d5069b50657"},
      {{a, b, c}, "6ff4b1cac035d8c9f637e2513488ce64c6114d5de8e5753e5d92719f9a8d893e"},
      {{a, b, c, d, e}, "1dafbaf0c440eff0f10f6c61121e2f1c4d1bfe771a2ee665cd9b5c51542d179f"},
  };
  for (const Case& c : cases) {
    Block block;
    // The list is made present even when the case has no leaves, so the first case covers an empty
    // list, while the check after the loop covers an absent one. Both give the zero hash.
    block.Transactions.emplace();
    for (const Hash32& leaf : c.leaves) {
      Transaction tx;
      tx.TxHash = leaf;
      tx.Timestamp = 1;  // the stored TxHash is used, not a recomputed one
      block.Transactions->push_back(tx);
    }
    EXPECT_EQ(HexHash(CalculateMerkleRoot(block)), c.want) << c.leaves.size() << " leaves";
  }
  EXPECT_EQ(CalculateMerkleRoot(Block{}), Hash32{});  // absent list
}

// Levels wider than the eight pairs hashed at once, odd and even, against
// the pairing rule written out one pair at a time.
TEST(MerkleRoot, WideLevelsFollowThePairingRule) {
  // Sixteen leaves make exactly eight pairs, 17 leave one node over, and 31 make sixteen pairs
  // with the last one self-paired. The larger counts meet odd levels higher up: 100 goes to 50,
  // 25, 13, 7, 4, 2, 1.
  for (size_t count : {16u, 17u, 31u, 100u, 1001u}) {
    Block block;
    block.Transactions.emplace();
    std::vector<Hash32> level;
    for (size_t i = 0; i < count; ++i) {
      Transaction tx;
      tx.TxHash = crypto::HashSHA3_256(std::to_string(i));
      block.Transactions->push_back(tx);
      level.push_back(tx.TxHash);
    }
    while (level.size() > 1) {
      std::vector<Hash32> up;
      for (size_t i = 0; i < level.size(); i += 2) {
        std::string pair(level[i].begin(), level[i].end());
        // A last node without a neighbour is its own right half, so the input is 64 bytes for
        // every pair.
        const Hash32& right = i + 1 < level.size() ? level[i + 1] : level[i];
        pair.append(right.begin(), right.end());
        up.push_back(crypto::HashSHA3_256(pair));
      }
      level = std::move(up);
    }
    EXPECT_EQ(CalculateMerkleRoot(block), level[0]) << count << " leaves";
  }
}

TEST(TransactionHash, IsTheDigestOfTheCurrentEncoding) {
  Transaction tx;
  tx.Version = 1;
  tx.Type = TxTypeTransfer;
  tx.Timestamp = 1764892800;
  // Inputs are absent while outputs are present but empty, so one encoding covers both states of a
  // list.
  tx.Data = Transfer{std::nullopt, std::vector<TxOutput>{}, 0};
  EXPECT_EQ(Hash(tx), crypto::HashSHA3_256(Encode(tx)));

  // Once stored, the hash is part of the input: a second call differs.
  tx.TxHash = Hash(tx);
  EXPECT_NE(Hash(tx), tx.TxHash);

  // HashString shows the stored value, whatever changed since.
  const std::string stored = HexHash(tx.TxHash);
  tx.Timestamp = 5;
  tx.Signature = Bytes{1, 2};
  EXPECT_EQ(HashString(tx), stored);
}

TEST(Coinbase, IsCompleteAndHashedWithZeroHashAndNoSignature) {
  // The clock is read on both sides of the call and cut to whole seconds, so the range check still
  // holds when the second changes in between. An exact comparison would fail now and then.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const Transaction tx = NewCoinbaseTransaction(42, "vlt1miner", 5000000000, "");
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_EQ(tx.Version, 1);
  EXPECT_EQ(tx.Type, TxTypeCoinbase);
  EXPECT_GE(tx.Timestamp, static_cast<uint64_t>(before));
  EXPECT_LE(tx.Timestamp, static_cast<uint64_t>(after));
  EXPECT_FALSE(tx.Signature.has_value());
  const Coinbase* cb = std::get_if<Coinbase>(&tx.Data);
  ASSERT_NE(cb, nullptr);
  ASSERT_TRUE(cb->Outputs.has_value());
  ASSERT_EQ(cb->Outputs->size(), 1u);
  EXPECT_EQ((*cb->Outputs)[0], (TxOutput{5000000000, Bytes{'v', 'l', 't', '1', 'm', 'i', 'n', 'e', 'r'}, 0}));
  EXPECT_EQ(cb->BlockHeight, 42u);
  EXPECT_EQ(cb->ExtraData, Bytes{});  // present and empty

  // The stored hash was taken before TxHash was filled in. To rebuild the hashed text, the field
  // has to go back to zero; encoding tx as it stands would give another digest.
  Transaction unhashed = tx;
  unhashed.TxHash = Hash32{};
  const std::string hashed = Encode(unhashed);
  // The literal text fixes the encoding the digest depends on: byte lists as base64
  // ("dmx0MW1pbmVy" is vlt1miner), the hash as 32 numbers, an absent signature as null. Doubled
  // braces are single braces after formatting.
  EXPECT_EQ(hashed, fmt::format(R"({{"version":1,"type":1,"timestamp":{},"data":{{"outputs":[{{"amount":5000000000,)"
                                R"("script_pubkey":"dmx0MW1pbmVy","key_type":0}}],"block_height":42,"extra_data":""}},)"
                                R"("signature":null,"tx_hash":[{}]}})",
                                tx.Timestamp, fmt::join(std::vector<int>(32, 0), ",")));
  EXPECT_EQ(tx.TxHash, crypto::HashSHA3_256(hashed));
  EXPECT_EQ(GetOutputAmount(tx), 5000000000u);

  // Made a second later, the same coinbase has another hash.
  Transaction later = unhashed;
  later.Timestamp += 1;
  EXPECT_NE(Hash(later), tx.TxHash);

  // An empty address is still a present byte list.
  const Transaction anon = NewCoinbaseTransaction(0, "", 1, "x");
  EXPECT_EQ((*std::get<Coinbase>(anon.Data).Outputs)[0].ScriptPubKey, Bytes{});
}

TEST(Genesis, HasTheFixedHeaderAndItsCoinbaseAsMerkleRoot) {
  const Block g = NewGenesisBlock("vlt1genesis");
  EXPECT_TRUE(IsGenesis(g));
  EXPECT_EQ(g.Header.Version, 1u);
  EXPECT_EQ(g.Header.PrevBlockHash, Hash32{});
  EXPECT_EQ(g.Header.Timestamp, 1764892800u);
  EXPECT_EQ(g.Header.Difficulty, 486604799u);
  EXPECT_EQ(g.Header.Nonce, 0u);
  EXPECT_EQ(g.Header.Height, 0u);
  EXPECT_EQ(g.Header.TxCount, 1u);
  ASSERT_TRUE(g.Transactions.has_value());
  ASSERT_EQ(g.Transactions->size(), 1u);
  const Transaction& cb = (*g.Transactions)[0];
  // With a single transaction the root is that transaction's hash itself, so no pairing step
  // stands between the two.
  EXPECT_EQ(g.Header.MerkleRoot, cb.TxHash);
  const Coinbase& payload = std::get<Coinbase>(cb.Data);
  EXPECT_EQ(payload.BlockHeight, 0u);
  const std::string extra(payload.ExtraData->begin(), payload.ExtraData->end());
  EXPECT_EQ(extra, "3 Vuzar Ovad - Genesis Block");
  EXPECT_EQ(extra.size(), 28u);
  EXPECT_EQ((*payload.Outputs)[0].Amount, kGenesisReward);
  const std::array<uint8_t, 88> bytes = HeaderBytes(g.Header);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 76, bytes.begin() + 80),
            (std::vector<uint8_t>{0xff, 0xff, 0x00, 0x1d}));
  EXPECT_EQ(Hash(g), crypto::HashSHA3_256(bytes));

  Block later = g;
  // The height alone is changed, so every other genesis value still matches and IsGenesis must
  // refuse because of the height.
  later.Header.Height = 1;
  EXPECT_FALSE(IsGenesis(later));

  // Read back from its JSON form (as from the store), the block keeps its
  // hash and its coinbase payload, now held as a generic payload whose
  // members re-encode in key order.
  Result<Block> back = DecodeBlock(Encode(g));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(Hash(*back), Hash(g));
  const Transaction& backCb = (*back->Transactions)[0];
  EXPECT_TRUE(std::holds_alternative<json::Value>(backCb.Data));
  // The stored hash is what survives the round trip. Calling Hash on the decoded transaction would
  // digest the reordered text checked below and give another value, so code that reads blocks back
  // has to compare TxHash.
  EXPECT_EQ(backCb.TxHash, cb.TxHash);
  EXPECT_EQ(TypedPayload(backCb), TypedPayload(cb));
  EXPECT_EQ(CalculateMerkleRoot(*back), g.Header.MerkleRoot);
  EXPECT_NE(Encode(backCb).find(R"("data":{"block_height":0,"extra_data":"MyBWdXphciBPdmFkIC0gR2VuZXNpcyBCbG9jaw==","outputs":)"),
            std::string::npos)
      << Encode(backCb);
}

}  // namespace
}  // namespace vlt::ledger
