#include "storage/db.h"

#include "common/process.h"
#include "ledger/codec.h"
#include "log/logger.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/metadata.h>
#include <rocksdb/options.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vlt::storage {
namespace {

using ledger::Block;

// A fresh directory per test, so tests can run in parallel, with the store
// below it (not yet created).
struct StoreDir {
  testutil::TempDir dir;
  std::string store() const { return (dir.path() / "data").string(); }
};

ledger::Hash32 Filled(uint8_t seed) {
  ledger::Hash32 h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(seed + i);
  return h;
}

// A block in the form that survives a store round trip unchanged: payloads
// are generic (as every decoded transaction's is). `tag` makes two blocks of
// the same height differ.
Block MakeBlock(uint64_t height, uint64_t tag = 0, size_t transfers = 0) {
  Block b;
  b.Header.Version = 1;
  b.Header.PrevBlockHash = Filled(static_cast<uint8_t>(height));
  b.Header.MerkleRoot = Filled(static_cast<uint8_t>(height + 100));
  b.Header.Timestamp = 1764900000 + height + tag;
  b.Header.Difficulty = 486604799;
  b.Header.Nonce = 1;
  b.Header.Height = height;
  b.Header.TxCount = static_cast<uint32_t>(1 + transfers);

  std::vector<ledger::Transaction> txs;
  ledger::Transaction coinbase;
  coinbase.Version = 1;
  coinbase.Type = ledger::TxTypeCoinbase;
  coinbase.Timestamp = b.Header.Timestamp;
  coinbase.Data = json::Value(json::Object{
      {"block_height", json::Value(static_cast<double>(height))},
      {"extra_data", json::Value()},
      {"outputs", json::Value(json::Array{json::Value(json::Object{
                      {"amount", json::Value(5000000000.0)},
                      {"key_type", json::Value(0)},
                      {"script_pubkey", json::Value("YWJj")},
                  })})},
  });
  coinbase.TxHash = Filled(static_cast<uint8_t>(7 * height + tag));
  txs.push_back(coinbase);
  for (size_t i = 0; i < transfers; ++i) {
    ledger::Transaction t;
    t.Version = 1;
    t.Type = ledger::TxTypeTransfer;
    t.Timestamp = b.Header.Timestamp;
    t.Data = json::Value(json::Object{
        {"fee", json::Value(1000.0)},
        {"inputs", json::Value(json::Array{json::Value(json::Object{
                       {"output_index", json::Value(0)},
                       {"prev_tx_hash", json::Value(json::Array(32, json::Value(3)))},
                       {"public_key", json::Value(std::string(1752, 'P'))},
                       {"signature", json::Value(std::string(3228, 'S'))},
                   })})},
        {"outputs", json::Value(json::Array{})},
    });
    t.TxHash = Filled(static_cast<uint8_t>(i));
    txs.push_back(std::move(t));
  }
  b.Transactions = std::move(txs);
  return b;
}

std::unique_ptr<Database> MustOpen(const std::string& dir,
                                   std::shared_ptr<log::Logger> logger = nullptr) {
  Config cfg = DefaultConfig(dir);
  cfg.Logger = std::move(logger);
  Result<std::unique_ptr<Database>> db = Database::Open(cfg);
  if (!db.ok()) {
    ADD_FAILURE() << "open " << dir << ": " << db.error().message();
    return nullptr;
  }
  return std::move(*db);
}

// The plain block write: the block alone, encoded by the store.
Status WriteBlock(Database& db, const Block& b) { return db.Write({.block = &b}); }

// A text written as it is, without the block: stored under the height the
// decoder reads from it.
Status WriteText(Database& db, std::string_view json) {
  const std::string_view text[] = {json};
  return db.Write({.text = text});
}

// Every key and value of a closed store, read with a plain RocksDB handle.
std::map<std::string, std::string> RawContents(const std::string& dir) {
  rocksdb::Options o;
  rocksdb::DB* raw = nullptr;
  const rocksdb::Status s = rocksdb::DB::OpenForReadOnly(o, dir, &raw);
  std::unique_ptr<rocksdb::DB> db(raw);
  EXPECT_TRUE(s.ok()) << s.ToString();
  std::map<std::string, std::string> out;
  if (!db) return out;
  std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) out[it->key().ToString()] = it->value().ToString();
  EXPECT_TRUE(it->status().ok()) << it->status().ToString();
  return out;
}

