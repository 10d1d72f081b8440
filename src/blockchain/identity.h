// The identity registry: the DIDs registered on the chain with their public
// keys, and the proofs anchored to them, learnt from appended blocks.
//
// Ownership: the chain manager owns one for the life of the process. Records
// are stored as shared_ptr<const ...> and handed out as such: a registered
// document or an anchored proof is never changed or removed, so callers may
// keep them without a lock.
//
// Errors are returned, never logged: block acceptance logs a failed
// ProcessIdentityTransaction as a warning, and the start-up replay of stored
// blocks drops them silently (those warnings were logged when the blocks were
// first appended).
//
// Thread-safety: safe for concurrent use. `mu_` guards `dids_` and `proofs_`:
// RegisterDID and AddProof hold it exclusively, the queries shared, each for
// the whole call. Lock order (chain.h): the chain lock may be held while
// `mu_` is taken, never the reverse; `mu_` is a leaf: the registry never
// calls out while holding it.
// Two separate calls are not atomic together.
#pragma once

#include "base/result.h"
#include "base/thread_annotations.h"
#include "ledger/records.h"
#include "ledger/utxo.h"  // SeededBytesHash

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vlt::blockchain {

class IdentityRegistry {
 public:
  IdentityRegistry() = default;
  IdentityRegistry(const IdentityRegistry&) = delete;
  IdentityRegistry& operator=(const IdentityRegistry&) = delete;

  // Errors: "DID cannot be empty"; "DID already registered: <did>" (the
  // stored document stays).
  Status RegisterDID(ledger::DIDDocument doc);
  // The stored document, or "DID not found: <did>".
  Result<std::shared_ptr<const ledger::DIDDocument>> GetDID(std::string_view did) const;
  // Appends to the proofs of proof.IdentityDID, which must be registered:
  // otherwise "DID not registered: <did>". The same proof hash may be stored
  // any number of times.
  Status AddProof(ledger::Proof proof);
  // A new list of the DID's proofs in the order they were added; empty when
  // it has none or is not registered.
  std::vector<std::shared_ptr<const ledger::Proof>> GetProofs(std::string_view did) const;
  // The first proof with this ProofHash in a walk of the DIDs (in no fixed
  // order) and, within one DID, of its proofs in the order added; nullptr
  // when there is none.
  std::shared_ptr<const ledger::Proof> GetProofByHash(const ledger::Hash32& proofHash) const;

  // Feeds one transaction of the block at `blockHeight` to the registry:
  // type 3 registers a DID, type 2 anchors a proof, any other type succeeds
  // with no effect. The records carry `blockHeight`. Errors: "invalid
  // identity register data", "invalid proof anchor data", and those of
  // RegisterDID and AddProof. Checks no signature, fee or input: the block
  // was judged before it was appended.
  Status ProcessIdentityTransaction(const ledger::Transaction& tx, uint64_t blockHeight);

  // Roll-back of the last appended block only (undo.h), the one exception
  // to "never removed": drop the DID with its proofs, or the proof added
  // last to `did`. Absent entries are passed over.
  void UnregisterDID(std::string_view did);
  void RemoveLastProof(std::string_view did);

 private:
  Status processIdentityRegister(const ledger::Transaction& tx, uint64_t blockHeight);
  Status processProofAnchor(const ledger::Transaction& tx, uint64_t blockHeight);

  // The chain names mu_ in its lock-order declaration.
  friend class Chain;

  mutable vlt::SharedMutex mu_;
  // Keyed by the exact bytes of DID.
  std::unordered_map<std::string, std::shared_ptr<const ledger::DIDDocument>,
                     ledger::SeededBytesHash, std::equal_to<>>
      dids_ GUARDED_BY(mu_);
  // Keyed by the exact bytes of IdentityDID; only registered DIDs have a list.
  std::unordered_map<std::string, std::vector<std::shared_ptr<const ledger::Proof>>,
                     ledger::SeededBytesHash, std::equal_to<>>
      proofs_ GUARDED_BY(mu_);
};

inline IdentityRegistry NewIdentityRegistry() { return IdentityRegistry(); }

}  // namespace vlt::blockchain
