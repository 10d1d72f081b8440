/*
 * Keeps unspent outputs in two maps that must agree: one by outpoint, one by address with a
 * running balance. Changes go through Add and Remove, which update the address index together with
 * the main map; applying or reverting a block is a series of those calls. Both maps hash their
 * keys with seeds drawn once per process, so iteration order differs between runs and nothing may
 * depend on it.
 */
#include "ledger/utxo.h"

#include "ledger/transaction.h"

#include <cstring>
#include <random>
#include <type_traits>
#include <utility>
#include <variant>

namespace vlt::ledger {
namespace {

// ---- Seeded hashing --------------------------------------------------------

struct Seeds {
  uint64_t k[8];
};

// The static local is initialized once, even with several threads calling. The seeds must then
// stay fixed, because a key hashed differently later would no longer be found in its map.
const Seeds& ProcessSeeds() {
  static const Seeds seeds = [] {
    Seeds s{};
    std::random_device rd;
    for (uint64_t& k : s.k) {
      // Two 32-bit draws fill the high and low halves.
      k = (static_cast<uint64_t>(rd()) << 32) ^ rd();
      k |= 1;  // never a zero multiplier
    }
    return s;
  }();
  return seeds;
}

// Full 64x64->128 multiply folded to 64 bits.
inline uint64_t Mum(uint64_t a, uint64_t b) {
  // Folding keeps the high half from being lost: 2^63 times 4 is 2^65, whose low half is 0 and
  // high half 2, so the result is 2.
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  // memcpy because p may be unaligned. The value follows the host's byte order, so hashes are
  // meaningful only inside this process.
  std::memcpy(&v, p, 8);
  return v;
}

// Up to 8 bytes, zero-extended. `p` may be null when n is 0 (an empty view).
inline uint64_t LoadTail(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  if (n != 0) std::memcpy(&v, p, n);
  return v;
}

uint64_t HashBytes(const uint8_t* p, size_t n) {
  const Seeds& s = ProcessSeeds();
  // Mixing in the length separates inputs that zero-extension would make equal, such as one byte
  // 61 and the two bytes 61 00.
  uint64_t h = s.k[0] ^ Mum(static_cast<uint64_t>(n) ^ s.k[1], s.k[2]);
  // A 36-byte outpoint key takes two rounds and leaves 4 bytes for the tail; a 32-byte hash takes
  // two and leaves none.
  while (n >= 16) {
    h = Mum(Load64(p) ^ s.k[3], Load64(p + 8) ^ h);
    p += 16;
    n -= 16;
  }
  uint64_t a = 0;
  uint64_t b = 0;
  // Here 8 to 15 bytes remain: a takes the first 8 and b the other 0 to 7. With fewer than 8, all
  // go into a and b stays 0.
  if (n >= 8) {
    a = Load64(p);
    b = LoadTail(p + 8, n - 8);
  } else {
    a = LoadTail(p, n);
  }
  h = Mum(a ^ s.k[4], b ^ h ^ s.k[5]);
  return Mum(h ^ s.k[6], s.k[7]);
}

// ---- Payload lists ---------------------------------------------------------

// The input list of a record that has one (coinbases have none), const
// when the record is.
template <typename R>
auto InputsOf(R& record) {
  using List = std::conditional_t<std::is_const_v<R>, const InputList, InputList>;
  return std::visit(
      [](auto& r) -> List* {
        // Must be a compile-time branch, since Coinbase has no Inputs member to name.
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, Coinbase>) {
          return nullptr;
        } else {
          return &r.Inputs;
        }
      },
      record);
}

template <typename R>
auto OutputsOf(R& record) {
  using List = std::conditional_t<std::is_const_v<R>, const OutputList, OutputList>;
  return std::visit([](auto& r) -> List* { return &r.Outputs; }, record);
}

// The view points into the entry's own bytes and is valid only while that entry lives. Absent and
// empty scripts share the empty address.
std::string_view AddressOf(const UTXO& u) {
  if (!u.ScriptPubKey) return {};
  return {reinterpret_cast<const char*>(u.ScriptPubKey->data()), u.ScriptPubKey->size()};
}

}  // namespace

