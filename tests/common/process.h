// Helpers for end-to-end tests that drive a real program (usually the built
// vltd, VltdPath() in common/test_paths.h) over its real interfaces: a
// scratch directory to run it in, a child process with captured standard
// output and error, waiting with a time limit, signals, and free loopback
// ports.
//
// Typical use:
//
//   vlt::testutil::TempDir dir;
//   dir.WriteFile("config/dev.yaml", "rpc_port: " + std::to_string(port) + "\n");
//   auto proc = vlt::testutil::Process::Start(VltdPath(), {.cwd = dir.path()});
//   ASSERT_TRUE(proc.ok()) << proc.error().message();
//   ASSERT_TRUE((*proc)->WaitForStderr("Press Ctrl+C to stop...", kStartTimeout))
//       << (*proc)->Stderr();
//   (*proc)->Signal(SIGTERM);
//   auto status = (*proc)->Wait(kStopTimeout);
//
// Ownership: a Process owns its child. Destroying it kills a child that is
// still running (SIGKILL) and reaps it, so a failing test never leaves a node
// behind. A TempDir owns its directory and removes it with its contents.
//
// Thread-safety: the methods of one Process may be called from several
// threads; the captured output is filled by a reader thread of its own. The
// free functions are thread-safe.
#pragma once

#include "base/result.h"
#include "common/test_paths.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vlt::testutil {

using namespace std::chrono_literals;

// Generous limits: the sanitizer build starts the node several times slower.
inline constexpr std::chrono::milliseconds kStartTimeout = 30s;
inline constexpr std::chrono::milliseconds kStopTimeout = 30s;

// A fresh directory under $TMPDIR (default /tmp), removed with everything in
// it when the object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `relative` inside the directory, creating parent
  // directories, with mode 0600; returns the full path. Fails the current
  // test on error.
  std::filesystem::path WriteFile(const std::filesystem::path& relative,
                                  std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` holds the status
  int code = -1;
  int signal = 0;  // when !exited: the signal that ended it

  bool ExitedWith(int c) const { return exited && code == c; }
  // "exit status 1" or "killed by signal 9 (Killed)", for test messages.
  std::string ToString() const;
};

// The system configuration directory every program started here is given
// (VLTD_CONFIG_DIR, unless `ProcessOptions::env` names one): an empty
// temporary directory of this test process, so that a node started without
// -config never finds a vltd.yaml a package put on the machine.
const std::filesystem::path& SystemConfigDirForTests();

struct ProcessOptions {
  // Every member has an initializer so that designated initializers may
  // name only some of them ({.args = {...}, .cwd = dir.path()}).
  std::vector<std::string> args = {};  // after the program name
  std::filesystem::path cwd = {};      // empty: the test's own working directory
  // "NAME=value" entries that replace or extend the inherited environment
  // (which gets VLTD_CONFIG_DIR=SystemConfigDirForTests() first).
  std::vector<std::string> env = {};
  std::string argv0 = {};  // the name the program is started as; empty: its path
  // RLIMIT_NOFILE of the child (soft and hard), set right after it starts;
  // empty: inherited.
  std::optional<uint64_t> maxOpenFiles = {};
};

class Process {
 public:
  // Starts `program` with standard input on /dev/null, standard output and
  // error captured, all signals at their default action and none blocked
  // (whatever the test program itself has set). Fails if the program cannot
  // be started (missing, not executable, bad cwd).
  static Result<std::unique_ptr<Process>> Start(const std::string& program,
                                                ProcessOptions options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Sends `sig` to the child; false once the child has been reaped (its pid
  // may belong to someone else by then) or if kill(2) fails.
  bool Signal(int sig);

  // Waits up to `timeout` for the child to end and returns how it ended, or
  // nullopt if it is still running. After it ended, waits briefly for the
  // rest of its output so that Stdout()/Stderr() are complete. Once reaped,
  // returns the same status again at once.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);
  // Wait, and SIGKILL the child if it has not ended by then. `timedOut` (if
  // given) says whether the kill was needed.
  ExitStatus WaitOrKill(std::chrono::milliseconds timeout, bool* timedOut = nullptr);

  // Everything captured so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until the captured standard error contains `needle`; false on
  // timeout or when the stream ended without it.
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout);

  // Only Start can name a Key, so only Start constructs.
  class Key {
    friend class Process;
    Key() = default;
  };
  Process(Key, pid_t pid, int outFd, int errFd);

 private:
  void readLoop();

  const pid_t pid_;
  int outFd_;  // owned by the reader thread once started
  int errFd_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // signalled on new output and on end of stream
  std::string out_;             // guarded by mu_
  std::string err_;             // guarded by mu_
  bool outClosed_ = false;      // guarded by mu_
  bool errClosed_ = false;      // guarded by mu_
  bool stopReading_ = false;    // guarded by mu_
  std::optional<ExitStatus> status_;  // guarded by mu_; set once reaped

  std::thread reader_;
};

// Starts `program`, waits up to `timeout` for it to end (killing it after
// that) and returns its status and complete output.
struct RunResult {
  ExitStatus status;
  bool timedOut = false;
  std::string out;
  std::string err;
};
// (Not named Run: inside a TEST body that name is gtest's own.)
RunResult RunProcess(const std::string& program, ProcessOptions options,
              std::chrono::milliseconds timeout = kStopTimeout);

// A TCP port on 127.0.0.1 for a server under test: free a moment ago,
// outside the kernel's ephemeral range (so no outgoing connection of any
// process takes it meanwhile), and claimed for the rest of this process so
// that no other test program on the machine that uses this function picks it
// too. A process that does not cooperate may still take it before the node
// binds it; tests should expect that rare race rather than retry silently.
uint16_t PickFreePort();

// A TCP socket listening on 127.0.0.1 at a port the kernel picked (bind to
// port 0, read it back): a stand-in server for a client under test, or a port
// held so that a node cannot bind it. Owns the socket; closes it when
// destroyed. Fails the current test when it cannot listen.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 4);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // Accepts one connection (blocking); -1 on failure.
  int Accept() const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A blocking TCP connection to 127.0.0.1:port (nonblocking: the connect is
// only started); the descriptor, -1 on failure. The caller closes it.
int ConnectLoopback(uint16_t port, bool nonblocking = false);

// The text split at line breaks, without them (a final line break does not
// start another line).
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace vlt::testutil