std::string BlockKey(uint64_t height) {
  std::string k = "b:";
  for (int shift = 56; shift >= 0; shift -= 8) k.push_back(static_cast<char>(height >> shift));
  return k;
}

std::string Be8(uint64_t v) { return BlockKey(v).substr(2); }

void ExpectNotFound(const Result<Block>& r, const char* what) {
  ASSERT_FALSE(r.ok()) << what;
  EXPECT_TRUE(r.error().Is(ErrNotFound())) << what << ": " << r.error().message();
  EXPECT_EQ(r.error().message(), "not found") << what;
}

TEST(ErrNotFound, IsComparedByIdentityNotText) {
  EXPECT_TRUE(ErrNotFound().Is(ErrNotFound()));
  const Error copy = ErrNotFound();
  EXPECT_TRUE(copy.Is(ErrNotFound()));
  EXPECT_FALSE(Error("not found").Is(ErrNotFound()));
  EXPECT_FALSE(Wrap("load", ErrNotFound()).Is(ErrNotFound()));
}

TEST(DefaultConfig, Values) {
  const Config c = DefaultConfig("/some/dir");
  EXPECT_EQ(c.DataDir, "/some/dir");
  EXPECT_EQ(c.ValueLogFileSize, 1073741824);
  EXPECT_EQ(c.NumMemtables, 4);
  EXPECT_EQ(c.NumCompactors, 4);
  EXPECT_TRUE(c.SyncWrites);
  EXPECT_EQ(c.Logger, nullptr);
}

TEST(Database, EmptyStoreHasNothing) {
  StoreDir tmp;
  auto db = MustOpen(tmp.store());
  ASSERT_NE(db, nullptr);
  ExpectNotFound(db->GetBestBlock(), "best block");
  ExpectNotFound(db->GetBlockByHeight(0), "height 0");
  const Result<std::string> json = db->GetBlockJSON(0);
  ASSERT_FALSE(json.ok());
  EXPECT_TRUE(json.error().Is(ErrNotFound()));
}

TEST(Database, SavesAndReadsBackBlocksUnderTheirKeys) {
  StoreDir tmp;
  std::vector<Block> blocks = {MakeBlock(0), MakeBlock(1, 0, 3), MakeBlock(2)};
  // Header integers come back exactly, however large.
  blocks[2].Header.Timestamp = UINT64_MAX;
  blocks[2].Header.Nonce = UINT64_MAX - 1;
  {
    auto db = MustOpen(tmp.store());
    ASSERT_NE(db, nullptr);
    for (const Block& b : blocks) ASSERT_TRUE(WriteBlock(*db, b).ok());
    for (const Block& b : blocks) {
      const Result<Block> got = db->GetBlockByHeight(b.Header.Height);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, b) << "height " << b.Header.Height;
      const Result<std::string> json = db->GetBlockJSON(b.Header.Height);
      ASSERT_TRUE(json.ok());
      EXPECT_EQ(*json, ledger::Encode(b));
    }
    const Result<Block> best = db->GetBestBlock();
    ASSERT_TRUE(best.ok()) << best.error().message();
    EXPECT_EQ(*best, blocks[2]);
    ASSERT_TRUE(db->Close().ok());
  }
  // Exactly these keys, with the JSON text and the 8-byte pointer as values.
  const std::map<std::string, std::string> want = {
      {BlockKey(0), ledger::Encode(blocks[0])},
      {BlockKey(1), ledger::Encode(blocks[1])},
      {BlockKey(2), ledger::Encode(blocks[2])},
      {"m:bestblock", std::string("\0\0\0\0\0\0\0\x02", 8)},
  };
  // The transaction index lives beside them (index_test.cpp covers it).
  std::map<std::string, std::string> blockKeys = RawContents(tmp.store());
  std::erase_if(blockKeys, [](const auto& kv) {
    if (kv.first == index::kMetaKey) return true;
    for (std::string_view p : index::kPrefixes) {
      if (kv.first.starts_with(p)) return true;
    }
    return false;
  });
  EXPECT_EQ(blockKeys, want);

  // A clean reopen gives everything back.
  auto again = MustOpen(tmp.store());
  ASSERT_NE(again, nullptr);
  const Result<Block> best = again->GetBestBlock();
  ASSERT_TRUE(best.ok()) << best.error().message();
  EXPECT_EQ(*best, blocks[2]);
}

