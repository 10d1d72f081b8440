// The transaction index of the block store: what each block adds, that the
// index and the stored chain agree after a failed save and a reopen, and
// that a directory without an index (or with one behind the chain) is
// brought up to date at Open.
#include "storage/db.h"

#include "common/process.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "log/logger.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <memory>
#include <string>
#include <vector>

namespace vlt::storage {
namespace {

using ledger::Block;
using ledger::Hash32;
using ledger::Transaction;

Hash32 H(uint8_t tag) {
  Hash32 h{};
  h.fill(tag);
  return h;
}

ledger::Bytes B(std::string_view s) { return ledger::Bytes(s.begin(), s.end()); }

ledger::TxOutput Out(std::string_view address, uint64_t amount) {
  return ledger::TxOutput{amount, B(address), 0};
}

Transaction Coinbase(uint8_t tag, uint64_t height, std::string_view to, uint64_t amount) {
  Transaction t;
  t.Version = 1;
  t.Type = ledger::TxTypeCoinbase;
  t.Data = ledger::Coinbase{std::vector{Out(to, amount)}, height, ledger::Bytes{}};
  t.TxHash = H(tag);
  return t;
}

Transaction Transfer(uint8_t tag, std::vector<std::pair<Hash32, uint32_t>> spends,
                     std::vector<ledger::TxOutput> outs, uint64_t fee) {
  Transaction t;
  t.Version = 1;
  t.Type = ledger::TxTypeTransfer;
  std::vector<ledger::TxInput> ins;
  for (auto& [h, i] : spends) ins.push_back(ledger::TxInput{h, i, ledger::Bytes{1}, ledger::Bytes{2}});
  t.Data = ledger::Transfer{std::move(ins), std::move(outs), fee};
  t.TxHash = H(tag);
  return t;
}

Transaction Register(uint8_t tag, std::string did) {
  Transaction t;
  t.Version = 1;
  t.Type = ledger::TxTypeIdentityRegister;
  t.Data = ledger::IdentityRegister{std::vector<ledger::TxInput>{}, std::vector<ledger::TxOutput>{},
                                    std::move(did), ledger::Bytes{9}, 2, H(0xdd), 0};
  t.TxHash = H(tag);
  return t;
}

Transaction Anchor(uint8_t tag, std::string did) {
  Transaction t;
  t.Version = 1;
  t.Type = ledger::TxTypeProofAnchor;
  t.Data = ledger::ProofAnchor{std::vector<ledger::TxInput>{}, std::vector<ledger::TxOutput>{},
                               H(0xee), 1, std::move(did), B("meta"), 0};
  t.TxHash = H(tag);
  return t;
}

Block MakeBlock(uint64_t height, std::vector<Transaction> txs) {
  Block b;
  b.Header.Version = 1;
  b.Header.Height = height;
  b.Header.Timestamp = 1764900000 + height;
  b.Header.PrevBlockHash = H(static_cast<uint8_t>(0x80 + height));
  b.Header.TxCount = static_cast<uint32_t>(txs.size());
  b.Transactions = std::move(txs);
  return b;
}

// Three blocks: alice mined 50 at 0; at 1 she pays bob 20 (fee 1, change 29)
// and bob passes 15 of it to carol in the same block; at 2 a DID is
// registered twice (the first counts), a proof anchored to it, and one to a
// DID nobody registered.
std::vector<Block> Chain() {
  return {
      MakeBlock(0, {Coinbase(1, 0, "alice", 50)}),
      MakeBlock(1, {Coinbase(2, 1, "miner", 50),
                    Transfer(3, {{H(1), 0}}, {Out("bob", 20), Out("alice", 29)}, 1),
                    Transfer(4, {{H(3), 0}}, {Out("carol", 15), Out("bob", 5)}, 0)}),
      MakeBlock(2, {Coinbase(5, 2, "miner", 50), Register(6, "did:vlt:a"), Anchor(7, "did:vlt:a"),
                    Anchor(8, "did:vlt:nobody"), Register(9, "did:vlt:a")}),
  };
}

struct Store {
  testutil::TempDir dir;
  std::string path() const { return (dir.path() / "data").string(); }
  std::unique_ptr<Database> Open(bool reindex = false) {
    Config cfg = DefaultConfig(path());
    cfg.Reindex = reindex;
    auto db = Database::Open(cfg);
    if (!db.ok()) {
      ADD_FAILURE() << db.error().message();
      return nullptr;
    }
    return std::move(*db);
  }
};

struct Hist {
  uint64_t height;
  uint32_t pos;
  Direction dir;
  uint64_t amount;
  uint8_t tx;
};

std::vector<Hist> History(Database& db, std::string_view address) {
  std::vector<Hist> out;
  auto got = db.GetAddressHistory(address, std::nullopt, 100);
  EXPECT_TRUE(got.ok());
  if (!got.ok()) return out;
  for (const auto& e : *got) {
    out.push_back(Hist{e.Location.Height, e.Location.Position, e.Dir, e.Amount, e.TxHash[0]});
  }
  return out;
}

bool operator==(const Hist& a, const Hist& b) {
  return a.height == b.height && a.pos == b.pos && a.dir == b.dir && a.amount == b.amount &&
         a.tx == b.tx;
}

// Everything the index of Chain() must answer.
void ExpectFullIndex(Database& db) {
  EXPECT_EQ(db.IndexedHeight(), std::optional<uint64_t>(2));
  const struct {
    uint8_t tx;
    TxLocation at;
  } where[] = {{1, {0, 0}}, {2, {1, 0}}, {3, {1, 1}}, {4, {1, 2}}, {5, {2, 0}},
               {6, {2, 1}}, {7, {2, 2}}, {8, {2, 3}}, {9, {2, 4}}};
  for (const auto& w : where) {
    auto loc = db.GetTxLocation(H(w.tx));
    ASSERT_TRUE(loc.ok()) << int(w.tx);
    EXPECT_EQ(*loc, w.at) << int(w.tx);
  }
  EXPECT_TRUE(db.GetTxLocation(H(0x77)).error().Is(ErrNotFound()));

  const struct {
    std::string address;
    std::vector<Hist> want;
  } histories[] = {
      {"alice", {{1, 1, Direction::Out, 21, 3}, {0, 0, Direction::In, 50, 1}}},
      {"bob", {{1, 2, Direction::Out, 15, 4}, {1, 1, Direction::In, 20, 3}}},
      {"carol", {{1, 2, Direction::In, 15, 4}}},
      {"miner", {{2, 0, Direction::In, 50, 5}, {1, 0, Direction::In, 50, 2}}},
      {"nobody", {}},
      {"alic", {}},
  };
  for (const auto& c : histories) EXPECT_EQ(History(db, c.address), c.want) << c.address;

  auto did = db.GetDIDEntries("did:vlt:a");
  ASSERT_TRUE(did.ok());
  ASSERT_TRUE(did->Registration.has_value());
  EXPECT_EQ(did->Registration->first, (TxLocation{2, 1}));
  EXPECT_EQ(did->Registration->second, H(6));
  ASSERT_EQ(did->Proofs.size(), 1u);
  EXPECT_EQ(did->Proofs[0].second, H(7));
  auto nobody = db.GetDIDEntries("did:vlt:nobody");
  ASSERT_TRUE(nobody.ok());
  EXPECT_FALSE(nobody->Registration.has_value());
  EXPECT_TRUE(nobody->Proofs.empty());

  for (const Block& b : Chain()) {
    auto h = db.GetHeightByBlockHash(ledger::Hash(b));
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(*h, b.Header.Height);
  }
}

TEST(TxIndexTest, BlocksWithTransfersAndIdentityTransactions) {
  Store s;
  auto db = s.Open();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->IndexedHeight(), std::nullopt);
  for (const Block& b : Chain()) ASSERT_TRUE(db->Write({.block = &b}).ok());
  ExpectFullIndex(*db);
  db.reset();
  auto reopened = s.Open();
  ASSERT_TRUE(reopened);
  ExpectFullIndex(*reopened);
}

// Blocks whose text was written ahead (StageBlock, then a Write of the staged
// text with the index writes PrepareIndex built) store and index exactly what
// plain writes do; a block staged and prepared but then not written (another
// block is written at its height, handed the writes prepared for the first)
// leaves no trace in the index.
TEST(TxIndexTest, BlocksWrittenAheadIndexAsPlainSaves) {
  Store s;
  auto db = s.Open();
  ASSERT_TRUE(db);
  const std::vector<Block> blocks = Chain();
  Block other = MakeBlock(1, {Coinbase(0x31, 1, "dave", 50),
                              Transfer(0x33, {{H(1), 0}}, {Out("dave", 49)}, 1)});
  const std::string otherText = ledger::Encode(other);
  const std::string_view otherPieces[] = {otherText};
  for (const Block& b : blocks) {
    const std::string text = ledger::Encode(b);
    const std::string_view pieces[] = {text};
    const auto payloads = ledger::TypedPayloads(b);
    if (b.Header.Height == 1) {
      ASSERT_TRUE(db->StageBlock(other, otherPieces).ok());
      PreparedIndex forOther = db->PrepareIndex(other, ledger::TypedPayloads(other));
      ASSERT_FALSE(forOther.empty());
      ASSERT_TRUE(db->Write({.block = &b, .text = pieces, .prepared = &forOther}).ok());
      EXPECT_TRUE(forOther.empty());
      continue;
    }
    ASSERT_TRUE(db->StageBlock(b, pieces).ok());
    PreparedIndex prepared = db->PrepareIndex(b, payloads);
    ASSERT_TRUE(db->Write({.block = &b,
                           .text = pieces,
                           .textStaged = true,
                           .payloads = payloads,
                           .prepared = &prepared})
                    .ok());
  }
  ExpectFullIndex(*db);
  EXPECT_TRUE(db->GetTxLocation(H(0x33)).error().Is(ErrNotFound()));
  EXPECT_TRUE(History(*db, "dave").empty());
  for (const Block& b : blocks) EXPECT_EQ(*db->GetBlockJSON(b.Header.Height), ledger::Encode(b));
  db.reset();
  auto reopened = s.Open();
  ASSERT_TRUE(reopened);
  ExpectFullIndex(*reopened);
  EXPECT_TRUE(History(*reopened, "dave").empty());
}

// A save handed the payloads its caller already read writes the same index
// as one that reads them itself: for blocks built with typed payloads and for
// the same blocks decoded from their text (generic payloads), and with a list
// of the wrong length, which is ignored.
TEST(TxIndexTest, PayloadsReadBeforeTheSaveGiveTheSameIndex) {
  enum class Form { Typed, Decoded };
  const struct {
    const char* name;
    Form form;
    bool truncate;
  } cases[] = {
      {"typed blocks", Form::Typed, false},
      {"decoded blocks", Form::Decoded, false},
      {"a list of the wrong length", Form::Decoded, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Block> blocks = Chain();
    if (c.form == Form::Decoded) {
      for (Block& b : blocks) {
        auto decoded = ledger::DecodeBlock(ledger::Encode(b));
        ASSERT_TRUE(decoded.ok());
        b = std::move(*decoded);
      }
    }
    Store s;
    auto db = s.Open();
    ASSERT_TRUE(db);
    const index::Lookup none = [](std::string_view) -> Result<std::optional<std::string>> {
      return std::optional<std::string>();
    };
    for (const Block& b : blocks) {
      std::vector<std::optional<ledger::TypedRecord>> payloads = ledger::TypedPayloads(b);
      if (c.truncate) payloads.pop_back();
      auto read = index::ForBlock(b, none);
      auto given = index::ForBlock(b, payloads, none);
      ASSERT_TRUE(read.ok() && given.ok());
      EXPECT_EQ(given->puts, read->puts);
      EXPECT_EQ(given->deletes, read->deletes);
      const std::string text = ledger::Encode(b);
      const std::string_view pieces[] = {text};
      ASSERT_TRUE(db->Write({.block = &b, .text = pieces, .payloads = payloads}).ok());
    }
    ExpectFullIndex(*db);
  }
}

TEST(TxIndexTest, HistoryPagesNewestFirst) {
  Store s;
  auto db = s.Open();
  ASSERT_TRUE(db);
  for (const Block& b : Chain()) ASSERT_TRUE(db->Write({.block = &b}).ok());
  auto first = db->GetAddressHistory("bob", std::nullopt, 1);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().Location, (TxLocation{1, 2}));
  EXPECT_EQ(first->front().Time, 1764900001u);
  auto second = db->GetAddressHistory("bob", first->front().Location, 1);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->front().Location, (TxLocation{1, 1}));
  auto third = db->GetAddressHistory("bob", second->front().Location, 1);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->empty());
}

