// Large inputs for the codec's benchmarks, budget and hostile tests:
// realistic-looking 1000-transaction blocks (the block cap) of transfers
// whose inputs carry random signatures and public keys of a scheme's largest
// sizes (the signatures do not verify; only the shape and the size matter),
// and the text of a transaction built to cost far more decoded than sent.
//
//   const Block b = vlt::testutil::SampleBlock(vlt::testutil::kSampleMLDSA44, 1000, 3);
//
// Header-only (target vlt_samples), so a benchmark can use it without the
// test support library. The same arguments always give the same block.
#pragma once

#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vlt::testutil {

// The byte sizes a scheme's key and largest signature have in a transfer
// input, and the key type its outputs name.
struct SampleScheme {
  size_t signatureBytes;
  size_t publicKeyBytes;
  uint8_t keyType;
};

inline constexpr SampleScheme kSampleMLDSA44{2420, 1312, 0};
inline constexpr SampleScheme kSampleFalcon512{700, 897, 1};
inline constexpr SampleScheme kSampleEd25519{64, 32, 2};

inline ledger::Bytes SampleBytes(std::mt19937_64& rng, size_t n) {
  ledger::Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

inline ledger::Hash32 SampleHash(std::mt19937_64& rng) {
  ledger::Hash32 h;
  for (auto& x : h) x = static_cast<uint8_t>(rng());
  return h;
}

// A transfer as a wallet makes it: `inputs` inputs of the scheme's sizes,
// a payment and a change output.
inline ledger::Transaction SampleTransfer(std::mt19937_64& rng, const SampleScheme& scheme,
                                          size_t inputs) {
  ledger::Transfer t;
  t.Inputs.emplace();
  for (size_t i = 0; i < inputs; ++i) {
    ledger::TxInput in;
    in.PrevTxHash = SampleHash(rng);
    in.OutputIndex = static_cast<uint32_t>(rng() % 4);
    in.Signature = SampleBytes(rng, scheme.signatureBytes);
    in.PublicKey = SampleBytes(rng, scheme.publicKeyBytes);
    t.Inputs->push_back(std::move(in));
  }
  // Addresses are 40 hex digits after the prefix.
  const std::string to = "vlt1" + std::string(40, 'a');
  const std::string change = "vlt1" + std::string(40, 'b');
  t.Outputs = std::vector<ledger::TxOutput>{
      {rng() % 100000000000, ledger::Bytes(to.begin(), to.end()), scheme.keyType},
      {rng() % 100000000000, ledger::Bytes(change.begin(), change.end()), scheme.keyType}};
  t.Fee = 1000 + rng() % 1000;
  ledger::Transaction tx;
  tx.Version = 1;
  tx.Type = ledger::TxTypeTransfer;
  tx.Timestamp = 1764892800 + rng() % 100000;
  tx.Data = std::move(t);
  tx.TxHash = ledger::Hash(tx);
  return tx;
}

// A block at height 7: a coinbase and `transactions - 1` sample transfers of
// `inputs` inputs each, with a consistent transaction count and Merkle root.
inline ledger::Block SampleBlock(const SampleScheme& scheme, size_t transactions, size_t inputs) {
  std::mt19937_64 rng(42);
  ledger::Block b;
  b.Transactions = std::vector<ledger::Transaction>{
      ledger::NewCoinbaseTransaction(7, "vlt1qminer", 5000000000, "")};
  for (size_t i = 1; i < transactions; ++i) {
    b.Transactions->push_back(SampleTransfer(rng, scheme, inputs));
  }
  b.Header.Version = 1;
  b.Header.PrevBlockHash = SampleHash(rng);
  b.Header.Timestamp = 1764892900;
  b.Header.Difficulty = ledger::kGenesisDifficulty;
  b.Header.Nonce = 1;
  b.Header.Height = 7;
  b.Header.TxCount = static_cast<uint32_t>(transactions);
  b.Header.MerkleRoot = ledger::CalculateMerkleRoot(b);
  return b;
}

// The JSON text of a transaction `bytes` long whose payload is `[0,0,0,...]`:
// each two bytes of text decode to a whole value, the densest amplification
// an outsider can send.
inline std::string AmplifyingTransaction(size_t bytes) {
  const std::string head = R"({"version":1,"type":0,"timestamp":1,"data":[0)";
  const std::string tail = R"(],"signature":null,"tx_hash":[0]})";
  std::string tx = head;
  tx.reserve(bytes);
  while (tx.size() + 2 + tail.size() <= bytes) tx += ",0";
  return tx + tail;
}

}  // namespace vlt::testutil
