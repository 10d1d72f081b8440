/*
 * Builds the key-value writes that index one block, and encodes and decodes the keys and values
 * they use. ForBlock walks the transactions in list order, resolving each input to the output it
 * spends, netting amounts per address and recording DID registrations and proofs. The supplied
 * lookup is consulted for state from before the block, while local containers carry what earlier
 * transactions of the same block changed, so the order of the walk matters. Nothing is stored
 * here: the caller receives puts and deletes to apply, or an error and no writes.
 */
#include "storage/tx_index.h"

#include "ledger/block.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"

#include <map>
#include <type_traits>
#include <variant>
#include <set>
#include <unordered_map>

namespace vlt::storage::index {
namespace {

// The largest length that fits the two length bytes NamePrefix writes; a longer name would have
// its length cut off.
constexpr size_t kMaxNameLength = 0xFFFF;

// Most significant byte first, so comparing two encodings byte by byte orders them as the numbers
// themselves.
void PutU64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutU32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Reads eight bytes without a bounds check, so the caller must have checked the size. The cast to
// unsigned char keeps a byte of 0x80 or more from being sign-extended over the bytes already read.
uint64_t GetU64(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}
uint32_t GetU32(std::string_view b) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}
void PutHash(std::string& out, const ledger::Hash32& h) {
  out.append(reinterpret_cast<const char*>(h.data()), h.size());
}
ledger::Hash32 GetHash(std::string_view b) {
  ledger::Hash32 h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(b[i]);
  return h;
}

// The length goes ahead of the name so that a scan for one name cannot run into a longer one: "ab"
// starts with 00 02 and "abc" with 00 03, so neither key is a prefix of the other.
std::optional<std::string> NamePrefix(std::string_view prefix, std::string_view name) {
  if (name.size() > kMaxNameLength) return std::nullopt;
  std::string key(prefix);
  key.push_back(static_cast<char>(name.size() >> 8));
  key.push_back(static_cast<char>(name.size() & 0xff));
  key.append(name);
  return key;
}

// An output without a script yields the empty address, which ForBlock then totals and indexes like
// any other.
std::string AddressOf(const ledger::TxOutput& out) {
  if (!out.ScriptPubKey) return {};
  return std::string(out.ScriptPubKey->begin(), out.ScriptPubKey->end());
}

// An unspent output as the "o:" value keeps it.
struct Spendable {
  uint64_t amount = 0;
  std::string address;
};

// The amount has a fixed width of eight bytes, so the address needs no length: it is whatever
// follows, as findOutput reads it back.
std::string EncodeSpendable(const Spendable& s) {
  std::string v;
  PutU64(v, s.amount);
  v.append(s.address);
  return v;
}

// Received and spent totals of one address within one transaction.
struct Flow {
  uint64_t received = 0;
  uint64_t spent = 0;
};

}  // namespace

std::string TxKey(const ledger::Hash32& txHash) {
  std::string key = "t:";
  PutHash(key, txHash);
  return key;
}

std::string BlockHashKey(const ledger::Hash32& blockHash) {
  std::string key = "h:";
  PutHash(key, blockHash);
  return key;
}

std::optional<std::string> AddressPrefix(std::string_view address) {
  return NamePrefix("a:", address);
}

std::optional<std::string> DIDPrefix(std::string_view did) { return NamePrefix("d:", did); }

std::string OutpointKey(const ledger::Hash32& txHash, uint32_t index) {
  std::string key = "o:";
  PutHash(key, txHash);
  PutU32(key, index);
  return key;
}

std::string EncodeLocation(TxLocation loc) {
  std::string v;
  PutU64(v, loc.Height);
  PutU32(v, loc.Position);
  return v;
}

// Bytes after the twelfth are ignored, while a shorter value is an error because the getters would
// read past its end.
Result<TxLocation> DecodeLocation(std::string_view value) {
  if (value.size() < 12) return Errorf("index location is {} bytes long, want 12", value.size());
  return TxLocation{GetU64(value), GetU32(value.substr(8))};
}

// Complementing reverses the order: height 5 ends in byte FA and height 6 in F9, so the later
// block sorts first. DecodeAddressEntry complements again to recover the numbers.
std::string AddressSuffix(TxLocation loc) {
  std::string s;
  PutU64(s, ~loc.Height);
  PutU32(s, ~loc.Position);
  return s;
}

// The value is 1 + 8 + 32 + 8 = 49 bytes, which puts the amount at offset 1, the hash at 9 and the
// time at 41. Both sizes are checked first because the getters don't check bounds.
Result<AddressEntry> DecodeAddressEntry(std::string_view keySuffix, std::string_view value) {
  if (keySuffix.size() != 12 || value.size() != 49) {
    return Error("malformed address index entry");
  }
  AddressEntry e;
  e.Location = TxLocation{~GetU64(keySuffix), ~GetU32(keySuffix.substr(8))};
  e.Dir = value[0] == 0 ? Direction::In : Direction::Out;
  e.Amount = GetU64(value.substr(1));
  e.TxHash = GetHash(value.substr(9));
  e.Time = GetU64(value.substr(41));
  return e;
}

