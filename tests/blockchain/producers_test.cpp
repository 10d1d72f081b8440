/*
 * Checks how a producer list is parsed, hashed and turned into a schedule, how a seal travels
 * inside an encoded block, and when a seal or a sealing key is accepted. Keys come from fixed seed
 * bytes, so a test can rebuild a key instead of storing it. The plain tests work on values they
 * make themselves, while the seal rule tests share a fixture with one producer set and one parent
 * header. There a block is built, sealed by a chosen producer, sometimes altered, and then checked
 * against that parent at a given clock reading.
 */
#include "blockchain/producers.h"
#include "blockchain/seal.h"
#include "common/process.h"
#include "config/config.h"
#include "keys/hex.h"
#include "keys/key.h"
#include "keys/keyfile.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace vlt::blockchain {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Fills the whole seed with one byte, so the same type and byte give the same key again.
// SealRulesTest relies on this to rebuild its producers' keys.
keys::Key KeyFromSeed(uint8_t type, uint8_t seedByte) {
  std::array<uint8_t, keys::kSeedSize> seed;
  seed.fill(seedByte);
  auto key = keys::Key::FromSeed(type, seed);
  EXPECT_TRUE(key.ok());
  return std::move(*key);
}

// Builds the TYPE:HEX form that ProducerSet::Parse reads, so expected positions follow from the
// order of the keys passed in.
std::string EntryOf(const keys::Key& key) {
  return fmt::format("{}:{}", ProducerKeyTypeName(key.keyType()), keys::ToHex(key.publicKey()));
}

TEST(ProducerSetTest, ParsesEntriesAndRefusesBadOnes) {
  const keys::Key ml = KeyFromSeed(ledger::KeyTypeMLDSA44, 1);
  const keys::Key ed = KeyFromSeed(ledger::KeyTypeEd25519, 2);
  // Byte 09 and 896 bytes of aa make 897 bytes, the length of a Falcon-512 public key. The type
  // name is in capitals here because Entry(2) must give it back in lower case.
  const std::string falcon = "FALCON-512:09" + std::string(896 * 2, 'a');
  auto set = ProducerSet::Parse({EntryOf(ml), EntryOf(ed), falcon});
  ASSERT_TRUE(set.ok()) << set.error().message();
  ASSERT_EQ(set->size(), 3u);
  EXPECT_EQ(set->IndexOf(ed.keyType(), ed.publicKey()), 1u);
  // Type and key bytes must both match: the Ed25519 bytes looked up under the ML-DSA type find
  // nothing.
  EXPECT_EQ(set->IndexOf(ledger::KeyTypeMLDSA44, ed.publicKey()), std::nullopt);
  EXPECT_EQ(set->Entry(2), "falcon-512:09" + std::string(896 * 2, 'a'));
  EXPECT_EQ(set->Hash().size(), 64u);

  struct Bad {
    std::vector<std::string> entries;
    const char* error;
  };
  // 63 digits cannot pair up into bytes, so that entry is not hex, while 62 digits are valid hex
  // but only 31 bytes. The last list repeats one key with its type in capitals, which must still
  // count as a duplicate. Messages count entries from 1, whereas IndexOf counts from 0.
  const std::vector<Bad> bad = {
      {{"ed25519"}, "entry 1 \"ed25519\": not TYPE:HEX"},
      {{"rsa:00"}, "unknown key type"},
      {{"ed25519:" + std::string(63, 'a')}, "not hex"},
      {{"ed25519:" + std::string(62, 'a')}, "is 32 bytes, not 31"},
      {{EntryOf(ed), "ED25519:" + keys::ToHex(ed.publicKey())}, "entry 2"},
  };
  for (const Bad& b : bad) {
    auto got = ProducerSet::Parse(b.entries);
    ASSERT_FALSE(got.ok()) << b.error;
    EXPECT_THAT(got.error().message(), HasSubstr(b.error));
  }
}

