// The ledger's one JSON form: encoding and decoding of every record.
//
// Encoding is byte-exact (it decides every transaction hash): compact UTF-8,
// fields in declaration order, hash32 as arrays of 32 numbers, byte lists as
// padded standard base64 or null, lists null/[]/[...], texts escaped with
// <, >, & and U+2028/9 as \u escapes and invalid UTF-8 as \ufffd, generic
// payloads with sorted keys and shortest round-trip doubles. It never fails.
//
// Decoding accepts exactly the ledger decoding rules (one JSON value; exact
// then case-insensitive keys; later duplicate wins; null leaves scalars as
// they were; plain integers that fit the width; base64 or number arrays for
// byte lists; short/long hash arrays; `data` kept as a generic payload). Any
// error fails the whole decode.
//
// Thread-safety: pure functions.
#pragma once

#include "base/result.h"
#include "ledger/records.h"

#include <string>
#include <string_view>

namespace vlt::ledger {

std::string Encode(const Block& b);
std::string Encode(const BlockHeader& h);
std::string Encode(const Transaction& tx);
std::string Encode(const TxInput& in);
std::string Encode(const TxOutput& out);
std::string Encode(const Transfer& p);
std::string Encode(const Coinbase& p);
std::string Encode(const ProofAnchor& p);
std::string Encode(const IdentityRegister& p);
std::string Encode(const UTXO& u);
std::string Encode(const DIDDocument& d);
std::string Encode(const Proof& p);

Result<Block> DecodeBlock(std::string_view json);
Result<Transaction> DecodeTransaction(std::string_view json);
// Decodes one payload record from JSON text (used by TypedPayload).
template <typename Record>
Result<Record> DecodeRecord(std::string_view json);

}  // namespace vlt::ledger
