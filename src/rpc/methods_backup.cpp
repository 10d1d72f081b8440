// system_backup: a backup of the running node's store, written under the
// configured backup directory and nowhere else.

#include "blockchain/chain.h"
#include "config/config.h"
#include "rpc/methods.h"
#include "rpc/system.h"
#include "storage/db.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace vlt::rpc {

// Turns a requested or generated name into a resolved path before the store sees it. The handler
// checks the configuration, picks the name and has BackupTarget confine it to backup_dir; a
// refusal at any of these steps returns before Backup is called.
Result<std::filesystem::path> BackupTarget(const std::string& backupDir, std::string_view name) {
  namespace fs = std::filesystem;
  const fs::path rel(name);
  if (name.empty() || rel.is_absolute()) {
    return Error("backup directory: give a name inside backup_dir, not an absolute path");
  }
  for (const fs::path& part : rel) {
    // Refused anywhere in the name, even where it would cancel out, as in "a/../b".
    if (part == "..") return Error("backup directory: \"..\" is not allowed");
  }
  std::error_code ec;
  // canonical fails on a missing path, so backup_dir must already exist.
  const fs::path base = fs::canonical(backupDir, ec);
  if (ec) return Errorf("backup_dir {}: {}", backupDir, ec.message());
  // Symbolic links on the way are followed: the place they lead to must
  // still be inside backup_dir.
  const fs::path target = fs::weakly_canonical(base / rel, ec);
  if (ec) return Errorf("backup directory {}: {}", name, ec.message());
  // Compares whole components, not characters: with base /srv/backups, a target /srv/backups2/a
  // stops at "backups2" and is refused.
  const auto [baseEnd, targetAt] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  // The second test refuses backup_dir itself, which the name "." resolves to.
  if (baseEnd != base.end() || targetAt == target.end()) {
    return Errorf("backup directory {} leads outside backup_dir", name);
  }
  return target;
}

Result<ResultValue> handleSystemBackup(const json::Value& params, MethodContext& ctx) {
  if (!ctx.config.AllowBackupRPC || ctx.config.BackupDir.empty()) {
    return Error("system_backup is off: set allow_backup_rpc: true and backup_dir");
  }
  std::string name;
  if (params.is_array() && !params.as_array().empty()) {
    const json::Value& first = params.as_array()[0];
    if (!first.is_string()) return Error("invalid params");
    name = first.as_string();
  } else {
    // Height 120 at time 1700000000 gives "backup-120-1700000000"; a repeat within the same second
    // at the same height gets the same name.
    name = fmt::format("backup-{}-{}", ctx.chain.TipHeight(), ctx.now());
  }
  Result<std::filesystem::path> target = BackupTarget(ctx.config.BackupDir, name);
  if (!target) return target.error();
  Result<storage::BackupManifest> m = ctx.chain.GetStore().Backup(target->string());
  if (!m) return m.error();
  return ResultValue(ResultValue::Object{
      {"dir", target->string()},
      {"height", m->height},
      {"time", m->time},
      {"tip_hash", m->tipHash},
      {"version", m->version},
  });
}

}  // namespace vlt::rpc
