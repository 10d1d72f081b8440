#include "cmd/vltd/start_checks.h"

#include "blockchain/chain.h"
#include "blockchain/producers.h"
#include "cmd/vltd/ports.h"
#include "ledger/address.h"

#include <utility>

namespace vlt::node {

CheckedConfig CheckConfiguration(config::Config& cfg, log::Logger& logger) {
  CheckedConfig out;
  Result<blockchain::ProducerSet> producers = blockchain::ProducerSet::Parse(cfg.Producers);
  if (!producers) logger.FatalUserError("Invalid producers", {log::Err(producers.error())});
  if (!cfg.ProducerKey.empty()) {
    // Key and passphrase mistakes are the operator's: reading the key here,
    // before the store exists, keeps them from leaving a half-made data
    // directory behind.
    auto sealer = blockchain::Sealer::Load(cfg, *producers);
    if (!sealer) logger.FatalUserError("Invalid producer key", {log::Err(sealer.error())});
    out.sealer = std::move(*sealer);
    if (cfg.MinerAddress.empty()) {
      cfg.MinerAddress = out.sealer->address();
      out.minerAddressFromKey = true;
    }
  }
  // Rewards paid to a malformed address could never be spent: refuse to mine
  // to one rather than find out from an empty balance.
  if (cfg.AutoMine) {
    if (auto parsed = ledger::ParseAddress(cfg.MinerAddress); !parsed) {
      logger.FatalUserError(
          "Invalid miner_address",
          {log::Err(Errorf("miner_address \"{}\": {}", cfg.MinerAddress, parsed.error().message()))});
    }
  }
  if (!cfg.GenesisFile.empty()) {
    if (auto genesis = blockchain::Chain::LoadGenesisFile(cfg.GenesisFile); !genesis) {
      logger.FatalUserError("Invalid genesis_file", {log::Err(genesis.error())});
    }
  }
  return out;
}

DataDirLock ClaimDataDirectory(const config::Config& cfg, log::Logger& logger) {
  if (auto st = DataDirLock::CheckNotInUse(cfg.DataDir); !st) {
    logger.FatalUserError("Cannot use data directory", {log::Err(st.error())});
  }
  // The servers bind for real later; this only finds the common mistake
  // early and says who holds the port.
  if (cfg.RPCPort > 0 && cfg.RPCPort <= 65535) {
    if (auto st = CheckPortFree(cfg.RPCHost, static_cast<uint16_t>(cfg.RPCPort)); !st) {
      logger.FatalUserError("RPC port unavailable", {log::Err(st.error())});
    }
  }
  if (cfg.P2PEnabled && cfg.P2PPort > 0 && cfg.P2PPort <= 65535) {
    if (auto st = CheckPortFree(cfg.P2PHost, static_cast<uint16_t>(cfg.P2PPort)); !st) {
      logger.FatalUserError("P2P port unavailable", {log::Err(st.error())});
    }
  }
  auto locked = DataDirLock::Acquire(cfg.DataDir);
  if (!locked) logger.FatalUserError("Cannot use data directory", {log::Err(locked.error())});
  return std::move(*locked);
}

std::string PrivateChainWarning(const config::Config& cfg) {
  // Without a peer network the node is on its own by choice.
  if (!cfg.P2PEnabled || !cfg.BootPeers.empty() || !cfg.GenesisFile.empty()) return {};
  return "No boot_peers and no genesis_file: this node starts a private chain of its own. "
         "To join a network, list some of its nodes in boot_peers "
         "or set genesis_file to the network's genesis block";
}

}  // namespace vlt::node
