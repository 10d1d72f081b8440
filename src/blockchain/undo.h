// Undo records: what one appended block changed in the chain's in-memory
// state, kept in the store beside the block so that the block can be taken
// off again exactly.
//
// A block changes the UTXO set by removing the outputs its inputs spend and
// adding its own outputs (replacing an entry of the same key), and the
// identity registry by registering DIDs and appending proofs. The record
// holds the UTXO entries that existed before the block and that the block
// removed or replaced (each once, with its value from before the block), the
// DIDs it registered and the DIDs it appended a proof to, in block order.
// Everything else follows from the block itself.
//
// Thread-safety: pure functions over the values passed in; the caller
// holds the chain lock exclusively around Collect/Apply/Revert.
#pragma once

#include "base/result.h"
#include "ledger/records.h"

#include <string>
#include <string_view>
#include <vector>

namespace vlt::ledger {
class UTXOSet;
}

namespace vlt::blockchain {

class IdentityRegistry;

struct BlockUndo {
  std::vector<ledger::UTXO> restored;
  std::vector<std::string> registeredDIDs;
  std::vector<std::string> proofDIDs;
  friend bool operator==(const BlockUndo&, const BlockUndo&) = default;
};

// The record for `block` as it would apply to the current set and registry:
// call before the block is applied. Its identity part predicts what
// IdentityRegistry::ProcessIdentityTransaction will accept (the first
// registration of a DID; a proof for a DID registered before it).
BlockUndo CollectUndo(const ledger::UTXOSet& utxos, const IdentityRegistry& registry,
                      const ledger::Block& block);

// Takes `block` off the set and the registry: removes every output it made,
// puts back the entries in `undo`, and removes what it registered and
// anchored. The block must be the last one applied.
void RevertBlock(ledger::UTXOSet& utxos, IdentityRegistry& registry, const ledger::Block& block,
                 const BlockUndo& undo);

// A compact JSON text of the record, and back.
std::string EncodeUndo(const BlockUndo& undo);
Result<BlockUndo> DecodeUndo(std::string_view text);

}  // namespace vlt::blockchain
