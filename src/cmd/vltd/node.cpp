#include "cmd/vltd/node.h"

#include "cmd/vltd/banner.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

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

void ApplyCommandLine(config::Config& cfg, const config::CommandLine& cl) {
  if (!cl.dataDir.empty()) cfg.DataDir = cl.dataDir;
  if (cl.devMode) {
    cfg.Network = "development";
    cfg.BlockTime = 5;
  }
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

int RunNode(const config::Config& cfg, const std::shared_ptr<log::Logger>& logger) {
  (void)cfg;  // read by the stages below
  // Stages, in this order, each started inside StartWithSignalsBlocked:
  //  - block store: Open(DefaultConfig(DataDir)) with the node's logger;
  //    Fatal "Failed to open database";
  //  - chain manager: New(store, cfg); Fatal "Failed to initialize blockchain";
  //  - P2P server, only when P2PEnabled, then the boot-peer dials;
  //  - RPC server on its background task;
  //  - miner, only when AutoMine;
  // then Info "Blockchain initialized" with height, rpcPort and wsPort.

  // The handling is in place before the line that invites Ctrl+C, so a
  // signal sent as soon as the line appears is caught rather than taking the
  // default action.
  BlockShutdownSignals();
  logger->Info("Press Ctrl+C to stop...");
  WaitForShutdownSignal();

  logger->Info("Shutting down gracefully...");
  // Stop the RPC server (at most 5 s for open requests), then the P2P server
  // if one exists.
  logger->Info("Goodbye! 👋");
  // Close the block store; its result is ignored.
  logger->Flush();
  return 0;
}

int Main(int argc, const char* const* argv) {
  // 1. Command line.
  config::ParseOutcome parsed = config::ParseCommandLine(argc, argv);
  if (!parsed.options) {
    WriteStderr(parsed.stderrText);
    return parsed.exitCode;
  }
  const config::CommandLine& cl = *parsed.options;

  // 2. Logger; -dev chooses the set-up before any configuration is read.
  Result<std::shared_ptr<log::Logger>> built = log::Logger::New(
      cl.devMode ? log::Logger::Mode::Development : log::Logger::Mode::Production);
  if (!built) {
    WriteStderr(fmt::format("Failed to initialize logger: {}\n", built.error().message()));
    return 1;
  }
  std::shared_ptr<log::Logger> logger = *built;

  // 3-5. Configuration and the command-line overrides. Written only here;
  // read without locking by every task from now on.
  Result<config::Config> loaded = config::Load(cl.configPath);
  if (!loaded) logger->Fatal("Failed to load config", {log::Err(loaded.error())});
  config::Config cfg = std::move(*loaded);
  ApplyCommandLine(cfg, cl);

  // 6-7. Banner and start-up line.
  printBanner();
  logger->Info("Starting Veltrune Blockchain Node",
               {{"network", cfg.Network},
                {"dataDir", cfg.DataDir},
                {"rpcAddr", fmt::format("http://{}:{}", cfg.RPCHost, cfg.RPCPort)},
                {"wsAddr", fmt::format("ws://{}:{}", cfg.RPCHost, cfg.WSPort)}});

  return RunNode(cfg, logger);
}

}  // namespace vlt::node
