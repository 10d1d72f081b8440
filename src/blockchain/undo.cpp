/*
 * Saves what a block is about to overwrite, so the block can later be taken off the UTXO set and
 * the identity registry. CollectUndo must run on the state before the block, because it copies old
 * entries out of that state; RevertBlock later combines its record with the block itself. Both
 * derive output keys through EffectsOf, so they agree on which entries the block wrote. EncodeUndo
 * and DecodeUndo turn the record into length-prefixed bytes and back, and must keep the same field
 * order.
 */
#include "blockchain/undo.h"

#include "blockchain/identity.h"
#include "json/reader.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"

#include <set>
#include <unordered_set>

namespace vlt::blockchain {
namespace {

// The lists ApplyBlock reads from one transaction: its inputs (none for a
// coinbase) and the number of its outputs; nothing when the payload cannot
// be read.
struct Effects {
  std::vector<ledger::TxInput> inputs;
  size_t outputs = 0;
  bool readable = false;
};

Effects EffectsOf(const ledger::Transaction& tx) {
  Effects e;
  std::optional<ledger::TypedRecord> record = ledger::TypedPayload(tx);
  if (!record) return e;
  e.readable = true;
  if (tx.Type != ledger::TxTypeCoinbase) e.inputs = ledger::getTransactionInputs(*record);
  // Moves the record away, so the inputs have to be read before this line.
  e.outputs = ledger::getTransactionOutputs(std::move(*record)).size();
  return e;
}

template <typename Record>
std::optional<Record> PayloadAs(const ledger::Transaction& tx) {
  std::optional<ledger::TypedRecord> record = ledger::TypedPayload(tx);
  if (!record) return std::nullopt;
  if (auto* r = std::get_if<Record>(&*record)) return std::move(*r);
  return std::nullopt;
}

// Appends four bytes, highest first: 300 becomes 00 00 01 2c. Only the low 32 bits are kept, so
// counts and lengths must stay below 2^32.
void PutU32(std::string& out, size_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads what PutU32 and EncodeUndo wrote, consuming `rest` from the front. It copies nothing:
// texts handed out point into the caller's buffer. After a false return the position may already
// be past a length, so the caller has to stop.
struct Cursor {
  std::string_view rest;
  bool U32(size_t* v) {
    if (rest.size() < 4) return false;
    *v = 0;
    // The unsigned cast keeps a byte such as 0xff from being sign-extended over the higher bits.
    for (size_t i = 0; i < 4; ++i) *v = (*v << 8) | static_cast<unsigned char>(rest[i]);
    rest.remove_prefix(4);
    return true;
  }
  bool Text(std::string_view* out) {
    size_t n = 0;
    // substr would silently shorten a length that runs past the end, so it is compared with what
    // is left first.
    if (!U32(&n) || rest.size() < n) return false;
    *out = rest.substr(0, n);
    rest.remove_prefix(n);
    return true;
  }
};

}  // namespace

BlockUndo CollectUndo(const ledger::UTXOSet& utxos, const IdentityRegistry& registry,
                      const ledger::Block& block) {
  BlockUndo undo;
  if (!block.Transactions) return undo;
  // Keys whose value from before the block is already recorded or that the
  // block wrote first: a later touch must not record a value it made itself.
  std::set<ledger::UTXOKey> touched;
  auto record = [&](const ledger::Hash32& hash, uint32_t index) {
    const auto key = ledger::makeUTXOKey(hash, index);
    // The key is marked even when the set has no entry for it. An entry that one transaction
    // spends and another writes again is thus recorded once.
    if (!touched.insert(key).second) return;
    if (auto existing = utxos.Get(hash, index); existing.ok()) undo.restored.push_back(**existing);
  };
  std::unordered_set<std::string> registered;  // DIDs the block registers
  for (const ledger::Transaction& tx : *block.Transactions) {
    const Effects e = EffectsOf(tx);
    if (e.readable) {
      for (const auto& in : e.inputs) record(in.PrevTxHash, in.OutputIndex);
      for (size_t i = 0; i < e.outputs; ++i) record(tx.TxHash, static_cast<uint32_t>(i));
    }
    if (tx.Type == ledger::TxTypeIdentityRegister) {
      auto reg = PayloadAs<ledger::IdentityRegister>(tx);
      // Only the first registration of a DID counts: two in one block give one entry, so reverting
      // unregisters it once.
      if (reg && !reg->DID.empty() && !registered.contains(reg->DID) &&
          !registry.GetDID(reg->DID).ok()) {
        registered.insert(reg->DID);
        undo.registeredDIDs.push_back(reg->DID);
      }
    } else if (tx.Type == ledger::TxTypeProofAnchor) {
      auto anchor = PayloadAs<ledger::ProofAnchor>(tx);
      // A DID registered earlier in this block also qualifies, though the registry does not know
      // it yet. Repeats are kept: two proofs for one DID are listed twice and removed one by one.
      if (anchor && (registered.contains(anchor->IdentityDID) ||
                     registry.GetDID(anchor->IdentityDID).ok())) {
        undo.proofDIDs.push_back(anchor->IdentityDID);
      }
    }
  }
  return undo;
}

void RevertBlock(ledger::UTXOSet& utxos, IdentityRegistry& registry, const ledger::Block& block,
                 const BlockUndo& undo) {
  if (block.Transactions) {
    for (const ledger::Transaction& tx : *block.Transactions) {
      const Effects e = EffectsOf(tx);
      for (size_t i = 0; i < e.outputs; ++i) utxos.Remove(tx.TxHash, static_cast<uint32_t>(i));
    }
  }
  // Has to follow the removals: an entry the block replaced has the same key as one of its outputs
  // and would be removed again if it were put back first.
  for (const ledger::UTXO& u : undo.restored) utxos.Add(u);
  // Proofs go before registrations, because the block may have anchored a proof to a DID that it
  // registered itself.
  for (auto it = undo.proofDIDs.rbegin(); it != undo.proofDIDs.rend(); ++it) {
    registry.RemoveLastProof(*it);
  }
  for (auto it = undo.registeredDIDs.rbegin(); it != undo.registeredDIDs.rend(); ++it) {
    registry.UnregisterDID(*it);
  }
}

// Layout: a count and the UTXO entries, then a count and the texts for each DID list, every item
// preceded by its length. An empty record is three zero counts, 12 bytes.
std::string EncodeUndo(const BlockUndo& undo) {
  std::string out;
  PutU32(out, undo.restored.size());
  for (const auto& u : undo.restored) {
    const std::string text = ledger::Encode(u);
    PutU32(out, text.size());
    out += text;
  }
  for (const auto* list : {&undo.registeredDIDs, &undo.proofDIDs}) {
    PutU32(out, list->size());
    for (const auto& did : *list) {
      PutU32(out, did.size());
      out += did;
    }
  }
  return out;
}

Result<BlockUndo> DecodeUndo(std::string_view text) {
  BlockUndo undo;
  Cursor c{text};
  size_t n = 0;
  if (!c.U32(&n)) return Error("malformed undo record");
  // Nothing is reserved from the count, so one larger than the data simply ends at the first
  // failed read.
  for (size_t i = 0; i < n; ++i) {
    std::string_view t;
    if (!c.Text(&t)) return Error("malformed undo record");
    auto u = ledger::DecodeRecord<ledger::UTXO>(t, json::Reader::kUnlimited);
    if (!u) return Wrap("undo record", u.error());
    undo.restored.push_back(std::move(*u));
  }
  for (auto* list : {&undo.registeredDIDs, &undo.proofDIDs}) {
    if (!c.U32(&n)) return Error("malformed undo record");
    for (size_t i = 0; i < n; ++i) {
      std::string_view t;
      if (!c.Text(&t)) return Error("malformed undo record");
      list->emplace_back(t);
    }
  }
  // Bytes left over mean that the text is not exactly one record.
  if (!c.rest.empty()) return Error("malformed undo record");
  return undo;
}

}  // namespace vlt::blockchain
