// The node process: the fixed start-up sequence, the wait for SIGINT or
// SIGTERM and the shutdown sequence.
//
// Main runs on the main thread and owns everything it builds: the logger
// (shared with every component that logs), the configuration (read-only once
// start-up has applied the overrides) and, as stages, the services of the
// other subsystems. RunNode is where those stages plug in, in their fixed
// order; each stage's start runs inside StartWithSignalsBlocked so that the
// threads it creates never take SIGINT or SIGTERM themselves.
//
// Signals: until the stages are up, SIGINT and SIGTERM keep their default
// action (the process ends at once). Just before "Press Ctrl+C to stop..." the
// main thread blocks them, then takes the first one with sigwait and shuts
// down; later ones stay pending and change nothing.
#pragma once

#include "blockchain/seal.h"
#include "cmd/vltd/config_path.h"
#include "cmd/vltd/datadir_lock.h"
#include "cmd/vltd/store_start.h"

#include "config/cli.h"
#include "config/config.h"
#include "log/logger.h"

#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vlt::node {

// The whole process, from the command line to the exit status: 0 after a
// signal-started shutdown, 2 for a malformed command line (0 for -h and
// -version), 1 when no configuration file can be found or the logger cannot
// be built. A fatal log entry ends the process with 1
// without returning.
int Main(int argc, const char* const* argv);

// Applies the command line to the loaded configuration: a non-empty -data
// replaces DataDir; -dev forces Network "development" and BlockTime 5.
// Returns one line per value that -dev changed ("dev mode: block_time 10 ->
// 5"), for the log.
std::vector<std::string> ApplyCommandLine(config::Config& cfg, const config::CommandLine& cl);

// Whether `host` names the loopback interface (an RPC server there is
// reachable from this machine only).
bool IsLoopbackHost(std::string_view host);

// Everything after the start-up line: the stages, the wait for a signal and
// the shutdown, on a data directory whose lock the caller took and with the
// producer key the start-up checks loaded (null: no producer key). Returns
// the exit status. `store` says how the block store is opened and checked
// (store_start.h).
int RunNode(const config::Config& cfg, const std::shared_ptr<log::Logger>& logger,
            DataDirLock dataDirLock, std::unique_ptr<blockchain::Sealer> sealer,
            const StoreStart& store = {});

// Blocks SIGINT and SIGTERM on the calling thread while `start` runs, so that
// every thread it creates inherits them blocked, then restores the mask. A
// signal that arrives meanwhile is delivered when the mask is restored.
template <typename F>
decltype(auto) StartWithSignalsBlocked(F&& start) {
  sigset_t shutdown, previous;
  sigemptyset(&shutdown);
  sigaddset(&shutdown, SIGINT);
  sigaddset(&shutdown, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &shutdown, &previous);
  struct Restore {
    sigset_t mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};
  return std::forward<F>(start)();
}

// Blocks SIGINT and SIGTERM on the calling thread for good: from here on they
// stay pending until WaitForShutdownSignal takes one.
void BlockShutdownSignals();

// Blocks SIGINT and SIGTERM on the calling thread (if not yet) and waits for
// the first of them; returns its number. Later signals stay blocked and
// pending, so they change nothing.
int WaitForShutdownSignal();

}  // namespace vlt::node
