// `vlt proof check` without the process: CheckReceipt on a receipt of a
// signed anchor in a sealed block (ML-DSA-44 seal and DID key, three
// producers), for blocks of range(0) transactions, with the document and
// the producer list file checked too.
#include "crypto/hash.h"
#include "json/value.h"
#include "json/writer.h"
#include "keys/hex.h"
#include "keys/key.h"
#include "keys/producer_list.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/identity_message.h"
#include "ledger/transaction.h"
#include "wallet/receipt.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace vlt;

keys::Key KeyOf(uint8_t seedByte) {
  std::array<uint8_t, keys::kSeedSize> seed;
  seed.fill(seedByte);
  return std::move(*keys::Key::FromSeed(ledger::KeyTypeMLDSA44, seed));
}

std::string EntryOf(const keys::Key& k) {
  return keys::KeyEntry(keys::ProducerKey{k.keyType(), k.publicKey()});
}

// The three inputs of one CheckReceipt call. They must agree: the receipt holds the document's
// hash and the same producer entries as the list, which has one entry per line.
struct Fixture {
  std::string receipt;
  std::string document;
  std::string producerList;
};

// A block of `count` transactions whose last is the signed anchor of
// `document`, sealed by producer 1, and its receipt in the node's shape.
Fixture MakeFixture(size_t count) {
  Fixture f;
  // The document keeps this size for every block size, so its share of the work is the same in
  // each run.
  f.document = std::string(100000, 'x');
  const keys::Key didKey = KeyOf(9);
  const std::string did = "did:vlt:bench";
  ledger::ProofAnchor anchor;
  // Inputs and Outputs are made present but empty, which differs from leaving them unset.
  anchor.Inputs.emplace();
  anchor.Outputs.emplace();
  anchor.ProofHash = crypto::HashSHA3_256(f.document);
  anchor.IdentityDID = did;
  anchor.Metadata = ledger::Bytes{};
  ledger::Transaction tx;
  tx.Version = 1;
  tx.Type = ledger::TxTypeProofAnchor;
  tx.Timestamp = 1797000000;
  tx.Data = anchor;
  // Hashed once Data is in place and before the signature is set. The signature covers the anchor
  // message (proof hash and DID among its parts), not this hash.
  tx.TxHash = ledger::Hash(tx);
  tx.Signature = *didKey.Sign(ledger::AnchorMessage(anchor.ProofHash, 0, did));

  ledger::Block block;
  block.Transactions.emplace();
  // Adds count - 1 fillers, each with nothing but a distinct TxHash, and leaves the last place to
  // the anchor. The count must be at least 1, since count - 1 is the anchor's position below.
  for (size_t i = 0; i + 1 < count; ++i) {
    ledger::Transaction other;
    other.TxHash = crypto::HashSHA3_256(std::to_string(i));
    block.Transactions->push_back(other);
  }
  block.Transactions->push_back(tx);
  block.Header.Version = 1;
  block.Header.Timestamp = 1797000001;
  block.Header.Height = 1234;
  block.Header.TxCount = static_cast<uint32_t>(count);
  // Needs the complete transaction list, and must be set before the block is hashed for the seal.
  block.Header.MerkleRoot = ledger::CalculateMerkleRoot(block);

  std::vector<keys::Key> producers;
  for (uint8_t seed : {1, 2, 3}) producers.push_back(KeyOf(seed));
  std::vector<std::string> entries;
  json::Array list;
  for (const keys::Key& k : producers) {
    entries.push_back(EntryOf(k));
    list.emplace_back(entries.back());
    // The same entries, in the same order, feed the list file, the receipt's list and the parsed
    // set, so all three describe one producer set.
    f.producerList += entries.back() + "\n";
  }
  const keys::ProducerSet set = *keys::ProducerSet::Parse(entries);
  // Producer indices start at 0, so producer 1 is the key from seed byte 2. It signs the hash of
  // the finished block.
  block.Seal = ledger::BlockSeal{1, *producers[1].Sign(ledger::Hash(block))};

  json::Array branch;
  // The sibling hashes leading from the anchor to the root; for two transactions that is just the
  // filler's hash. The leaf index must equal the receipt's "position".
  for (const ledger::Hash32& h : ledger::MerkleBranch(block, count - 1)) {
    branch.emplace_back(ledger::HexHash(h));
  }
  // The header and the transaction go in as strings holding their encoded text, not as nested
  // objects.
  json::Object r{
      {"block_hash", json::Value(ledger::HashString(block))},
      {"block_height", json::Value(static_cast<double>(block.Header.Height))},
      {"header", json::Value(ledger::Encode(block.Header))},
      {"identity", json::Value(json::Object{{"did", json::Value(did)},
                                            {"key", json::Value(EntryOf(didKey))},
                                            {"key_from_height", json::Value(1)},
                                            {"key_tx", json::Value(std::string(64, '0'))},
                                            {"key_version", json::Value(1)}})},
      {"merkle_branch", json::Value(branch)},
      {"position", json::Value(static_cast<double>(count - 1))},
      {"producers", json::Value(json::Object{{"hash", json::Value(set.Hash())},
                                             {"list", json::Value(list)}})},
      {"proof_hash", json::Value(ledger::HexHash(anchor.ProofHash))},
      {"seal", json::Value(json::Object{{"producer", json::Value(1)},
                                        {"signature", json::Value(keys::ToHex(block.Seal->Signature))}})},
      {"transaction", json::Value(ledger::Encode(tx))},
      {"tx_hash", json::Value(ledger::HexHash(tx.TxHash))},
  };
  f.receipt = json::Encode(json::Value(r));
  return f;
}

void BM_ReceiptCheck(benchmark::State& state) {
  const Fixture f = MakeFixture(static_cast<size_t>(state.range(0)));
  // Checked once before timing: a fixture that failed to verify would otherwise have the loop
  // measure a refusal instead of a full check.
  if (!wallet::CheckReceipt(f.receipt, f.document, f.producerList).ok()) std::abort();
  for (auto _ : state) {
    auto facts = wallet::CheckReceipt(f.receipt, f.document, f.producerList);
    benchmark::DoNotOptimize(facts);
  }
  // A plain value, not a rate: the receipt's size in bytes.
  state.counters["receipt_bytes"] = static_cast<double>(f.receipt.size());
}
// Building the block is untimed. Its size reaches the timed check mainly through the length of the
// Merkle branch, so the cost should grow far more slowly than the transaction count.
BENCHMARK(BM_ReceiptCheck)->Arg(2)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
