#include "ledger/codec.h"

#include "json/fields.h"
#include "json/reader.h"
#include "json/writer.h"
#include "json/utf8.h"
#include "ledger/admission.h"
#include "ledger/base64.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

namespace vlt::ledger {
namespace {

// ---------------------------------------------------------------------------
// Field tables
//
// Every record lists its members once, in JSON order, as
// Field<"json_key", &Record::Member>. Encoding, decoding from text, reading
// from a generic value, the maker's hash form and the size estimate all walk
// that one list, so a new member is added in one place. A member's C++ type
// is its kind, and each kind is written and read by one branch of Put, Read,
// From and MemberSizeHint below:
//
//   unsigned integer  plain decimal; read as a plain integer that fits the width
//   bool              true / false
//   Hash32            array of 32 numbers; shorter arrays fill with zero,
//                     surplus elements are ignored
//   ByteList          padded base64 or null; read from base64 or an array of
//                     numbers
//   std::string       escaped text
//   list of records   null / [] / [...], elements decoded over those there
//   Payload           null, the typed record, or the generic value as it is
//   optional seal     the block's seal: the member is left out when absent
//                     (so unsealed blocks keep their bytes), null reads as
//                     absent, a seal without a signature is refused
//   anything else     a nested record with a table of its own

// The text written before a member's value: `,"key":` (the first member of
// a record writes `{` in place of the comma). A structural type, so a key
// can be a template argument and all of this is built at compile time.
template <size_t N>
struct Key {
  char text[N + 3]{};
  constexpr Key(const char (&name)[N]) {
    text[0] = ',';
    text[1] = '"';
    for (size_t i = 0; i + 1 < N; ++i) text[2 + i] = name[i];
    text[N + 1] = '"';
    text[N + 2] = ':';
  }
  constexpr std::string_view Written() const { return {text, N + 3}; }
  constexpr std::string_view Name() const { return {text + 2, N - 1}; }
};

// Field flag: the member is written blank (null, or a zero hash) in the
// maker's hash form, because it is filled in after that hash is taken (the
// hash itself, and the signatures over it).
inline constexpr unsigned kBlankInMakerForm = 1;

template <Key K, auto Member, unsigned Flags = 0>
struct Field {
  static constexpr std::string_view kName = K.Name();
  static constexpr std::string_view kWritten = K.Written();
  static constexpr bool kMakerBlank = (Flags & kBlankInMakerForm) != 0;

  template <typename R>
  static auto& Of(R& rec) {
    return rec.*Member;
  }
};

template <typename... Fs>
struct Table {
  static constexpr size_t kSize = sizeof...(Fs);
  static constexpr std::array<std::string_view, kSize> kNames{Fs::kName...};

  // Position of the member with JSON key `name`.
  static constexpr size_t IndexOf(std::string_view name) {
    for (size_t i = 0; i < kSize; ++i) {
      if (kNames[i] == name) return i;
    }
    return kSize;
  }

  // fn.template operator()<Field, Index>() for every field, in order.
  template <typename Fn>
  static void ForEach(Fn&& fn) {
    [&]<size_t... I>(std::index_sequence<I...>) { (fn.template operator()<Fs, I>(), ...); }(
        std::index_sequence_for<Fs...>{});
  }

  // fn.template operator()<Field>() for the field at position i (< kSize).
  template <typename Fn>
  static bool Visit(size_t i, Fn&& fn) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      bool ok = false;
      (void)((i == I ? (ok = fn.template operator()<Fs>(), true) : false) || ...);
      return ok;
    }(std::index_sequence_for<Fs...>{});
  }
};

// Fields<Record>: kWhat names the record in "cannot decode <kind> into field
// <what>" errors; Members is its table.
template <typename R>
struct Fields;

template <>
struct Fields<TxInput> {
  static constexpr std::string_view kWhat = "inputs";
  using Members = Table<Field<"prev_tx_hash", &TxInput::PrevTxHash>,
                        Field<"output_index", &TxInput::OutputIndex>,
                        Field<"signature", &TxInput::Signature, kBlankInMakerForm>,
                        Field<"public_key", &TxInput::PublicKey>>;
};

