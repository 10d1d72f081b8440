// The block store's index: where each transaction is, what touched each
// address, and which transactions registered a DID or anchored its proofs.
// It lives in the same key space as the blocks and is written in the same
// transaction as the block it describes, so after a crash the index covers
// exactly the blocks that are stored.
//
// Keys (all integers big-endian; "~n" is the bitwise complement, so that a
// forward scan meets the newest entries first):
//   "t:" + tx hash (32)                          -> height (8), position (4)
//   "h:" + block hash (32)                       -> height (8)
//   "a:" + len (2) + address + ~height (8) + ~position (4)
//                                                -> direction (1), amount (8),
//                                                   tx hash (32), block time (8)
//   "d:" + len (2) + DID + kind (1) + height (8) + position (4) -> tx hash (32)
//        kind 0 is the registration (only the first one counts, as in the
//        registry), kind 1 a proof anchored while the DID was registered;
//        the registration also leaves the marker "d:" + len + DID + kind 0
//        (no location) -> tx hash, so one point read tells whether a DID
//        is registered
//   "o:" + tx hash (32) + output index (4)       -> amount (8), address
//        the outputs not yet spent: where a spending input's address and
//        amount come from; deleted when spent
//   "m:txindex"                                  -> height of the last indexed
//                                                   block (8), layout version (1)
// A position is the transaction's place in its block's list. Addresses and
// DIDs longer than 65535 bytes are not indexed (no valid one comes close).
//
// Thread-safety: pure functions; the Database serialises the writes.
#pragma once

#include "base/result.h"
#include "ledger/records.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlt::storage {

// Where a transaction sits on the chain.
struct TxLocation {
  uint64_t Height = 0;
  uint32_t Position = 0;
  friend bool operator==(const TxLocation&, const TxLocation&) = default;
};

// What one transaction did to one address: "in" when it received more than
// it spent from the address, "out" otherwise; Amount is the difference.
enum class Direction : uint8_t { In = 0, Out = 1 };

struct AddressEntry {
  TxLocation Location;
  Direction Dir = Direction::In;
  uint64_t Amount = 0;
  ledger::Hash32 TxHash{};
  uint64_t Time = 0;  // the block's timestamp
  friend bool operator==(const AddressEntry&, const AddressEntry&) = default;
};

// The index entries of one DID, oldest first.
struct DIDEntries {
  std::optional<std::pair<TxLocation, ledger::Hash32>> Registration;
  std::vector<std::pair<TxLocation, ledger::Hash32>> Proofs;
};

namespace index {

inline constexpr uint8_t kLayoutVersion = 1;
inline constexpr std::string_view kMetaKey = "m:txindex";
// The key prefixes the index owns; a rebuild deletes everything under them.
inline constexpr std::string_view kPrefixes[] = {"t:", "h:", "a:", "d:", "o:"};

std::string TxKey(const ledger::Hash32& txHash);
std::string BlockHashKey(const ledger::Hash32& blockHash);
// Every key of `address` starts with this; nullopt when it is too long.
std::optional<std::string> AddressPrefix(std::string_view address);
std::optional<std::string> DIDPrefix(std::string_view did);
std::string OutpointKey(const ledger::Hash32& txHash, uint32_t index);

std::string EncodeLocation(TxLocation loc);
Result<TxLocation> DecodeLocation(std::string_view value);
// An address entry from its key suffix (after the prefix) and value.
Result<AddressEntry> DecodeAddressEntry(std::string_view keySuffix, std::string_view value);
// The key suffix of an entry at `loc`; the scan after a cursor starts just
// past it.
std::string AddressSuffix(TxLocation loc);

// One write of the index: what a block adds and removes.
struct Writes {
  std::vector<std::pair<std::string, std::string>> puts;
  std::vector<std::string> deletes;
};

// Reads a stored value (or nullopt when absent) for the builder.
using Lookup = std::function<Result<std::optional<std::string>>(std::string_view key)>;

// The index writes for `block`, reading earlier outputs and DID entries
// through `lookup`. Inputs whose spent output is unknown (not indexed)
// contribute nothing to their sender's entry.
Result<Writes> ForBlock(const ledger::Block& block, const Lookup& lookup);
// The same writes from payloads the caller already read: `payloads[k]` must
// be ledger::TypedPayload of transaction k (ledger::TypedPayloads). A list
// of another length is ignored and each payload is read from the block.
Result<Writes> ForBlock(const ledger::Block& block,
                        std::span<const std::optional<ledger::TypedRecord>> payloads,
                        const Lookup& lookup);

}  // namespace index
}  // namespace vlt::storage
