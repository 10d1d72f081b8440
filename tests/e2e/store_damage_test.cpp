// A damaged store under the real vltd: each kind of damage a disk or a crash
// can do, applied to a copy of a stopped node's data directory. The node
// either recovers and says exactly what it dropped (only a torn final write
// to the log: the write that never returned), or refuses to start with one
// line that says what is wrong, where, and what to do. It never starts on a
// shorter or different chain without a word.

#include "common/process.h"
#include "common/test_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vlt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::TestNode;

constexpr std::string_view kMining = "network: testnet\nblock_time: 1\nauto_mine: true\n";
constexpr std::string_view kIdle = "network: testnet\nblock_time: 1\nauto_mine: false\n";

// A stopped node's data directory and the hash of each of its blocks.
struct Template {
  std::unique_ptr<TestNode> node;
  std::map<uint64_t, std::string> hashes;
  uint64_t tip = 0;
};

// Mines a few blocks, then ends the node: with SIGKILL the chain is only in
// the write-ahead log; with a clean stop it is in table files.
Template MakeChain(bool cleanStop) {
  Template t;
  t.node = std::make_unique<TestNode>(testutil::TestNodeOptions{.extraConfig = std::string(kMining)});
  EXPECT_TRUE(t.node->Start()) << t.node->Stderr();
  EXPECT_TRUE(t.node->WaitForHeight(6, 60s)) << t.node->Stderr();
  if (cleanStop) {
    EXPECT_TRUE(t.node->Stop()) << t.node->Stderr();
  } else {
    t.node->Kill();
  }
  // What the stopped store holds: read back by a node that does not mine.
  TestNode reader({.extraConfig = std::string(kIdle)});
  fs::copy(t.node->dataDir(), reader.dataDir(), fs::copy_options::recursive);
  EXPECT_TRUE(reader.Start()) << reader.Stderr();
  t.tip = reader.Height();
  for (uint64_t h = 0; h <= t.tip; ++h) t.hashes[h] = reader.BlockHash(h);
  EXPECT_TRUE(reader.Stop());
  return t;
}

// The data directory of `from`, without its pid file, as `to`'s.
void CopyData(const TestNode& from, const TestNode& to) {
  fs::create_directories(to.dataDir());
  for (const auto& e : fs::directory_iterator(from.dataDir())) {
    if (e.path().filename() == "vltd.pid") continue;
    fs::copy(e.path(), to.dataDir() / e.path().filename(), fs::copy_options::recursive);
  }
}

// Files of `dir` with this extension, largest first.
std::vector<fs::path> FilesEndingIn(const fs::path& dir, std::string_view ext) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ext) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return fs::file_size(a) > fs::file_size(b); });
  return out;
}

void FlipByte(const fs::path& file, uint64_t offset) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f) << file;
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.get(c);
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(c ^ 0x5a));
}

std::string BlockKey(uint64_t height) {
  std::string key = "b:";
  for (int i = 7; i >= 0; --i) key.push_back(static_cast<char>((height >> (8 * i)) & 0xff));
  return key;
}

// Changes the store of `dir` as an outside writer would (RocksDB's own
// checksums stay intact): `edit` gets the open database.
void EditStore(const fs::path& dir, const std::function<void(rocksdb::DB&)>& edit) {
  rocksdb::Options o;
  rocksdb::DB* raw = nullptr;
  ASSERT_TRUE(rocksdb::DB::Open(o, dir.string(), &raw).ok());
  std::unique_ptr<rocksdb::DB> db(raw);
  edit(*db);
  rocksdb::FlushOptions fo;
  ASSERT_TRUE(db->Flush(fo).ok());
  ASSERT_TRUE(db->Close().ok());
}

// A block text with one byte of its header's timestamp changed: it still
// decodes, but hashes to something else.
void AlterTimestamp(rocksdb::DB& db, uint64_t height) {
  std::string text;
  ASSERT_TRUE(db.Get(rocksdb::ReadOptions(), BlockKey(height), &text).ok());
  const size_t at = text.find("\"Timestamp\":");
  ASSERT_NE(at, std::string::npos);
  char& digit = text[at + 13];
  digit = digit == '9' ? '8' : static_cast<char>(digit + 1);
  ASSERT_TRUE(db.Put(rocksdb::WriteOptions(), BlockKey(height), text).ok());
}