Result<Writes> ForBlock(const ledger::Block& block, const Lookup& lookup) {
  // An empty list differs in length from any non-empty transaction list, so each payload is read
  // from the block itself.
  return ForBlock(block, {}, lookup);
}

Result<Writes> ForBlock(const ledger::Block& block,
                        std::span<const std::optional<ledger::TypedRecord>> payloads,
                        const Lookup& lookup) {
  Writes w;
  const uint64_t height = block.Header.Height;
  {
    std::string v;
    PutU64(v, height);
    w.puts.emplace_back(BlockHashKey(ledger::Hash(block)), std::move(v));
  }
  if (!block.Transactions) return w;

  // Outputs made and spent within this block are settled here, so a chain of
  // transactions inside one block finds its parents.
  std::map<std::string, Spendable> created;
  std::set<std::string> spentEarlier;  // stored outputs this block spends
  std::set<std::string> didsRegistered;  // DIDs this block registers

  // The output an input spends, and whether it was stored (and so needs
  // deleting) rather than made earlier in this block (and so never written).
  auto findOutput = [&](const std::string& key,
                        bool* stored) -> Result<std::optional<Spendable>> {
    *stored = false;
    // Taking the output out of the map means it gets neither a put nor a delete: if transaction 0
    // makes it and transaction 1 spends it, no "o:" key is written.
    if (auto it = created.find(key); it != created.end()) {
      Spendable s = std::move(it->second);
      created.erase(it);
      return std::optional<Spendable>(std::move(s));
    }
    // The lookup still shows the state before the block, so without this check a second input
    // naming the same stored output would count its amount twice.
    if (spentEarlier.contains(key)) return std::optional<Spendable>();
    auto value = lookup(key);
    if (!value) return value.error();
    // A value under eight bytes cannot hold an amount and is treated like an absent output.
    if (!*value || (*value)->size() < 8) return std::optional<Spendable>();
    spentEarlier.insert(key);
    *stored = true;
    return std::optional<Spendable>(Spendable{GetU64(**value), (*value)->substr(8)});
  };
  // The marker lookup covers registrations from before this block; the set covers those made
  // earlier in it, which the lookup cannot see yet.
  auto isRegistered = [&](const std::string& prefix) -> Result<bool> {
    if (didsRegistered.contains(prefix)) return true;
    auto marker = lookup(prefix + std::string(1, '\0'));
    if (!marker) return marker.error();
    return marker->has_value();
  };

  const auto& txs = *block.Transactions;
  const bool known = payloads.size() == txs.size();
  for (size_t pos = 0; pos < txs.size(); ++pos) {
    const ledger::Transaction& tx = txs[pos];
    const TxLocation loc{height, static_cast<uint32_t>(pos)};
    // Written before the payload is looked at, so a transaction whose payload is skipped below can
    // still be found by its hash.
    w.puts.emplace_back(TxKey(tx.TxHash), EncodeLocation(loc));

    // A payload the caller read is taken as it is; otherwise a typed payload
    // is read in place and a generic one is decoded once.
    std::optional<ledger::TypedRecord> decoded;
    const ledger::TypedRecord* record = nullptr;
    if (known) {
      if (!payloads[pos]) continue;
      record = &*payloads[pos];
    } else if (std::holds_alternative<json::Value>(tx.Data)) {
      decoded = ledger::TypedPayload(tx);
      if (!decoded) continue;
      record = &*decoded;
    }
    const std::vector<ledger::TxInput>* inputs = nullptr;
    const std::vector<ledger::TxOutput>* outputs = nullptr;
    const ledger::IdentityRegister* reg = nullptr;
    const ledger::ProofAnchor* anchor = nullptr;
    // Keeps pointers into the record it is given, so that record must outlive their use below;
    // this is why the decoded copy is declared in the loop body and not in a branch.
    auto take = [&](const auto& p) {
      using P = std::decay_t<decltype(p)>;
      if constexpr (!std::is_same_v<P, ledger::Coinbase>) {
        if (p.Inputs) inputs = &*p.Inputs;
      }
      if (p.Outputs) outputs = &*p.Outputs;
      if constexpr (std::is_same_v<P, ledger::IdentityRegister>) reg = &p;
      if constexpr (std::is_same_v<P, ledger::ProofAnchor>) anchor = &p;
    };
    // The type code decides which record a payload is, as TypedPayload does.
    if (record != nullptr) {
      std::visit(take, *record);
    } else {
      bool matches = false;
      std::visit(
          [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, ledger::Transfer>) {
              matches = tx.Type == ledger::TxTypeTransfer;
            } else if constexpr (std::is_same_v<P, ledger::Coinbase>) {
              matches = tx.Type == ledger::TxTypeCoinbase;
            } else if constexpr (std::is_same_v<P, ledger::ProofAnchor>) {
              matches = tx.Type == ledger::TxTypeProofAnchor;
            } else if constexpr (std::is_same_v<P, ledger::IdentityRegister>) {
              matches = tx.Type == ledger::TxTypeIdentityRegister;
            }
            // The empty and generic JSON alternatives are excluded at compile time, as take needs
            // a record with outputs.
            if constexpr (!std::is_same_v<P, std::monostate> && !std::is_same_v<P, json::Value>) {
              if (matches) take(p);
            }
          },
          tx.Data);
      if (!matches) {
        // A typed record under another type code: read it as TypedPayload would.
        decoded = ledger::TypedPayload(tx);
        if (!decoded) continue;
        std::visit(take, *decoded);
      }
    }

    // Addresses in order of first appearance, so the writes are reproducible.
    std::vector<std::string> order;
    // Totals are netted per address: spending 100 from A with 70 to B and 30 back to A gives A an
    // "out" of 70 and B an "in" of 70.
    std::unordered_map<std::string, Flow> flows;
    auto flowOf = [&](const std::string& address) -> Flow& {
      auto [it, inserted] = flows.try_emplace(address);
      if (inserted) order.push_back(address);
      return it->second;
    };

    static const std::vector<ledger::TxInput> kNoInputs;
    static const std::vector<ledger::TxOutput> kNoOutputs;
    // Inputs are settled before this transaction's own outputs enter the map, so it cannot spend
    // what it makes itself.
    for (const ledger::TxInput& in : inputs ? *inputs : kNoInputs) {
      const std::string key = OutpointKey(in.PrevTxHash, in.OutputIndex);
      bool stored = false;
      auto spent = findOutput(key, &stored);
      if (!spent) return spent.error();
      if (!*spent) continue;
      if (stored) w.deletes.push_back(key);
      flowOf((*spent)->address).spent += (*spent)->amount;
    }
    const std::vector<ledger::TxOutput>& outs = outputs ? *outputs : kNoOutputs;
    for (size_t i = 0; i < outs.size(); ++i) {
      std::string address = AddressOf(outs[i]);
      // The address must be counted before it is moved into the map below.
      flowOf(address).received += outs[i].Amount;
      created[OutpointKey(tx.TxHash, static_cast<uint32_t>(i))] =
          Spendable{outs[i].Amount, std::move(address)};
    }
    for (const std::string& address : order) {
      std::optional<std::string> key = AddressPrefix(address);
      // An address that is too long gets no entry here, though its output is still kept for a
      // later spend.
      if (!key) continue;
      const Flow& f = flows[address];
      key->append(AddressSuffix(loc));
      std::string v;
      // Equal totals count as "in" with amount 0. Choosing the direction first also keeps the
      // unsigned subtraction from wrapping.
      const bool in = f.received >= f.spent;
      v.push_back(in ? 0 : 1);
      PutU64(v, in ? f.received - f.spent : f.spent - f.received);
      PutHash(v, tx.TxHash);
      PutU64(v, block.Header.Timestamp);
      w.puts.emplace_back(std::move(*key), std::move(v));
    }

    // Kind byte 0 followed by the location, here not complemented, so a DID's entries of one kind
    // scan oldest first.
    std::string tail(1, '\0');
    tail.append(EncodeLocation(loc));
    std::string hash;
    PutHash(hash, tx.TxHash);
    if (reg != nullptr) {
      std::optional<std::string> prefix = DIDPrefix(reg->DID);
      if (!prefix || reg->DID.empty()) continue;
      // Within this branch the name hides the outer flag about the caller's payloads.
      auto known = isRegistered(*prefix);
      if (!known) return known.error();
      if (*known) continue;  // the first registration stands
      didsRegistered.insert(*prefix);
      w.puts.emplace_back(*prefix + std::string(1, '\0'), hash);  // the marker
      w.puts.emplace_back(*prefix + tail, hash);
    } else if (anchor != nullptr) {
      std::optional<std::string> prefix = DIDPrefix(anchor->IdentityDID);
      if (!prefix) continue;
      auto known = isRegistered(*prefix);
      if (!known) return known.error();
      // A registration at a lower position in this block is enough; one at a higher position comes
      // too late for this proof.
      if (!*known) continue;  // the registry refuses proofs of unknown DIDs
      tail[0] = 1;
      w.puts.emplace_back(*prefix + tail, hash);
    }
  }
  // What remains was made in this block and not spent in it. The map iterates in key order, so the
  // same block yields the same sequence of puts.
  for (auto& [key, s] : created) w.puts.emplace_back(key, EncodeSpendable(s));
  return w;
}

}  // namespace vlt::storage::index
