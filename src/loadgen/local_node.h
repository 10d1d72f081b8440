// The node `vlt bench` starts for itself: the vltd program on loopback, a
// free RPC port, a temporary data directory, and a configuration made for
// the run (the given block time, mining to the bench's own key, no peer
// network).
//
//   auto node = LocalNode::Start({.vltd = path, .minerAddress = key.address(),
//                                 .blockTime = 1});
//   ... (*node)->rpcUrl() ...
//   (*node)->CpuSeconds(); (*node)->PeakRssBytes();
//   (*node)->Stop();
//
// The node runs in a process group of its own, so Ctrl+C at the terminal
// reaches vlt alone, which then stops it; should vlt die first, the kernel
// sends the node SIGTERM (parent-death signal). Its standard output and
// error go to files in the temporary directory; the last lines of its log
// come with every start-up error.
//
// Ownership: a LocalNode owns the child process and the directory. Stop
// (or the destructor) sends SIGTERM, waits up to 30 s, then SIGKILLs, reaps
// the child and removes the directory. Thread-safety: one thread uses a
// LocalNode; the /proc readers may be called from any thread.
#pragma once

#include "base/result.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vlt::loadgen {

struct LocalNodeOptions {
  std::string vltd;          // the program
  std::string minerAddress;  // block rewards go here
  uint64_t blockTime = 1;    // seconds
  // The most transactions a block may carry; written into the node's
  // configuration only when set.
  std::optional<uint64_t> blockTransactions = {};
  // The mempool bounds (mempool_max_txs, mempool_max_bytes); written into
  // the configuration only when set.
  std::optional<uint64_t> mempoolTransactions = {};
  std::optional<uint64_t> mempoolBytes = {};
  std::chrono::milliseconds startTimeout = std::chrono::seconds(60);
};

class LocalNode {
 public:
  // Starts the node and waits until its RPC answers. Errors: the program is
  // missing or not executable, no free port, the node exits during start-up
  // or does not answer in time (each with the end of its log).
  static Result<std::unique_ptr<LocalNode>> Start(const LocalNodeOptions& options);
  ~LocalNode();
  LocalNode(const LocalNode&) = delete;
  LocalNode& operator=(const LocalNode&) = delete;

  const std::string& rpcUrl() const { return rpcUrl_; }
  pid_t pid() const { return pid_; }

  // CPU time (user + system) the node has used so far; nothing once it is
  // gone or when /proc cannot be read.
  std::optional<double> CpuSeconds() const;
  // The node's peak resident set (VmHWM).
  std::optional<uint64_t> PeakRssBytes() const;
  // The last `lines` lines of the node's standard error, each indented by
  // two blanks, without a final line break.
  std::string LogTail(size_t lines = 20) const;

  // Whether the node is still running (reaps it once it has ended).
  bool Running();

  // Stops the node and removes its directory; true when it exited with
  // status 0 on SIGTERM. Idempotent.
  bool Stop();

  // The vltd beside the running vlt ("DIR/vltd"), or in the build tree's
  // layout ("DIR/../vltd/vltd"); nothing when neither is executable.
  static std::optional<std::string> FindVltd();

 private:
  LocalNode() = default;

  std::string dir_;
  std::string rpcUrl_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exitStatus_ = 0;  // wait status, once reaped
};

}  // namespace vlt::loadgen
