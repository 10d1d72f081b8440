// Which configuration file the node loads when it is started without
// -config: config/dev.yaml in the working directory, else the vltd.yaml of
// the system configuration directory.
//
// The system directory is the one the build was configured to install into
// (/etc/vltd for the /usr prefix, PREFIX/etc/vltd otherwise). The
// environment variable VLTD_CONFIG_DIR replaces it, so that a node can be
// pointed at another directory (an install moved elsewhere, a test that must
// not see whatever a package put on the machine).
//
// Thread-safety: reads the environment; call during start-up only.
#pragma once

#include "config/cli.h"

#include <string>
#include <string_view>

namespace vlt::node {

// The environment variable that names the system configuration directory.
inline constexpr std::string_view kConfigDirVariable = "VLTD_CONFIG_DIR";

// The directory compiled in (without VLTD_CONFIG_DIR).
std::string_view BuiltInConfigDir();

// VLTD_CONFIG_DIR when set and not empty, else BuiltInConfigDir().
std::string SystemConfigDir();

// SystemConfigDir() + "/vltd.yaml".
std::string SystemConfigPath();

// The configuration file to load: the -config value when given; otherwise
// the default path when it exists, else SystemConfigPath() when that exists,
// else "" (the caller explains -config in one line and exits 1).
std::string ChooseConfigPath(const config::CommandLine& cl);

}  // namespace vlt::node
