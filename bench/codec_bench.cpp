// Throughput of the ledger's JSON form: encoding and hashing transactions,
// encoding, hashing and decoding 1000-transaction blocks, decoding one
// transfer as admission does, the typed view of generic payloads, the
// maker's hash, and reading a stored block's height.
//
// Transfers come in two sizes: ML-DSA-44 sized inputs (1312-byte key,
// 2420-byte signature) and Ed25519 sized ones (32 and 64 bytes).
#include "common/sample_blocks.h"
#include "json/reader.h"
#include "ledger/admission.h"
#include "ledger/base64.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "ledger/validation.h"

#include <benchmark/benchmark.h>

#include <random>

namespace vlt::ledger {
namespace {

enum class Keys { MLDSA, Ed25519 };

const testutil::SampleScheme& Scheme(Keys keys) {
  return keys == Keys::MLDSA ? testutil::kSampleMLDSA44 : testutil::kSampleEd25519;
}

// A signed-looking transfer: one input, two outputs (payment and change).
Transaction MakeTransfer(std::mt19937_64& rng, Keys keys) {
  return testutil::SampleTransfer(rng, Scheme(keys), 1);
}

Block MakeBlock(Keys keys, size_t n) { return testutil::SampleBlock(Scheme(keys), n, 1); }

// The block as the store or a peer hands it over: generic payloads.
Block Decoded(const Block& b) { return *DecodeBlock(Encode(b)); }

void BM_EncodeAndHashTransaction(benchmark::State& state) {
  std::mt19937_64 rng(1);
  Transaction tx = MakeTransfer(rng, static_cast<Keys>(state.range(0)));
  tx.TxHash = Hash32{};
  const size_t size = Encode(tx).size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Hash(tx));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["json_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeAndHashTransaction)->Arg(0)->Arg(1)->ArgName("ed25519");

// Base64 of an ML-DSA-44 signature's length (2420 bytes), the bulk of a
// transfer's text.
void BM_Base64Encode(benchmark::State& state) {
  std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  std::string out;
  for (auto _ : state) {
    out.clear();
    vlt::ledger::AppendBase64(out, bytes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(2420);

void BM_Base64Decode(benchmark::State& state) {
  std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  const std::string text = vlt::ledger::Base64Encode(bytes);
  vlt::ledger::Bytes out;
  for (auto _ : state) {
    if (!vlt::ledger::Base64Decode(text, &out)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(2420);

void BM_EncodeBlock(benchmark::State& state) {
  const Block typed = MakeBlock(static_cast<Keys>(state.range(0)), 1000);
  const Block b = state.range(1) ? Decoded(typed) : typed;
  const std::string once = Encode(b);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Encode(b));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * once.size()));
  state.counters["json_bytes"] = static_cast<double>(once.size());
  // What the output held at the end: near json_bytes when it was sized once.
  state.counters["capacity"] = static_cast<double>(once.capacity());
}
BENCHMARK(BM_EncodeBlock)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"ed25519", "generic"});

// Hashing a block: the header hash plus the Merkle root over its
// transactions' stored hashes.
void BM_HashBlock(benchmark::State& state) {
  const Block b = MakeBlock(Keys::MLDSA, 1000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Hash(b));
    benchmark::DoNotOptimize(CalculateMerkleRoot(b));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 1000));
}
BENCHMARK(BM_HashBlock);

// What a maker does for a whole block's worth of transactions: encode each
// and hash it.
void BM_EncodeAndHashBlockTransactions(benchmark::State& state) {
  Block b = MakeBlock(static_cast<Keys>(state.range(0)), 1000);
  size_t size = 0;
  for (Transaction& tx : *b.Transactions) {
    tx.TxHash = Hash32{};
    size += Encode(tx).size();
  }
  for (auto _ : state) {
    for (const Transaction& tx : *b.Transactions) benchmark::DoNotOptimize(Hash(tx));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeAndHashBlockTransactions)->Arg(0)->Arg(1)->ArgName("ed25519");

void BM_DecodeBlock(benchmark::State& state) {
  const std::string text = Encode(MakeBlock(static_cast<Keys>(state.range(0)), 1000));
  for (auto _ : state) {
    Result<Block> b = DecodeBlock(text);
    if (!b.ok()) state.SkipWithError(b.error().message().c_str());
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["json_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeBlock)->Arg(0)->Arg(1)->ArgName("ed25519");

void BM_DecodeBlockHeight(benchmark::State& state) {
  const std::string text = Encode(MakeBlock(Keys::MLDSA, 1000));
  for (auto _ : state) {
    benchmark::DoNotOptimize(DecodeBlockHeight(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeBlockHeight);

// The typed view of a generic payload (every validation of a received
// transaction goes through it).
void BM_TypedPayloadOfGenericTransfer(benchmark::State& state) {
  std::mt19937_64 rng(3);
  const Transaction tx = *DecodeTransaction(Encode(MakeTransfer(rng, static_cast<Keys>(state.range(0)))));
  const size_t size = Encode(tx).size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(TypedPayload(tx));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_TypedPayloadOfGenericTransfer)->Arg(0)->Arg(1)->ArgName("ed25519");

// One received transfer decoded as admission does: from its text, with the
// payload's typed record read once.
void BM_DecodeTransferForAdmission(benchmark::State& state) {
  std::mt19937_64 rng(3);
  const std::string text = Encode(MakeTransfer(rng, static_cast<Keys>(state.range(0))));
  for (auto _ : state) {
    Result<TypedTransaction> t = DecodeTypedTransaction(text);
    if (!t.ok() || !t->payload) state.SkipWithError("transfer did not decode");
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeTransferForAdmission)->Arg(0)->Arg(1)->ArgName("ed25519");

// The same transfer's text decoded alone (generic payload, no typed view).
void BM_DecodeTransferText(benchmark::State& state) {
  std::mt19937_64 rng(3);
  const std::string text = Encode(MakeTransfer(rng, static_cast<Keys>(state.range(0))));
  for (auto _ : state) {
    benchmark::DoNotOptimize(DecodeTransaction(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeTransferText)->Arg(0)->Arg(1)->ArgName("ed25519");

// The hash every validation recomputes: the maker's, from a received
// (generic) transfer; with the typed payload read anew, and with it known.
void BM_MakerHashOfGenericTransfer(benchmark::State& state) {
  std::mt19937_64 rng(3);
  const TypedTransaction t =
      *DecodeTypedTransaction(Encode(MakeTransfer(rng, static_cast<Keys>(state.range(0)))));
  const bool known = state.range(1) != 0;
  for (auto _ : state) {
    if (known) {
      benchmark::DoNotOptimize(MakerHash(t.tx, *t.payload));
    } else {
      benchmark::DoNotOptimize(MakerHash(t.tx));
    }
  }
}
BENCHMARK(BM_MakerHashOfGenericTransfer)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"ed25519", "known"});

void BM_ParseGenericJson(benchmark::State& state) {
  const std::string text = Encode(MakeBlock(Keys::Ed25519, 1000));
  for (auto _ : state) {
    benchmark::DoNotOptimize(json::Parse(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseGenericJson);

}  // namespace
}  // namespace vlt::ledger

BENCHMARK_MAIN();
