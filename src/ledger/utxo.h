// The UTXO set: every output of every accepted block that no later accepted
// transaction has spent, keyed by outpoint (transaction hash + output index).
//
// Ownership: the chain manager owns exactly one set for the life of the
// process and rebuilds it from the stored blocks at every start; the set is
// never persisted. Entries are std::shared_ptr<const UTXO>: the set never
// changes an entry after storing it, so readers may keep the pointers after
// the chain lock is released.
//
// Thread-safety: the set has NO lock of its own. The chain lock guards its
// contents: Add, Remove, ApplyBlock and RevertBlock need it exclusively; Get,
// Exists, GetByAddress, GetBalance and Count need it at least shared. The
// const operations do not write anything, so any number of them may run at
// once.
//
// Alongside the outpoint map the set keeps an index by address (the exact
// bytes of ScriptPubKey) with a running balance per address, so balance and
// output queries cost the size of one address's holdings rather than a walk
// of the whole set. The results are the same as such a walk would give.
#pragma once

#include "base/result.h"
#include "ledger/records.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vlt::ledger {

// Outpoint key: the 32 bytes of the transaction hash, then the output index
// as 4 bytes little-endian. Block acceptance uses it for its double-spend
// check too.
using UTXOKey = std::array<uint8_t, 36>;
UTXOKey makeUTXOKey(const Hash32& txHash, uint32_t outputIndex);

// Map hashes for keys that arrive from peers. A received transaction's TxHash
// is never recomputed, so its bytes are chosen by the sender; these hashes
// mix every byte with a per-process random seed so that nobody can aim many
// keys at one bucket.
struct UTXOKeyHash {
  size_t operator()(const UTXOKey& key) const noexcept;
};
struct Hash32Hash {
  size_t operator()(const Hash32& h) const noexcept;
};
// For byte strings of any length (addresses); transparent, so a
// std::string_view finds a std::string key without a copy.
struct SeededBytesHash {
  using is_transparent = void;
  size_t operator()(std::string_view bytes) const noexcept;
};

// The Inputs of a Transfer, ProofAnchor or IdentityRegister payload (in
// order, an absent list as empty); nothing for a coinbase, for types without
// a payload record, or when TypedPayload gives nothing.
std::vector<TxInput> getTransactionInputs(const Transaction& tx);
// The Outputs of a Transfer, Coinbase, ProofAnchor or IdentityRegister
// payload; nothing otherwise.
std::vector<TxOutput> getTransactionOutputs(const Transaction& tx);
// The same lists from a payload already obtained with TypedPayload, for
// callers that need both lists or other fields (TypedPayload of a generic
// payload re-decodes it on every call).
std::vector<TxInput> getTransactionInputs(TypedRecord record);
std::vector<TxOutput> getTransactionOutputs(TypedRecord record);

class UTXOSet {
 public:
  UTXOSet() = default;
  // A set is large and owned by one chain; copies would be accidents.
  UTXOSet(const UTXOSet&) = delete;
  UTXOSet& operator=(const UTXOSet&) = delete;
  UTXOSet(UTXOSet&&) = default;
  UTXOSet& operator=(UTXOSet&&) = default;

  // Stores `utxo` under makeUTXOKey(TxHash, OutputIndex), replacing any entry
  // with that key.
  void Add(UTXO utxo);
  // Removes the entry, if there is one.
  void Remove(const Hash32& txHash, uint32_t outputIndex);
  // The entry, or the error "UTXO not found".
  Result<std::shared_ptr<const UTXO>> Get(const Hash32& txHash, uint32_t outputIndex) const;
  bool Exists(const Hash32& txHash, uint32_t outputIndex) const;
  bool Exists(const UTXOKey& key) const { return entries_.contains(key); }

  // The entries whose ScriptPubKey bytes equal the address bytes exactly (an
  // absent ScriptPubKey counts as no bytes) and whose IsSpent is false, in no
  // particular order; empty when there are none.
  std::vector<std::shared_ptr<const UTXO>> GetByAddress(std::string_view address) const;
  // Sum of Amount over GetByAddress(address), modulo 2^64; 0 when none.
  uint64_t GetBalance(std::string_view address) const;

  // Brings the set forward by one block. Transactions in block order, each
  // finished before the next: unless it is a coinbase (Type 1) its inputs
  // are removed (missing ones passed over), then each output i becomes an
  // entry (TxHash, i) at the block's height, replacing an entry with the same
  // key. A transaction whose payload TypedPayload cannot read changes
  // nothing. Checks nothing (validation is the caller's); never fails.
  Status ApplyBlock(const Block& block);
  // The same with the typed payloads already read: payloads[k] is
  // TypedPayload of transaction k (ledger::TypedPayloads); a list of another
  // length is ignored and the payloads are read here.
  Status ApplyBlock(const Block& block, std::span<const std::optional<TypedRecord>> payloads);
  // Removes the entries the block's transactions created: (TxHash, i) for i
  // below the number of outputs of each transaction. It does NOT bring back
  // the outputs the block spent; the set keeps no record of removed entries,
  // so a caller that needs a full undo must re-Add those records itself.
  // Never fails.
  Status RevertBlock(const Block& block);

  size_t Count() const { return entries_.size(); }

 private:
  using EntryMap = std::unordered_map<UTXOKey, std::shared_ptr<const UTXO>, UTXOKeyHash>;
  // One address's entries (spent-flagged ones included) and the running sum,
  // modulo 2^64, of the Amount of those whose IsSpent is false.
  struct AddressEntries {
    EntryMap entries;
    uint64_t unspentBalance = 0;
  };

  // Keep byAddress_ in step with entries_.
  void index(const UTXOKey& key, const std::shared_ptr<const UTXO>& utxo);
  void unindex(const UTXOKey& key, const UTXO& utxo);

  EntryMap entries_;
  // Index over entries_ by ScriptPubKey bytes; an address with no entries has
  // no bucket.
  std::unordered_map<std::string, AddressEntries, SeededBytesHash, std::equal_to<>> byAddress_;
};

inline UTXOSet NewUTXOSet() { return UTXOSet(); }

}  // namespace vlt::ledger