TEST(ProducerSetTest, HashNamesTheOrderedListAndScheduleRotates) {
  const keys::Key a = KeyFromSeed(ledger::KeyTypeEd25519, 1);
  const keys::Key b = KeyFromSeed(ledger::KeyTypeEd25519, 2);
  const keys::Key c = KeyFromSeed(ledger::KeyTypeEd25519, 3);
  auto abc = ProducerSet::Parse({EntryOf(a), EntryOf(b), EntryOf(c)});
  auto abcUpper = ProducerSet::Parse({"ED25519:" + keys::ToHex(a.publicKey()), EntryOf(b), EntryOf(c)});
  auto bac = ProducerSet::Parse({EntryOf(b), EntryOf(a), EntryOf(c)});
  ASSERT_TRUE(abc.ok() && abcUpper.ok() && bac.ok());
  EXPECT_EQ(abc->Hash(), abcUpper->Hash());  // the same list however it is spelt
  EXPECT_NE(abc->Hash(), bac->Hash());       // the order is the turn order
  EXPECT_EQ(ProducerSet::Parse({})->Hash(), "");

  // Height h belongs to h mod 3; the others follow in list order.
  EXPECT_EQ(abc->InTurn(7), 1u);
  // 7 mod 3 is 1, so producer 1 has rank 0. Ranks wrap past the end of the list: producer 0 gets
  // (0 + 3 - 1) mod 3 = 2.
  EXPECT_EQ(abc->Rank(7, 1), 0u);
  EXPECT_EQ(abc->Rank(7, 2), 1u);
  EXPECT_EQ(abc->Rank(7, 0), 2u);
  EXPECT_EQ(ProducerSet::EarliestTimestamp(100, 0, 15), 100u);
  // The wait grows with rank: 100 + 2 * 15 = 130.
  EXPECT_EQ(ProducerSet::EarliestTimestamp(100, 2, 15), 130u);
  EXPECT_EQ(ProducerSet::EarliestTimestamp(UINT64_MAX - 1, 1, 15), UINT64_MAX);

  config::Config cfg;
  cfg.BlockTime = 4;
  // With no timeout set, the wait follows from the block time, here 3 * 4 = 12 seconds. A
  // configured timeout is taken as it stands.
  EXPECT_EQ(ProducerTimeoutSeconds(cfg), 12u);
  cfg.ProducerTimeout = 5;
  EXPECT_EQ(ProducerTimeoutSeconds(cfg), 5u);
}

TEST(BlockSealTest, WrittenOnlyWhenPresentAndRoundTrips) {
  // Made once: its coinbase carries the clock's second, so a second genesis
  // made a moment later may differ.
  const ledger::Block genesis = ledger::NewGenesisBlock("vlt1test");
  // In the form blocks come back from the store or a peer (generic payloads).
  ledger::Block block = *ledger::DecodeBlock(ledger::Encode(genesis));
  const std::string unsealed = ledger::Encode(block);
  EXPECT_THAT(unsealed, Not(HasSubstr("Seal")));
  auto back = ledger::DecodeBlock(unsealed);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->Seal.has_value());
  EXPECT_EQ(ledger::Encode(*back), unsealed);

  block.Seal = ledger::BlockSeal{2, {1, 2, 3}};
  const std::string sealed = ledger::Encode(block);
  // Cutting the closing brace and appending the field pins Seal as the last member and leaves the
  // bytes before it unchanged. Bytes 1, 2, 3 are "AQID" in base64.
  EXPECT_EQ(sealed, unsealed.substr(0, unsealed.size() - 1) +
                        R"(,"Seal":{"Producer":2,"Signature":"AQID"}})");
  back = ledger::DecodeBlock(sealed);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Seal, block.Seal);
  EXPECT_EQ(ledger::Encode(*back), sealed);
  // The seal is not part of the block hash: it signs that hash.
  EXPECT_EQ(ledger::Hash(*back), ledger::Hash(genesis));

  std::string noSignature = unsealed.substr(0, unsealed.size() - 1) + R"(,"Seal":{"Producer":1}})";
  EXPECT_FALSE(ledger::DecodeBlock(noSignature).ok());
  // A null seal reads as no seal, unlike the partial seal above, which makes the whole block fail
  // to decode.
  std::string nullSeal = unsealed.substr(0, unsealed.size() - 1) + R"(,"Seal":null})";
  ASSERT_TRUE(ledger::DecodeBlock(nullSeal).ok());
  EXPECT_FALSE(ledger::DecodeBlock(nullSeal)->Seal.has_value());
}

