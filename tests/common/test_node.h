// The one harness for end-to-end tests of the real vltd: a process on its own
// temporary directory and free loopback ports that it starts, waits for, calls
// over JSON-RPC, reaches on its peer port (with a LinePeer on p2pPort()),
// watches through its log, and stops with a signal or kills.
//
//   vlt::testutil::TestNode node({.extraConfig = "auto_mine: true\nblock_time: 1\n"});
//   ASSERT_TRUE(node.Start()) << node.Stderr();
//   ASSERT_TRUE(node.WaitForHeight(2, std::chrono::seconds(30)));
//   auto r = node.Call("chain_getBalance", R"(["vlt1..."])");
//   ASSERT_TRUE(node.WaitForLog("Block 2 added"));
//   EXPECT_TRUE(node.Stop()) << node.Stderr();
//
// The node runs with -dev=false unless `dev` is set (development mode forces
// a 5-second block time). With `p2p` it also listens for peers on a free
// loopback port and dials `bootPeers`; several TestNodes make a network:
//
//   TestNode miner({.extraConfig = "auto_mine: true\nblock_time: 1\n", .p2p = true});
//   TestNode follower({.p2p = true, .bootPeers = {miner.p2pAddress()}});
//
// Stop (or StopWith, Kill) and Start again restart the process on the same
// data directory (SetBootPeers/SetExtraConfig first to change its
// configuration); its standard output and error stay readable until the next
// Start. The destructor stops a running node with SIGTERM (then SIGKILL if it
// hangs).
//
// Tests of the command line itself set `args`: the node then runs with
// exactly those arguments in dir(), and the test writes whatever
// configuration file they name (rpcPort() is the port to put in it).
//
// Thread-safety: one thread drives a TestNode; Call opens a new connection
// each time, so concurrent callers on other threads are fine.
#pragma once

#include "common/process.h"
#include "json/value.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vlt::testutil {

inline constexpr std::string_view kTestMinerAddress =
    "vlt1zfp3xmkt2uhxw9x5ltz7ljkkm2r5t3v54pjk3e6fkk8mkhrq0x9gqwefqus";

struct TestNodeOptions {
  // A well-formed address whose key nobody holds (a mining node refuses
  // to start with a malformed one).
  std::string minerAddress = std::string(kTestMinerAddress);
  std::string extraConfig = {};  // more YAML lines, each ending in "\n"
  bool dev = false;
  // RLIMIT_NOFILE of the node; empty: inherited.
  std::optional<uint64_t> maxOpenFiles = {};
  bool p2p = false;                    // listen for peers on 127.0.0.1:p2pPort()
  // "127.0.0.1:port" each; written whenever given, dialled only with `p2p`.
  std::vector<std::string> bootPeers = {};
  // The whole command line instead of "-config node.yaml -data data
  // [-dev=false]"; `minerAddress`, `extraConfig`, `p2p` and `bootPeers` then
  // only shape node.yaml, which these arguments need not name.
  std::optional<std::vector<std::string>> args = {};
};

// The answer to one JSON-RPC call: exactly one of `result` and `error` is
// an object or value; a transport failure leaves both null and sets
// `transportError`.
struct RpcReply {
  json::Value result;
  json::Value error;
  std::string transportError;

  bool ok() const { return transportError.empty() && error.is_null(); }
  // The error's "message", or "" without one.
  std::string ErrorMessage() const;
  // Field `key` of an object result as a string / number ("" / -1 otherwise).
  std::string Str(const std::string& key) const;
  double Num(const std::string& key) const;
};

class TestNode {
 public:
  explicit TestNode(TestNodeOptions options = {});
  ~TestNode();
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  // The line a node logs once every listener is bound and its signal
  // handling is in place.
  static constexpr std::string_view kReadyLine = "Press Ctrl+C to stop...";

  // Starts the process (with `extraArgs` after its usual arguments, for
  // this start only) and waits until it has logged kReadyLine and its RPC
  // answers; false at once if it ends first.
  bool Start(const std::vector<std::string>& extraArgs = {});
  // SIGTERM and wait; true when it exited with status 0.
  bool Stop();
  // Sends `signals` one after the other and waits for the end (SIGKILL after
  // kStopTimeout); how it ended. A node that is not running: not exited.
  ExitStatus StopWith(const std::vector<int>& signals);
  // SIGKILL: the end a crash or a power cut would give.
  ExitStatus Kill() { return StopWith({SIGKILL}); }
  // Whether the process is running (started and not yet ended).
  bool Running();

  // Starts another process with this node's arguments and `extraArgs`, next
  // to the running one if any, and waits for it to end (for runs that end by
  // themselves, such as -export-genesis or a refused start).
  RunResult RunOnce(const std::vector<std::string>& extraArgs,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // RunOnce while the node is stopped: its exit status (nothing if it did
  // not end in time), its standard error kept as Stderr().
  std::optional<int> RunToExit(const std::vector<std::string>& extraArgs,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Waits until the running process has logged `needle`; false on timeout,
  // when it ended without, or when it is not running.
  bool WaitForLog(std::string_view needle,
                  std::chrono::milliseconds timeout = kStartTimeout) const;

  RpcReply Call(const std::string& method, const std::string& params = "[]") const;
  uint64_t Height() const;
  bool WaitForHeight(uint64_t height, std::chrono::milliseconds timeout) const;
  // Hash of the block at `height` ("" when the node does not have it).
  std::string BlockHash(uint64_t height) const;
  // Standard error / output so far of the running process, or of the last
  // one once stopped ("" before the first Start).
  std::string Stderr() const;
  std::string Stdout() const;

  // Take effect at the next Start.
  void SetBootPeers(std::vector<std::string> peers);
  void SetExtraConfig(std::string extraConfig);

  uint16_t rpcPort() const { return port_; }
  uint16_t p2pPort() const { return p2pPort_; }
  std::string p2pAddress() const { return "127.0.0.1:" + std::to_string(p2pPort_); }
  // The RPC address as the wallet takes it (--rpc).
  std::string rpcUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const TempDir& dir() const { return dir_; }
  // The data directory of the default command line.
  std::filesystem::path dataDir() const { return dir_.path() / "data"; }
  Process* process() { return proc_.get(); }

 private:
  void writeConfig();
  std::vector<std::string> baseArgs() const;

  TempDir dir_;
  uint16_t port_;
  uint16_t p2pPort_;
  TestNodeOptions options_;
  std::unique_ptr<Process> proc_;
  std::string lastStderr_;  // of the previous run, once stopped
  std::string lastStdout_;
};

// Polls `done` every 50 ms until it holds or `timeout` passes.
template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace vlt::testutil
