// Validating a block's transactions: 1000 single-input transfers against a
// UTXO set, with Ed25519 or ML-DSA-44 inputs, as made locally (typed
// payloads) or as received from a peer (generic payloads, re-read through
// TypedPayload). ValidateBlockTransactions runs the signature checks on every
// core; the sequential loop of Validate is there for comparison.
#include "crypto/ed25519.h"
#include "crypto/mldsa44.h"
#include "ledger/address.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"
#include "ledger/validation.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace {

using namespace vlt::ledger;
namespace crypto = vlt::crypto;

constexpr size_t kTransfers = 1000;
// Transfer i is signed by key i % kKeys, so of 1000 transfers keys 0 to 7 sign 63 each and keys 8
// to 15 sign 62. Seeds are one repeated byte, k + 1, so more than 256 keys would repeat.
constexpr size_t kKeys = 16;  // distinct spenders

// Both lists hold the same signed transfers in the same order, differing only in payload form, and
// each transfer spends its own entry in utxos.
struct Fixture {
  UTXOSet utxos;
  std::vector<Transaction> typed;
  std::vector<Transaction> received;
};

// Derives the key from the seed filled with k + 1, which must match the seed in PublicKey, or the
// signatures would not fit the keys placed in the inputs.
Bytes Sign(uint8_t keyType, size_t k, const Hash32& message) {
  if (keyType == KeyTypeEd25519) {
    std::array<uint8_t, crypto::kEd25519SeedSize> seed;
    seed.fill(static_cast<uint8_t>(k + 1));
    const auto sig = crypto::SignEd25519(seed, message);
    return Bytes(sig.begin(), sig.end());
  }
  // Key pairs are kept per k, so ML-DSA key generation runs once for each signer here and not once
  // per transfer. The map has no lock; Build calls this from one thread.
  static std::map<size_t, std::unique_ptr<crypto::MLDSA44KeyPair>> pairs;
  auto& pair = pairs[k];
  if (!pair) {
    std::array<uint8_t, crypto::kMLDSA44SeedSize> seed;
    seed.fill(static_cast<uint8_t>(k + 1));
    pair = std::make_unique<crypto::MLDSA44KeyPair>(crypto::MLDSA44KeyGen(seed));
  }
  return *crypto::MLDSA44Sign(pair->secretKey.bytes(), message, true);
}

Bytes PublicKey(uint8_t keyType, size_t k) {
  std::array<uint8_t, 32> seed;
  seed.fill(static_cast<uint8_t>(k + 1));
  if (keyType == KeyTypeEd25519) {
    const auto pub = crypto::Ed25519PublicKeyFromSeed(seed);
    return Bytes(pub.begin(), pub.end());
  }
  const auto pair = crypto::MLDSA44KeyGen(seed);
  return Bytes(pair.publicKey.begin(), pair.publicKey.end());
}

std::unique_ptr<Fixture> Build(uint8_t keyType) {
  auto f = std::make_unique<Fixture>();
  std::vector<Bytes> keys;
  std::vector<std::string> addresses;
  for (size_t k = 0; k < kKeys; ++k) {
    keys.push_back(PublicKey(keyType, k));
    addresses.push_back(*Address(keyType, keys.back()));
  }
  for (size_t i = 0; i < kTransfers; ++i) {
    const size_t k = i % kKeys;
    UTXO u;
    // The index goes into the first two hash bytes, low byte first, to keep the outpoints
    // distinct: i = 999 gives 0xE7, 0x03. With one byte, transfer 256 would name the same output
    // as transfer 0.
    u.TxHash.fill(0x77);
    u.TxHash[0] = static_cast<uint8_t>(i);
    u.TxHash[1] = static_cast<uint8_t>(i >> 8);
    u.OutputIndex = 0;
    u.Amount = 1000;
    u.ScriptPubKey = Bytes(addresses[k].begin(), addresses[k].end());
    u.KeyType = keyType;
    f->utxos.Add(u);

    TxInput in;
    in.PrevTxHash = u.TxHash;
    in.PublicKey = keys[k];
    TxOutput out;
    // Output plus fee must balance the input: 990 + 10 = 1000.
    out.Amount = 990;
    const std::string& to = addresses[(k + 1) % kKeys];
    out.ScriptPubKey = Bytes(to.begin(), to.end());
    out.KeyType = keyType;
    Transaction tx;
    tx.Version = 1;
    tx.Type = TxTypeTransfer;
    tx.Timestamp = 1764892800 + i;
    tx.Data = Transfer{std::vector<TxInput>{in}, std::vector<TxOutput>{out}, 10};
    // The hash is taken before the signature exists, because the signature is made over this hash.
    tx.TxHash = *MakerHash(tx);
    (*std::get<Transfer>(tx.Data).Inputs)[0].Signature = Sign(keyType, k, tx.TxHash);
    f->typed.push_back(tx);
    // Encoding comes after signing so that the decoded copy carries the signature too.
    f->received.push_back(*DecodeTransaction(Encode(tx)));
  }
  // A truthy result means a failure. Both forms must pass against the same set before anything is
  // timed.
  if (ValidateBlockTransactions(f->typed, f->utxos) ||
      ValidateBlockTransactions(f->received, f->utxos)) {
    std::abort();  // the fixture itself is wrong
  }
  return f;
}

// Builds a fixture on first use and keeps it for the whole process, so repeated benchmark runs
// don't sign again. Callers get it before their timed loop.
const Fixture& Get(uint8_t keyType) {
  static std::map<uint8_t, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[keyType];
  if (!f) f = Build(keyType);
  return *f;
}

void BM_ValidateBlockTransactions(benchmark::State& state) {
  const auto keyType = static_cast<uint8_t>(state.range(0));
  const Fixture& f = Get(keyType);
  const auto& txs = state.range(1) != 0 ? f.received : f.typed;
  for (auto _ : state) {
    auto failure = ValidateBlockTransactions(txs, f.utxos);
    benchmark::DoNotOptimize(failure);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(txs.size()));
}

void BM_ValidateSequential(benchmark::State& state) {
  const auto keyType = static_cast<uint8_t>(state.range(0));
  const Fixture& f = Get(keyType);
  const auto& txs = state.range(1) != 0 ? f.received : f.typed;
  for (auto _ : state) {
    for (const Transaction& tx : txs) {
      auto s = Validate(tx, f.utxos);
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(txs.size()));
}

// Args: key type (0 ML-DSA-44, 2 Ed25519), payload form (0 typed, 1 received).
BENCHMARK(BM_ValidateBlockTransactions)
    ->ArgNames({"keyType", "received"})
    ->ArgsProduct({{KeyTypeEd25519, KeyTypeMLDSA44}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Same argument grid and wall-clock timing as the parallel benchmark, so the four rows compare one
// to one.
BENCHMARK(BM_ValidateSequential)
    ->ArgNames({"keyType", "received"})
    ->ArgsProduct({{KeyTypeEd25519, KeyTypeMLDSA44}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