template <>
struct Fields<TxOutput> {
  static constexpr std::string_view kWhat = "outputs";
  using Members = Table<Field<"amount", &TxOutput::Amount>,
                        Field<"script_pubkey", &TxOutput::ScriptPubKey>,
                        Field<"key_type", &TxOutput::KeyType>>;
};

template <>
struct Fields<Transfer> {
  static constexpr std::string_view kWhat = "data";
  using Members = Table<Field<"inputs", &Transfer::Inputs>, Field<"outputs", &Transfer::Outputs>,
                        Field<"fee", &Transfer::Fee>>;
};

template <>
struct Fields<Coinbase> {
  static constexpr std::string_view kWhat = "data";
  using Members = Table<Field<"outputs", &Coinbase::Outputs>,
                        Field<"block_height", &Coinbase::BlockHeight>,
                        Field<"extra_data", &Coinbase::ExtraData>>;
};

template <>
struct Fields<ProofAnchor> {
  static constexpr std::string_view kWhat = "data";
  using Members = Table<Field<"inputs", &ProofAnchor::Inputs>, Field<"outputs", &ProofAnchor::Outputs>,
                        Field<"proof_hash", &ProofAnchor::ProofHash>,
                        Field<"proof_type", &ProofAnchor::ProofType>,
                        Field<"identity_did", &ProofAnchor::IdentityDID>,
                        Field<"metadata", &ProofAnchor::Metadata>, Field<"fee", &ProofAnchor::Fee>>;
};

template <>
struct Fields<IdentityRegister> {
  static constexpr std::string_view kWhat = "data";
  using Members =
      Table<Field<"inputs", &IdentityRegister::Inputs>, Field<"outputs", &IdentityRegister::Outputs>,
            Field<"did", &IdentityRegister::DID>, Field<"public_key", &IdentityRegister::PublicKey>,
            Field<"key_type", &IdentityRegister::KeyType>,
            Field<"document_hash", &IdentityRegister::DocumentHash>,
            Field<"fee", &IdentityRegister::Fee>>;
};

template <>
struct Fields<Transaction> {
  static constexpr std::string_view kWhat = "transaction";
  using Members = Table<Field<"version", &Transaction::Version>, Field<"type", &Transaction::Type>,
                        Field<"timestamp", &Transaction::Timestamp>, Field<"data", &Transaction::Data>,
                        Field<"signature", &Transaction::Signature, kBlankInMakerForm>,
                        Field<"tx_hash", &Transaction::TxHash, kBlankInMakerForm>>;
};

template <>
struct Fields<BlockHeader> {
  static constexpr std::string_view kWhat = "Header";
  using Members =
      Table<Field<"Version", &BlockHeader::Version>, Field<"PrevBlockHash", &BlockHeader::PrevBlockHash>,
            Field<"MerkleRoot", &BlockHeader::MerkleRoot>, Field<"Timestamp", &BlockHeader::Timestamp>,
            Field<"Difficulty", &BlockHeader::Difficulty>, Field<"Nonce", &BlockHeader::Nonce>,
            Field<"Height", &BlockHeader::Height>, Field<"TxCount", &BlockHeader::TxCount>>;
};

template <>
struct Fields<BlockSeal> {
  static constexpr std::string_view kWhat = "Seal";
  using Members = Table<Field<"Producer", &BlockSeal::Producer>, Field<"Signature", &BlockSeal::Signature>>;
};

template <>
struct Fields<Block> {
  static constexpr std::string_view kWhat = "block";
  using Members = Table<Field<"Header", &Block::Header>, Field<"Transactions", &Block::Transactions>,
                        Field<"Seal", &Block::Seal>>;
};

template <>
struct Fields<UTXO> {
  static constexpr std::string_view kWhat = "utxo";
  using Members = Table<Field<"tx_hash", &UTXO::TxHash>, Field<"output_index", &UTXO::OutputIndex>,
                        Field<"amount", &UTXO::Amount>, Field<"script_pubkey", &UTXO::ScriptPubKey>,
                        Field<"key_type", &UTXO::KeyType>, Field<"block_height", &UTXO::BlockHeight>,
                        Field<"is_spent", &UTXO::IsSpent>>;
};

