// `vlt bench`, the load generator's entry in the `vlt` command table. The
// vlt program appends it after the wallet's own groups
// (wallet::WalletCommands), so `vlt help` lists it last.
//
// Thread-safety: the entries are plain values; the handler runs one bench at
// a time (see bench.h).
#pragma once

#include "wallet/cli.h"

#include <vector>

namespace vlt::loadgen {

std::vector<wallet::cli::CommandSpec> BenchCommands();

}  // namespace vlt::loadgen
