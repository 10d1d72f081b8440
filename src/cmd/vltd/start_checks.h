// The checks a start can fail on, run before the node prints its banner or
// writes anything: an operator's mistake ends the process with one line and
// leaves the data directory exactly as it was.
//
// The order is the cheapest first: the configuration's values (producer
// list, producer key and passphrase, miner address, genesis file), then the
// data directory and the ports, and last the data directory lock, which is
// the first thing written.
//
// Every function here ends the process through the logger's FatalUserError
// on the first mistake (exit status 1) and returns only when all is well.
//
// Thread-safety: for the main thread during start-up only.
#pragma once

#include "blockchain/seal.h"
#include "cmd/vltd/datadir_lock.h"
#include "config/config.h"
#include "log/logger.h"

#include <memory>
#include <string>

namespace vlt::node {

// What the configuration checks settled.
struct CheckedConfig {
  // This node's producer key, loaded and matched against `producers`; null
  // without producer_key.
  std::unique_ptr<blockchain::Sealer> sealer;
  // Whether miner_address was empty and now holds the producer key's
  // address (the start-up log says so).
  bool minerAddressFromKey = false;
};

// Checks what needs no data directory: the producer list; the producer key
// and its passphrase (when producer_key is set); the miner address when the
// node mines; the genesis file when one is named. A producer with a key and
// no miner_address is paid at its key's address: `cfg.MinerAddress` is set
// to it here, before anything reads it.
CheckedConfig CheckConfiguration(config::Config& cfg, log::Logger& logger);

// Checks that the data directory is not in use and that the ports to be
// listened on are free, then takes the data directory lock (creating the
// directory when missing).
DataDirLock ClaimDataDirectory(const config::Config& cfg, log::Logger& logger);

// The one-line warning for a node on a peer network that starts a chain no
// other node shares (p2p_enabled, no boot_peers and no genesis_file), naming
// the two ways to join a network; "" otherwise.
std::string PrivateChainWarning(const config::Config& cfg);

}  // namespace vlt::node