template <>
struct Fields<DIDDocument> {
  static constexpr std::string_view kWhat = "did document";
  using Members =
      Table<Field<"did", &DIDDocument::DID>, Field<"public_key", &DIDDocument::PublicKey>,
            Field<"key_type", &DIDDocument::KeyType>, Field<"document_hash", &DIDDocument::DocumentHash>,
            Field<"registration_tx_id", &DIDDocument::RegistrationTxID>,
            Field<"block_height", &DIDDocument::BlockHeight>, Field<"timestamp", &DIDDocument::Timestamp>>;
};

template <>
struct Fields<Proof> {
  static constexpr std::string_view kWhat = "proof";
  using Members = Table<Field<"proof_hash", &Proof::ProofHash>, Field<"proof_type", &Proof::ProofType>,
                        Field<"identity_did", &Proof::IdentityDID>, Field<"metadata", &Proof::Metadata>,
                        Field<"anchor_tx_id", &Proof::AnchorTxID>,
                        Field<"block_height", &Proof::BlockHeight>,
                        Field<"timestamp", &Proof::Timestamp>, Field<"expires_at", &Proof::ExpiresAt>>;
};

template <typename T>
struct IsRecordList : std::false_type {};
template <typename T>
struct IsRecordList<std::optional<std::vector<T>>> : std::bool_constant<!std::is_same_v<T, uint8_t>> {
};

template <typename M>
constexpr bool kIsUint = std::is_unsigned_v<M> && !std::is_same_v<M, bool>;

// A member left out of the encoding when it has no value.
template <typename M>
constexpr bool kIsOptionalSeal = std::is_same_v<M, std::optional<BlockSeal>>;

// ---------------------------------------------------------------------------
// Encoding

// Decimal text of every byte value, for hash32 arrays.
struct ByteText {
  char text[3];
  uint8_t len;
};
constexpr std::array<ByteText, 256> MakeByteTexts() {
  std::array<ByteText, 256> t{};
  for (int i = 0; i < 256; ++i) {
    if (i >= 100) {
      t[i] = {{static_cast<char>('0' + i / 100), static_cast<char>('0' + i / 10 % 10),
               static_cast<char>('0' + i % 10)},
              3};
    } else if (i >= 10) {
      t[i] = {{static_cast<char>('0' + i / 10), static_cast<char>('0' + i % 10), 0}, 2};
    } else {
      t[i] = {{static_cast<char>('0' + i), 0, 0}, 1};
    }
  }
  return t;
}
constexpr std::array<ByteText, 256> kByteTexts = MakeByteTexts();

void AppendHash(std::string& out, const Hash32& h) {
  char buf[2 + 32 * 4];
  char* o = buf;
  *o++ = '[';
  for (size_t i = 0; i < h.size(); ++i) {
    if (i != 0) *o++ = ',';
    const ByteText& t = kByteTexts[h[i]];
    for (uint8_t j = 0; j < t.len; ++j) *o++ = t.text[j];
  }
  *o++ = ']';
  out.append(buf, static_cast<size_t>(o - buf));
}

void AppendBytes(std::string& out, const ByteList& bytes) {
  if (!bytes) {
    out.append("null", 4);
    return;
  }
  // The base64 alphabet needs no escaping.
  out.push_back('"');
  AppendBase64(out, *bytes);
  out.push_back('"');
}

// Which form a record is written in: the stored and sent form, or the form
// its maker hashes (members flagged kBlankInMakerForm written blank, and the
// transaction's data given as its typed record).
enum class Form : uint8_t { Stored, Maker };

template <Form F>
struct Writer {
  std::string& out;
  // Maker form: what the transaction's data is written as.
  const TypedRecord* makerPayload = nullptr;
  // Where a block's transaction list starts (just past its '['), noted when
  // set.
  size_t* txListAt = nullptr;

  template <typename R>
  void Record(const R& rec) {
    Fields<R>::Members::ForEach([&]<typename Fd, size_t I>() {
      if constexpr (kIsOptionalSeal<std::decay_t<decltype(Fd::Of(rec))>>) {
        static_assert(I != 0, "an omitted member cannot open its record");
        if (!Fd::Of(rec)) return;
      }
      out.append(Fd::kWritten.data(), Fd::kWritten.size());
      if constexpr (I == 0) out[out.size() - Fd::kWritten.size()] = '{';
      if constexpr (F == Form::Maker && Fd::kMakerBlank) {
        Blank(Fd::Of(rec));
      } else {
        Put(Fd::Of(rec));
      }
    });
    out.push_back('}');
  }

