// Keys and signed transactions for tests that need spendable outputs.
//
// A TestKey is an ML-DSA-44 or Ed25519 key made from a fixed seed byte, with
// its address. Seal() gives a transaction its maker hash and signs every
// input with the given keys, the way a wallet does.
#pragma once

#include "ledger/records.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vlt::testutil {

struct TestKey {
  uint8_t keyType = 0;
  ledger::Bytes publicKey;
  std::string address;
  std::function<ledger::Bytes(std::span<const uint8_t>)> sign;
};

TestKey MakeMLDSAKey(uint8_t seedByte);
TestKey MakeEd25519Key(uint8_t seedByte);

// An output paying `amount` to `to`'s address under its key type.
ledger::TxOutput PayTo(uint64_t amount, const TestKey& to);

// A typed transfer spending `outpoints` (each signed by the key at the same
// position of `signers`), sealed: TxHash is the maker hash, inputs signed.
ledger::Transaction MakeTransfer(const std::vector<std::pair<ledger::Hash32, uint32_t>>& outpoints,
                                 const std::vector<const TestKey*>& signers,
                                 std::vector<ledger::TxOutput> outputs, uint64_t fee,
                                 uint64_t timestamp = 1764892800);

// Sets TxHash to the maker hash (input signatures absent) and signs input i
// with signers[i].
void Seal(ledger::Transaction& tx, const std::vector<const TestKey*>& signers);

}  // namespace vlt::testutil
