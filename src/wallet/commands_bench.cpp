// vlt bench: the load generator.

#include "wallet/cli.h"

namespace vlt::wallet::cli {

std::vector<CommandSpec> BenchCommands() { return {}; }

}  // namespace vlt::wallet::cli