// A save that fails at its commit stands for a crash between two blocks:
// neither the block nor its index entries are there, before or after a
// reopen, and the next save indexes normally.
TEST(TxIndexTest, IndexAndChainAgreeAfterAFailedSave) {
  Store s;
  auto chain = Chain();
  {
    auto db = s.Open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Write({.block = &chain[0]}).ok());
    ASSERT_TRUE(db->Write({.block = &chain[1]}).ok());
    db->FailNextSaveForTest(Error("simulated crash"));
    ASSERT_FALSE(db->Write({.block = &chain[2]}).ok());
    EXPECT_EQ(db->IndexedHeight(), std::optional<uint64_t>(1));
    EXPECT_TRUE(db->GetTxLocation(H(6)).error().Is(ErrNotFound()));
  }
  auto db = s.Open();
  ASSERT_TRUE(db);
  auto best = db->GetBestBlock();
  ASSERT_TRUE(best.ok());
  EXPECT_EQ(best->Header.Height, 1u);
  EXPECT_EQ(db->IndexedHeight(), std::optional<uint64_t>(1));
  EXPECT_TRUE(db->GetTxLocation(H(6)).error().Is(ErrNotFound()));
  ASSERT_TRUE(db->Write({.block = &chain[2]}).ok());
  ExpectFullIndex(*db);
}

