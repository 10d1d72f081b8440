// Benchmarks of the RPC request path without sockets (envelope decoding,
// dispatch, result encoding, the request log line), and a stand-in server for
// bench/rpc_load.sh:
//
//   rpc_bench --serve PORT   serves the real HTTP stack on 127.0.0.1:PORT with
//                            chain_getBlockHeight answered from a counter
//                            instead of a chain, until SIGINT or SIGTERM.
//
// Anything else runs the Google Benchmark suite.

#include "json/reader.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "rpc/envelope.h"
#include "rpc/request_log.h"
#include "rpc/result_value.h"
#include "rpc/server.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

namespace {

using vlt::Result;
using vlt::rpc::MethodTable;
using vlt::rpc::ResultValue;

std::atomic<uint64_t> gHeight{123456};

MethodTable StandInMethods() {
  MethodTable t;
  t["chain_getBlockHeight"] = [](const vlt::json::Value&, std::string_view) -> Result<ResultValue> {
    return ResultValue(ResultValue::Object{{"height", gHeight.load(std::memory_order_relaxed)}});
  };
  return t;
}

void BM_DispatchGetBlockHeight(benchmark::State& state) {
  const MethodTable methods = StandInMethods();
  const std::string body = R"({"jsonrpc":"2.0","method":"chain_getBlockHeight","params":[],"id":1})";
  for (auto _ : state) {
    vlt::rpc::RPCReply r = vlt::rpc::Dispatch(methods, body);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchGetBlockHeight);

void BM_DecodeRegisterDIDRequest(benchmark::State& state) {
  // An ML-DSA-44 public key is 1312 bytes: 2624 hex digits.
  const std::string key(2624, 'a');
  const std::string body = R"({"jsonrpc":"2.0","method":"identity_registerDID","params":["did:vlt:alice",")" +
                           key + R"(",0,")" + std::string(64, 'b') + R"("],"id":42})";
  for (auto _ : state) {
    auto req = vlt::rpc::DecodeRequest(body);
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeRegisterDIDRequest);

// A chain_submitTransaction body carrying one ML-DSA-44 transfer (two
// inputs, two outputs; key and signature at their real sizes).
std::string SubmitBody() {
  namespace ledger = vlt::ledger;
  ledger::Transfer transfer;
  transfer.Inputs.emplace();
  for (uint32_t i = 0; i < 2; ++i) {
    ledger::TxInput in;
    in.PrevTxHash.fill(static_cast<uint8_t>(0xa0 + i));
    in.OutputIndex = i;
    in.PublicKey = ledger::Bytes(1312, 0x5a);
    in.Signature = ledger::Bytes(2420, 0xa5);
    transfer.Inputs->push_back(std::move(in));
  }
  transfer.Outputs.emplace();
  for (uint64_t amount : {uint64_t{3'000'000'000}, uint64_t{1'999'999'000}}) {
    const std::string address = "vlt1" + std::string(40, 'q');
    transfer.Outputs->push_back({amount, ledger::Bytes(address.begin(), address.end()), 0});
  }
  transfer.Fee = 1000;
  ledger::Transaction tx;
  tx.Version = 1;
  tx.Type = ledger::TxTypeTransfer;
  tx.Timestamp = 1764892800;
  tx.Data = std::move(transfer);
  tx.TxHash = ledger::Hash(tx);
  return R"({"jsonrpc":"2.0","method":"chain_submitTransaction","params":[)" + ledger::Encode(tx) +
         R"(],"id":1})";
}

// From a chain_submitTransaction body to the typed transaction, on the RPC
// side of admission (no validation). Arg 0: the params built as a generic
// value by the envelope, skipped again to find the first one, then decoded;
// arg 1: the params only checked by the envelope, the first one's text
// decoded once.
void BM_SubmitBodyToTransaction(benchmark::State& state) {
  const bool once = state.range(0) != 0;
  const std::string body = SubmitBody();
  vlt::rpc::MethodTable methods;
  vlt::rpc::MethodEntry submit([](const vlt::json::Value&, std::string_view text) -> Result<ResultValue> {
    auto tx = vlt::ledger::DecodeTransaction(text);
    if (!tx.ok()) return tx.error();
    return ResultValue(uint64_t{tx->Timestamp});
  });
  submit.firstParamText = true;
  methods.emplace("chain_submitTransaction", std::move(submit));
  for (auto _ : state) {
    if (once) {
      vlt::rpc::PreparedCall call = vlt::rpc::Prepare(methods, body, nullptr);
      auto tx = vlt::ledger::DecodeTransaction(call.request.firstParam);
      if (!tx.ok()) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(tx);
    } else {
      auto req = vlt::rpc::DecodeRequest(body);
      vlt::json::Reader r(req->paramsText);
      std::string_view first;
      if (!r.BeginArray() || !r.NextElement() || !r.SkipValue(&first)) state.SkipWithError("skip");
      auto tx = vlt::ledger::DecodeTransaction(first);
      if (!tx.ok()) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(tx);
    }
  }
  state.SetLabel(once ? "checked, decoded once" : "built, skipped, decoded");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SubmitBodyToTransaction)->Arg(0)->Arg(1);

void BM_EncodeBlockResult(benchmark::State& state) {
  const std::string hex(64, 'c');
  for (auto _ : state) {
    ResultValue v(ResultValue::Object{
        {"difficulty", uint32_t{486604799}},
        {"hash", hex},
        {"height", uint64_t{1000}},
        {"merkle_root", hex},
        {"nonce", uint64_t{1}},
        {"prev_hash", hex},
        {"timestamp", uint64_t{1764892800}},
        {"tx_count", uint32_t{3}},
    });
    std::string out = v.Encode();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeBlockResult);

void BM_FormatRequestLine(benchmark::State& state) {
  vlt::rpc::RequestLogEntry e;
  e.status = 200;
  e.latency = std::chrono::nanoseconds(48213);
  e.clientIP = "127.0.0.1";
  e.method = "POST";
  e.path = "/";
  for (auto _ : state) {
    std::string line = vlt::rpc::FormatRequestLine(e, false);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatRequestLine);

int Serve(const char* portText) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by the server's threads

  vlt::rpc::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = std::atoi(portText);
  // Like the node in bench/rpc_load.sh: room for the idle connections, and
  // WebSocket clients admitted.
  settings.limits.maxConnections = 1 << 20;
  settings.enableCORS = true;
  vlt::rpc::Server server(settings, StandInMethods(), [] { return gHeight.load(); });
  vlt::Status status;
  std::thread serving([&] { status = server.Start(); });
  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  serving.join();
  if (!status.ok()) {
    std::fprintf(stderr, "rpc_bench: %s\n", status.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return Serve(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
