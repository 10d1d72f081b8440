// Unsigned identity transactions for chain tests, as a client that calls
// identity_registerDID or chain_anchorProof without a signature makes them:
// empty input and output lists, no fee, TxHash the hash of the transaction.
#pragma once

#include "ledger/records.h"

#include <cstdint>
#include <string>

namespace vlt::testutil {

// Registers `did` with a fixed Ed25519 public key {1, 2, 3} and a document
// hash whose first byte is 7.
ledger::Transaction Registration(const std::string& did, uint64_t timestamp);

// Anchors, for `did`, the proof hash whose first byte is `proofByte` (the
// rest zero), at a fixed timestamp.
ledger::Transaction Anchor(const std::string& did, uint8_t proofByte);

}  // namespace vlt::testutil