  // A block's transactions are megabytes: when those still to come, at
  // the average size of those written, would not fit, the output grows
  // once for all of them (with room for larger ones) rather than doubling
  // step by step.
  void ReserveForRest(size_t start, size_t done, size_t count) {
    const size_t rest = (count - done) * ((out.size() - start) / done + 1);
    if (out.capacity() - out.size() < rest) out.reserve(out.size() + rest + rest / 2);
  }

  template <typename M>
  void Blank(const M&) {
    if constexpr (std::is_same_v<M, Hash32>) {
      AppendHash(out, Hash32{});
    } else {
      static_assert(std::is_same_v<M, ByteList>, "a blank member is a hash or a byte list");
      out.append("null", 4);
    }
  }

  template <typename M>
  void Put(const M& v) {
    if constexpr (std::is_same_v<M, bool>) {
      if (v) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
    } else if constexpr (kIsUint<M>) {
      json::AppendUint(out, v);
    } else if constexpr (std::is_same_v<M, Hash32>) {
      AppendHash(out, v);
    } else if constexpr (std::is_same_v<M, ByteList>) {
      AppendBytes(out, v);
    } else if constexpr (std::is_same_v<M, Bytes>) {
      out.push_back('"');
      AppendBase64(out, v);
      out.push_back('"');
    } else if constexpr (kIsOptionalSeal<M>) {
      Record(*v);  // present: Record leaves an absent seal out
    } else if constexpr (std::is_same_v<M, std::string>) {
      json::AppendString(out, v);
    } else if constexpr (std::is_same_v<M, Payload>) {
      if (F == Form::Maker && makerPayload != nullptr) {
        std::visit([&](const auto& rec) { Record(rec); }, *makerPayload);
        return;
      }
      std::visit(
          [&](const auto& data) {
            using T = std::decay_t<decltype(data)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              out.append("null", 4);
            } else if constexpr (std::is_same_v<T, json::Value>) {
              json::AppendValue(out, data);
            } else {
              Record(data);
            }
          },
          v);
    } else if constexpr (IsRecordList<M>::value) {
      if (!v) {
        out.append("null", 4);
        return;
      }
      out.push_back('[');
      const size_t start = out.size();
      const size_t count = v->size();
      if constexpr (std::is_same_v<M, std::optional<std::vector<Transaction>>>) {
        if (txListAt != nullptr) *txListAt = start;
      }
      for (size_t i = 0; i < count; ++i) {
        if (i != 0) out.push_back(',');
        Record((*v)[i]);
        if constexpr (std::is_same_v<M, std::optional<std::vector<Transaction>>>) {
          ReserveForRest(start, i + 1, count);
        }
      }
      out.push_back(']');
    } else {
      Record(v);
    }
  }
};

template <typename T>
std::string EncodeRecord(const T& rec) {
  std::string out;
  Writer<Form::Stored>{out}.Record(rec);
  return out;
}

// A close estimate of a record's encoded size, to reserve the output once:
// upper bounds for numbers, hashes, byte lists and typed texts, and the
// unescaped length for the strings of generic values (base64 in practice,
// which needs no escapes).
size_t ValueSizeHint(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return 4;
    case json::Kind::Bool: return 5;
    case json::Kind::Number: {
      // Small integers (hash arrays, amounts) by their digits; others at
      // the longest shortest-round-trip text.
      const double d = v.as_number();
      if (d >= 0 && d < 1e15 && d == std::trunc(d)) {
        size_t digits = 1;
        for (auto x = static_cast<uint64_t>(d); x >= 10; x /= 10) ++digits;
        return digits;
      }
      return 24;
    }
    case json::Kind::String: return v.as_string().size() + 2;
    case json::Kind::Array: {
      size_t n = 2;
      for (const json::Value& e : v.as_array()) n += ValueSizeHint(e) + 1;
      return n;
    }
    case json::Kind::Object: {
      size_t n = 2;
      for (const auto& [k, e] : v.as_object()) n += k.size() + 4 + ValueSizeHint(e);
      return n;
    }
  }
  return 0;
}

