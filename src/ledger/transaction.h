// Operations on transactions: the typed view of the payload, hashing, and the
// coinbase constructor.
//
// Thread-safety: pure functions over values.
#pragma once

#include "ledger/records.h"

#include <optional>
#include <string>
#include <string_view>

namespace vlt::ledger {

// The payload as the typed record that tx.Type selects (types 0..3): the
// typed record itself when Data holds that type; for a generic payload that
// is a JSON object, the record that decoding the object's encoding would
// give (read straight from the value, see RecordFromValue); otherwise
// nothing. Every reader of payload fields goes through this.
std::optional<TypedRecord> TypedPayload(const Transaction& tx);

// SHA3-256 of Encode(tx) in its current state (tx_hash and signature
// included). Makers call it once, with TxHash zero and Signature absent.
Hash32 Hash(const Transaction& tx);
// The stored TxHash as 64 lowercase hex digits; nothing is recomputed.
std::string HashString(const Transaction& tx);
// Sum of the output amounts of the typed payload (wrapping is the caller's
// concern: validation checks totals separately); 0 without a typed payload.
uint64_t GetOutputAmount(const Transaction& tx);

// A complete coinbase: one output of `reward` to the bytes of minerAddress
// (key type 0), extra data present (possibly empty), current time, TxHash set.
Transaction NewCoinbaseTransaction(uint64_t blockHeight, std::string_view minerAddress,
                                   uint64_t reward, std::string_view extraData);

// Text form of any hash: 64 lowercase hex digits.
std::string HexHash(const Hash32& h);

}  // namespace vlt::ledger
