// Decoding of ledger records from JSON text by the ledger decoding rules (see
// codec.h).
#include "ledger/codec.h"

#include "json/fields.h"
#include "json/reader.h"
#include "ledger/base64.h"
#include "ledger/codec_fields.h"
#include "ledger/decode_object.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace vlt::ledger {
namespace {

using codec::DecodeObject;
using codec::Fields;
using codec::IsRecordList;
using codec::kIsOptionalSeal;
using codec::kIsUint;

// ---------------------------------------------------------------------------
// Decoding
//
// Every member is decoded over the current value of its field, in document
// order: a later duplicate overwrites an earlier one, null leaves a number,
// text, bool, hash32 or nested record as it was and makes a byte list, a
// list of records or the payload absent.

using json::Kind;
using json::Reader;

// The value lands in place, over what the hash already holds, so a failure halfway can leave it
// partly overwritten. That is harmless here because DecodeWhole returns no record once any decoder
// fails.
bool DecodeHash(Reader& r, std::string_view field, Hash32* out) {
  // Hashes are written as compact arrays of 32 numbers; any other form
  // (spaced, short, long, nulls, errors) is read element by element below.
  Hash32 fast;
  // The attempt fills a local, so a refused one leaves the current hash untouched for the slower
  // path, where null elements keep the bytes already there.
  if (r.TryReadByteArray(fast)) {
    *out = fast;
    return true;
  }
  Kind k;
  if (!r.Peek(&k)) return false;
  if (k == Kind::Null) return r.ReadNull();
  if (k != Kind::Array) return json::FailWrongKind(r, k, field);
  if (!r.BeginArray()) return false;
  size_t i = 0;
  while (r.NextElement()) {
    if (i < out->size()) {
      // A null element keeps the byte from an earlier duplicate: [5,null] over a hash starting 1,2
      // gives 5,2.
      if (!json::ReadUintField(r, field, &(*out)[i])) return false;
    } else if (!r.SkipValue()) {  // surplus elements are ignored
      return false;
    }
    ++i;
  }
  // NextElement returns false both at the closing bracket and on an error; only ok() tells them
  // apart.
  if (!r.ok()) return false;
  // A short array defines the whole hash: after [1,2], i is 2 and bytes 2 to 31 become zero,
  // whatever an earlier duplicate put there.
  for (; i < out->size(); ++i) (*out)[i] = 0;
  return true;
}

// Accepts base64 text or an array of numbers. Both build a local list that replaces the field only
// once complete, so duplicates never merge.
bool DecodeBytes(Reader& r, std::string_view field, ByteList* out) {
  Kind k;
  if (!r.Peek(&k)) return false;
  switch (k) {
    case Kind::Null:
      out->reset();
      return r.ReadNull();
    case Kind::String: {
      std::string_view text;
      if (!r.ReadString(&text)) return false;
      Bytes bytes;
      if (!Base64Decode(text, &bytes)) return r.Fail(fmt::format("invalid base64 in field {}", field));
      // The budget is charged for the decoded bytes, on top of whatever the reader counts for
      // itself.
      if (!r.Charge(bytes.size())) return false;
      *out = std::move(bytes);
      return true;
    }
    case Kind::Array: {
      if (!r.BeginArray()) return false;
      Bytes bytes;
      while (r.NextElement()) {
        // Starting from zero makes a null element a zero byte, so [7,null] gives 7,0; DecodeHash
        // would keep the old byte instead.
        uint8_t b = 0;
        if (!json::ReadUintField(r, field, &b)) return false;
        bytes.push_back(b);
      }
      if (!r.ok() || !r.Charge(bytes.size())) return false;
      *out = std::move(bytes);
      return true;
    }
    default:
      return json::FailWrongKind(r, k, field);
  }
}

// The payload stays a generic JSON value; no typed record is chosen at this stage. A repeated
// member replaces the earlier value whole.
bool DecodeData(Reader& r, Payload* out) {
  Kind k;
  if (!r.Peek(&k)) return false;
  if (k == Kind::Null) {
    *out = std::monostate{};
    return r.ReadNull();
  }
  json::Value v;
  if (!r.ReadValue(&v)) return false;
  *out = std::move(v);
  return true;
}

// Declared ahead because decoding is recursive: DecodeInto calls Read for each member, and Read
// comes back here for nested records, directly or through DecodeList.
template <typename R>
bool DecodeInto(Reader& r, R& rec);

template <typename T>
bool DecodeList(Reader& r, std::string_view field, std::optional<std::vector<T>>* out) {
  Kind k;
  if (!r.Peek(&k)) return false;
  if (k == Kind::Null) {
    out->reset();
    return r.ReadNull();
  }
  if (k != Kind::Array) return json::FailWrongKind(r, k, field);
  if (!r.BeginArray()) return false;
  // An existing list is kept, since a repeated member decodes over its elements. Three records
  // followed by a list of two leave the first two updated field by field and the third dropped by
  // the resize below.
  if (!out->has_value()) out->emplace();
  std::vector<T>& list = **out;
  size_t i = 0;
  while (r.NextElement()) {
    if (i >= list.size()) {
      if (list.size() == list.capacity()) {
        // Counted by capacity: a vector may hold twice the elements it has.
        const size_t grown = std::max<size_t>(4, 2 * list.capacity());
        // Only the increase is charged, before it is allocated: an empty list pays for 4 elements,
        // and a full list of 4 pays for 4 more on growing to 8.
        if (!r.Charge((grown - list.capacity()) * sizeof(T))) return false;
        list.reserve(grown);
      }
      list.emplace_back();
    }
    if constexpr (std::is_same_v<T, Transaction>) {
      // A block's transactions are records the chain reads field by field;
      // a null in their place is refused rather than carried.
      if (r.TryNull()) return r.Fail("null transaction in block");
      // TryNull also returns false when the reader has failed, so the error is caught before
      // decoding the element.
      if (!r.ok()) return false;
    }
    if (!DecodeInto(r, list[i])) return false;
    ++i;
  }
  if (!r.ok()) return false;
  // By now i is at most the list's size, so this only drops leftovers from an earlier duplicate.
  list.resize(i);
  return true;
}

// A null or absent seal leaves the block unsealed; a seal without a
// signature is refused, since nothing could verify it.
bool DecodeSeal(Reader& r, std::optional<BlockSeal>* out) {
  if (r.TryNull()) {
    out->reset();
    return true;
  }
  if (!r.ok()) return false;
  using Members = Fields<BlockSeal>::Members;
  // Found by name at compile time, so the table's order doesn't matter. Every other index is
  // decoded as the signature below, so a further seal member would need its own branch.
  constexpr size_t kProducer = Members::IndexOf("Producer");
  // A fresh seal means a repeated one replaces the earlier seal entirely, unlike nested records,
  // which merge.
  BlockSeal seal;
  // Held as an optional list so that a missing or null signature can be told from a present one of
  // zero length.
  ByteList signature;
  const bool ok = DecodeObject(r, Fields<BlockSeal>::kWhat, Members::kNames, [&](int i, std::string_view name) {
    if (static_cast<size_t>(i) == kProducer) return json::ReadUintField(r, name, &seal.Producer);
    return DecodeBytes(r, name, &signature);
  });
  if (!ok) return false;
  if (!signature) return r.Fail("block seal has no signature");
  seal.Signature = std::move(*signature);
  *out = std::move(seal);
  return true;
}

// Picks the decoder from the field's type at compile time. Types matching no branch are taken as
// nested records and need a Fields table.
template <typename M>
bool Read(Reader& r, std::string_view name, M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return json::ReadBoolField(r, name, &v);
  } else if constexpr (kIsUint<M>) {
    uint64_t plain = 0;
    // The type's maximum keeps the cast below from truncating. For a byte field, 300 is not taken
    // here and goes to ReadUintField, as do null and other forms.
    if (r.TryReadPlainUint(std::numeric_limits<M>::max(), &plain)) {
      v = static_cast<M>(plain);
      return true;
    }
    return json::ReadUintField(r, name, &v);
  } else if constexpr (std::is_same_v<M, Hash32>) {
    return DecodeHash(r, name, &v);
  } else if constexpr (std::is_same_v<M, ByteList>) {
    return DecodeBytes(r, name, &v);
  } else if constexpr (kIsOptionalSeal<M>) {
    return DecodeSeal(r, &v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return json::ReadTextField(r, name, &v);
  } else if constexpr (std::is_same_v<M, Payload>) {
    return DecodeData(r, &v);
  } else if constexpr (IsRecordList<M>::value) {
    return DecodeList(r, name, &v);
  } else {
    return DecodeInto(r, v);
  }
}

template <typename R>
bool DecodeInto(Reader& r, R& rec) {
  using Members = typename Fields<R>::Members;
  return DecodeObject(r, Fields<R>::kWhat, Members::kNames, [&](int i, std::string_view name) {
    // Visit turns the run-time index into the field's type, which lets Read choose its branch. The
    // index is never negative, as DecodeObject skips unknown keys.
    return Members::Visit(static_cast<size_t>(i),
                          [&]<typename Fd>() { return Read(r, name, Fd::Of(rec)); });
  });
}

template <typename T>
Result<T> DecodeWhole(std::string_view json, size_t budget) {
  Reader r(json, budget);
  Result<T> out{T{}};  // built in place (see json::Parse)
  // Every decoder reports failure as a bare false, so each must have recorded its error in the
  // reader before returning; this is where it is fetched.
  if (!DecodeInto(r, *out) || !r.Finish()) return r.status().error();
  return out;
}

}  // namespace