TEST(Database, BlockKeyIsPrefixAndBigEndianHeight) {
  StoreDir tmp;
  const Block b = MakeBlock(258);
  {
    auto db = MustOpen(tmp.store());
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(WriteBlock(*db, b).ok());
  }  // the destructor closes the store
  const auto raw = RawContents(tmp.store());
  const std::string key("\x62\x3A\x00\x00\x00\x00\x00\x00\x01\x02", 10);
  ASSERT_EQ(raw.count(key), 1u);
  EXPECT_EQ(raw.at(key), ledger::Encode(b));
  EXPECT_EQ(raw.at("m:bestblock"), std::string("\x00\x00\x00\x00\x00\x00\x01\x02", 8));
}

TEST(Database, PointerFollowsEverySave) {
  StoreDir tmp;
  auto db = MustOpen(tmp.store());
  ASSERT_NE(db, nullptr);
  for (uint64_t h = 0; h <= 2; ++h) ASSERT_TRUE(WriteBlock(*db, MakeBlock(h)).ok());

  // Saving height 1 again moves the pointer back and replaces the block.
  const Block replacement = MakeBlock(1, /*tag=*/42);
  ASSERT_TRUE(WriteBlock(*db, replacement).ok());
  Result<Block> best = db->GetBestBlock();
  ASSERT_TRUE(best.ok());
  EXPECT_EQ(*best, replacement);
  Result<Block> one = db->GetBlockByHeight(1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, replacement);
  Result<Block> two = db->GetBlockByHeight(2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, MakeBlock(2));
}

TEST(Database, GapsBelowASavedHeightStayEmpty) {
  StoreDir tmp;
  auto db = MustOpen(tmp.store());
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(WriteBlock(*db, MakeBlock(5)).ok());
  const Result<Block> best = db->GetBestBlock();
  ASSERT_TRUE(best.ok());
  EXPECT_EQ(best->Header.Height, 5u);
  for (uint64_t h = 0; h < 5; ++h) ExpectNotFound(db->GetBlockByHeight(h), "gap");
}

TEST(Database, EncodedBlockTakesItsHeightFromTheText) {
  StoreDir tmp;
  {
    auto db = MustOpen(tmp.store());
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(WriteBlock(*db, MakeBlock(3)).ok());
    // No "Header": height 0, and the pointer moves there.
    ASSERT_TRUE(WriteText(*db, R"({"Transactions":null})").ok());
    // A height that cannot be read: refused, nothing written.
    const Status bad = WriteText(*db, R"({"Header":{"Height":-1}})");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message().rfind("extract height: ", 0), 0u) << bad.error().message();
  }
  const auto raw = RawContents(tmp.store());
  EXPECT_EQ(raw.at(BlockKey(0)), R"({"Transactions":null})");
  EXPECT_EQ(raw.at("m:bestblock"), Be8(0));
  EXPECT_EQ(raw.size(), 3u);
}

TEST(Database, RefusesABlockTooDeepToReadBack) {
  StoreDir tmp;
  auto db = MustOpen(tmp.store());
  ASSERT_NE(db, nullptr);
  // A payload that decodes on its own but, two levels further down inside
  // a block, is deeper than the decoder goes: storing it would leave a block
  // that can never be loaded again.
  json::Value deep = json::Value(json::Array{});
  for (int i = 0; i < 510; ++i) deep = json::Value(json::Array{std::move(deep)});
  Block b = MakeBlock(1);
  (*b.Transactions)[0].Data = std::move(deep);
  ASSERT_FALSE(ledger::DecodeBlock(ledger::Encode(b)).ok());

  const Status st = WriteBlock(*db, b);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("extract height: ", 0), 0u) << st.error().message();
  ExpectNotFound(db->GetBlockByHeight(1), "refused block");
  ExpectNotFound(db->GetBestBlock(), "refused block");
}

TEST(Database, UndecodableStoredBlockGivesTheDecoderError) {
  StoreDir tmp;
  auto db = MustOpen(tmp.store());
  ASSERT_NE(db, nullptr);
  // The height reads fine, but "Version" is not a number.
  const std::string text = R"({"Header":{"Version":"one","Height":3},"Transactions":[]})";
  const Result<Block> direct = ledger::DecodeBlock(text);
  ASSERT_FALSE(direct.ok());
  ASSERT_TRUE(WriteText(*db, text).ok());

  const Result<Block> byHeight = db->GetBlockByHeight(3);
  ASSERT_FALSE(byHeight.ok());
  EXPECT_EQ(byHeight.error().message(), direct.error().message());
  EXPECT_FALSE(byHeight.error().Is(ErrNotFound()));
  const Result<Block> best = db->GetBestBlock();
  ASSERT_FALSE(best.ok());
  EXPECT_EQ(best.error().message(), direct.error().message());
  // The raw text is still served as stored.
  const Result<std::string> json = db->GetBlockJSON(3);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, text);
}