template <typename R>
size_t SizeHint(const R& rec);

template <typename M>
size_t MemberSizeHint(const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return 5;
  } else if constexpr (kIsUint<M>) {
    return 20;
  } else if constexpr (std::is_same_v<M, Hash32>) {
    return 2 + 32 * 4;
  } else if constexpr (std::is_same_v<M, ByteList>) {
    return v ? 2 + (v->size() + 2) / 3 * 4 : 4;
  } else if constexpr (std::is_same_v<M, Bytes>) {
    return 2 + (v.size() + 2) / 3 * 4;
  } else if constexpr (kIsOptionalSeal<M>) {
    return v ? SizeHint(*v) : 0;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return 2 + 6 * v.size();  // every byte escaped at worst
  } else if constexpr (std::is_same_v<M, Payload>) {
    return std::visit(
        [](const auto& data) -> size_t {
          using T = std::decay_t<decltype(data)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return 4;
          } else if constexpr (std::is_same_v<T, json::Value>) {
            return ValueSizeHint(data);
          } else {
            return SizeHint(data);
          }
        },
        v);
  } else if constexpr (IsRecordList<M>::value) {
    if (!v) return 4;
    size_t n = 2;
    for (const auto& item : *v) n += SizeHint(item) + 1;
    return n;
  } else {
    return SizeHint(v);
  }
}

template <typename R>
size_t SizeHint(const R& rec) {
  size_t n = 1;
  Fields<R>::Members::ForEach(
      [&]<typename Fd, size_t>() { n += Fd::kWritten.size() + MemberSizeHint(Fd::Of(rec)); });
  return n;
}

// A block's size from its first and last transactions (a coinbase and a
// transfer, typically), without walking every generic payload; the writer
// corrects it as it goes (Writer::ReserveForRest).
size_t BlockSizeHint(const Block& b) {
  size_t n = 1024;  // the header, keys and brackets
  if (b.Transactions && !b.Transactions->empty()) {
    const std::vector<Transaction>& txs = *b.Transactions;
    n += txs.size() * (1 + std::max(SizeHint(txs.front()), SizeHint(txs.back())));
  }
  return n;
}

// ---------------------------------------------------------------------------
// Decoding
//
// Every member is decoded over the current value of its field, in document
// order: a later duplicate overwrites an earlier one, null leaves a number,
// text, bool, hash32 or nested record as it was and makes a byte list, a
// list of records or the payload absent.

using json::Kind;
using json::Reader;

bool DecodeHash(Reader& r, std::string_view field, Hash32* out) {
  // Hashes are written as compact arrays of 32 numbers; any other form
  // (spaced, short, long, nulls, errors) is read element by element below.
  Hash32 fast;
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
      if (!json::ReadUintField(r, field, &(*out)[i])) return false;
    } else if (!r.SkipValue()) {  // surplus elements are ignored
      return false;
    }
    ++i;
  }
  if (!r.ok()) return false;
  for (; i < out->size(); ++i) (*out)[i] = 0;
  return true;
}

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
      if (!r.Charge(bytes.size())) return false;
      *out = std::move(bytes);
      return true;
    }
    case Kind::Array: {
      if (!r.BeginArray()) return false;
      Bytes bytes;
      while (r.NextElement()) {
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

// Decodes an object member by member; `field(index, name)` decodes the
// value of a known member.
template <typename F>
bool DecodeObject(Reader& r, std::string_view what, std::span<const std::string_view> names,
                  F&& field) {
  Kind k;
  if (!r.Peek(&k)) return false;
  if (k == Kind::Null) return r.ReadNull();
  if (k != Kind::Object) return json::FailWrongKind(r, k, what);
  if (!r.BeginObject()) return false;
  std::string_view key;
  // Members usually come in the order they are written in, so the field
  // after the last one matched is tried first, straight from the text; no
  // other field can match a key exactly, so this picks what FieldIndex
  // would.
  size_t next = 0;
  for (;;) {
    int i;
    if (next < names.size() && r.TryNextMember(names[next])) {
      i = static_cast<int>(next);
    } else if (r.NextMember(&key)) {
      i = json::FieldIndex(key, names);
    } else {
      break;
    }
    next = static_cast<size_t>(i) + 1;
    if (i < 0) {
      if (!r.SkipValue()) return false;
    } else if (!field(i, names[static_cast<size_t>(i)])) {
      return false;
    }
  }
  return r.ok();
}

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
  if (!out->has_value()) out->emplace();
  std::vector<T>& list = **out;
  size_t i = 0;
  while (r.NextElement()) {
    if (i >= list.size()) {
      if (list.size() == list.capacity()) {
        // Counted by capacity: a vector may hold twice the elements it has.
        const size_t grown = std::max<size_t>(4, 2 * list.capacity());
        if (!r.Charge((grown - list.capacity()) * sizeof(T))) return false;
        list.reserve(grown);
      }
      list.emplace_back();
    }
    if constexpr (std::is_same_v<T, Transaction>) {
      // A block's transactions are records the chain reads field by field;
      // a null in their place is refused rather than carried.
      if (r.TryNull()) return r.Fail("null transaction in block");
      if (!r.ok()) return false;
    }
    if (!DecodeInto(r, list[i])) return false;
    ++i;
  }
  if (!r.ok()) return false;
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
  constexpr size_t kProducer = Members::IndexOf("Producer");
  BlockSeal seal;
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

template <typename M>
bool Read(Reader& r, std::string_view name, M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return json::ReadBoolField(r, name, &v);
  } else if constexpr (kIsUint<M>) {
    uint64_t plain = 0;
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
    return Members::Visit(static_cast<size_t>(i),
                          [&]<typename Fd>() { return Read(r, name, Fd::Of(rec)); });
  });
}

