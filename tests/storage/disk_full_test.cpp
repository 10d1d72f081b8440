// The store on a disk that fills up under it (a small tmpfs mounted by the
// test; skipped, with the reason, where mounting is not allowed): saves
// with no reserve until RocksDB's write itself fails for want of space.
// From that write on every save is refused without asking RocksDB again
// (which could trip its assertions and abort the process), reads still
// answer, closing does not abort, and once space is back the reopened store
// holds every block whose save had succeeded.

#include "storage/db.h"

#include "common/process.h"
#include "common/small_fs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlt::storage {
namespace {

// A text the store keeps under `height` (it reads the height from it).
std::string Text(uint64_t height, size_t padBytes) {
  return R"({"Header":{"Height":)" + std::to_string(height) + R"(},"Pad":")" +
         std::string(padBytes, 'a' + static_cast<char>(height % 26)) + R"("})";
}

Status Save(Database& db, const std::string& text) {
  const std::string_view pieces[] = {text};
  return db.Write({.text = pieces});
}

TEST(StoreDiskFullTest, FailedWriteLatchesAndLosesNothingSaved) {
  testutil::TempDir dir;
  const auto data = dir.path() / "data";
  testutil::SmallFileSystem disk(data, 24u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs for the store: " << disk.error();

  Config cfg = DefaultConfig(data.string());
  cfg.DiskReserveBytes = 0;  // no reserve: let RocksDB meet the full disk
  std::vector<std::string> saved;
  {
    auto db = Database::Open(cfg);
    ASSERT_TRUE(db) << db.error().message();
    disk.FillLeaving(2u << 20);
    Status failed = Ok();
    for (uint64_t h = 0; h < 1000 && failed; ++h) {
      std::string text = Text(h, 64 * 1024);
      failed = Save(**db, text);
      if (failed) saved.push_back(std::move(text));
    }
    ASSERT_FALSE(failed) << "the disk never filled";
    ASSERT_GT(saved.size(), 2u);

    // Latched: refused at once, with the first failure as the cause.
    const Status writable = (*db)->Writable();
    ASSERT_FALSE(writable);
    EXPECT_NE(writable.error().message().find("store writes stopped after a failed write"),
              std::string::npos);
    disk.Empty();  // space back: writes stay stopped until a restart
    EXPECT_FALSE(Save(**db, Text(saved.size(), 10)));
    EXPECT_FALSE((*db)->SyncLog());

    // Reads answer.
    auto last = (*db)->GetBlockJSON(saved.size() - 1);
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_EQ(*last, saved.back());
    // Close may report the failed write once more; it must not abort.
    (void)(*db)->Close();
  }
  auto reopened = Database::Open(cfg);
  ASSERT_TRUE(reopened) << reopened.error().message();
  for (uint64_t h = 0; h < saved.size(); ++h) {
    auto text = (*reopened)->GetBlockJSON(h);
    ASSERT_TRUE(text) << h << ": " << text.error().message();
    EXPECT_EQ(*text, saved[h]) << h;
  }
  EXPECT_TRUE(Save(**reopened, Text(saved.size(), 10)));
}

}  // namespace
}  // namespace vlt::storage
