/*
 * Picks the configuration file: an explicit path wins, then the default path, then the system
 * directory's vltd.yaml.
 */
#include "cmd/vltd/config_path.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifndef VLT_CONFIG_DIR
#error "VLT_CONFIG_DIR must name the system configuration directory (src/cmd/vltd/CMakeLists.txt)"
#endif

namespace vlt::node {

std::string_view BuiltInConfigDir() { return VLT_CONFIG_DIR; }

std::string SystemConfigDir() {
  const char* dir = std::getenv(std::string(kConfigDirVariable).c_str());
  if (dir != nullptr && *dir != '\0') return dir;
  return std::string(BuiltInConfigDir());
}

std::string SystemConfigPath() {
  // Turns "/etc/vltd/" into "/etc/vltd" before the name is appended.
  std::string dir = SystemConfigDir();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/vltd.yaml";
}

std::string ChooseConfigPath(const config::CommandLine& cl) {
  // Returned without an existence check, so a mistyped path is not silently replaced by another
  // file.
  if (cl.configGiven) return cl.configPath;
  std::error_code ec;
  // With the error code, a failed lookup counts as absent instead of throwing.
  if (std::filesystem::exists(cl.configPath, ec)) return cl.configPath;
  const std::string system = SystemConfigPath();
  if (std::filesystem::exists(system, ec)) return system;
  return {};
}

}  // namespace vlt::node