template <typename T>
Result<T> DecodeWhole(std::string_view json, size_t budget) {
  Reader r(json, budget);
  Result<T> out{T{}};  // built in place (see json::Parse)
  if (!DecodeInto(r, *out) || !r.Finish()) return r.status().error();
  return out;
}

// Typed records straight from a generic payload
//
// Reads a dynamic value exactly as the decoder above would read its
// encoding (json::Encode), without the text: members in ascending key order
// (the order they are written in), a non-finite number as the null it is
// written as, a number as the integer its shortest text spells (only plain
// integers count), a string as its text after invalid UTF-8 bytes became
// U+FFFD, and nesting deeper than the reader accepts refused.

using json::Value;

// The kind the value's encoding has: non-finite numbers are written as null.
Kind EncodedKind(const Value& v) {
  if (v.is_number() && !std::isfinite(v.as_number())) return Kind::Null;
  return v.kind();
}

// The integer a number's encoding spells, when that is a plain integer no
// greater than `max`.
bool PlainUint(double d, uint64_t max, uint64_t* out) {
  // Integers up to 2^53 are written as their digits (see json::AppendNumber).
  if (d >= 0 && d <= 9007199254740992.0 && d == std::trunc(d) && !std::signbit(d)) {
    const auto v = static_cast<uint64_t>(d);
    if (v > max) return false;
    *out = v;
    return true;
  }
  std::string text;
  json::AppendNumber(text, d);
  return json::ParseUint(text, max, out);
}