// Handed the block's encoding (whole or in pieces), a save stores exactly the
// bytes it stores when it encodes the block itself (block texts, pointer,
// index entries and, for the saves that keep an undo record, the record), and
// the height comes from the same rule on both paths: a block too deep to read
// is refused by each.
TEST(Database, SaveWithEncodingStoresWhatSaveWithoutItStores) {
  auto undoOf = [](const Block& block) { return "undo of " + std::to_string(block.Header.Height); };
  struct SavePath {
    const char* name;
    std::function<Status(Database&, const Block&)> save;
    std::function<Status(Database&, const Block&, std::string)> saveEncoded;
    bool keepsUndo;
  };
  const SavePath paths[] = {
      {"block only", [](Database& db, const Block& b) { return WriteBlock(db, b); },
       [](Database& db, const Block& b, std::string json) {
         const std::string_view text[] = {json};
         return db.Write({.block = &b, .text = text});
       },
       false},
      {"block in pieces", [](Database& db, const Block& b) { return WriteBlock(db, b); },
       [](Database& db, const Block& b, std::string json) {
         // Cut anywhere, an empty piece included.
         const std::string_view text = json;
         const std::string_view pieces[] = {text.substr(0, 1), text.substr(1, 0),
                                            text.substr(1, text.size() / 2),
                                            text.substr(1 + text.size() / 2)};
         return db.Write({.block = &b, .text = pieces});
       },
       false},
      {"with undo record",
       [&](Database& db, const Block& b) {
         return db.Write({.block = &b, .undo = undoOf(b), .keepUndo = 2});
       },
       [&](Database& db, const Block& b, std::string json) {
         const std::string_view text[] = {json};
         return db.Write({.block = &b, .text = text, .undo = undoOf(b), .keepUndo = 2});
       },
       true},
  };
  const std::vector<Block> blocks = {MakeBlock(0), MakeBlock(1, 0, 3), MakeBlock(2, 7, 1)};
  for (const SavePath& path : paths) {
    SCOPED_TRACE(path.name);
    StoreDir a, b;
    {
      auto plain = MustOpen(a.store());
      auto encoded = MustOpen(b.store());
      ASSERT_NE(plain, nullptr);
      ASSERT_NE(encoded, nullptr);
      for (const Block& block : blocks) {
        ASSERT_TRUE(path.save(*plain, block).ok());
        ASSERT_TRUE(path.saveEncoded(*encoded, block, ledger::Encode(block)).ok());
      }
      EXPECT_EQ(encoded->IndexedHeight(), plain->IndexedHeight());
      if (path.keepsUndo) {
        EXPECT_EQ(encoded->GetUndo(2).value(), "undo of 2");
        const Result<std::string> dropped = encoded->GetUndo(0);  // past the kept depth
        ASSERT_FALSE(dropped.ok());
        EXPECT_TRUE(dropped.error().Is(ErrNotFound()));
      }
    }
    EXPECT_EQ(RawContents(b.store()), RawContents(a.store()));

    auto db = MustOpen(b.store());
    ASSERT_NE(db, nullptr);
    json::Value deep = json::Value(json::Array{});
    for (int i = 0; i < 510; ++i) deep = json::Value(json::Array{std::move(deep)});
    Block tooDeep = MakeBlock(3);
    (*tooDeep.Transactions)[0].Data = std::move(deep);
    for (bool withEncoding : {false, true}) {
      const Status st = withEncoding ? path.saveEncoded(*db, tooDeep, ledger::Encode(tooDeep))
                                     : path.save(*db, tooDeep);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message().rfind("extract height: ", 0), 0u) << st.error().message();
    }
    ExpectNotFound(db->GetBlockByHeight(3), "refused block");
  }
}