// Three producers (two ML-DSA-44, one Ed25519), a stand-in wait of 30 s and
// a parent stamped at 1000.
class SealRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::pair<uint8_t, uint8_t>> made = {
        {ledger::KeyTypeMLDSA44, 11}, {ledger::KeyTypeMLDSA44, 12}, {ledger::KeyTypeEd25519, 13}};
    // The key at position i has seed byte 11 + i, and the set is parsed in the same order, so a
    // position in keys_ is also the producer index.
    for (auto [type, seed] : made) keys_.push_back(KeyFromSeed(type, seed));
    auto set = ProducerSet::Parse({EntryOf(keys_[0]), EntryOf(keys_[1]), EntryOf(keys_[2])});
    ASSERT_TRUE(set.ok());
    set_ = std::move(*set);
    parent_.Height = 3;
    parent_.Timestamp = 1000;
  }
  // A block at height 4 (producer 1 in turn) stamped `timestamp`.
  ledger::Block Child(uint64_t timestamp) const {
    ledger::Block b;
    b.Header.Version = 1;
    // This value is not computed from parent_, and blocks carrying it still pass the checks below.
    b.Header.PrevBlockHash[0] = 7;
    b.Header.Timestamp = timestamp;
    b.Header.Height = 4;
    b.Transactions.emplace();
    return b;
  }
  // The timestamp has to be final before sealing, since the signature covers the block hash.
  // Attaching the seal afterwards is harmless because the hash leaves it out.
  ledger::Block SealedBy(size_t key, uint64_t timestamp) const {
    ledger::Block b = Child(timestamp);
    // The 11 must stay in step with the seed bytes in SetUp, or the rebuilt key would not be the
    // one listed at this index.
    auto sealer = Sealer::FromKey(KeyFromSeed(keys_[key].keyType(),
                                              static_cast<uint8_t>(11 + key)),
                                  set_);
    EXPECT_TRUE(sealer.ok());
    auto seal = (*sealer)->Seal(b);
    EXPECT_TRUE(seal.ok());
    b.Seal = std::move(*seal);
    return b;
  }
  // The default clock of 2000 lies after every timestamp used with it, so the clock rule comes
  // into play only when a test passes an earlier time.
  Status Check(const ledger::Block& b, uint64_t now = 2000) const {
    return CheckSeal(set_, b, parent_, 30, now);
  }

  std::vector<keys::Key> keys_;
  ProducerSet set_;
  ledger::BlockHeader parent_;
};

TEST_F(SealRulesTest, InTurnAndStandInsByTimestamp) {
  EXPECT_TRUE(Check(SealedBy(1, 1001)).ok());
  EXPECT_TRUE(SealedInTurn(set_, SealedBy(1, 1001)));
  // Producer 2 is one place after the one in turn, producer 0 two places.
  EXPECT_TRUE(Check(SealedBy(2, 1030)).ok());
  EXPECT_FALSE(SealedInTurn(set_, SealedBy(2, 1030)));
  EXPECT_TRUE(Check(SealedBy(0, 1060)).ok());
}

TEST_F(SealRulesTest, FaultsAreRefused) {
  const keys::Key outsider = KeyFromSeed(ledger::KeyTypeMLDSA44, 99);
  struct Fault {
    const char* name;
    std::function<ledger::Block()> make;
    uint64_t now;
    const char* error;
  };
  const std::vector<Fault> faults = {
      {"no seal", [&] { return Child(1001); }, 2000, "no producer seal"},
      {"index past the list",
       [&] {
         auto b = SealedBy(1, 1001);
         // Valid indexes are 0 to 2, so 3 is the first one past the end.
         b.Seal->Producer = 3;
         return b;
       },
       2000, "there are 3 producers"},
      {"unlisted key claiming a listed index",
       [&] {
         auto b = Child(1001);
         // The outsider signs the right hash in the right turn, so only the key listed at index 1
         // can expose it.
         b.Seal = ledger::BlockSeal{1, *outsider.Sign(ledger::Hash(b))};
         return b;
       },
       2000, "does not verify"},
      {"stand-in before its wait", [&] { return SealedBy(2, 1029); }, 2000, "before its turn"},
      {"second stand-in after only one wait", [&] { return SealedBy(0, 1059); }, 2000,
       "before its turn"},
      {"bad signature",
       [&] {
         auto b = SealedBy(1, 1001);
         b.Seal->Signature[10] ^= 1;
         return b;
       },
       2000, "does not verify"},
      {"seal of another block",
       [&] {
         auto b = SealedBy(1, 1001);
         // Producer 1 may also stamp 1002, so the schedule still holds, but the hash changes and
         // the old signature no longer fits.
         b.Header.Timestamp = 1002;
         return b;
       },
       2000, "does not verify"},
      {"stamped ahead of the clock", [&] { return SealedBy(2, 1030); }, 1020,
       "ahead of the node's clock"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    Status st = Check(f.make(), f.now);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), HasSubstr(f.error));
  }
}

