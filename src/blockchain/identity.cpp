/*
 * Keeps registered DID documents and, for each DID, the list of its proofs, in two maps guarded by
 * mu_. A transaction is dispatched on its type, its payload decoded into a record stamped with the
 * transaction's hash, time and block height, and the record stored through RegisterDID or
 * AddProof. A DID has to be registered before a proof can name it. UnregisterDID and
 * RemoveLastProof take such changes back. Records are shared and const, so a reader may keep one
 * after the lock is released.
 */
#include "blockchain/identity.h"

#include "ledger/transaction.h"

#include <mutex>
#include <utility>
#include <variant>

namespace vlt::blockchain {

Status IdentityRegistry::RegisterDID(ledger::DIDDocument doc) {
  if (doc.DID.empty()) return Error("DID cannot be empty");
  auto record = std::make_shared<const ledger::DIDDocument>(std::move(doc));
  WriterLock lock(mu_);
  // A duplicate leaves the first document in place. The record is copied into the map, not moved,
  // so the error below can still read its DID.
  auto [it, inserted] = dids_.try_emplace(record->DID, record);
  if (!inserted) return Errorf("DID already registered: {}", record->DID);
  return Ok();
}

Result<std::shared_ptr<const ledger::DIDDocument>> IdentityRegistry::GetDID(
    std::string_view did) const {
  ReaderLock lock(mu_);
  auto it = dids_.find(did);
  if (it == dids_.end()) return Errorf("DID not found: {}", did);
  return it->second;
}

Status IdentityRegistry::AddProof(ledger::Proof proof) {
  auto record = std::make_shared<const ledger::Proof>(std::move(proof));
  WriterLock lock(mu_);
  if (!dids_.contains(record->IdentityDID)) {
    return Errorf("DID not registered: {}", record->IdentityDID);
  }
  // The key is read before push_back takes the pointer over, as std::move alone moves nothing.
  proofs_[record->IdentityDID].push_back(std::move(record));
  return Ok();
}

std::vector<std::shared_ptr<const ledger::Proof>> IdentityRegistry::GetProofs(
    std::string_view did) const {
  ReaderLock lock(mu_);
  auto it = proofs_.find(did);
  if (it == proofs_.end()) return {};
  return it->second;
}

// Scans every list under the shared lock, so the cost grows with the total number of proofs. No
// match gives nullptr, not an error.
std::shared_ptr<const ledger::Proof> IdentityRegistry::GetProofByHash(
    const ledger::Hash32& proofHash) const {
  ReaderLock lock(mu_);
  for (const auto& [did, list] : proofs_) {
    for (const auto& proof : list) {
      if (proof->ProofHash == proofHash) return proof;
    }
  }
  return nullptr;
}

void IdentityRegistry::UnregisterDID(std::string_view did) {
  WriterLock lock(mu_);
  if (auto it = dids_.find(did); it != dids_.end()) dids_.erase(it);
  if (auto it = proofs_.find(did); it != proofs_.end()) proofs_.erase(it);
}

void IdentityRegistry::RemoveLastProof(std::string_view did) {
  WriterLock lock(mu_);
  auto it = proofs_.find(did);
  if (it == proofs_.end() || it->second.empty()) return;
  // Takes the newest proof only, so several must be undone in reverse order: after adding A then
  // B, the first call drops B.
  it->second.pop_back();
  // A list exists only while it holds a proof, as before the proof came.
  if (it->second.empty()) proofs_.erase(it);
}

Status IdentityRegistry::ProcessIdentityTransaction(const ledger::Transaction& tx,
                                                    uint64_t blockHeight) {
  switch (tx.Type) {
    case ledger::TxTypeProofAnchor:
      return processProofAnchor(tx, blockHeight);
    case ledger::TxTypeIdentityRegister:
      return processIdentityRegister(tx, blockHeight);
    default:
      // Other types succeed without touching the registry, so a caller need not filter them out.
      return Ok();
  }
}

Status IdentityRegistry::processIdentityRegister(const ledger::Transaction& tx,
                                                 uint64_t blockHeight) {
  std::optional<ledger::TypedRecord> record = ledger::TypedPayload(tx);
  // An undecodable payload and one of another type both end as nullptr. Otherwise the pointer
  // refers into the local record, whose strings can be moved out while tx stays unchanged.
  auto* payload = record ? std::get_if<ledger::IdentityRegister>(&*record) : nullptr;
  if (payload == nullptr) return Error("invalid identity register data");

  ledger::DIDDocument doc;
  doc.DID = std::move(payload->DID);
  doc.PublicKey = std::move(payload->PublicKey);
  doc.KeyType = payload->KeyType;
  doc.DocumentHash = payload->DocumentHash;
  doc.RegistrationTxID = tx.TxHash;
  doc.BlockHeight = blockHeight;
  doc.Timestamp = tx.Timestamp;
  return RegisterDID(std::move(doc));
}

Status IdentityRegistry::processProofAnchor(const ledger::Transaction& tx, uint64_t blockHeight) {
  std::optional<ledger::TypedRecord> record = ledger::TypedPayload(tx);
  auto* payload = record ? std::get_if<ledger::ProofAnchor>(&*record) : nullptr;
  if (payload == nullptr) return Error("invalid proof anchor data");

  ledger::Proof proof;
  proof.ProofHash = payload->ProofHash;
  proof.ProofType = payload->ProofType;
  proof.IdentityDID = std::move(payload->IdentityDID);
  proof.Metadata = std::move(payload->Metadata);
  proof.AnchorTxID = tx.TxHash;
  proof.BlockHeight = blockHeight;
  proof.Timestamp = tx.Timestamp;
  proof.ExpiresAt = 0;
  return AddProof(std::move(proof));
}

}  // namespace vlt::blockchain
