/*
 * Each builder fills one record, moves it into the Data of a version 1 transaction and sets TxHash
 * from the result. With all other values fixed, the arguments alone tell two transactions of a
 * kind apart.
 */
#include "common/identity_txs.h"

#include "ledger/transaction.h"

#include <utility>

namespace vlt::testutil {

ledger::Transaction Registration(const std::string& did, uint64_t timestamp) {
  ledger::IdentityRegister reg;
  // emplace() makes the list present but empty, which differs from leaving it unset.
  reg.Inputs.emplace();
  reg.Outputs.emplace();
  reg.DID = did;
  reg.PublicKey = ledger::Bytes{1, 2, 3};
  reg.KeyType = ledger::KeyTypeEd25519;
  reg.DocumentHash[0] = 7;
  ledger::Transaction tx;
  tx.Version = 1;
  tx.Type = ledger::TxTypeIdentityRegister;
  tx.Timestamp = timestamp;
  tx.Data = std::move(reg);
  // Hashing comes last: a field changed after this would leave TxHash stale.
  tx.TxHash = ledger::Hash(tx);
  return tx;
}

ledger::Transaction Anchor(const std::string& did, uint8_t proofByte) {
  ledger::ProofAnchor anchor;
  anchor.Inputs.emplace();
  anchor.Outputs.emplace();
  anchor.ProofHash[0] = proofByte;
  anchor.IdentityDID = did;
  anchor.Metadata = ledger::Bytes{};
  ledger::Transaction tx;
  tx.Version = 1;
  tx.Type = ledger::TxTypeProofAnchor;
  tx.Timestamp = 1764892800;
  tx.Data = std::move(anchor);
  tx.TxHash = ledger::Hash(tx);
  return tx;
}

}  // namespace vlt::testutil