// The same for the amount of the block's coinbase output: the header is
// untouched, the transaction no longer matches its hash.
void AlterCoinbaseAmount(rocksdb::DB& db, uint64_t height) {
  std::string text;
  ASSERT_TRUE(db.Get(rocksdb::ReadOptions(), BlockKey(height), &text).ok());
  const size_t at = text.find("\"amount\":");
  ASSERT_NE(at, std::string::npos) << text;
  text.insert(at + 9, "1");
  ASSERT_TRUE(db.Put(rocksdb::WriteOptions(), BlockKey(height), text).ok());
}

// The lines of `err` that carry `needle`.
std::vector<std::string> LinesWith(const std::string& err, std::string_view needle) {
  std::vector<std::string> out;
  for (const std::string& line : testutil::SplitLines(err)) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

class StoreDamageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    inLog_ = new Template(MakeChain(/*cleanStop=*/false));
    inTables_ = new Template(MakeChain(/*cleanStop=*/true));
  }
  static void TearDownTestSuite() {
    delete inLog_;
    delete inTables_;
  }
  static Template* inLog_;
  static Template* inTables_;
};
Template* StoreDamageTest::inLog_ = nullptr;
Template* StoreDamageTest::inTables_ = nullptr;

struct RefusedCase {
  const char* name;
  bool fromLog;  // the chain only in the log (else in table files)
  // Damages the copied data directory; `tip` is the stored chain's height.
  std::function<void(const fs::path& data, uint64_t tip)> damage;
  std::vector<std::string> lineHas;  // texts the one refusal line carries
};

TEST_F(StoreDamageTest, DamageRefusesTheStartWithOneLine) {
  ASSERT_GE(inLog_->tip, 6u);
  ASSERT_GE(inTables_->tip, 6u);
  const uint64_t tableTip = inTables_->tip;
  const std::vector<RefusedCase> cases = {
      {"flipped byte in the middle of the log", true,
       [](const fs::path& data, uint64_t) {
         const auto logs = FilesEndingIn(data, ".log");
         ASSERT_FALSE(logs.empty());
         FlipByte(logs[0], fs::file_size(logs[0]) / 2);
       },
       {"a write-ahead log record does not match its checksum", ".log at offset",
        "-resync-from-height"}},
      {"flipped byte in a table file", false,
       [](const fs::path& data, uint64_t) {
         const auto tables = FilesEndingIn(data, ".sst");
         ASSERT_FALSE(tables.empty());
         FlipByte(tables[0], fs::file_size(tables[0]) / 2);
       },
       {"checksum mismatch", ".sst", "restore a backup"}},
      {"flipped byte in a value-log file", false,
       [](const fs::path& data, uint64_t) {
         const auto blobs = FilesEndingIn(data, ".blob");
         ASSERT_FALSE(blobs.empty());
         FlipByte(blobs[0], fs::file_size(blobs[0]) / 2);
       },
       {"does not read", "Blob CRC mismatch", "-resync-from-height"}},
      {"missing CURRENT", false,
       [](const fs::path& data, uint64_t) { fs::remove(data / "CURRENT"); },
       {"CURRENT is missing", "restore a backup"}},
      {"block header altered", false,
       [](const fs::path& data, uint64_t tip) {
         EditStore(data, [tip](rocksdb::DB& db) { AlterTimestamp(db, tip - 2); });
       },
       {"block " + std::to_string(tableTip - 2) + " hashes to",
        "which is not the hash it was stored with", "height " + std::to_string(tableTip - 2),
        "-resync-from-height " + std::to_string(tableTip - 3)}},
      {"block header altered at the tip", false,
       [](const fs::path& data, uint64_t tip) {
         EditStore(data, [tip](rocksdb::DB& db) { AlterTimestamp(db, tip); });
       },
       {"height " + std::to_string(tableTip), "-resync-from-height " + std::to_string(tableTip - 1)}},
      {"transaction altered", false,
       [](const fs::path& data, uint64_t tip) {
         EditStore(data, [tip](rocksdb::DB& db) { AlterCoinbaseAmount(db, tip - 3); });
       },
       {"transaction 0 of block " + std::to_string(tableTip - 3) + " does not match its hash",
        "-resync-from-height " + std::to_string(tableTip - 4)}},
      {"tip pointer names a missing block", false,
       [](const fs::path& data, uint64_t tip) {
         EditStore(data, [tip](rocksdb::DB& db) {
           ASSERT_TRUE(db.Delete(rocksdb::WriteOptions(), BlockKey(tip)).ok());
         });
       },
       {"the best-block pointer names block " + std::to_string(tableTip) + ", which is not stored",
        "-resync-from-height " + std::to_string(tableTip - 1)}},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Template& t = c.fromLog ? *inLog_ : *inTables_;
    TestNode node({.extraConfig = std::string(kIdle)});
    CopyData(*t.node, node);
    c.damage(node.dataDir(), t.tip);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::optional<int> status = node.RunToExit({}, 60s);
    EXPECT_EQ(status, 1) << node.Stderr();
    const std::vector<std::string> lines = LinesWith(node.Stderr(), "Store damaged: ");
    ASSERT_EQ(lines.size(), 1u) << node.Stderr();
    for (const std::string& part : c.lineHas) EXPECT_THAT(lines[0], HasSubstr(part));
    EXPECT_THAT(node.Stderr(), Not(HasSubstr("Creating genesis block")));
  }
}