Result<Block> DecodeBlock(std::string_view json) {
  return DecodeWhole<Block>(json, Reader::DefaultBudget(json.size()));
}
Result<Block> DecodeBlock(std::string_view json, size_t budget) { return DecodeWhole<Block>(json, budget); }
Result<Transaction> DecodeTransaction(std::string_view json) {
  return DecodeWhole<Transaction>(json, Reader::DefaultBudget(json.size()));
}

// The template bodies are visible only in this source file, so a new record type needs an
// instantiation in both lists below, one for each overload.
template <typename Record>
Result<Record> DecodeRecord(std::string_view json) {
  return DecodeWhole<Record>(json, Reader::DefaultBudget(json.size()));
}
template <typename Record>
Result<Record> DecodeRecord(std::string_view json, size_t budget) {
  return DecodeWhole<Record>(json, budget);
}

template Result<Block> DecodeRecord<Block>(std::string_view);
template Result<BlockHeader> DecodeRecord<BlockHeader>(std::string_view);
template Result<Transaction> DecodeRecord<Transaction>(std::string_view);
template Result<TxInput> DecodeRecord<TxInput>(std::string_view);
template Result<TxOutput> DecodeRecord<TxOutput>(std::string_view);
template Result<Transfer> DecodeRecord<Transfer>(std::string_view);
template Result<Coinbase> DecodeRecord<Coinbase>(std::string_view);
template Result<ProofAnchor> DecodeRecord<ProofAnchor>(std::string_view);
template Result<IdentityRegister> DecodeRecord<IdentityRegister>(std::string_view);
template Result<UTXO> DecodeRecord<UTXO>(std::string_view);
template Result<DIDDocument> DecodeRecord<DIDDocument>(std::string_view);
template Result<Proof> DecodeRecord<Proof>(std::string_view);
template Result<Block> DecodeRecord<Block>(std::string_view, size_t);
template Result<BlockHeader> DecodeRecord<BlockHeader>(std::string_view, size_t);
template Result<Transaction> DecodeRecord<Transaction>(std::string_view, size_t);
template Result<TxInput> DecodeRecord<TxInput>(std::string_view, size_t);
template Result<TxOutput> DecodeRecord<TxOutput>(std::string_view, size_t);
template Result<Transfer> DecodeRecord<Transfer>(std::string_view, size_t);
template Result<Coinbase> DecodeRecord<Coinbase>(std::string_view, size_t);
template Result<ProofAnchor> DecodeRecord<ProofAnchor>(std::string_view, size_t);
template Result<IdentityRegister> DecodeRecord<IdentityRegister>(std::string_view, size_t);
template Result<UTXO> DecodeRecord<UTXO>(std::string_view, size_t);
template Result<DIDDocument> DecodeRecord<DIDDocument>(std::string_view, size_t);
template Result<Proof> DecodeRecord<Proof>(std::string_view, size_t);

}  // namespace vlt::ledger