// Changes a closed store behind the Database's back: removes every index
// key (what a directory from an older build holds), or writes `extra` blocks
// and the pointer without indexing them (what an interrupted rebuild leaves:
// the index behind the chain).
void Tamper(const std::string& path, const std::vector<Block>& extra) {
  rocksdb::Options o;
  o.enable_blob_files = true;
  rocksdb::DB* raw = nullptr;
  ASSERT_TRUE(rocksdb::DB::Open(o, path, &raw).ok());
  std::unique_ptr<rocksdb::DB> db(raw);
  rocksdb::WriteBatch batch;
  auto be64 = [](uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>(v >> (56 - 8 * i));
    return out;
  };
  if (extra.empty()) {
    for (std::string_view p : index::kPrefixes) {
      std::string end(p);
      end.back() = static_cast<char>(end.back() + 1);
      ASSERT_TRUE(batch.DeleteRange(rocksdb::Slice(p.data(), p.size()), end).ok());
    }
    ASSERT_TRUE(batch.Delete(std::string(index::kMetaKey)).ok());
  }
  for (const Block& b : extra) {
    ASSERT_TRUE(batch.Put("b:" + be64(b.Header.Height), ledger::Encode(b)).ok());
    ASSERT_TRUE(batch.Put("m:bestblock", be64(b.Header.Height)).ok());
  }
  ASSERT_TRUE(db->Write(rocksdb::WriteOptions(), &batch).ok());
  ASSERT_TRUE(db->Close().ok());
}

