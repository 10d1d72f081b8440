// Transaction validation: whether one transaction may enter the ledger,
// judged against a UTXO set.
//
// The first failing check ends validation and its message is the error. For
// types 0..3 the order is: the payload must read as its typed record; the
// carried TxHash must be the hash its maker computed (MakerHash); the type's
// own field checks; then each input in order (its UTXO exists, the UTXO's
// ScriptPubKey is the address of the input's public key under the UTXO's key
// type, the signature over the 32 TxHash bytes verifies under that key
// type, the input total stays within 64 bits); then each output in order
// (the output total stays within 64 bits, the amount is not zero); last, the
// inputs cover fee plus outputs.
//
// Validation has no side effects. Its only log lines are those of a key or
// signature of the wrong length, or an unknown key type, rate-limited
// (signature_check.h).
//
// Thread-safety: the functions read the UTXO set and nothing else that is
// shared. The set has no lock of its own: the caller holds the chain lock at
// least shared for the whole validation (of a whole block, for a block).
// `ValidateBlockTransactions` runs its checks on worker threads that only
// read the set, so the caller's shared hold covers them; it joins them
// before it returns.
#pragma once

#include "base/result.h"
#include "ledger/records.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace vlt::ledger {

class UTXOSet;

Status Validate(const Transaction& tx, const UTXOSet& utxos);
Status ValidateTransfer(const Transaction& tx, const UTXOSet& utxos);
Status ValidateCoinbase(const Transaction& tx);
Status ValidateProofAnchor(const Transaction& tx, const UTXOSet& utxos);
Status ValidateIdentityRegister(const Transaction& tx, const UTXOSet& utxos);

// The hash the transaction's maker computed: SHA3-256 of the encoding of a
// copy of `tx` whose payload is TypedPayload(tx) as a typed record, with
// TxHash all zero, Signature absent, and the Signature of every input absent
// too. Input signatures sign this hash, so they cannot be part of it: a
// wallet fills in every other field, takes this hash as TxHash, signs it for
// each input and only then sets the input signatures. Nothing when the
// payload cannot be read as the record its type selects (types 0..3 only).
std::optional<Hash32> MakerHash(const Transaction& tx);

// A transaction judged by every check except its input signatures, which are
// collected in the order Validate would run them. Together with the outcome
// of those checks it gives exactly Validate's result, so the signature
// checks of many transactions can run in parallel.
//
// Owns a copy of the typed payload (ValidateBlockTransactions' own ones read
// the caller's list in place instead); does not refer to the transaction or
// the UTXO set after construction. Const members are safe to call from
// several threads at once.
class DeferredValidation {
 public:
  // The first failure among the checks that ran; success when all passed.
  // Only the signature checks collected before that failure precede it.
  const Status& Rest() const { return rest_; }
  size_t SignatureCount() const { return checks_.size(); }
  // Runs signature check i; true when it verifies.
  bool VerifySignature(size_t i) const;
  // The error a failing signature check i gives.
  Error SignatureError(size_t i) const;
  // Validate's result: the first failing signature check, else Rest().
  // Runs the checks in order on the calling thread.
  Status Finish() const;

  // Which validator's words the signature errors use.
  enum class Kind : uint8_t { Transfer, ProofAnchor, IdentityRegister };

 private:
  friend class DeferredBuilder;

  struct Check {
    uint32_t input;  // position in the payload's input list
    uint8_t keyType; // the spent UTXO's key type
  };

  // The typed payload the checks read: the caller's, when it outlives this
  // value, else the copy held here.
  const TypedRecord& payload() const { return borrowed_ != nullptr ? *borrowed_ : *owned_; }

  Kind kind_ = Kind::Transfer;
  Hash32 txHash_{};  // the signed message: the carried hash, equal to the maker's
  std::optional<TypedRecord> owned_;
  const TypedRecord* borrowed_ = nullptr;
  std::vector<Check> checks_;
  Status rest_;
};

DeferredValidation ValidateDeferringSignatures(const Transaction& tx, const UTXOSet& utxos);

// The first failure of a list of transactions judged one at a time in order.
struct BlockTxFailure {
  size_t Index = 0;        // position in the list
  Error Cause;             // Validate's error, or the error of `afterEach`
  bool FromValidate = true;
};

// Judges `txs` as a loop would that, for each transaction in order, runs
// Validate and then (if it passed) `afterEach(index, tx)`, stopping at the
// first failure — and reports that same failure. Nothing when all pass.
//
// The other checks of every transaction run first, on every core (each
// against the same set); then `afterEach` is called on this thread, in
// order, for each transaction whose other checks pass; the signature checks
// run last, on every core. So `afterEach` may be called before a signature
// check of that transaction or an earlier one fails; its result then no
// longer matters. It must only record (e.g. the block's spent outpoints),
// not act.
std::optional<BlockTxFailure> ValidateBlockTransactions(
    const std::vector<Transaction>& txs, const UTXOSet& utxos,
    const std::function<Status(size_t, const Transaction&)>& afterEach = {});
// The same with the typed payloads already read: payloads[k] is
// TypedPayload(txs[k]) (a list of another length is ignored).
std::optional<BlockTxFailure> ValidateBlockTransactions(
    const std::vector<Transaction>& txs, std::span<const std::optional<TypedRecord>> payloads,
    const UTXOSet& utxos, const std::function<Status(size_t, const Transaction&)>& afterEach = {});

}  // namespace vlt::ledger