// The text a string's encoding reads back as.
std::string ReadBackText(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && (p[i] < 0x80 || json::utf8::SequenceLength(p + i, n - i) != 0)) {
    i += p[i] < 0x80 ? 1 : json::utf8::SequenceLength(p + i, n - i);
  }
  if (i == n) return s;
  std::string out(s, 0, i);
  while (i < n) {
    const size_t len = p[i] < 0x80 ? 1 : json::utf8::SequenceLength(p + i, n - i);
    if (len == 0) {
      out.append(json::utf8::kReplacement, 3);
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

bool UintFrom(const Value& v, unsigned bits, uint64_t* out) {
  const Kind k = EncodedKind(v);
  if (k == Kind::Null) return true;
  if (k != Kind::Number) return false;
  const uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  return PlainUint(v.as_number(), max, out);
}

template <typename U>
bool UintFrom(const Value& v, U* out) {
  uint64_t x = *out;
  if (!UintFrom(v, std::numeric_limits<U>::digits, &x)) return false;
  *out = static_cast<U>(x);
  return true;
}

bool TextFrom(const Value& v, std::string* out) {
  const Kind k = EncodedKind(v);
  if (k == Kind::Null) return true;
  if (k != Kind::String) return false;
  *out = ReadBackText(v.as_string());
  return true;
}

bool HashFrom(const Value& v, Hash32* out) {
  const Kind k = EncodedKind(v);
  if (k == Kind::Null) return true;
  if (k != Kind::Array) return false;
  const json::Array& a = v.as_array();
  for (size_t i = 0; i < out->size(); ++i) {
    if (i >= a.size()) {
      (*out)[i] = 0;
    } else if (!UintFrom(a[i], &(*out)[i])) {
      return false;
    }
  }
  return true;  // surplus elements are ignored
}

bool BytesFrom(const Value& v, ByteList* out) {
  switch (EncodedKind(v)) {
    case Kind::Null:
      out->reset();
      return true;
    case Kind::String: {
      // Invalid UTF-8 is outside the base64 alphabet either way.
      Bytes bytes;
      if (!Base64Decode(v.as_string(), &bytes)) return false;
      *out = std::move(bytes);
      return true;
    }
    case Kind::Array: {
      Bytes bytes;
      bytes.reserve(v.as_array().size());
      for (const Value& e : v.as_array()) {
        uint8_t b = 0;
        if (!UintFrom(e, &b)) return false;
        bytes.push_back(b);
      }
      *out = std::move(bytes);
      return true;
    }
    default:
      return false;
  }
}

// Applies `field(index, value)` to each known member in key order.
template <typename F>
bool ObjectFrom(const Value& v, std::span<const std::string_view> names, F&& field) {
  const Kind k = EncodedKind(v);
  if (k == Kind::Null) return true;
  if (k != Kind::Object) return false;
  for (const auto& [key, member] : v.as_object()) {
    // Keys with invalid UTF-8 match no field, before or after read-back.
    const int i = json::FieldIndex(key, names);
    if (i >= 0 && !field(i, member)) return false;
  }
  return true;
}


template <typename R>
bool RecordFrom(const Value& v, R& rec);

template <typename T>
bool ListFrom(const Value& v, std::optional<std::vector<T>>* out) {
  const Kind k = EncodedKind(v);
  if (k == Kind::Null) {
    out->reset();
    return true;
  }
  if (k != Kind::Array) return false;
  if (!out->has_value()) out->emplace();
  std::vector<T>& list = **out;
  const json::Array& a = v.as_array();
  // Elements are decoded over those already there (a repeated member).
  if (list.size() < a.size()) list.resize(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (!RecordFrom(a[i], list[i])) return false;
  }
  list.resize(a.size());
  return true;
}

template <typename M>
bool From(const Value& v, M& out) {
  if constexpr (std::is_same_v<M, bool>) {
    const Kind k = EncodedKind(v);
    if (k == Kind::Null) return true;
    if (k != Kind::Bool) return false;
    out = v.as_bool();
    return true;
  } else if constexpr (kIsUint<M>) {
    return UintFrom(v, &out);
  } else if constexpr (std::is_same_v<M, Hash32>) {
    return HashFrom(v, &out);
  } else if constexpr (std::is_same_v<M, ByteList>) {
    return BytesFrom(v, &out);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return TextFrom(v, &out);
  } else if constexpr (IsRecordList<M>::value) {
    return ListFrom(v, &out);
  } else {
    static_assert(!std::is_same_v<M, Payload>, "payloads are read from text only");
    return RecordFrom(v, out);
  }
}

template <typename R>
bool RecordFrom(const Value& v, R& rec) {
  using Members = typename Fields<R>::Members;
  return ObjectFrom(v, Members::kNames, [&](int i, const Value& m) {
    return Members::Visit(static_cast<size_t>(i), [&]<typename Fd>() { return From(m, Fd::Of(rec)); });
  });
}

}  // namespace

std::string Encode(const Block& b) {
  std::string out;
  // Sized once: a block of large transfers is megabytes.
  out.reserve(BlockSizeHint(b));
  Writer<Form::Stored>{out}.Record(b);
  return out;
}
std::pair<std::string, std::string> EncodeAround(const Block& b) {
  if (!b.Transactions || b.Transactions->empty()) return {Encode(b), std::string()};
  Block frame;
  frame.Header = b.Header;
  frame.Transactions.emplace();
  frame.Seal = b.Seal;
  std::string text;
  size_t at = 0;
  Writer<Form::Stored>{text, nullptr, &at}.Record(frame);
  return {text.substr(0, at), text.substr(at)};
}
std::string Encode(const BlockHeader& h) { return EncodeRecord(h); }
std::string Encode(const Transaction& tx) { return EncodeRecord(tx); }
std::string Encode(const TxInput& in) { return EncodeRecord(in); }
std::string Encode(const TxOutput& out) { return EncodeRecord(out); }
std::string Encode(const Transfer& p) { return EncodeRecord(p); }
std::string Encode(const Coinbase& p) { return EncodeRecord(p); }
std::string Encode(const ProofAnchor& p) { return EncodeRecord(p); }
std::string Encode(const IdentityRegister& p) { return EncodeRecord(p); }
std::string Encode(const UTXO& u) { return EncodeRecord(u); }
std::string Encode(const DIDDocument& d) { return EncodeRecord(d); }
std::string Encode(const Proof& p) { return EncodeRecord(p); }

void AppendEncoded(std::string& out, const Block& b) {
  out.reserve(out.size() + BlockSizeHint(b));
  Writer<Form::Stored>{out}.Record(b);
}
void AppendEncoded(std::string& out, const Transaction& tx) { Writer<Form::Stored>{out}.Record(tx); }

std::string EncodeMakerForm(const Transaction& tx, const TypedRecord& payload) {
  std::string out;
  // The envelope around the payload (numbers, a null signature, a zero
  // hash and the keys) stays under 320 bytes.
  out.reserve(320 + std::visit([](const auto& rec) { return SizeHint(rec); }, payload));
  Writer<Form::Maker>{out, &payload}.Record(tx);
  return out;
}

Result<Block> DecodeBlock(std::string_view json) {
  return DecodeWhole<Block>(json, Reader::DefaultBudget(json.size()));
}
Result<Block> DecodeBlock(std::string_view json, size_t budget) { return DecodeWhole<Block>(json, budget); }
Result<Transaction> DecodeTransaction(std::string_view json) {
  return DecodeWhole<Transaction>(json, Reader::DefaultBudget(json.size()));
}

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

template <typename Record>
std::optional<Record> RecordFromValue(const json::Value& value) {
  if (json::NestsDeeperThan(value, Reader::kMaxDepth)) return std::nullopt;
  Record rec{};
  if (!RecordFrom(value, rec)) return std::nullopt;
  return rec;
}

template std::optional<Transfer> RecordFromValue<Transfer>(const json::Value&);
template std::optional<Coinbase> RecordFromValue<Coinbase>(const json::Value&);
template std::optional<ProofAnchor> RecordFromValue<ProofAnchor>(const json::Value&);
template std::optional<IdentityRegister> RecordFromValue<IdentityRegister>(const json::Value&);

Result<uint64_t> DecodeBlockHeight(std::string_view json) {
  using BlockMembers = Fields<Block>::Members;
  using HeaderMembers = Fields<BlockHeader>::Members;
  constexpr size_t kHeader = BlockMembers::IndexOf("Header");
  constexpr size_t kHeight = HeaderMembers::IndexOf("Height");
  static_assert(kHeader < BlockMembers::kSize && kHeight < HeaderMembers::kSize);
  Reader r(json);
  uint64_t height = 0;
  Kind k;
  if (!r.Peek(&k)) return r.status().error();
  if (k == Kind::Null) {
    if (!r.ReadNull() || !r.Finish()) return r.status().error();
    return height;
  }
  const bool ok = DecodeObject(r, Fields<Block>::kWhat, BlockMembers::kNames, [&](int i, std::string_view) {
    if (static_cast<size_t>(i) != kHeader) return r.SkipValue();
    return DecodeObject(r, Fields<BlockHeader>::kWhat, HeaderMembers::kNames,
                        [&](int j, std::string_view name) {
                          if (static_cast<size_t>(j) == kHeight) return json::ReadUintField(r, name, &height);
                          return r.SkipValue();
                        });
  });
  if (!ok || !r.Finish()) return r.status().error();
  return height;
}

}  // namespace vlt::ledger