// A save after a roll-back writes only its own block: nothing of the block
// taken off (whose save came last) comes back with it. The store then holds
// what one that never saw the block taken off holds.
TEST(Database, ASaveAfterARollBackWritesOnlyItsOwnBlock) {
  const std::vector<Block> kept = {MakeBlock(0), MakeBlock(1, 0, 3)};
  const Block takenOff = MakeBlock(2, 7, 4);
  const Block replacement = MakeBlock(2, 9, 1);
  StoreDir a, b;
  {
    auto rolled = MustOpen(a.store());
    auto direct = MustOpen(b.store());
    ASSERT_NE(rolled, nullptr);
    ASSERT_NE(direct, nullptr);
    for (const Block& block : kept) {
      ASSERT_TRUE(rolled->Write({.block = &block, .undo = "undo", .keepUndo = 4}).ok());
      ASSERT_TRUE(direct->Write({.block = &block, .undo = "undo", .keepUndo = 4}).ok());
    }
    ASSERT_TRUE(rolled->Write({.block = &takenOff, .undo = "undo", .keepUndo = 4}).ok());
    ASSERT_TRUE(rolled->RollbackTo(1).ok());
    ASSERT_TRUE(rolled->Write({.block = &replacement, .undo = "undo", .keepUndo = 4}).ok());
    ASSERT_TRUE(direct->Write({.block = &replacement, .undo = "undo", .keepUndo = 4}).ok());
  }
  EXPECT_EQ(RawContents(a.store()), RawContents(b.store()));
}

// The iterator gives, height after height, exactly what GetBlockByHeight
// gives: blocks, "not found" for gaps, the decoder's error for a text that
// does not decode, across the boundary of its read-ahead chunks.
TEST(BlockIterator, AgreesWithPointReadsAtEveryHeight) {
  StoreDir tmp;
  Config cfg = DefaultConfig(tmp.store());
  cfg.SyncWrites = false;
  auto opened = Database::Open(cfg);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto& db = *opened;
  // More blocks than one chunk holds, with gaps on both sides of its end.
  constexpr uint64_t kTop = 1100;
  for (uint64_t h = 0; h <= kTop; ++h) {
    if (h == 3 || h == 1023 || h == 1024 || h == 1030) continue;
    ASSERT_TRUE(WriteBlock(*db, MakeBlock(h, h % 5)).ok()) << h;
  }
  ASSERT_TRUE(WriteText(*db, R"({"Header":{"Version":"one","Height":7},"Transactions":[]})").ok());

  for (uint64_t from : {uint64_t{0}, uint64_t{2}, uint64_t{1020}}) {
    BlockIterator it = db->Blocks(from);
    for (uint64_t h = from; h <= kTop + 2; ++h) {
      ASSERT_EQ(it.Height(), h);
      const Result<Block> got = it.Next();
      const Result<Block> want = db->GetBlockByHeight(h);
      ASSERT_EQ(got.ok(), want.ok()) << "height " << h;
      if (want.ok()) {
        EXPECT_EQ(*got, *want) << "height " << h;
      } else {
        EXPECT_EQ(got.error().message(), want.error().message()) << "height " << h;
        EXPECT_EQ(got.error().Is(ErrNotFound()), want.error().Is(ErrNotFound())) << "height " << h;
      }
    }
  }

  // The stored text, unchanged.
  BlockIterator texts = db->Blocks(7);
  const Result<std::string> seven = texts.NextJSON();
  ASSERT_TRUE(seven.ok());
  EXPECT_EQ(*seven, *db->GetBlockJSON(7));

  // Close may come between chunks: what was read ahead is still given, the
  // next read fails as every call on a closed store does.
  BlockIterator late = db->Blocks(0);
  ASSERT_TRUE(late.NextJSON().ok());
  ASSERT_TRUE(db->Close().ok());
  Result<std::string> r = late.NextJSON();
  while ((r.ok() || r.error().Is(ErrNotFound())) && late.Height() <= kTop) r = late.NextJSON();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "database is closed");
  EXPECT_GE(late.Height(), uint64_t{1022});
}

TEST(Database, UnsyncedWritesStillMoveThePointerToTheLastBlock) {
  StoreDir tmp;
  Config cfg = DefaultConfig(tmp.store());
  cfg.SyncWrites = false;
  auto opened = Database::Open(cfg);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto& db = *opened;
  ASSERT_TRUE(WriteBlock(*db, MakeBlock(4)).ok());
  ASSERT_TRUE(WriteBlock(*db, MakeBlock(2)).ok());
  const Result<Block> best = db->GetBestBlock();
  ASSERT_TRUE(best.ok());
  EXPECT_EQ(*best, MakeBlock(2));
}

