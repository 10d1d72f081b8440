#include "cmd/vltd/node.h"

#include "base/version.h"
#include "blockchain/chain.h"
#include "blockchain/miner.h"
#include "blockchain/peer_sync.h"
#include "blockchain/producers.h"
#include "blockchain/seal.h"
#include "cmd/vltd/backup_command.h"
#include "cmd/vltd/banner.h"
#include "cmd/vltd/datadir_lock.h"
#include "cmd/vltd/observability.h"
#include "cmd/vltd/start_checks.h"
#include "log/plain.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "p2p/address_book.h"
#include "p2p/dialer.h"
#include "p2p/server.h"
#include "rpc/server.h"
#include "rpc/subscriptions.h"
#include "storage/db.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace vlt::node {
namespace {

void WriteStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.starts_with("127.");
}

std::vector<std::string> ApplyCommandLine(config::Config& cfg, const config::CommandLine& cl) {
  std::vector<std::string> overrides;
  if (!cl.dataDir.empty()) cfg.DataDir = cl.dataDir;
  if (cl.devMode) {
    if (cfg.Network != "development") {
      overrides.push_back(fmt::format("dev mode: network {} -> development",
                                      cfg.Network.empty() ? "(empty)" : cfg.Network));
    }
    if (cfg.BlockTime != 5) overrides.push_back(fmt::format("dev mode: block_time {} -> 5", cfg.BlockTime));
    cfg.Network = "development";
    cfg.BlockTime = 5;
  }
  return overrides;
}

