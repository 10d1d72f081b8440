// Anchor receipts (chain_getProofReceipt) checked with no node: each check
// is the one the node itself makes (the transaction's maker hash, the Merkle
// fold, the block hash, the producer list's hash and a seal's signature, the
// anchor's signed message), so a receipt passes here exactly when the node
// would have taken what it holds.
//
// Thread-safety: pure functions.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlt::wallet {

// What a receipt proves once every check passed.
struct ReceiptFacts {
  std::string proofHash;
  uint64_t height = 0;
  uint64_t timestamp = 0;  // the block's, which a seal vouches for
  std::string did;
  uint32_t keyVersion = 0;
  bool anchorSigned = false;
  std::string blockHash;
  // With named producers: the sealing producer's position and list entry.
  std::optional<uint32_t> producer;
  std::string producerEntry;
};

// Runs the checks in this order and stops at the first that fails, whose
// name opens the error: "receipt" (the file is not a receipt), "document"
// (its SHA3-256 is not the proof hash), "proof hash" (the transaction
// anchors another hash or DID), "transaction" (its hash), "merkle branch",
// "header" (the block hash or height), "producer list" (the receipt's list
// against its hash and against `producerList` when given), "seal", "DID
// signature". `document`: the document's bytes; `producerList`: the text of
// a list file, one "TYPE:HEX" entry per line (blank lines and lines starting
// with # skipped).
Result<ReceiptFacts> CheckReceipt(std::string_view receiptText,
                                  const std::optional<std::string>& document,
                                  const std::optional<std::string>& producerList);

// The one line `vlt proof check` prints for a receipt that passed.
std::string ReceiptLine(const ReceiptFacts& facts);

}  // namespace vlt::wallet