TEST(Database, ConcurrentSavesEitherCommitWholeOrLeaveNoTrace) {
  StoreDir tmp;
  Config cfg = DefaultConfig(tmp.store());
  cfg.SyncWrites = false;  // the race is the point here, not the disk
  auto opened = Database::Open(cfg);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Database& db = **opened;

  // Overlapping writes all write "m:bestblock". Whatever fails must leave
  // nothing behind.
  constexpr int kThreads = 4;
  constexpr uint64_t kPerThread = 25;
  std::vector<std::vector<bool>> committed(kThreads, std::vector<bool>(kPerThread));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < kPerThread; ++i) {
        committed[t][i] = WriteBlock(db, MakeBlock(static_cast<uint64_t>(t) * kPerThread + i)).ok();
      }
    });
  }
  for (auto& th : threads) th.join();

  size_t saved = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (uint64_t i = 0; i < kPerThread; ++i) {
      const uint64_t h = static_cast<uint64_t>(t) * kPerThread + i;
      const Result<Block> got = db.GetBlockByHeight(h);
      if (committed[t][i]) {
        ++saved;
        ASSERT_TRUE(got.ok()) << "committed height " << h << ": " << got.error().message();
        EXPECT_EQ(*got, MakeBlock(h));
      } else {
        ExpectNotFound(got, "failed save");
      }
    }
  }
  EXPECT_GT(saved, 0u);
  // The pointer names a block that was committed.
  const Result<Block> best = db.GetBestBlock();
  ASSERT_TRUE(best.ok()) << best.error().message();
  const uint64_t h = best->Header.Height;
  EXPECT_TRUE(committed[h / kPerThread][h % kPerThread]) << "pointer at uncommitted height " << h;
}

TEST(Database, CloseWaitsForCallsInProgress) {
  StoreDir tmp;
  auto db = MustOpen(tmp.store());
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(WriteBlock(*db, MakeBlock(0, 0, 20)).ok());
  // Readers race with Close: each call either reads the block or reports
  // the closed store; none may touch RocksDB after it is gone.
  std::atomic<bool> sawClosed[2] = {false, false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      for (;;) {
        const Result<Block> got = t == 0 ? db->GetBlockByHeight(0) : db->GetBestBlock();
        if (!got.ok()) {
          EXPECT_FALSE(got.error().Is(ErrNotFound()));
          sawClosed[t] = true;
          return;
        }
        EXPECT_EQ(got->Header.Height, 0u);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(db->Close().ok());
  for (auto& th : readers) th.join();
  EXPECT_TRUE(sawClosed[0] && sawClosed[1]);
}

TEST(Database, InjectedSaveFailureWritesNothing) {
  StoreDir tmp;
  std::string logged;
  auto db = MustOpen(tmp.store(), log::Logger::NewForTest(log::Logger::Mode::Development, &logged));
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(WriteBlock(*db, MakeBlock(0)).ok());
  db->FailNextSaveForTest(Error("disk on fire"));
  const Status failed = WriteBlock(*db, MakeBlock(1));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "disk on fire");
  ExpectNotFound(db->GetBlockByHeight(1), "failed save");
  Result<Block> best = db->GetBestBlock();
  ASSERT_TRUE(best.ok());
  EXPECT_EQ(best->Header.Height, 0u);

  // Only the next save fails.
  ASSERT_TRUE(WriteBlock(*db, MakeBlock(1)).ok());
  best = db->GetBestBlock();
  ASSERT_TRUE(best.ok());
  EXPECT_EQ(best->Header.Height, 1u);
  ASSERT_TRUE(db->Close().ok());
  // "Block saved" is logged before the commit, so the failed save has one too.
  size_t saved = 0;
  for (size_t at = 0; (at = logged.find("Block saved", at)) != std::string::npos; ++at) ++saved;
  EXPECT_EQ(saved, 3u) << logged;
}

TEST(Database, SecondOpenOfTheSameDirectoryFails) {
  StoreDir tmp;
  auto db = MustOpen(tmp.store());
  ASSERT_NE(db, nullptr);
  const Result<std::unique_ptr<Database>> second = Database::Open(DefaultConfig(tmp.store()));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message().rfind("failed to open kvstore: ", 0), 0u)
      << second.error().message();
  // The first handle is unharmed, and the directory opens again once closed.
  EXPECT_TRUE(WriteBlock(*db, MakeBlock(0)).ok());
  ASSERT_TRUE(db->Close().ok());
  EXPECT_NE(MustOpen(tmp.store()), nullptr);
}

