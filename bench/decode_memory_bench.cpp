// Peak memory and time of decoding the largest lines an outsider may send:
// a peer "block" line (envelope, then the block) and a JSON-RPC
// chain_submitTransaction body (envelope, then the transaction), each either
// legitimate (the largest blocks of 1000 transfers) or an amplification line
// whose transaction payload is `[0,0,0,...]` up to the size limit.
//
// Each decode runs in a forked child, so its peak resident set is its own:
// the child resets its high-water mark, notes its resident size (the line is
// already in memory), decodes, and reports the high-water mark above that
// baseline. `line_MiB` is the input, `extra_MiB` the peak memory the decode
// added on top of it, `peak_x_line` = (line + extra) / line.
#include "json/reader.h"
#include "common/sample_blocks.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "p2p/message.h"
#include "rpc/envelope.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace vlt::ledger {
namespace {

// Benchmark argument 0: the scheme of the inputs, numbered as the key types.
const testutil::SampleScheme kSchemes[] = {testutil::kSampleMLDSA44, testutil::kSampleFalcon512,
                                           testutil::kSampleEd25519};

std::string PeerLine(std::string_view type, std::string_view payload) {
  p2p::Message m{std::string(type), "raw", 1, std::string(payload)};
  return *p2p::EncodeMessage(m);
}

std::string BlockLineAround(std::string_view tx) {
  return PeerLine("block", R"({"Header":{"Height":1},"Transactions":[)" + std::string(tx) + "]}");
}

std::string RpcBody(std::string_view tx) {
  return R"({"jsonrpc":"2.0","method":"chain_submitTransaction","params":[)" + std::string(tx) +
         R"(],"id":1})";
}

// What a peer's reader thread does with a line (the block case; a
// transaction line decodes the same way).
bool DecodePeerBlockLine(const std::string& line) {
  Result<p2p::Message> m = p2p::DecodeMessage(line);
  if (!m.ok()) return false;
  return DecodeBlock(m->Payload).ok();
}

// What the RPC server does with a chain_submitTransaction body.
bool DecodeRpcBody(const std::string& body) {
  Result<rpc::Request> req = rpc::DecodeRequest(body);
  if (!req.ok()) return false;
  json::Reader r(req->paramsText);
  std::string_view first;
  if (!r.BeginArray() || !r.NextElement() || !r.SkipValue(&first)) return false;
  return DecodeTransaction(first).ok();
}

long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n + 1));
  }
  return -1;
}

struct Sample {
  double seconds = 0;
  long extraKiB = 0;
  int decoded = 0;  // 1 decoded, 0 refused
};

// Runs `decode` in a child and reports its time and added peak memory.
Sample MeasureInChild(const std::function<bool()>& decode) {
  // Memory the parent freed but still holds would let the child decode
  // without growing its resident set.
  malloc_trim(0);
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // reset the high-water mark
    const long base = StatusKiB("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = decode();
    const auto t1 = std::chrono::steady_clock::now();
    Sample s;
    s.seconds = std::chrono::duration<double>(t1 - t0).count();
    s.extraKiB = StatusKiB("VmHWM:") - base;
    s.decoded = ok ? 1 : 0;
    (void)!write(fds[1], &s, sizeof s);
    _exit(0);
  }
  close(fds[1]);
  Sample s;
  if (read(fds[0], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) s.decoded = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return s;
}

void Report(benchmark::State& state, size_t lineBytes, const std::function<bool()>& decode) {
  Sample last;
  for (auto _ : state) {
    last = MeasureInChild(decode);
    state.SetIterationTime(last.seconds);
  }
  const double lineMiB = static_cast<double>(lineBytes) / (1 << 20);
  const double extraMiB = static_cast<double>(last.extraKiB) / 1024;
  state.counters["line_MiB"] = lineMiB;
  state.counters["extra_MiB"] = extraMiB;
  state.counters["peak_x_line"] = (lineMiB + extraMiB) / lineMiB;
  state.counters["decoded"] = last.decoded;
}

constexpr size_t kLineLimit = size_t{16} << 20;  // the peer line limit
constexpr size_t kBodyLimit = size_t{8} << 20;   // the RPC body limit

// The largest legitimate blocks: 1000 transactions (the block cap), each
// with `inputs` inputs of the scheme's largest sizes.
void BM_PeerLineLargestBlock(benchmark::State& state) {
  const testutil::SampleScheme& scheme = kSchemes[state.range(0)];
  const std::string line = PeerLine(
      "block", Encode(testutil::SampleBlock(scheme, 1000, static_cast<size_t>(state.range(1)))));
  Report(state, line.size(), [&line] { return DecodePeerBlockLine(line); });
}
BENCHMARK(BM_PeerLineLargestBlock)
    ->ArgNames({"keys", "inputs"})
    ->Args({0, 1})
    ->Args({0, 2})
    ->Args({0, 3})
    ->Args({1, 2})
    ->Args({2, 4})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A block line that fills the line limit with one `[0,0,0,...]` payload.
void BM_PeerLineAmplification(benchmark::State& state) {
  const size_t limit = static_cast<size_t>(state.range(0)) << 20;
  const std::string line = BlockLineAround(testutil::AmplifyingTransaction(limit - 200));
  Report(state, line.size(), [&line] { return DecodePeerBlockLine(line); });
}
BENCHMARK(BM_PeerLineAmplification)
    ->ArgName("MiB")
    ->Arg(kLineLimit >> 20)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The same payload in a JSON-RPC body at the body limit.
void BM_RpcBodyAmplification(benchmark::State& state) {
  const std::string body = RpcBody(testutil::AmplifyingTransaction(kBodyLimit - 200));
  Report(state, body.size(), [&body] { return DecodeRpcBody(body); });
}
BENCHMARK(BM_RpcBodyAmplification)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vlt::ledger

BENCHMARK_MAIN();