UTXOKey makeUTXOKey(const Hash32& txHash, uint32_t outputIndex) {
  UTXOKey key{};
  std::memcpy(key.data(), txHash.data(), txHash.size());
  // Lowest byte first: index 258 puts 02 01 00 00 in bytes 32 to 35.
  for (int i = 0; i < 4; ++i) key[32 + i] = static_cast<uint8_t>(outputIndex >> (8 * i));
  return key;
}

size_t UTXOKeyHash::operator()(const UTXOKey& key) const noexcept {
  return static_cast<size_t>(HashBytes(key.data(), key.size()));
}

size_t Hash32Hash::operator()(const Hash32& h) const noexcept {
  return static_cast<size_t>(HashBytes(h.data(), h.size()));
}

size_t SeededBytesHash::operator()(std::string_view bytes) const noexcept {
  return static_cast<size_t>(
      HashBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<TxInput> getTransactionInputs(TypedRecord record) {
  InputList* inputs = InputsOf(record);
  if (inputs == nullptr || !inputs->has_value()) return {};
  // The record was taken by value, so its list can be moved out without touching the caller's
  // copy.
  return std::move(**inputs);
}

std::vector<TxOutput> getTransactionOutputs(TypedRecord record) {
  OutputList* outputs = OutputsOf(record);
  if (!outputs->has_value()) return {};
  return std::move(**outputs);
}

std::vector<TxInput> getTransactionInputs(const Transaction& tx) {
  std::optional<TypedRecord> record = TypedPayload(tx);
  if (!record) return {};
  return getTransactionInputs(std::move(*record));
}

std::vector<TxOutput> getTransactionOutputs(const Transaction& tx) {
  std::optional<TypedRecord> record = TypedPayload(tx);
  if (!record) return {};
  return getTransactionOutputs(std::move(*record));
}

// ---- UTXOSet ---------------------------------------------------------------

void UTXOSet::index(const UTXOKey& key, const std::shared_ptr<const UTXO>& utxo) {
  std::string_view address = AddressOf(*utxo);
  auto bucket = byAddress_.find(address);
  if (bucket == byAddress_.end()) {
    bucket = byAddress_.emplace(std::string(address), AddressEntries{}).first;
  }
  // The key must not already be in this bucket: emplace would keep the old entry while the amount
  // had been added anyway.
  if (!utxo->IsSpent) bucket->second.unspentBalance += utxo->Amount;  // wraps as a walk's sum would
  bucket->second.entries.emplace(key, utxo);
}

// The key must be indexed under this entry's address, as the bucket is used without a check.
// Callers keep the entry in entries_ until this returns, because utxo is still read after the
// bucket drops its pointer.
void UTXOSet::unindex(const UTXOKey& key, const UTXO& utxo) {
  auto bucket = byAddress_.find(AddressOf(utxo));
  bucket->second.entries.erase(key);
  if (!utxo.IsSpent) bucket->second.unspentBalance -= utxo.Amount;
  if (bucket->second.entries.empty()) byAddress_.erase(bucket);
}

void UTXOSet::Add(UTXO utxo) {
  // Computed before utxo is moved from on the next line.
  const UTXOKey key = makeUTXOKey(utxo.TxHash, utxo.OutputIndex);
  auto entry = std::make_shared<const UTXO>(std::move(utxo));
  // A new slot holds a null pointer until the last line fills it; inserted tells it apart from a
  // slot with an old entry to unindex.
  auto [it, inserted] = entries_.try_emplace(key);
  // A replaced entry leaves its own address bucket, which may not be the new one's.
  if (!inserted) unindex(key, *it->second);
  index(key, entry);
  it->second = std::move(entry);
}

void UTXOSet::Remove(const Hash32& txHash, uint32_t outputIndex) {
  auto it = entries_.find(makeUTXOKey(txHash, outputIndex));
  if (it == entries_.end()) return;
  // Has to precede the erase, which destroys the key and may free the entry passed here.
  unindex(it->first, *it->second);
  entries_.erase(it);
}

Result<std::shared_ptr<const UTXO>> UTXOSet::Get(const Hash32& txHash,
                                                 uint32_t outputIndex) const {
  auto it = entries_.find(makeUTXOKey(txHash, outputIndex));
  if (it == entries_.end()) return Error("UTXO not found");
  return it->second;
}

bool UTXOSet::Exists(const Hash32& txHash, uint32_t outputIndex) const {
  return entries_.contains(makeUTXOKey(txHash, outputIndex));
}

std::vector<std::shared_ptr<const UTXO>> UTXOSet::GetByAddress(std::string_view address) const {
  std::vector<std::shared_ptr<const UTXO>> out;
  auto bucket = byAddress_.find(address);
  if (bucket == byAddress_.end()) return out;
  // An upper bound, since entries flagged spent sit in the bucket too but are skipped.
  out.reserve(bucket->second.entries.size());
  for (const auto& [key, utxo] : bucket->second.entries) {
    if (!utxo->IsSpent) out.push_back(utxo);
  }
  return out;
}

uint64_t UTXOSet::GetBalance(std::string_view address) const {
  auto bucket = byAddress_.find(address);
  return bucket == byAddress_.end() ? 0 : bucket->second.unspentBalance;
}

Status UTXOSet::ApplyBlock(const Block& block) { return ApplyBlock(block, {}); }

Status UTXOSet::ApplyBlock(const Block& block,
                           std::span<const std::optional<TypedRecord>> payloads) {
  if (!block.Transactions) return Ok();
  const std::vector<Transaction>& txs = *block.Transactions;
  // The one-argument overload passes an empty list, so a block with transactions has its payloads
  // read here.
  const bool known = payloads.size() == txs.size();
  for (size_t k = 0; k < txs.size(); ++k) {
    const Transaction& tx = txs[k];
    std::optional<TypedRecord> read;
    if (!known) read = TypedPayload(tx);
    // Binds to the caller's element or to read without copying; read is declared outside the
    // condition so that it outlives this reference.
    const std::optional<TypedRecord>& record = known ? payloads[k] : read;
    if (!record) continue;
    // Inputs before outputs, so a transaction that lists its own outpoint as
    // an input still ends up holding its new output.
    if (tx.Type != TxTypeCoinbase) {
      const InputList* inputs = InputsOf(*record);
      if (inputs != nullptr && inputs->has_value()) {
        for (const TxInput& in : **inputs) Remove(in.PrevTxHash, in.OutputIndex);
      }
    }
    const OutputList* outputs = OutputsOf(*record);
    if (!outputs->has_value()) continue;
    uint32_t index = 0;
    for (const TxOutput& out : **outputs) {
      UTXO u;
      u.TxHash = tx.TxHash;
      // Positions count from 0 within each transaction, the numbering RevertBlock relies on to
      // find these entries.
      u.OutputIndex = index++;
      u.Amount = out.Amount;
      u.ScriptPubKey = out.ScriptPubKey;
      u.KeyType = out.KeyType;
      u.BlockHeight = block.Header.Height;
      u.IsSpent = false;
      Add(std::move(u));
    }
  }
  return Ok();
}

Status UTXOSet::RevertBlock(const Block& block) {
  if (!block.Transactions) return Ok();
  for (const Transaction& tx : *block.Transactions) {
    std::optional<TypedRecord> record = TypedPayload(tx);
    if (!record) continue;
    const OutputList* outputs = OutputsOf(*record);
    if (!outputs->has_value()) continue;
    const size_t n = (*outputs)->size();
    // Outputs already spent, even within this same block, are simply not found. Coinbase outputs
    // are removed as well, since Type is not checked separately. An entry that ApplyBlock replaced
    // under the same key does not return.
    for (size_t i = 0; i < n; ++i) Remove(tx.TxHash, static_cast<uint32_t>(i));
  }
  return Ok();
}

}  // namespace vlt::ledger
