// Peer network: how fast a node far behind catches up from a peer over
// loopback (two servers and two chains in this process, wired as the node
// wires them), and what one idle peer connection costs in memory.
#include "blockchain/chain.h"
#include "blockchain/miner.h"
#include "blockchain/peer_sync.h"
#include "config/config.h"
#include "ledger/block.h"
#include "log/logger.h"
#include "log/plain.h"
#include "p2p/server.h"
#include "storage/db.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vlt::blockchain::Chain;
using vlt::blockchain::Miner;
using vlt::blockchain::PeerSync;
using vlt::p2p::Server;

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vlt-p2p-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

std::shared_ptr<vlt::log::Logger> QuietLogger() {
  vlt::log::Logger::Options o;
  o.mode = vlt::log::Logger::Mode::Production;
  o.write = [](std::string_view) {};
  return vlt::log::Logger::NewWithOptions(std::move(o));
}

vlt::config::Config BenchConfig() {
  vlt::config::Config cfg;
  cfg.MinerAddress = "vlt1bench";
  cfg.BlockTime = 1;
  return cfg;
}

// The wiring of the node's P2P stage.
void Wire(Server& srv, Chain& chain, PeerSync& sync,
          const std::shared_ptr<vlt::log::Logger>& logger) {
  using PeerPtr = Server::PeerPtr;
  srv.OnBlock = [&sync](std::string_view payload, const std::string& sender, const PeerPtr& peer) {
    sync.HandlePeerBlock(payload, sender, std::static_pointer_cast<void>(peer));
  };
  srv.OnPeerTransaction = [&sync](std::string_view payload, const std::string& sender,
                                  const PeerPtr& peer) {
    sync.HandlePeerTransaction(payload, sender, std::static_pointer_cast<void>(peer));
  };
  srv.OnGetBlocks = [&sync](uint64_t from, uint64_t to, const PeerPtr& peer) {
    sync.SendBlocksToPeer(from, to, std::static_pointer_cast<void>(peer));
  };
  srv.OnHandshake = [&sync, logger](const PeerPtr& peer) {
    const auto [id, height, genesis] = peer->GetInfo();
    sync.HandlePeerHandshake(*logger, {id, peer->Address(), height, genesis},
                             std::static_pointer_cast<void>(peer));
  };
  auto genesis = chain.GetBlock(0);
  srv.UpdateChainInfo(chain.GetHeight(), genesis ? vlt::ledger::HashString(*genesis) : "");
  vlt::blockchain::PeerNetwork net;
  net.BroadcastBlock = [&srv](const vlt::ledger::Block& b, const vlt::blockchain::PeerHandle& except) {
    srv.BroadcastBlock(b, std::static_pointer_cast<vlt::p2p::Peer>(except));
  };
  net.RequestBlocks = [&srv](uint64_t from, uint64_t to, const vlt::blockchain::PeerHandle& p) {
    srv.RequestBlocks(from, to, std::static_pointer_cast<vlt::p2p::Peer>(p));
  };
  net.SendBlockToPeer = [&srv](const vlt::blockchain::PeerHandle& p, const vlt::ledger::Block& b) {
    return srv.SendBlockToPeer(std::static_pointer_cast<vlt::p2p::Peer>(p), b);
  };
  chain.SetPeerNetwork(std::move(net));
}

// A fresh node (store with sync writes as the node opens it, chain and a
// started server on a loopback port).
struct InProcessNode {
  explicit InProcessNode(const std::string& dir, const vlt::config::Config& cfg,
                         const std::shared_ptr<vlt::log::Logger>& logger, bool syncWrites = true) {
    auto opts = vlt::storage::DefaultConfig(dir);
    opts.SyncWrites = syncWrites;
    db = std::move(*vlt::storage::Database::Open(opts));
    chain = std::move(*Chain::New(*db, cfg));
    sync = std::make_unique<PeerSync>(*chain);
    server = vlt::p2p::NewServer("127.0.0.1:0", logger);
    Wire(*server, *chain, *sync, logger);
    if (!server->Start().ok()) std::abort();
  }
  ~InProcessNode() {
    (void)server->Stop();
    sync.reset();
    chain.reset();
    (void)db->Close();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(server->ListenPort()); }

  std::unique_ptr<vlt::storage::Database> db;
  std::unique_ptr<Chain> chain;
  std::unique_ptr<PeerSync> sync;
  std::unique_ptr<Server> server;
};

// A follower at genesis dials a peer holding state.range(0) blocks and
// appends every one of them (ranges of 101 blocks, each block validated and
// written with a synchronous commit).
void BM_CatchUpFromPeer(benchmark::State& state) {
  vlt::log::SetPlainHookForTest([](std::string_view) {});
  const uint64_t blocks = static_cast<uint64_t>(state.range(0));
  const auto logger = QuietLogger();
  const auto cfg = BenchConfig();
  const std::string sourceDir = MakeTempDir();
  {
    auto opts = vlt::storage::DefaultConfig(sourceDir);
    opts.SyncWrites = false;  // building the fixture only
    auto db = vlt::storage::Database::Open(opts);
    auto chain = Chain::New(**db, cfg);
    for (uint64_t i = 0; i < blocks; ++i) Miner(**chain).MineBlock();
    chain->reset();
    (void)(*db)->Close();
  }
  InProcessNode source(sourceDir, cfg, logger);

  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = MakeTempDir();
    auto follower = std::make_unique<InProcessNode>(dir, cfg, logger);
    state.ResumeTiming();

    if (!follower->server->ConnectToPeer(source.Address()).ok()) {
      state.SkipWithError("dial failed");
      break;
    }
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (follower->chain->GetHeight() < blocks && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    if (follower->chain->GetHeight() < blocks) state.SkipWithError("catch-up stalled");

    state.PauseTiming();
    follower.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["blocks/s"] =
      benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsIterationInvariantRate);
  vlt::log::SetPlainHookForTest(nullptr);
  std::filesystem::remove_all(sourceDir);
}
BENCHMARK(BM_CatchUpFromPeer)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Resident memory of this process in KiB.
double ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

// Threads of this process now.
double ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stod(line.substr(8));
  }
  return 0;
}

int DialLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

// state.range(0) handshaken, idle peers on one server: each has a Peer, a
// table entry, a reader thread blocked in Receive and a writer thread
// waiting on an empty queue. max_peers is raised to let them all in.
void BM_IdlePeerMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto logger = QuietLogger();
  for (auto _ : state) {
    vlt::p2p::ServerOptions options;
    options.maxPeers = static_cast<size_t>(n);
    auto server = vlt::p2p::NewServer("127.0.0.1:0", logger, std::move(options));
    if (!server->Start().ok()) std::abort();
    const double before = ResidentKiB();
    const double threadsBefore = ThreadCount();
    std::vector<int> fds;
    const std::string hello =
        R"({"type":"handshake","from":"b","timestamp":1,"payload":{"node_id":"b","version":"1.0.0-alpha","chain_height":0,"genesis_hash":""}})"
        "\n";
    for (int i = 0; i < n; ++i) {
      const int fd = DialLoopback(server->ListenPort());
      if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
        std::abort();
      }
      fds.push_back(fd);
    }
    while (server->GetPeers().size() < static_cast<size_t>(n)) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);  // let every reader settle in Receive
    const double after = ResidentKiB();
    state.counters["KiB/peer"] = (after - before) / n;
    state.counters["threads/peer"] = (ThreadCount() - threadsBefore) / n;
    (void)server->Stop();
    for (int fd : fds) ::close(fd);
  }
}
BENCHMARK(BM_IdlePeerMemory)->Arg(100)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
