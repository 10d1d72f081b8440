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
// error fails the whole decode. Members are decoded over the current value of
// their field in document order, so a repeated nested record ("Header") or
// list element is updated member by member. A null in a block's transaction
// list is refused: the chain reads every transaction's fields.
//
// Thread-safety: pure functions.
#pragma once

#include "base/result.h"
#include "json/reader.h"
#include "ledger/records.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vlt::ledger {

std::string Encode(const Block& b);
// The text Encode(b) writes around the transactions of a block (so that a
// large block's can be written on several cores): Encode(b) is the first
// part, then the encoding of each transaction with a comma between each two,
// then the second part. For a block with no transactions (an absent or
// empty list) the first part is the whole text and the second is empty.
std::pair<std::string, std::string> EncodeAround(const Block& b);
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

// Appends the encoding to `out` (for framing a record inside a larger text
// without a copy).
void AppendEncoded(std::string& out, const Block& b);
void AppendEncoded(std::string& out, const Transaction& tx);

// Decoding builds at most `budget` bytes of records and generic payloads (see
// json::Reader); past it the decode fails with "decoded data exceeds the limit
// of N bytes". Without a budget the default for the text's size applies,
// which bounds what outside input (peer messages, RPC bodies) can cost; the
// node's own texts (stored blocks, its own encodings) pass
// json::Reader::kUnlimited, so nothing it once accepted becomes unreadable.
Result<Block> DecodeBlock(std::string_view json);
Result<Block> DecodeBlock(std::string_view json, size_t budget);
// A transaction received for admission (RPC, peers) is decoded with
// DecodeTypedTransaction (admission.h), which also reads its typed payload.
Result<Transaction> DecodeTransaction(std::string_view json);
// Decodes one record of any type above from JSON text (used by
// TypedPayload); instantiated for every record type.
template <typename Record>
Result<Record> DecodeRecord(std::string_view json);
template <typename Record>
Result<Record> DecodeRecord(std::string_view json, size_t budget);

// The payload record (Transfer, Coinbase, ProofAnchor or IdentityRegister)
// that DecodeRecord<Record>(json::Encode(value), kUnlimited) gives for a
// generic payload, read from the value itself without the text; nothing
// where that decode fails.
template <typename Record>
std::optional<Record> RecordFromValue(const json::Value& value);

// The Header.Height that DecodeBlock would give, without building the block:
// only the header's "Height" is decoded, everything else is checked for JSON
// syntax only (so this may succeed on a text that DecodeBlock refuses).
Result<uint64_t> DecodeBlockHeight(std::string_view json);

}  // namespace vlt::ledger
