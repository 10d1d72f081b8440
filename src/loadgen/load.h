// The two halves of a `vlt bench` run that talk to the node while the clock
// runs: submitting prepared transfers over keep-alive connections, and
// watching new blocks for their hashes.
//
// Thread-safety: SubmitAll runs on the caller's thread and touches only the
// records of the requests it sends and the atomics of SubmitProgress, which
// other threads may read (and whose `stop` they may set). A BlockWatcher is
// used by one thread at a time.
#pragma once

#include "base/result.h"
#include "wallet/rpc_client.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::loadgen {

using BenchClock = std::chrono::steady_clock;

// One prepared chain_submitTransaction call.
struct PreparedRequest {
  std::string http;    // the whole HTTP/1.1 request, headers and body
  std::string txHash;  // the hash the node answers with when it accepts
};

// The HTTP request text for `body` POSTed to the endpoint's target,
// keeping the connection open.
std::string HttpPost(const wallet::RpcClient& endpoint, std::string_view body);

enum class SubmitOutcome : uint8_t { NotSent, Accepted, Refused };

// What became of one request. Times are nanoseconds since the run's epoch.
struct SubmitRecord {
  SubmitOutcome outcome = SubmitOutcome::NotSent;
  int64_t sentNs = 0;
  int64_t answeredNs = 0;
  std::string refusal;  // the reason, when refused
};

struct SubmitProgress {
  std::atomic<uint64_t> answered{0};  // accepted or refused
  std::atomic<uint64_t> accepted{0};
  std::atomic<bool> stop{false};      // set by anyone: send nothing more
};

// Sends every request over `connections` keep-alive connections to the
// endpoint (each taking the next unsent request as soon as its previous one
// is answered) and returns once each was answered or failed, or after
// `stop`. `records` gets one entry per request. An answer whose result
// carries the expected hash is an acceptance; a JSON-RPC error a refusal
// with the error's reason (RefusalReason); a failed connection a refusal
// "transport: ..." for the request in flight, after which the connection is
// opened again (a connection that fails three times in a row gives up).
// Every request has the endpoint's time limit; answers above 64 KiB are
// refused.
void SubmitAll(const wallet::RpcClient& endpoint, size_t connections,
               const std::vector<PreparedRequest>& requests, BenchClock::time_point epoch,
               std::vector<SubmitRecord>& records, SubmitProgress& progress);

// Follows the chain from a given height: each Poll fetches the blocks made
// since the previous one and hands over their transaction hashes.
class BlockWatcher {
 public:
  // Watches the blocks above `height`.
  BlockWatcher(wallet::RpcClient client, uint64_t height)
      : client_(std::move(client)), height_(height) {}

  // Calls `onTransaction` with each transaction hash of every new block, in
  // chain order. Stops at the first failed call (the next Poll picks up
  // from there).
  Status Poll(const std::function<void(const std::string&)>& onTransaction);

  uint64_t height() const { return height_; }
  uint64_t blocks() const { return blocks_; }              // seen so far
  uint64_t largestBlock() const { return largestBlock_; }  // most transactions in one

 private:
  wallet::RpcClient client_;
  uint64_t height_;
  uint64_t blocks_ = 0;
  uint64_t largestBlock_ = 0;
};

}  // namespace vlt::loadgen