TEST(Database, OpenFailsWhereNoDirectoryCanBe) {
  StoreDir tmp;
  const std::string file = (tmp.dir.path() / "plain-file").string();
  std::ofstream(file) << "not a directory";
  const Result<std::unique_ptr<Database>> db = Database::Open(DefaultConfig(file + "/data"));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message().rfind("failed to open kvstore: ", 0), 0u) << db.error().message();
}

TEST(Database, CloseIsPromptIdempotentAndFinal) {
  StoreDir tmp;
  std::string logged;
  auto db = MustOpen(tmp.store(), log::Logger::NewForTest(log::Logger::Mode::Development, &logged));
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(WriteBlock(*db, MakeBlock(0)).ok());

  // The collection task sleeps 300 seconds between passes; Close must not
  // wait for it. The bound only tells a hang from a normal close.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(db->Close().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE(db->Close().ok());

  // Every call now fails without touching anything, and not as "not found".
  const Status save = WriteBlock(*db, MakeBlock(1));
  ASSERT_FALSE(save.ok());
  for (const Result<Block>& r : {db->GetBestBlock(), db->GetBlockByHeight(0)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().Is(ErrNotFound()));
  }
  EXPECT_EQ(db->RunCollectionPassForTest(), 0);

  size_t closing = 0;
  for (size_t at = 0; (at = logged.find("Closing database...", at)) != std::string::npos; ++at) {
    ++closing;
  }
  EXPECT_EQ(closing, 1u) << logged;
}

