/*
 * Builds keys from a repeated seed byte, and transfers signed with them. Each TestKey hides its
 * scheme behind a `sign` function, so Seal and MakeTransfer treat ML-DSA-44 and Ed25519 keys
 * alike. MakeTransfer fills in outpoints, public keys and outputs first and leaves the hash and
 * signatures to Seal, which a test can call again after altering a transaction.
 */
#include "common/test_keys.h"

#include "crypto/ed25519.h"
#include "crypto/mldsa44.h"
#include "ledger/address.h"
#include "ledger/validation.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace vlt::testutil {

TestKey MakeMLDSAKey(uint8_t seedByte) {
  std::array<uint8_t, 32> seed;
  seed.fill(seedByte);
  // Shared because std::function needs a copyable callable; copies of the TestKey then use one key
  // pair, which lives as long as any of them.
  auto pair = std::make_shared<crypto::MLDSA44KeyPair>(crypto::MLDSA44KeyGen(seed));
  TestKey k;
  k.keyType = ledger::KeyTypeMLDSA44;
  k.publicKey.assign(pair->publicKey.begin(), pair->publicKey.end());
  k.address = *ledger::Address(k.keyType, k.publicKey);
  k.sign = [pair](std::span<const uint8_t> msg) {
    auto sig = crypto::MLDSA44Sign(pair->secretKey.bytes(), msg, true);
    if (!sig) throw std::runtime_error(sig.error().message());
    return *sig;
  };
  return k;
}

TestKey MakeEd25519Key(uint8_t seedByte) {
  std::array<uint8_t, 32> seed;
  seed.fill(seedByte);
  TestKey k;
  k.keyType = ledger::KeyTypeEd25519;
  auto pub = crypto::Ed25519PublicKeyFromSeed(seed);
  k.publicKey.assign(pub.begin(), pub.end());
  k.address = *ledger::Address(k.keyType, k.publicKey);
  k.sign = [seed](std::span<const uint8_t> msg) {
    auto sig = crypto::SignEd25519(seed, msg);
    return ledger::Bytes(sig.begin(), sig.end());
  };
  return k;
}

ledger::TxOutput PayTo(uint64_t amount, const TestKey& to) {
  ledger::TxOutput out;
  out.Amount = amount;
  out.ScriptPubKey = ledger::Bytes(to.address.begin(), to.address.end());
  out.KeyType = to.keyType;
  return out;
}

void Seal(ledger::Transaction& tx, const std::vector<const TestKey*>& signers) {
  auto& transfer = std::get<ledger::Transfer>(tx.Data);
  if (transfer.Inputs) {
    // Signatures left from an earlier Seal must go before hashing, since the maker hash is defined
    // without them.
    for (auto& in : *transfer.Inputs) in.Signature.reset();
  }
  tx.TxHash = {};
  tx.Signature.reset();
  auto hash = ledger::MakerHash(tx);
  // On failure this returns from Seal alone: the caller carries on with a zeroed TxHash and
  // unsigned inputs.
  ASSERT_TRUE(hash.has_value());
  tx.TxHash = *hash;
  if (!transfer.Inputs) return;
  // Every input signs the same TxHash. Fewer signers than inputs makes at() throw; surplus signers
  // are ignored.
  for (size_t i = 0; i < transfer.Inputs->size(); ++i) {
    (*transfer.Inputs)[i].Signature = signers.at(i)->sign(tx.TxHash);
  }
}

ledger::Transaction MakeTransfer(const std::vector<std::pair<ledger::Hash32, uint32_t>>& outpoints,
                                 const std::vector<const TestKey*>& signers,
                                 std::vector<ledger::TxOutput> outputs, uint64_t fee,
                                 uint64_t timestamp) {
  ledger::Transfer transfer;
  transfer.Inputs.emplace();
  for (size_t i = 0; i < outpoints.size(); ++i) {
    ledger::TxInput in;
    in.PrevTxHash = outpoints[i].first;
    in.OutputIndex = outpoints[i].second;
    in.PublicKey = signers.at(i)->publicKey;
    transfer.Inputs->push_back(std::move(in));
  }
  transfer.Outputs = std::move(outputs);
  transfer.Fee = fee;
  ledger::Transaction tx;
  tx.Version = 1;
  tx.Type = ledger::TxTypeTransfer;
  tx.Timestamp = timestamp;
  tx.Data = std::move(transfer);
  Seal(tx, signers);
  return tx;
}

}  // namespace vlt::testutil
