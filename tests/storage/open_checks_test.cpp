// The look at the store's directory before RocksDB opens it: write-ahead
// logs written here record by record in RocksDB's log format, whole, torn
// at the end, or damaged, and what the scan makes of each.

#include "storage/open_checks.h"

#include "common/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vlt::storage {
namespace {

constexpr size_t kBlock = 32768;

// A write batch saving block `height`: sequence, count, then a put of the
// block key and a text of `textBytes` bytes.
std::string SaveBatch(uint64_t height, size_t textBytes) {
  std::string b(8, '\1');
  b += std::string("\1\0\0\0", 4);
  b.push_back('\1');  // a put
  b.push_back(10);    // key length
  b += "b:";
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<char>((height >> (8 * i)) & 0xff));
  // The value length as a base-128 number, then the value.
  for (size_t v = textBytes;; v >>= 7) {
    if (v < 0x80) {
      b.push_back(static_cast<char>(v));
      break;
    }
    b.push_back(static_cast<char>((v & 0x7f) | 0x80));
  }
  b += std::string(textBytes, 'x');
  return b;
}

// Writes writes as RocksDB's log writer does: records split at 32 KiB block
// boundaries, a block's tail too short for a header padded with zeros.
class LogWriter {
 public:
  void Add(std::string_view data) {
    bool first = true;
    do {
      size_t left = kBlock - out_.size() % kBlock;
      if (left < 7) {
        out_.append(left, '\0');
        left = kBlock;
      }
      const size_t n = std::min(data.size(), left - 7);
      const bool last = n == data.size();
      const uint8_t type = first && last ? 1 : first ? 2 : last ? 4 : 3;
      Record(type, data.substr(0, n));
      data.remove_prefix(n);
      first = false;
    } while (!data.empty());
  }
  std::string& bytes() { return out_; }

 private:
  void Record(uint8_t type, std::string_view payload) {
    std::string typed(1, static_cast<char>(type));
    typed += payload;
    const uint32_t crc = Crc32c(0, typed);
    const uint32_t masked = ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((masked >> (8 * i)) & 0xff));
    out_.push_back(static_cast<char>(payload.size() & 0xff));
    out_.push_back(static_cast<char>(payload.size() >> 8));
    out_.push_back(static_cast<char>(type));
    out_ += payload;
  }
  std::string out_;
};

TEST(OpenChecksTest, Crc32cKnownAnswer) {
  EXPECT_EQ(Crc32c(0, "123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32c(Crc32c(0, "1234"), "56789"), 0xE3069283u);
}

TEST(OpenChecksTest, LogScan) {
  struct Case {
    const char* name;
    std::vector<size_t> textBytes;  // one save per entry, blocks 1, 2, ...
    // Applied to the written log.
    std::function<void(std::string&)> cut;
    bool damaged = false;
    std::optional<uint64_t> tornFrom;  // offset of the cut-off write
    std::optional<uint64_t> tornHeight;
  };
  // The first save (a 100-byte text) is a 7-byte header and 125 bytes, so
  // the second begins at 132.
  constexpr uint64_t kSecond = 132;
  const std::vector<Case> cases = {
      {"whole log", {100, 100}, nullptr, false, std::nullopt, std::nullopt},
      {"empty log", {}, nullptr, false, std::nullopt, std::nullopt},
      {"write spread over three blocks", {100, 70000}, nullptr, false, std::nullopt, std::nullopt},
      {"last write cut inside its payload", {100, 100},
       [](std::string& b) { b.resize(b.size() - 20); }, false, kSecond, 2},
      {"last write cut inside its header", {100, 100},
       [](std::string& b) { b.resize(kSecond + 3); }, false, kSecond, std::nullopt},
      {"long write cut in its middle block", {100, 70000},
       [](std::string& b) { b.resize(kBlock + 1000); }, false, kSecond, 2},
      {"long write cut right after a whole block", {100, 70000},
       [](std::string& b) { b.resize(2 * kBlock); }, false, kSecond, 2},
      {"flipped byte in the first write", {100, 100},
       [](std::string& b) { b[60] ^= 0x10; }, true, std::nullopt, std::nullopt},
      {"flipped length in a middle block", {100, 70000},
       [](std::string& b) { b[kBlock + 4] ^= 0x7f; }, true, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    LogWriter w;
    for (size_t i = 0; i < c.textBytes.size(); ++i) w.Add(SaveBatch(i + 1, c.textBytes[i]));
    if (c.cut) c.cut(w.bytes());
    dir.WriteFile("000007.log", w.bytes());
    // An older log that is whole, and files that are not logs.
    LogWriter older;
    older.Add(SaveBatch(0, 10));
    dir.WriteFile("000003.log", older.bytes());
    dir.WriteFile("LOG", "not a write-ahead log");

    Result<LogScan> scan = ScanWriteAheadLogs(dir.path().string());
    ASSERT_TRUE(scan) << scan.error().message();
    EXPECT_EQ(scan->damaged.has_value(), c.damaged) << scan->damaged.value_or("");
    if (c.damaged) {
      EXPECT_NE(scan->damaged->find("000007.log at offset"), std::string::npos);
    }
    ASSERT_EQ(scan->torn.has_value(), c.tornFrom.has_value());
    if (c.tornFrom) {
      EXPECT_EQ(scan->torn->offset, *c.tornFrom);
      EXPECT_EQ(scan->torn->bytes, w.bytes().size() - *c.tornFrom);
      EXPECT_EQ(scan->torn->height, c.tornHeight);
      EXPECT_NE(scan->torn->file.find("000007.log"), std::string::npos);
    }
  }
}

TEST(OpenChecksTest, CurrentFile) {
  testutil::TempDir dir;
  EXPECT_TRUE(CheckCurrentFile((dir.path() / "absent").string()));
  EXPECT_TRUE(CheckCurrentFile(dir.path().string()));  // empty: a new store
  dir.WriteFile("MANIFEST-000005", "x");
  dir.WriteFile("000009.sst", "x");
  const Status missing = CheckCurrentFile(dir.path().string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("CURRENT is missing from"), std::string::npos);
  dir.WriteFile("CURRENT", "MANIFEST-000005\n");
  EXPECT_TRUE(CheckCurrentFile(dir.path().string()));
}

}  // namespace
}  // namespace vlt::storage