namespace {

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockShutdownSignals() {
  sigset_t set = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForShutdownSignal() {
  sigset_t set = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  if (sigwait(&set, &sig) != 0) return 0;  // only for an invalid set
  return sig;
}

namespace {

// The peer network's long-lived parts; the dialer refers to the server and
// stops first; both refer to the address book, which outlives them.
struct P2PStage {
  std::unique_ptr<p2p::AddressBook> addressBook;
  std::unique_ptr<p2p::Server> server;
  std::unique_ptr<p2p::Dialer> dialer;
};

// The P2P stage: creates the server, points its callbacks at the chain and
// the chain's three capabilities at the server, advertises the height and
// genesis hash the node starts with, starts it and hands the boot peers to
// the dialer, which keeps the outbound links up on a thread of its own. A
// listen failure is fatal. The server outlives every task that refers to it:
// the process ends without destroying it.
P2PStage StartP2P(const config::Config& cfg,
                                      const std::shared_ptr<log::Logger>& logger,
                                      blockchain::Chain& chain, blockchain::PeerSync& sync,
                                      metrics::Metrics* metrics) {
  using PeerPtr = p2p::Server::PeerPtr;
  const std::string listenAddr = fmt::format("{}:{}", cfg.P2PHost, cfg.P2PPort);
  p2p::ServerOptions options;
  options.maxLineBytes = static_cast<size_t>(cfg.P2PMaxLineBytes);
  options.maxQueueBytes = static_cast<size_t>(cfg.P2PSendQueueBytes);
  options.sendTimeout = std::chrono::milliseconds(cfg.P2PSendTimeoutMs);
  options.handshakeTimeout = std::chrono::milliseconds(cfg.P2PHandshakeTimeoutMs);
  // A negative count is a configuration mistake: serve no peers rather
  // than wrap around to "no limit".
  options.maxPeers = cfg.MaxPeers > 0 ? static_cast<size_t>(cfg.MaxPeers) : 0;
  options.metrics = metrics;
  options.producersHash = chain.GetProducers().Hash();
  options.bans.banTime = std::chrono::seconds(cfg.P2PBanTime);
  options.budgets.blocksPerSecond = static_cast<uint64_t>(cfg.P2PPeerBlocksPerSecond);
  options.budgets.transactionsPerSecond = static_cast<uint64_t>(cfg.P2PPeerTransactionsPerSecond);
  options.budgets.blockRequestsPerSecond = static_cast<uint64_t>(cfg.P2PPeerBlockRequestsPerSecond);
  options.serveBytesPerSecond =
      cfg.P2PServeBytesPerSecond > 0 ? static_cast<uint64_t>(cfg.P2PServeBytesPerSecond) : 0;
  // The addresses met before this start: the dialer falls back on them when
  // the boot peers do not make up its target (or there are none).
  std::unique_ptr<p2p::AddressBook> addressBook;
  if (cfg.P2PAddressExchange) {
    addressBook = std::make_unique<p2p::AddressBook>(
        (std::filesystem::path(cfg.DataDir) / p2p::kAddressBookFile).string(), logger);
    addressBook->Load();
    options.addressBook = addressBook.get();
  }
  std::unique_ptr<p2p::Server> server = p2p::NewServer(listenAddr, logger, std::move(options));
  p2p::Server* srv = server.get();
  blockchain::PeerSync* c = &sync;

  // The chain sees peers only as opaque handles; every handle it gets back
  // to us came from these callbacks, so it always holds a Peer.
  srv->OnBlock = [c](std::string_view payload, const std::string& sender, const PeerPtr& peer) {
    c->HandlePeerBlock(payload, sender, std::static_pointer_cast<void>(peer), peer->Address());
  };
  srv->OnPeerTransaction = [c](std::string_view payload, const std::string& sender,
                                const PeerPtr& peer) {
    c->HandlePeerTransaction(payload, sender, std::static_pointer_cast<void>(peer), peer->Address());
  };
  srv->OnGetBlocks = [c](uint64_t from, uint64_t to, const PeerPtr& peer) {
    c->SendBlocksToPeer(from, to, std::static_pointer_cast<void>(peer), peer->Address());
  };
  srv->OnHandshake = [c, logger](const PeerPtr& peer) {
    const auto [nodeID, height, genesis] = peer->GetInfo();
    c->HandlePeerHandshake(*logger,
                           {nodeID, peer->Address(), height, genesis, peer->ProducersHash()},
                           std::static_pointer_cast<void>(peer));
  };

  srv->UpdateChainInfo(chain.GetHeight(), chain.GenesisHash());

  // Every handle the chain passes back came from the callbacks above.
  auto toPeer = [](const blockchain::PeerHandle& h) { return std::static_pointer_cast<p2p::Peer>(h); };
  blockchain::PeerNetwork network;
  network.BroadcastBlock = [srv, toPeer](const ledger::Block& block,
                                         const blockchain::PeerHandle& except) {
    srv->BroadcastBlock(block, toPeer(except));
  };
  network.BroadcastTransaction = [srv, toPeer](const ledger::Transaction& tx,
                                               const blockchain::PeerHandle& except) {
    srv->BroadcastTransaction(tx, toPeer(except));
  };
  network.DisconnectPeer = [srv, toPeer](const blockchain::PeerHandle& peer) {
    srv->DisconnectPeer(toPeer(peer));
  };
  network.BanPeer = [srv, toPeer](const blockchain::PeerHandle& peer, std::string_view reason) {
    srv->BanPeer(toPeer(peer), reason);
  };
  network.UpdateChainInfo = [srv](uint64_t height, const std::string& genesisHash, bool announce) {
    srv->UpdateChainInfo(height, genesisHash);
    if (announce) srv->AnnounceChainInfo();
  };
  network.RequestBlocks = [srv](uint64_t from, uint64_t to, const blockchain::PeerHandle& peer) {
    srv->RequestBlocks(from, to, std::static_pointer_cast<p2p::Peer>(peer));
  };
  network.SendBlockToPeer = [srv](const blockchain::PeerHandle& peer, const ledger::Block& block) {
    return srv->SendBlockToPeer(std::static_pointer_cast<p2p::Peer>(peer), block);
  };
  chain.SetPeerNetwork(std::move(network));

  if (auto st = StartWithSignalsBlocked([srv] { return srv->Start(); }); !st) {
    logger->FatalUserError("Failed to start P2P server", {log::Err(st.error())});
  }
  logger->Info("P2P server started", {{"address", listenAddr}, {"nodeID", srv->GetNodeID()}});

  p2p::DialerOptions dialerOptions;
  dialerOptions.outboundTarget = static_cast<size_t>(cfg.MaxOutboundPeers);
  auto dialer = std::make_unique<p2p::Dialer>(
      [srv](const std::string& address) -> Result<p2p::Dialer::LinkProbe> {
        auto peer = srv->DialPeer(address);
        if (!peer) return peer.error();
        return p2p::Dialer::LinkProbe([weak = std::weak_ptr<p2p::Peer>(*peer)] {
          const auto p = weak.lock();
          return p != nullptr && p->Connected();
        });
      },
      logger, dialerOptions);
  for (const std::string& address : cfg.BootPeers) dialer->Add(address, /*bootPeer=*/true);
  // A node already linked to us (it dialled us) is not dialled again.
  if (addressBook) {
    dialer->SetCandidates([book = addressBook.get(), srv](size_t want,
                                                          const std::vector<std::string>& known) {
      std::vector<std::string> exclude = srv->PeerListenAddresses();
      exclude.insert(exclude.end(), known.begin(), known.end());
      return book->Candidates(want, exclude, std::chrono::steady_clock::now());
    });
  }
  StartWithSignalsBlocked([&] { dialer->Start(); });
  return P2PStage{std::move(addressBook), std::move(server), std::move(dialer)};
}

}  // namespace

int RunNode(const config::Config& cfg, const std::shared_ptr<log::Logger>& logger,
            DataDirLock dataDirLock, std::unique_ptr<blockchain::Sealer> sealer,
            const StoreStart& store) {
  // The block store, opened and checked (and reindexed when asked) before
  // anything reads the chain.
  std::unique_ptr<storage::Database> db = OpenStore(cfg, logger, store);

  // Metrics outlive every component that counts into them.
  std::unique_ptr<metrics::Metrics> metrics = NewNodeMetrics();

  // Turns the chain's events into WebSocket notifications; its thread, like
  // every thread of the node, never takes a shutdown signal. Made before the
  // chain, which tells it of every change, so that it outlives the chain.
  std::unique_ptr<rpc::SubscriptionHub> hub =
      StartWithSignalsBlocked([] { return std::make_unique<rpc::SubscriptionHub>(); });

  // The chain: loads the stored chain or creates the genesis block.
  auto created = blockchain::Chain::New(*db, cfg);
  if (!created) logger->Fatal("Failed to initialize blockchain", {log::Err(created.error())});
  std::unique_ptr<blockchain::Chain> chain = std::move(*created);
  chain->SetMetrics(metrics.get());
  chain->SetObserver(hub.get());
  if (sealer) {
    logger->Info("Sealing blocks as a named producer",
                 {{"producer", static_cast<int64_t>(sealer->index())},
                  {"producers", static_cast<int64_t>(chain->GetProducers().size())}});
    chain->SetSealer(std::move(sealer));
  }
  // The chain's side of the peer exchange and the miner refer to the chain,
  // which outlives them.
  blockchain::PeerSync sync(*chain);
  blockchain::Miner miner(*chain);

  // The P2P stage, only when enabled: the server is wired to the chain both
  // ways, started, and the boot peers handed to the dialer.
  P2PStage p2p;
  if (cfg.P2PEnabled) p2p = StartP2P(cfg, logger, *chain, sync, metrics.get());
  p2p::Server* p2pServer = p2p.server.get();
  SetMetricSources(*metrics, cfg, *chain, p2pServer);

  // The RPC server on its own task. A listener failure at any time is fatal;
  // a stop by the shutdown below is not.
  // The miner (below) starts its timer within moments of this.
  const auto minerStart = std::chrono::steady_clock::now();
  // The server starts its worker threads here: they too must never take a
  // shutdown signal (only the main thread waits for it).
  std::unique_ptr<rpc::Server> rpcServer = StartWithSignalsBlocked([&] {
    return rpc::NewServer(
        cfg, *chain,
        rpc::NodeServices{metrics.get(), MakeSystemInfo(cfg, p2pServer, minerStart), hub.get()});
  });
  std::thread rpcTask = StartWithSignalsBlocked([&] {
    return std::thread([server = rpcServer.get(), logger] {
      if (auto st = server->Start(); !st) {
        logger->FatalUserError("RPC server failed", {log::Err(st.error())});
      }
    });
  });

  // The miner, on its own thread (which the Miner owns) until shutdown.
  if (cfg.AutoMine) {
    logger->Info(fmt::format("Auto-mining enabled, mining every {} s", cfg.BlockTime),
                 {{"minerAddress", cfg.MinerAddress}});
    StartWithSignalsBlocked([&] { miner.Start(); });
  }

  // Every component runs: the start-up summary with the height served.
  logger->Info("Blockchain initialized", {{"height", chain->GetHeight()},
                                          {"rpcPort", static_cast<int64_t>(cfg.RPCPort)},
                                          {"wsPort", static_cast<int64_t>(cfg.WSPort)}});

  // Waiting for a shutdown signal: the handling is in place before the line
  // that invites Ctrl+C, so a signal sent as soon as the line appears is
  // caught rather than taking the default action.
  BlockShutdownSignals();
  // Only once every listener is bound: a bind failure ends the process from
  // the RPC task before the line appears.
  if (!rpcServer->WaitListening(std::chrono::seconds(30)).ok()) {
    logger->Warn("RPC server is not listening yet");
  }
  if (!IsLoopbackHost(cfg.RPCHost) && cfg.AllowedHosts.empty()) {
    logger->Warn("RPC server listens on a non-loopback address without allowed_hosts: "
                 "anyone who can reach it can submit transactions and identity actions",
                 {{"rpcHost", cfg.RPCHost}});
  }
  logger->Info("Press Ctrl+C to stop...");
  WaitForShutdownSignal();

  // Shutdown: the RPC server first (no new requests), then the miner after
  // its round, the P2P server, and last the store; the data directory lock
  // is released as the process ends.
  logger->Info("Shutting down gracefully...");
  // A signal can come before the RPC task has bound its listener; Stop only
  // acts on a server that exists, so let Start get that far first (a failed
  // bind ends the process from the RPC task).
  (void)rpcServer->WaitListening(std::chrono::seconds(10));
  rpcServer->Stop();  // waits at most 5 s for open requests
  if (rpcTask.joinable()) rpcTask.join();
  // The miner ends after the round in progress (which may still pass its
  // block to the peers), then the dialer (after the dial in progress), then
  // the P2P server, which ends and joins every connection's threads.
  miner.Stop();
  if (p2p.dialer) p2p.dialer->Stop();
  if (p2pServer) (void)p2pServer->Stop();
  if (p2p.addressBook) {
    if (Status st = p2p.addressBook->Save(); !st) {
      logger->Warn("Failed to save the address book", {log::Err(st.error())});
    }
  }
  logger->Info("Goodbye! 👋");
  (void)db->Close();
  (void)dataDirLock;  // held until the process ends
  logger->Flush();
  std::fflush(stdout);
  // Every task the node started has been joined (the P2P server's Stop
  // joins its own threads); leave without running the remaining destructors.
  std::_Exit(0);
}

namespace {

// -export-genesis: block 0 of the data directory (made first on an empty
// store, exactly as a start would) written to `path` in the ledger JSON
// form, through a temporary file renamed into place.
int ExportGenesis(const config::Config& cfg, const std::string& path) {
  storage::Options storeOptions = storage::DefaultConfig(cfg.DataDir);
  auto opened = storage::Database::Open(storeOptions);
  if (!opened) {
    WriteStderr(fmt::format("Failed to open database: {}\n", opened.error().message()));
    return 1;
  }
  std::unique_ptr<storage::Database> db = std::move(*opened);
  int status = 0;
  {
    auto chain = blockchain::Chain::New(*db, cfg);
    if (!chain) {
      WriteStderr(fmt::format("Failed to initialize blockchain: {}\n", chain.error().message()));
      status = 1;
    } else if (auto genesis = (*chain)->GetBlock(0); !genesis) {
      WriteStderr(fmt::format("Failed to read block 0: {}\n", genesis.error().message()));
      status = 1;
    } else {
      const std::string tmp = path + ".tmp";
      std::FILE* f = std::fopen(tmp.c_str(), "wb");
      const std::string text = ledger::Encode(*genesis) + "\n";
      bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
      if (f != nullptr) ok = (std::fflush(f) == 0) && ::fsync(fileno(f)) == 0 && ok;
      if (f != nullptr) ok = (std::fclose(f) == 0) && ok;
      if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
      if (!ok) {
        WriteStderr(fmt::format("Failed to write {}: {}\n", path, std::strerror(errno)));
        (void)std::remove(tmp.c_str());
        status = 1;
      } else {
        WriteStderr(fmt::format("Genesis block {} written to {}\n",
                                ledger::HashString(*genesis), path));
      }
    }
  }
  (void)db->Close();
  return status;
}

// Whether `target` is the configured genesis_file and does not exist yet.
bool ExportMakesGenesisFile(const config::Config& cfg, const std::string& target) {
  if (cfg.GenesisFile.empty()) return false;
  std::error_code ec;
  if (std::filesystem::exists(cfg.GenesisFile, ec)) return false;
  const auto a = std::filesystem::weakly_canonical(cfg.GenesisFile, ec);
  if (ec) return false;
  const auto b = std::filesystem::weakly_canonical(target, ec);
  return !ec && a == b;
}

}  // namespace

int Main(int argc, const char* const* argv) {
  // The command line; -version answers without reading anything else.
  config::ParseOutcome parsed = config::ParseCommandLine(argc, argv);
  if (!parsed.options) {
    WriteStderr(parsed.stderrText);
    return parsed.exitCode;
  }
  const config::CommandLine& cl = *parsed.options;
  if (cl.version) {
    std::fputs(fmt::format("vltd {} (commit {})\n", Version(), Commit()).c_str(), stdout);
    return 0;
  }

  // The logger; -dev chooses the set-up before any configuration is read.
  Result<std::shared_ptr<log::Logger>> built = log::Logger::New(
      cl.devMode ? log::Logger::Mode::Development : log::Logger::Mode::Production);
  if (!built) {
    WriteStderr(fmt::format("Failed to initialize logger: {}\n", built.error().message()));
    return 1;
  }
  std::shared_ptr<log::Logger> logger = *built;

  // The configuration file (the named one, else the default paths), then
  // the command-line overrides. Written only here; read without locking by
  // every task from now on.
  const std::string configPath = ChooseConfigPath(cl);
  if (configPath.empty()) {
    const std::string why = fmt::format(
        "{} does not exist and neither does {}; name one with -config FILE", cl.configPath,
        SystemConfigPath());
    // Production promises JSON on every line of standard error.
    if (!cl.devMode) logger->FatalUserError("no configuration file", {log::Err(Error(why))});
    WriteStderr(fmt::format("vltd: no configuration file: {}\n", why));
    return 1;
  }
  // In production every line on standard error is a JSON entry, the chain's
  // plain lines included.
  if (!cl.devMode) log::RoutePlainLinesTo(logger);
  Result<config::Config> loaded =
      config::Load(configPath, {.allowUnknownKeys = cl.allowUnknownKeys});
  if (!loaded) logger->FatalUserError("Failed to load config", {log::Err(loaded.error())});
  config::Config cfg = std::move(*loaded);
  const std::vector<std::string> overrides = ApplyCommandLine(cfg, cl);
  if (!cl.exportGenesis.empty()) {
    // The first node of a network may already name the file it is about to
    // write as its genesis_file: then this run makes that block.
    if (ExportMakesGenesisFile(cfg, cl.exportGenesis)) cfg.GenesisFile.clear();
    (void)CheckConfiguration(cfg, *logger);
    if (cfg.GenesisFile.empty() && cfg.MinerAddress.empty()) {
      logger->FatalUserError(
          "Cannot export genesis block",
          {log::Err(Error("miner_address is empty: the genesis reward would be paid to no one; "
                          "set miner_address (or producer_key) to a key you hold"))});
    }
    return ExportGenesis(cfg, cl.exportGenesis);
  }
  if (!cl.backup.empty()) return RunBackup(cfg, cl.backup);
  auto resync = ParseResyncHeight(cl.resyncFromHeight);
  if (!resync) logger->FatalUserError("Invalid command line", {log::Err(resync.error())});

  // Every check that can refuse the start, before anything is printed or
  // written: the configuration, the producer key, the genesis file, the data
  // directory and the ports, and last the data directory lock.
  CheckedConfig checked = CheckConfiguration(cfg, *logger);
  DataDirLock dataDirLock = ClaimDataDirectory(cfg, *logger);

  // The banner, the start-up line and the overrides that dev mode made.
  printBanner();
  // WebSocket clients connect to /ws on the RPC listener; ws_port is only
  // configuration.
  logger->Info("Starting Veltrune Blockchain Node",
               {{"network", cfg.Network},
                {"dataDir", cfg.DataDir},
                {"rpcAddr", fmt::format("http://{}:{}", cfg.RPCHost, cfg.RPCPort)},
                {"wsAddr", fmt::format("ws://{}:{}/ws", cfg.RPCHost, cfg.RPCPort)}});
  for (const std::string& line : overrides) logger->Info(line);
  if (checked.minerAddressFromKey) {
    logger->Info("No miner_address: block rewards go to the producer key's address",
                 {{"minerAddress", cfg.MinerAddress}});
  }
  if (std::string warning = PrivateChainWarning(cfg); !warning.empty()) logger->Warn(warning);

  return RunNode(cfg, logger, std::move(dataDirLock), std::move(checked.sealer),
                 {.reindex = cl.reindex, .verifyChain = cl.verifyChain, .resyncFromHeight = *resync});
}

}  // namespace vlt::node
