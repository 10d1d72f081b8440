// A real vltd process on its own temporary directory and free RPC port, with
// a JSON-RPC caller, for end-to-end tests.
//
//   vlt::testutil::TestNode node({.extraConfig = "auto_mine: true\nblock_time: 1\n"});
//   ASSERT_TRUE(node.Start());
//   ASSERT_TRUE(node.WaitForHeight(2, std::chrono::seconds(30)));
//   auto r = node.Call("chain_getBalance", R"(["vlt1..."])");
//
// The node runs with -dev=false unless `dev` is set (development mode forces
// a 5-second block time). With `p2p` it also listens for peers on a free
// loopback port and dials `bootPeers`; several TestNodes make a network:
//
//   TestNode miner({.extraConfig = "auto_mine: true\nblock_time: 1\n", .p2p = true});
//   TestNode follower({.p2p = true, .bootPeers = {miner.p2pAddress()}});
//
// Stop and Start again restart the process on the same data directory
// (SetBootPeers/SetExtraConfig first to change its configuration). The
// destructor stops it with SIGTERM (then SIGKILL if it hangs). Thread-safety: one thread drives a TestNode; Call opens a new
// connection each time, so concurrent callers on other threads are fine.
#pragma once

#include "common/process.h"
#include "json/value.h"

#include <chrono>
#include <cstdint>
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
  std::vector<std::string> bootPeers = {};  // "127.0.0.1:port" each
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

  // Starts the process and waits until its RPC answers.
  bool Start();
  // SIGTERM and wait; true when it exited with status 0.
  bool Stop();

  // Starts the process and waits for it to exit (for runs that end by
  // themselves, such as -export-genesis or a refused start); the exit
  // status, or nothing if it did not end in time. `extraArgs` follow the
  // usual -config/-data/-dev ones.
  std::optional<int> RunToExit(const std::vector<std::string>& extraArgs,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));

  RpcReply Call(const std::string& method, const std::string& params = "[]") const;
  uint64_t Height() const;
  bool WaitForHeight(uint64_t height, std::chrono::milliseconds timeout) const;
  // Hash of the block at `height` ("" when the node does not have it).
  std::string BlockHash(uint64_t height) const;
  // Standard error so far ("" before the first Start).
  std::string Stderr() const;

  // Take effect at the next Start.
  void SetBootPeers(std::vector<std::string> peers);
  void SetExtraConfig(std::string extraConfig);

  uint16_t rpcPort() const { return port_; }
  uint16_t p2pPort() const { return p2pPort_; }
  std::string p2pAddress() const { return "127.0.0.1:" + std::to_string(p2pPort_); }
  const TempDir& dir() const { return dir_; }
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