TEST(Database, LogsOpenAndSavesThroughTheNodeLogger) {
  StoreDir tmp;
  std::string logged;
  {
    auto db =
        MustOpen(tmp.store(), log::Logger::NewForTest(log::Logger::Mode::Development, &logged));
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(WriteBlock(*db, MakeBlock(258)).ok());
  }
  const std::string size = std::to_string(ledger::Encode(MakeBlock(258)).size());
  EXPECT_NE(logged.find("Database opened successfully\t{\"path\": \"" + tmp.store() +
                        "\", \"valueLogFileSize\": 1073741824}"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Block saved\t{\"height\": 258, \"size\": " + size + "}"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Closing database...\n"), std::string::npos) << logged;
  // RocksDB's own routine lines (its option dump among them) go to its log
  // file in the data directory, not to the node's log.
  EXPECT_EQ(logged.find("store_logger.cpp"), std::string::npos) << logged;
  std::ifstream rocksLog(tmp.store() + "/LOG");
  std::stringstream rocksText;
  rocksText << rocksLog.rdbuf();
  EXPECT_NE(rocksText.str().find("Options.create_if_missing"), std::string::npos);
}

TEST(Database, ProductionLoggingKeepsRocksDBQuiet) {
  StoreDir tmp;
  std::string logged;
  {
    auto db =
        MustOpen(tmp.store(), log::Logger::NewForTest(log::Logger::Mode::Production, &logged));
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(WriteBlock(*db, MakeBlock(0)).ok());
  }
  EXPECT_EQ(logged.find("store_logger.cpp"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Block saved"), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"msg\":\"Database opened successfully\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"msg\":\"Closing database...\""), std::string::npos) << logged;
}

// --- value-log collection ---------------------------------------------------

struct BlobStats {
  size_t files = 0;
  size_t halfGarbage = 0;  // files at least half obsolete
};

// Compacts a closed store without value-log collection, so that RocksDB
// learns which blobs the overwritten blocks left behind, and reports its
// blob files.
BlobStats CompactWithoutCollection(const std::string& dir) {
  rocksdb::Options o;
  o.enable_blob_files = true;
  o.min_blob_size = 64;
  o.enable_blob_garbage_collection = false;
  rocksdb::DB* raw = nullptr;
  const rocksdb::Status s = rocksdb::DB::Open(o, dir, &raw);
  std::unique_ptr<rocksdb::DB> db(raw);
  EXPECT_TRUE(s.ok()) << s.ToString();
  if (!db) return {};
  rocksdb::CompactRangeOptions cro;
  cro.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
  cro.blob_garbage_collection_policy = rocksdb::BlobGarbageCollectionPolicy::kDisable;
  EXPECT_TRUE(db->CompactRange(cro, nullptr, nullptr).ok());
  rocksdb::ColumnFamilyMetaData meta;
  db->GetColumnFamilyMetaData(&meta);
  BlobStats st;
  for (const auto& f : meta.blob_files) {
    ++st.files;
    if (f.total_blob_bytes > 0 && 2 * f.garbage_blob_bytes >= f.total_blob_bytes) ++st.halfGarbage;
  }
  EXPECT_TRUE(db->Close().ok());
  return st;
}

TEST(Database, CollectionPassRewritesValueLogFilesThatAreHalfGarbage) {
  StoreDir tmp;
  // Ten blocks of about 50 KB, flushed into one blob file when the store is
  // reopened (recovery writes the logged saves out).
  {
    auto db = MustOpen(tmp.store());
    ASSERT_NE(db, nullptr);
    for (uint64_t h = 0; h < 10; ++h) ASSERT_TRUE(WriteBlock(*db, MakeBlock(h, 0, 10)).ok());
  }
  // Replace eight of them: their first versions become garbage.
  std::vector<Block> latest;
  {
    auto db = MustOpen(tmp.store());
    ASSERT_NE(db, nullptr);
    for (uint64_t h = 0; h < 10; ++h) {
      latest.push_back(h < 8 ? MakeBlock(h, 1, 10) : MakeBlock(h, 0, 10));
      if (h < 8) {
        ASSERT_TRUE(WriteBlock(*db, latest.back()).ok());
      }
    }
  }
  const BlobStats before = CompactWithoutCollection(tmp.store());
  ASSERT_GE(before.halfGarbage, 1u) << "the test set-up made no garbage to collect";

  {
    auto db = MustOpen(tmp.store());
    ASSERT_NE(db, nullptr);
    EXPECT_GE(db->RunCollectionPassForTest(), 1);
    // Nothing left to collect: the next pass does nothing.
    EXPECT_EQ(db->RunCollectionPassForTest(), 0);
    for (const Block& b : latest) {
      const Result<Block> got = db->GetBlockByHeight(b.Header.Height);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, b);
    }
  }
  EXPECT_EQ(CompactWithoutCollection(tmp.store()).halfGarbage, 0u);
}

// --- crash durability and cross-process locking ------------------------------
//
// The parent re-runs this test binary with the child test below selected and
// VLT_STORE_CHILD set to "<mode>:<dir>".

constexpr uint64_t kCrashBlocks = 20;

int RunChild(const std::string& mode, const std::string& dir) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {exe, "--gtest_filter=StoreChild.DISABLED_Run",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env = {"VLT_STORE_CHILD=" + mode + ":" + dir};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("VLT_STORE_CHILD=", 0) != 0) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

TEST(StoreChild, DISABLED_Run) {
  const char* childArg = std::getenv("VLT_STORE_CHILD");
  if (childArg == nullptr) {
    GTEST_SKIP() << "only run by the tests below";
  }
  const std::string s(childArg);
  const std::string mode = s.substr(0, s.find(':'));
  const std::string dir = s.substr(s.find(':') + 1);
  Result<std::unique_ptr<Database>> db = Database::Open(DefaultConfig(dir));
  if (mode == "open") std::_Exit(db.ok() ? 0 : 3);
  if (mode == "save-then-die") {
    if (!db.ok()) std::_Exit(4);
    for (uint64_t h = 0; h < kCrashBlocks; ++h) {
      if (!WriteBlock(**db, MakeBlock(h)).ok()) std::_Exit(5);
    }
    std::raise(SIGKILL);  // no Close, no flush, no destructors
  }
  std::_Exit(6);
}

TEST(Database, SavedBlocksSurviveAKilledProcess) {
  StoreDir tmp;
  const int status = RunChild("save-then-die", tmp.store());
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

  auto db = MustOpen(tmp.store());
  ASSERT_NE(db, nullptr);
  for (uint64_t h = 0; h < kCrashBlocks; ++h) {
    const Result<Block> got = db->GetBlockByHeight(h);
    ASSERT_TRUE(got.ok()) << "height " << h << ": " << got.error().message();
    EXPECT_EQ(*got, MakeBlock(h));
  }
  const Result<Block> best = db->GetBestBlock();
  ASSERT_TRUE(best.ok());
  EXPECT_EQ(best->Header.Height, kCrashBlocks - 1);
}

TEST(Database, AnotherProcessCannotOpenAnOpenStore) {
  StoreDir tmp;
  {
    auto db = MustOpen(tmp.store());
    ASSERT_NE(db, nullptr);
    const int status = RunChild("open", tmp.store());
    ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 3) << "the child opened a store this process holds";
  }
  // Once closed here, the other process may open it.
  const int status = RunChild("open", tmp.store());
  ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vlt::storage