TEST_F(SealRulesTest, LoadingTheKeyFile) {
  testutil::TempDir dir;
  // A cheap scrypt cost: the test is about the checks, not the cipher.
  const keys::ScryptParams cheap{uint64_t{1} << 10, 8, 1};
  auto writeKey = [&](const std::string& name, uint8_t type, uint8_t seed) {
    const std::string path = (dir.path() / name).string();
    EXPECT_TRUE(keys::WriteKeyFile(path, KeyFromSeed(type, seed),
                                     keys::Passphrase("correct horse"), cheap)
                    .ok());
    return path;
  };
  // Same type and seed byte as keys_[1], which is why the loaded sealer must report index 1.
  const std::string listed = writeKey("listed.key", ledger::KeyTypeMLDSA44, 12);
  const std::string unlisted = writeKey("unlisted.key", ledger::KeyTypeEd25519, 77);
  // The key was encrypted without the newline, so loading succeeds only if the line ending is
  // dropped from the passphrase.
  const std::string pass = dir.WriteFile("pass", "correct horse\n").string();
  const std::string wrongPass = dir.WriteFile("wrong", "battery staple\n").string();
  ::chmod(pass.c_str(), 0600);
  ::chmod(wrongPass.c_str(), 0600);

  config::Config cfg;
  cfg.ProducerKey = listed;
  cfg.ProducerKeyPassphraseFile = pass;
  auto loaded = Sealer::Load(cfg, set_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ((*loaded)->index(), 1u);

  ::unsetenv(kProducerPassphraseEnv);
  struct Refusal {
    const char* name;
    // An edit may change the config copy or the mode of a file on disk.
    std::function<void(config::Config&)> edit;
    const char* error;
  };
  const std::vector<Refusal> refusals = {
      {"key readable by others", [&](config::Config&) { ::chmod(listed.c_str(), 0644); },
       "accessible by group or others (mode 0644)"},
      {"passphrase file readable by the group", [&](config::Config&) { ::chmod(pass.c_str(), 0640); },
       "passphrase file"},
      {"wrong passphrase", [&](config::Config& c) { c.ProducerKeyPassphraseFile = wrongPass; },
       "wrong passphrase"},
      {"no passphrase anywhere", [&](config::Config& c) { c.ProducerKeyPassphraseFile.clear(); },
       "VLTD_PRODUCER_PASSPHRASE"},
      {"key not in the list", [&](config::Config& c) { c.ProducerKey = unlisted; },
       "is not in producers"},
      {"missing key file", [&](config::Config& c) { c.ProducerKey = listed + ".gone"; },
       "No such file"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // Each case starts from a fresh copy of the working config. File modes are shared between
    // cases, so they are put back to 0600 at the end of each round.
    config::Config c = cfg;
    r.edit(c);
    auto got = Sealer::Load(c, set_);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), HasSubstr(r.error));
    // No refusal may repeat a passphrase, whether the right one or the wrong one.
    EXPECT_THAT(got.error().message(), Not(HasSubstr("correct horse")));
    EXPECT_THAT(got.error().message(), Not(HasSubstr("battery staple")));
    ::chmod(listed.c_str(), 0600);
    ::chmod(pass.c_str(), 0600);
  }

  // Without a passphrase file the environment is read.
  ::setenv(kProducerPassphraseEnv, "correct horse", 1);
  config::Config fromEnv = cfg;
  // The key file stays configured; only the source of its passphrase changes.
  fromEnv.ProducerKeyPassphraseFile.clear();
  EXPECT_TRUE(Sealer::Load(fromEnv, set_).ok());
  ::unsetenv(kProducerPassphraseEnv);
}

}  // namespace
}  // namespace vlt::blockchain