TEST(TxIndexTest, OpenBringsAnOldOrUnfinishedIndexUpToDate) {
  const auto chain = Chain();
  const struct {
    const char* name;
    size_t savedThroughStore;  // the rest is written behind the store's back
    bool dropIndex;
    bool reindex;
  } cases[] = {
      {"directory from before the index", 3, true, false},
      {"index behind the chain", 1, false, false},
      {"current index, -reindex", 3, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    {
      auto db = s.Open();
      ASSERT_TRUE(db);
      for (size_t i = 0; i < c.savedThroughStore; ++i) {
        ASSERT_TRUE(db->Write({.block = &chain[i]}).ok());
      }
    }
    if (c.dropIndex || c.savedThroughStore < chain.size()) {
      Tamper(s.path(), std::vector<Block>(chain.begin() + static_cast<long>(c.savedThroughStore),
                                          chain.end()));
    }
    auto db = s.Open(c.reindex);
    ASSERT_TRUE(db);
    ExpectFullIndex(*db);
  }
}

// Replacing a stored height cannot be undone in the index, so the index is
// dropped and rebuilt at the next Open from what is then stored.
TEST(TxIndexTest, ReplacingABlockRebuildsTheIndexAtNextOpen) {
  Store s;
  auto chain = Chain();
  {
    auto db = s.Open();
    ASSERT_TRUE(db);
    for (const Block& b : chain) ASSERT_TRUE(db->Write({.block = &b}).ok());
    const Block replacement = MakeBlock(2, {Coinbase(0x55, 2, "dave", 50)});
    ASSERT_TRUE(db->Write({.block = &replacement}).ok());
    EXPECT_EQ(db->IndexedHeight(), std::nullopt);
  }
  auto db = s.Open();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->IndexedHeight(), std::optional<uint64_t>(2));
  EXPECT_TRUE(db->GetTxLocation(H(6)).error().Is(ErrNotFound()));
  auto loc = db->GetTxLocation(H(0x55));
  ASSERT_TRUE(loc.ok());
  EXPECT_EQ(*loc, (TxLocation{2, 0}));
  EXPECT_EQ(History(*db, "dave").size(), 1u);
  EXPECT_EQ(History(*db, "miner").size(), 1u);
}

}  // namespace
}  // namespace vlt::storage
