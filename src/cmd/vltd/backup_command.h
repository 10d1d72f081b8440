// vltd -backup DIR: a backup of a stopped node's data directory
// (storage/backup.h), then exit. A running node is refused: it makes its
// own with system_backup.
#pragma once

#include <string>

namespace vlt::config {
struct Config;
}

namespace vlt::node {

// Writes the backup of cfg.DataDir into `dir`; the exit status (0, or 1
// with one line on standard error).
int RunBackup(const config::Config& cfg, const std::string& dir);

}  // namespace vlt::node
