/*
 * Checks the set of unspent outputs: its key layout, lookups, balances by address, and what
 * applying and reverting a block adds and removes. Small builders assign transaction hashes by
 * hand, so blocks here are neither mined nor signed, and each test starts from a set of its own.
 * Most tests follow a few entries with known amounts. A long random run then feeds the same blocks
 * to the set and to a plain ordered map and compares the two after each block. Blocks are reverted
 * right after they were applied, which is the order the revert checks rely on.
 */
#include "ledger/utxo.h"

#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vlt::ledger {
namespace {

// The number sits little-endian in the first eight bytes, so different numbers give different
// hashes: H(1) starts 01 00, H(256) starts 00 01.
Hash32 H(uint64_t n) {
  Hash32 h{};
  for (int i = 0; i < 8; ++i) h[i] = static_cast<uint8_t>(n >> (8 * i));
  h[31] = 0xee;  // never all zero
  return h;
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Without an address the script stays absent, while an empty address gives a present list of no
// bytes. The address tests need both forms.
TxOutput Out(uint64_t amount, std::optional<std::string_view> address) {
  TxOutput o;
  o.Amount = amount;
  if (address) o.ScriptPubKey = B(*address);
  return o;
}

// Signature and key are dummy text. Blocks with such inputs are still applied, which shows that
// ApplyBlock leaves signature checks to others.
TxInput In(const Hash32& prev, uint32_t index) {
  TxInput in;
  in.PrevTxHash = prev;
  in.OutputIndex = index;
  in.Signature = B("sig");
  in.PublicKey = B("pub");
  return in;
}

// The hash is stored as given, not computed, so tests can name outpoints in advance and reuse a
// hash on purpose. The payload's own height is 0 in every block; the height kept with an entry
// comes from the block header.
Transaction CoinbaseTx(const Hash32& hash, std::vector<TxOutput> outs) {
  Transaction tx;
  tx.Type = TxTypeCoinbase;
  tx.Timestamp = 1;
  tx.Data = Coinbase{std::move(outs), 0, Bytes{}};
  tx.TxHash = hash;
  return tx;
}

// Empty arguments become present, empty lists, not absent ones. The fee is 0 whatever the amounts
// say.
Transaction TransferTx(const Hash32& hash, std::vector<TxInput> ins, std::vector<TxOutput> outs) {
  Transaction tx;
  tx.Type = TxTypeTransfer;
  tx.Timestamp = 1;
  tx.Data = Transfer{std::move(ins), std::move(outs), 0};
  tx.TxHash = hash;
  return tx;
}

// TxCount is taken before the list is moved into the block; after the move the size of txs could
// no longer be relied on.
Block MakeBlock(uint64_t height, std::vector<Transaction> txs) {
  Block b;
  b.Header.Height = height;
  b.Header.TxCount = static_cast<uint32_t>(txs.size());
  b.Transactions = std::move(txs);
  return b;
}

// Fields not named here, such as KeyType and IsSpent, keep their defaults, as Out leaves KeyType
// too. That lets a test compare a whole entry made by ApplyBlock with one built here.
UTXO Entry(const Hash32& hash, uint32_t index, uint64_t amount, std::optional<std::string_view> address,
           uint64_t height = 0) {
  UTXO u;
  u.TxHash = hash;
  u.OutputIndex = index;
  u.Amount = amount;
  if (address) u.ScriptPubKey = B(*address);
  u.BlockHeight = height;
  return u;
}

// A key is 36 bytes, the hash and then the index with its low byte first: 0x01020304 ends in 4, 3,
// 2, 1. The hash bytes run from 1 to 32, so a misplaced one is noticed.
TEST(UTXOKey, HashThenLittleEndianIndex) {
  Hash32 h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i + 1);
  struct Case {
    uint32_t index;
    std::array<uint8_t, 4> tail;
  };
  for (const Case& c : {Case{0, {0, 0, 0, 0}}, Case{1, {1, 0, 0, 0}},
                        Case{0x01020304, {4, 3, 2, 1}}, Case{0xffffffff, {255, 255, 255, 255}}}) {
    UTXOKey key = makeUTXOKey(h, c.index);
    EXPECT_TRUE(std::equal(h.begin(), h.end(), key.begin())) << c.index;
    EXPECT_TRUE(std::equal(c.tail.begin(), c.tail.end(), key.begin() + 32)) << c.index;
  }
}

TEST(UTXOSet, LookupsOfMissingOutpoints) {
  UTXOSet set = NewUTXOSet();
  set.Add(Entry(H(1), 0, 10, "alice"));

  auto got = set.Get(H(1), 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "UTXO not found");
  EXPECT_FALSE(set.Exists(H(1), 1));
  EXPECT_FALSE(set.Exists(H(2), 0));
  // Removing an outpoint the set does not hold is a silent no-op, tried with an unknown hash and
  // with a known hash under another index. The entry at index 0 has to outlive both.
  set.Remove(H(2), 0);
  set.Remove(H(1), 1);
  EXPECT_EQ(set.Count(), 1u);
  EXPECT_TRUE(set.Exists(H(1), 0));
}

TEST(UTXOSet, AddReplacesEntryUnderSameKeyEvenAcrossAddresses) {
  UTXOSet set;
  set.Add(Entry(H(1), 0, 10, "alice"));
  // This handle is taken before the replacement to show that Add puts a new entry in place and
  // does not write into the one readers may still hold.
  auto before = *set.Get(H(1), 0);
  set.Add(Entry(H(1), 0, 25, "bob", 7));

  EXPECT_EQ(set.Count(), 1u);
  // Replacing must also take the old entry out from under its former address; otherwise alice
  // would keep 10 and the same outpoint would count for two addresses.
  EXPECT_EQ(set.GetBalance("alice"), 0u);
  EXPECT_TRUE(set.GetByAddress("alice").empty());
  EXPECT_EQ(set.GetBalance("bob"), 25u);
  ASSERT_EQ(set.GetByAddress("bob").size(), 1u);
  EXPECT_EQ(set.Get(H(1), 0).value()->BlockHeight, 7u);
  // A reader that kept the old entry still sees it unchanged.
  EXPECT_EQ(before->Amount, 10u);
  EXPECT_EQ(before->ScriptPubKey, B("alice"));
}

TEST(UTXOSet, AddressMatchingIsExactBytes) {
  UTXOSet set;
  // Each amount is double the one before, so a wrong balance tells which entries were counted. For
  // alice 10 + 20 = 30; the absent and the empty script both answer to the empty address, 80 + 160
  // = 240.
  set.Add(Entry(H(1), 0, 10, "alice"));
  set.Add(Entry(H(1), 1, 20, "alice"));
  set.Add(Entry(H(2), 0, 40, "alic"));
  set.Add(Entry(H(3), 0, 80, std::nullopt));  // absent script: no bytes
  set.Add(Entry(H(4), 0, 160, ""));
  UTXO spent = Entry(H(5), 0, 320, "alice");
  spent.IsSpent = true;
  set.Add(spent);

  struct Case {
    std::string_view address;
    uint64_t balance;
    size_t entries;
  };
  for (const Case& c : {Case{"alice", 30, 2}, Case{"Alice", 0, 0}, Case{"ALICE", 0, 0},
                        Case{"alic", 40, 1}, Case{"alice ", 0, 0}, Case{"", 240, 2},
                        Case{"nobody", 0, 0}}) {
    EXPECT_EQ(set.GetBalance(c.address), c.balance) << '"' << c.address << '"';
    auto got = set.GetByAddress(c.address);
    EXPECT_EQ(got.size(), c.entries) << '"' << c.address << '"';
    for (const auto& u : got) EXPECT_FALSE(u->IsSpent);
  }
  // A spent-flagged entry is held and counted, only hidden from address queries.
  EXPECT_EQ(set.Count(), 6u);
  EXPECT_TRUE(set.Get(H(5), 0).value()->IsSpent);

  // The flagged entry was not part of the balance, so removing it must not subtract its 320. Then
  // the entry of 10 goes, and 30 - 10 leaves 20.
  set.Remove(H(5), 0);
  set.Remove(H(1), 0);
  EXPECT_EQ(set.GetBalance("alice"), 20u);
}

// Two amounts of 2^63 add up to 2^64, which wraps to 0, so 5 remains. Taking one away gives 5 -
// 2^63, which wraps to 2^63 + 5, the same as summing what is left. A balance that stopped at the
// maximum would fail here.
TEST(UTXOSet, BalanceWrapsModulo2To64LikeASum) {
  UTXOSet set;
  set.Add(Entry(H(1), 0, 1ull << 63, "whale"));
  set.Add(Entry(H(1), 1, 1ull << 63, "whale"));
  set.Add(Entry(H(1), 2, 5, "whale"));
  EXPECT_EQ(set.GetBalance("whale"), 5u);
  set.Remove(H(1), 0);
  EXPECT_EQ(set.GetBalance("whale"), (1ull << 63) + 5);
}

TEST(UTXOSet, GenesisThenSpendingBlock) {
  UTXOSet set;
  Block genesis = MakeBlock(0, {CoinbaseTx(H(100), {Out(5000000000, "genesis-addr")})});
  ASSERT_TRUE(set.ApplyBlock(genesis).ok());
  ASSERT_EQ(set.Count(), 1u);
  auto g = set.Get(H(100), 0);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(**g, Entry(H(100), 0, 5000000000, "genesis-addr", 0));

  // The transfer spends 5000000000 and pays out 4999000000 while its Fee field says 0; applying a
  // block does not compare the sums. One entry goes and three come, so the count is 3.
  Block b1 = MakeBlock(1, {CoinbaseTx(H(101), {Out(5000000000, "miner")}),
                           TransferTx(H(102), {In(H(100), 0)},
                                      {Out(3000000000, "bob"), Out(1999000000, "genesis-addr")})});
  ASSERT_TRUE(set.ApplyBlock(b1).ok());
  EXPECT_EQ(set.Count(), 3u);
  EXPECT_FALSE(set.Exists(H(100), 0));
  EXPECT_EQ(set.GetBalance("genesis-addr"), 1999000000u);
  EXPECT_EQ(set.GetBalance("bob"), 3000000000u);
  auto change = set.Get(H(102), 1);
  ASSERT_TRUE(change.ok());
  EXPECT_EQ((*change)->BlockHeight, 1u);
  EXPECT_EQ((*change)->OutputIndex, 1u);
}

TEST(UTXOSet, ApplyBlockOrderWithinBlock) {
  UTXOSet set;
  set.Add(Entry(H(1), 0, 50, "alice"));
  // Transactions take effect one after another, each with its inputs before its outputs. H(10):0
  // is made and then spent, H(1):0 is spent, and the inputs that are not in the set, H(12):0 and
  // H(99):4, are passed over without an error. H(11):0 and H(12):0 remain.
  Block b = MakeBlock(3, {
      // Spends an output made earlier in the same block: application allows it.
      TransferTx(H(10), {}, {Out(7, "bob")}),
      TransferTx(H(11), {In(H(10), 0)}, {Out(6, "carol")}),
      // Lists its own first outpoint as an input: inputs go first, so the
      // new output survives.
      TransferTx(H(12), {In(H(12), 0), In(H(1), 0), In(H(99), 4)}, {Out(9, "dave")}),
  });
  ASSERT_TRUE(set.ApplyBlock(b).ok());
  EXPECT_FALSE(set.Exists(H(10), 0));
  EXPECT_TRUE(set.Exists(H(11), 0));
  EXPECT_TRUE(set.Exists(H(12), 0));
  EXPECT_FALSE(set.Exists(H(1), 0));
  EXPECT_EQ(set.Count(), 2u);
}

TEST(UTXOSet, UnreadablePayloadsAreSkipped) {
  json::Value arrayPayload = json::Array{json::Value(1), json::Value("x")};
  Transaction arrayTx = TransferTx(H(20), {In(H(1), 0)}, {Out(1, "x")});
  arrayTx.Data = arrayPayload;
  Transaction multisig = TransferTx(H(21), {In(H(1), 0)}, {Out(1, "x")});
  // The record inside is still a full transfer, so this shows that the type alone can make a
  // payload unreadable.
  multisig.Type = TxTypeMultiSig;
  Transaction noData = TransferTx(H(22), {}, {});
  noData.Data = std::monostate{};
  Transaction wrongRecord = TransferTx(H(23), {}, {});
  // The opposite mismatch: a coinbase record under the transfer type. It is skipped as well and
  // not read as a coinbase, or x would be paid 1.
  wrongRecord.Data = Coinbase{std::vector<TxOutput>{Out(1, "x")}, 0, Bytes{}};
  wrongRecord.Type = TxTypeTransfer;

  Block b = MakeBlock(1, {arrayTx, multisig, noData, wrongRecord,
                          TransferTx(H(24), {In(H(1), 0)}, {Out(49, "bob")})});
  // ApplyBlock can read the payloads itself or take those from TypedPayloads. Both ways must skip
  // the same transactions, so the block runs through each on a fresh set.
  for (bool known : {false, true}) {
    SCOPED_TRACE(known ? "payloads handed in" : "payloads read");
    UTXOSet set;
    set.Add(Entry(H(1), 0, 50, "alice"));
    ASSERT_TRUE((known ? set.ApplyBlock(b, TypedPayloads(b)) : set.ApplyBlock(b)).ok());
    // Only the last transaction took effect.
    EXPECT_EQ(set.Count(), 1u);
    EXPECT_EQ(set.GetBalance("bob"), 49u);
    EXPECT_EQ(set.GetBalance("x"), 0u);
  }
}

TEST(UTXOSet, GenericPayloadAppliesLikeTypedOne) {
  Transaction typed = TransferTx(H(30), {In(H(1), 0)}, {Out(12, "bob"), Out(30, "alice")});
  auto decoded = DecodeTransaction(Encode(typed));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  // Makes sure decoding left a generic value; if it gave a typed record, the comparison below
  // would test the same path twice.
  ASSERT_TRUE(std::holds_alternative<json::Value>(decoded->Data));

  UTXOSet a;
  UTXOSet b;
  a.Add(Entry(H(1), 0, 50, "alice"));
  b.Add(Entry(H(1), 0, 50, "alice"));
  ASSERT_TRUE(a.ApplyBlock(MakeBlock(2, {typed})).ok());
  ASSERT_TRUE(b.ApplyBlock(MakeBlock(2, {*decoded})).ok());
  ASSERT_EQ(b.Count(), a.Count());
  for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(*b.Get(H(30), i).value(), *a.Get(H(30), i).value());
  EXPECT_FALSE(b.Exists(H(1), 0));
}

TEST(UTXOSet, TransactionListsPerPayloadType) {
  std::vector<TxInput> ins = {In(H(1), 0), In(H(2), 3)};
  std::vector<TxOutput> outs = {Out(1, "a"), Out(2, "b"), Out(3, "c")};
  // Sets type and data separately, so a case can pair a type with a payload that does not belong
  // to it.
  auto make = [&](uint8_t type, Payload data) {
    Transaction tx;
    tx.Type = type;
    tx.Timestamp = 1;
    tx.Data = std::move(data);
    return tx;
  };
  ProofAnchor anchor;
  anchor.Inputs = ins;
  anchor.Outputs = outs;
  IdentityRegister reg;
  reg.Inputs = ins;
  reg.Outputs = outs;
  struct Case {
    const char* name;
    Transaction tx;
    size_t inputs;
    size_t outputs;
  };
  const Case cases[] = {
      {"transfer", make(TxTypeTransfer, Transfer{ins, outs, 0}), 2, 3},
      {"transfer with absent lists", make(TxTypeTransfer, Transfer{}), 0, 0},
      {"coinbase", make(TxTypeCoinbase, Coinbase{outs, 0, Bytes{}}), 0, 3},
      {"proof anchor", make(TxTypeProofAnchor, anchor), 2, 3},
      {"identity register", make(TxTypeIdentityRegister, reg), 2, 3},
      {"multisig", make(TxTypeMultiSig, Transfer{ins, outs, 0}), 0, 0},
      {"no payload", make(TxTypeTransfer, std::monostate{}), 0, 0},
      {"generic array", make(TxTypeTransfer, json::Value(json::Array{})), 0, 0},
  };
  for (const Case& c : cases) {
    auto gotIns = getTransactionInputs(c.tx);
    auto gotOuts = getTransactionOutputs(c.tx);
    EXPECT_EQ(gotIns.size(), c.inputs) << c.name;
    EXPECT_EQ(gotOuts.size(), c.outputs) << c.name;
    // Expected counts are either the full list or 0. Contents are compared for full lists; for the
    // others the size check has said everything.
    if (c.inputs == ins.size()) {
      EXPECT_EQ(gotIns, ins) << c.name;
    }
    if (c.outputs == outs.size()) {
      EXPECT_EQ(gotOuts, outs) << c.name;
    }
  }
}

// ---- Model test ------------------------------------------------------------

using Model = std::map<UTXOKey, UTXO>;

// An absent script reads as the empty address, the same rule the set follows in the address test
// above.
std::string AddressText(const UTXO& u) {
  return u.ScriptPubKey ? std::string(u.ScriptPubKey->begin(), u.ScriptPubKey->end()) : "";
}

// Expected values are worked out anew from the map on each call, so an index or balance that
// drifted in the set cannot hide. A failed ASSERT leaves just this function, and the caller has to
// ask HasFatalFailure before going on.
void ExpectMatchesModel(const UTXOSet& set, const Model& model,
                        const std::vector<std::string>& addresses, const std::string& where) {
  // Equal counts come first: together with every model entry being found in the set, they also
  // rule out extra entries there.
  ASSERT_EQ(set.Count(), model.size()) << where;
  for (const auto& [key, want] : model) {
    auto got = set.Get(want.TxHash, want.OutputIndex);
    ASSERT_TRUE(got.ok()) << where;
    ASSERT_EQ(**got, want) << where;
  }
  for (const std::string& address : addresses) {
    uint64_t balance = 0;
    std::vector<UTXOKey> wantKeys;
    for (const auto& [key, u] : model) {
      if (!u.IsSpent && AddressText(u) == address) {
        balance += u.Amount;
        wantKeys.push_back(key);
      }
    }
    std::vector<UTXOKey> gotKeys;
    for (const auto& u : set.GetByAddress(address)) gotKeys.push_back(makeUTXOKey(u->TxHash, u->OutputIndex));
    // The map is walked in key order, so the wanted keys are sorted already. The set's answer is
    // sorted here because its order is not part of what is checked.
    std::sort(gotKeys.begin(), gotKeys.end());
    EXPECT_EQ(gotKeys, wantKeys) << where << " address \"" << address << '"';
    EXPECT_EQ(set.GetBalance(address), balance) << where << " address \"" << address << '"';
  }
}

// What the generator knows about each transaction it made: whether the set
// can read its payload, and the lists in it.
struct Generated {
  Transaction tx;
  bool readable = true;
  std::vector<TxInput> inputs;
  std::vector<TxOutput> outputs;
};

// The reference for ApplyBlock: transactions in order, inputs erased before outputs are written.
// Erasing a missing key does nothing, and writing an existing key replaces its entry, which
// matters when a hash is reused.
void ApplyToModel(Model& model, uint64_t height, const std::vector<Generated>& txs) {
  for (const Generated& g : txs) {
    if (!g.readable) continue;
    if (g.tx.Type != TxTypeCoinbase) {
      for (const TxInput& in : g.inputs) model.erase(makeUTXOKey(in.PrevTxHash, in.OutputIndex));
    }
    for (uint32_t i = 0; i < g.outputs.size(); ++i) {
      UTXO u;
      u.TxHash = g.tx.TxHash;
      u.OutputIndex = i;
      u.Amount = g.outputs[i].Amount;
      u.ScriptPubKey = g.outputs[i].ScriptPubKey;
      u.KeyType = g.outputs[i].KeyType;
      u.BlockHeight = height;
      model[makeUTXOKey(u.TxHash, i)] = u;
    }
  }
}

// The reference for RevertBlock takes away the outputs the block made and nothing more. Spent
// entries, and older entries those outputs had replaced, stay gone.
void RevertInModel(Model& model, const std::vector<Generated>& txs) {
  for (const Generated& g : txs) {
    if (!g.readable) continue;
    for (uint32_t i = 0; i < g.outputs.size(); ++i) model.erase(makeUTXOKey(g.tx.TxHash, i));
  }
}

TEST(UTXOSet, RandomBlocksMatchMapModel) {
  // A fixed seed makes a failure repeatable with the same standard library. The engine's sequence
  // is standardized, but how the distribution maps it to a range is not.
  std::mt19937_64 rng(20251205);
  // Gives 0 to n - 1. n must be at least 1, since 0 - 1 wraps to the full 64-bit range; callers
  // that pass a container's size check first that it is not empty.
  auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
  const std::vector<std::optional<std::string>> addressPool = {
      "alice", "Alice", "bob", "", std::nullopt,
      "vlt1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"};
  // No output pays carol, so she must stay at zero throughout. The empty address gathers outputs
  // with an empty script and with none.
  std::vector<std::string> queried = {"alice", "Alice", "bob", "", "carol",
                                      "vlt1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"};

  UTXOSet set;
  Model model;
  uint64_t nextHash = 1;
  std::vector<Hash32> usedHashes;

  auto randomOutputs = [&] {
    // Makes 0 to 3 outputs. About one amount in eight lies within 1000 of the 64-bit maximum, so
    // two such outputs at one address already wrap its balance.
    std::vector<TxOutput> outs(pick(4));
    for (TxOutput& o : outs) {
      // Mostly small amounts, sometimes huge ones so that balances wrap.
      o.Amount = pick(8) == 0 ? ~uint64_t{0} - pick(1000) : pick(1000);
      const auto& address = addressPool[pick(addressPool.size())];
      if (address) o.ScriptPubKey = B(*address);
      o.KeyType = static_cast<uint8_t>(pick(3));
    }
    return outs;
  };
  // A reused hash can come with fewer outputs than before: with one output, index 0 is replaced
  // while older entries at 1 and 2 stay.
  auto txHash = [&] {
    // Now and then reuse an old hash, so outputs replace existing entries.
    if (!usedHashes.empty() && pick(10) == 0) return usedHashes[pick(usedHashes.size())];
    Hash32 h = H(nextHash++);
    usedHashes.push_back(h);
    return h;
  };

  for (uint64_t height = 0; height < 400; ++height) {
    std::vector<Generated> gen;
    // The model as it stands inside the block, to pick inputs that exist there.
    Model working = model;

    Generated cb;
    cb.outputs = randomOutputs();
    cb.tx = CoinbaseTx(txHash(), cb.outputs);
    gen.push_back(cb);
    // The working copy moves on after each transaction, so a later one can pick an output made
    // earlier in the same block.
    ApplyToModel(working, height, {cb});

    const uint64_t extra = pick(6);
    for (uint64_t t = 0; t < extra; ++t) {
      Generated g;
      const uint64_t nIn = pick(4);
      for (uint64_t i = 0; i < nIn; ++i) {
        // About four inputs in five name an existing entry, and the same one may be picked twice.
        // The rest use hash numbers from 1000000 up, which the run cannot reach: 400 blocks of at
        // most 6 transactions use no more than 2400 numbers.
        if (!working.empty() && pick(5) != 0) {
          auto it = working.begin();
          std::advance(it, static_cast<long>(pick(working.size())));
          g.inputs.push_back(In(it->second.TxHash, it->second.OutputIndex));
        } else {
          g.inputs.push_back(In(H(1'000'000 + pick(1000)), static_cast<uint32_t>(pick(3))));
        }
      }
      g.outputs = randomOutputs();
      const Hash32 hash = txHash();
      switch (pick(5)) {
        case 0: {
          ProofAnchor p;
          p.Inputs = g.inputs;
          p.Outputs = g.outputs;
          p.IdentityDID = "did:vlt:x";
          // Used here for its hash and timestamp; type and payload are replaced in the next two
          // lines.
          g.tx = TransferTx(hash, {}, {});
          g.tx.Type = TxTypeProofAnchor;
          g.tx.Data = p;
          break;
        }
        case 1: {
          IdentityRegister r;
          r.Inputs = g.inputs;
          r.Outputs = g.outputs;
          r.DID = "did:vlt:y";
          g.tx = TransferTx(hash, {}, {});
          g.tx.Type = TxTypeIdentityRegister;
          g.tx.Data = r;
          break;
        }
        case 2:
          // Unreadable: a type without a payload record.
          g.tx = TransferTx(hash, g.inputs, g.outputs);
          // The generated lists stay in g, but readable is false, so the model ignores them and
          // the set has to do the same.
          g.tx.Type = TxTypeMultiSig;
          g.readable = false;
          break;
        default:
          g.tx = TransferTx(hash, g.inputs, g.outputs);
      }
      gen.push_back(g);
      ApplyToModel(working, height, {g});
    }

    std::vector<Transaction> txs;
    for (const Generated& g : gen) txs.push_back(g.tx);
    Block block = MakeBlock(height, txs);
    // Every other block with its payloads read beforehand, as acceptance
    // hands them in.
    ASSERT_TRUE((height % 2 == 0 ? set.ApplyBlock(block) : set.ApplyBlock(block, TypedPayloads(block)))
                    .ok());
    // The model catches up after the set has taken the block, starting from the state before it
    // and not from the working copy.
    ApplyToModel(model, height, gen);
    ExpectMatchesModel(set, model, queried, "after block " + std::to_string(height));
    if (HasFatalFailure()) return;

    // About one block in eight is undone at once. The run goes on from that state, with the spent
    // entries still missing, so later blocks build on what a revert leaves behind.
    if (pick(8) == 0) {
      ASSERT_TRUE(set.RevertBlock(block).ok());
      RevertInModel(model, gen);
      ExpectMatchesModel(set, model, queried, "after reverting block " + std::to_string(height));
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(set.Count(), 100u);  // the run exercised a sizeable set
}

TEST(UTXOSet, RevertBlockRemovesCreatedOutputsOnly) {
  UTXOSet set;
  ASSERT_TRUE(set.ApplyBlock(MakeBlock(0, {CoinbaseTx(H(1), {Out(50, "alice")})})).ok());

  // A block that spends nothing: reverting restores the set exactly.
  Block quiet = MakeBlock(1, {CoinbaseTx(H(2), {Out(50, "miner"), Out(1, "alice")}),
                              TransferTx(H(3), {}, {Out(4, "bob")})});
  ASSERT_TRUE(set.ApplyBlock(quiet).ok());
  ASSERT_TRUE(set.RevertBlock(quiet).ok());
  EXPECT_EQ(set.Count(), 1u);
  // Compares the whole entry, height included, so a revert that rebuilt it with other values would
  // fail too.
  EXPECT_EQ(*set.Get(H(1), 0).value(), Entry(H(1), 0, 50, "alice", 0));
  EXPECT_EQ(set.GetBalance("alice"), 50u);
  EXPECT_EQ(set.GetBalance("miner"), 0u);

  // A block that spends: its outputs go, the spent output does not come back.
  Block spending = MakeBlock(1, {TransferTx(H(4), {In(H(1), 0)}, {Out(50, "bob")})});
  ASSERT_TRUE(set.ApplyBlock(spending).ok());
  ASSERT_TRUE(set.RevertBlock(spending).ok());
  // H(4):0 is removed by the revert, and H(1):0 was erased when the block was applied. RevertBlock
  // alone therefore cannot bring back the state before a block that spends; the spent entries have
  // to come from elsewhere.
  EXPECT_EQ(set.Count(), 0u);
  EXPECT_EQ(set.GetBalance("alice"), 0u);
}

TEST(UTXOSet, BlockWithoutTransactionList) {
  UTXOSet set;
  set.Add(Entry(H(1), 0, 1, "a"));
  // A default block has no transaction list at all, unlike one with an empty list. Both calls must
  // accept that and leave the entry alone.
  Block empty;
  EXPECT_TRUE(set.ApplyBlock(empty).ok());
  EXPECT_TRUE(set.RevertBlock(empty).ok());
  EXPECT_EQ(set.Count(), 1u);
}

}  // namespace
}  // namespace vlt::ledger
