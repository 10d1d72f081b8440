/*
 * Backs up the data directory of a stopped node and reports the outcome in one line. The lock
 * check comes before the store is opened, so a directory held by a running node is refused without
 * touching its database.
 */
#include "cmd/vltd/backup_command.h"

#include "cmd/vltd/datadir_lock.h"
#include "config/config.h"
#include "storage/db.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

namespace vlt::node {
namespace {

void Say(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

}  // namespace

int RunBackup(const config::Config& cfg, const std::string& dir) {
  if (auto st = DataDirLock::CheckNotInUse(cfg.DataDir); !st) {
    Say(stderr, fmt::format("Cannot back up {}: {}; a running node backs itself up with "
                            "system_backup\n",
                            cfg.DataDir, st.error().message()));
    return 1;
  }
  storage::Options options = storage::DefaultConfig(cfg.DataDir);
  storage::StoreDamage damage;
  auto opened = storage::Database::Open(options, &damage);
  if (!opened) {
    // A damage report, when Open filled one in, replaces the general error message.
    Say(stderr, fmt::format("Cannot back up {}: {}\n", cfg.DataDir,
                            damage.what.empty() ? opened.error().message() : damage.Line()));
    return 1;
  }
  // The result is kept while the store is closed, so success and failure both leave it closed
  // before anything is reported.
  auto made = (*opened)->Backup(dir);
  (void)(*opened)->Close();
  if (!made) {
    Say(stderr, fmt::format("Backup failed: {}\n", made.error().message()));
    return 1;
  }
  Say(stdout, fmt::format("Backup of {} written to {}: height {}, tip {}\n", cfg.DataDir, dir,
                          made->height, made->tipHash));
  return 0;
}

}  // namespace vlt::node