TEST_F(StoreDamageTest, TornFinalWriteIsDroppedAndSaid) {
  TestNode node({.extraConfig = std::string(kIdle)});
  CopyData(*inLog_->node, node);
  const auto logs = FilesEndingIn(node.dataDir(), ".log");
  ASSERT_FALSE(logs.empty());
  // The last write loses its last bytes: as if the power went during it.
  fs::resize_file(logs[0], fs::file_size(logs[0]) - 20);

  ASSERT_TRUE(node.Start()) << node.Stderr();
  const uint64_t tip = inLog_->tip;
  EXPECT_EQ(node.Height(), tip - 1);
  const auto lines = LinesWith(node.Stderr(), "Store recovered from a crash: dropped the last ");
  ASSERT_EQ(lines.size(), 1u) << node.Stderr();
  EXPECT_THAT(lines[0], HasSubstr("the write of block " + std::to_string(tip)));
  EXPECT_THAT(lines[0], HasSubstr("the chain ends at height " + std::to_string(tip - 1)));
  for (uint64_t h = 0; h < tip; ++h) EXPECT_EQ(node.BlockHash(h), inLog_->hashes[h]) << h;
}

TEST_F(StoreDamageTest, CleanStopLeavesNothingInTheLog) {
  // After a clean stop the chain is in table files: a log lost or cut
  // costs no block.
  TestNode node({.extraConfig = std::string(kIdle)});
  CopyData(*inTables_->node, node);
  for (const fs::path& log : FilesEndingIn(node.dataDir(), ".log")) fs::resize_file(log, 0);
  ASSERT_TRUE(node.Start()) << node.Stderr();
  EXPECT_EQ(node.Height(), inTables_->tip);
  for (const auto& [h, hash] : inTables_->hashes) EXPECT_EQ(node.BlockHash(h), hash) << h;
  EXPECT_THAT(node.Stderr(), Not(HasSubstr("Store recovered")));
}

TEST_F(StoreDamageTest, ResyncKeepsTheSoundPrefixAndFetchesTheRestFromPeers) {
  const uint64_t tip = inTables_->tip;
  const uint64_t bad = tip - 2;
  // A peer with the whole chain (the template, undamaged).
  TestNode peer({.extraConfig = std::string(kIdle), .p2p = true});
  CopyData(*inTables_->node, peer);
  ASSERT_TRUE(peer.Start()) << peer.Stderr();

  TestNode node({.extraConfig = std::string(kIdle), .p2p = true, .bootPeers = {peer.p2pAddress()}});
  CopyData(*inTables_->node, node);
  EditStore(node.dataDir(), [bad](rocksdb::DB& db) { AlterTimestamp(db, bad); });
  ASSERT_EQ(node.RunToExit({}, 60s), 1) << node.Stderr();

  ASSERT_TRUE(node.Start({"-resync-from-height", std::to_string(bad - 1)})) << node.Stderr();
  EXPECT_TRUE(node.WaitForLog("Kept blocks 0-" + std::to_string(bad - 1) + " and dropped blocks " +
                              std::to_string(bad) + "-" + std::to_string(tip)))
      << node.Stderr();
  ASSERT_TRUE(node.WaitForHeight(tip, 60s)) << node.Stderr();
  for (const auto& [h, hash] : inTables_->hashes) EXPECT_EQ(node.BlockHash(h), hash) << h;
  EXPECT_TRUE(node.Stop()) << node.Stderr();
  // The next start is an ordinary one.
  ASSERT_TRUE(node.Start()) << node.Stderr();
  EXPECT_EQ(node.BlockHash(bad), inTables_->hashes[bad]);
}

}  // namespace
}  // namespace vlt
