// Admission of a transaction received from outside (an RPC client or a
// peer): decode its text once, read its payload once, validate with what was
// read.
//
// What callers do, for the raw text of one transaction (the RPC: the text of
// the first parameter, not a value parsed from it; a peer: the message
// payload):
//
//   Result<TypedTransaction> t = DecodeTypedTransaction(text);
//   if (!t.ok()) ...                   // the same error DecodeTransaction gives
//   Status s = Validate(*t, utxos);    // the same result as Validate(t->tx, utxos)
//   // inputs, outputs and fee from t->payload (getTransactionInputs(record))
//
// There is no decode of a transaction from an already parsed json::Value on
// purpose: a parsed value has lost what the decoding rules depend on (the
// order of members and repeated members, how a number was written, byte
// offsets for error texts), so it could not accept and refuse exactly what
// the text decoder does. Parse the text once, here.
//
// Thread-safety: pure functions over values; the validators read the UTXO
// set under the caller's hold of the chain lock (see validation.h).
#pragma once

#include "base/result.h"
#include "ledger/records.h"

#include <optional>
#include <string>
#include <string_view>

namespace vlt::ledger {

class DeferredValidation;
class UTXOSet;

// A transaction decoded for admission: `tx` exactly as DecodeTransaction
// gives it (its payload generic, so that it is stored, hashed and sent on
// byte for byte as it came), and `payload`, what TypedPayload(tx) gives.
// `payload` describes `tx` only while `tx` is left unchanged.
struct TypedTransaction {
  Transaction tx;
  std::optional<TypedRecord> payload;
};

// Reads the text once, with DecodeTransaction's budget and limits: accepts
// and refuses exactly what DecodeTransaction does, with the same error
// texts, and reads the payload's typed record from the decoded value.
Result<TypedTransaction> DecodeTypedTransaction(std::string_view json);

// Validate and ValidateDeferringSignatures (validation.h) of t.tx, using
// t.payload instead of reading the payload again; the same results.
Status Validate(const TypedTransaction& t, const UTXOSet& utxos);
DeferredValidation ValidateDeferringSignatures(const TypedTransaction& t, const UTXOSet& utxos);

// The text a transaction's maker hashes: the encoding `tx` would have with
// `payload` as its data, TxHash all zero, Signature absent, and every
// input's Signature absent (those signatures sign this hash, so they cannot
// be part of it). Written straight from the record table, without copying
// the transaction (encode.cpp).
std::string EncodeMakerForm(const Transaction& tx, const TypedRecord& payload);
// MakerHash (validation.h) with the typed payload already read:
// SHA3-256 of EncodeMakerForm(tx, payload).
Hash32 MakerHash(const Transaction& tx, const TypedRecord& payload);

}  // namespace vlt::ledger
