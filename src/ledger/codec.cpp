#include "ledger/codec.h"

#include "json/fields.h"
#include "json/reader.h"
#include "json/writer.h"
#include "json/utf8.h"
#include "ledger/base64.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <type_traits>

namespace vlt::ledger {
namespace {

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

void AppendKey(std::string& out, std::string_view keyWithQuotesAndColon) {
  out.append(keyWithQuotesAndColon.data(), keyWithQuotesAndColon.size());
}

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

void AppendText(std::string& out, const std::string& text) { json::AppendString(out, text); }

void AppendU(std::string& out, uint64_t v) { json::AppendUint(out, v); }

void Append(std::string& out, const TxInput& in) {
  AppendKey(out, "{\"prev_tx_hash\":");
  AppendHash(out, in.PrevTxHash);
  AppendKey(out, ",\"output_index\":");
  AppendU(out, in.OutputIndex);
  AppendKey(out, ",\"signature\":");
  AppendBytes(out, in.Signature);
  AppendKey(out, ",\"public_key\":");
  AppendBytes(out, in.PublicKey);
  out.push_back('}');
}

void Append(std::string& out, const TxOutput& o) {
  AppendKey(out, "{\"amount\":");
  AppendU(out, o.Amount);
  AppendKey(out, ",\"script_pubkey\":");
  AppendBytes(out, o.ScriptPubKey);
  AppendKey(out, ",\"key_type\":");
  AppendU(out, o.KeyType);
  out.push_back('}');
}

void Append(std::string& out, const Transaction& tx);

template <typename T>
void AppendList(std::string& out, const std::optional<std::vector<T>>& list) {
  if (!list) {
    out.append("null", 4);
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const T& item : *list) {
    if (!first) out.push_back(',');
    first = false;
    Append(out, item);
  }
  out.push_back(']');
}

void Append(std::string& out, const Transfer& p) {
  AppendKey(out, "{\"inputs\":");
  AppendList(out, p.Inputs);
  AppendKey(out, ",\"outputs\":");
  AppendList(out, p.Outputs);
  AppendKey(out, ",\"fee\":");
  AppendU(out, p.Fee);
  out.push_back('}');
}

void Append(std::string& out, const Coinbase& p) {
  AppendKey(out, "{\"outputs\":");
  AppendList(out, p.Outputs);
  AppendKey(out, ",\"block_height\":");
  AppendU(out, p.BlockHeight);
  AppendKey(out, ",\"extra_data\":");
  AppendBytes(out, p.ExtraData);
  out.push_back('}');
}

void Append(std::string& out, const ProofAnchor& p) {
  AppendKey(out, "{\"inputs\":");
  AppendList(out, p.Inputs);
  AppendKey(out, ",\"outputs\":");
  AppendList(out, p.Outputs);
  AppendKey(out, ",\"proof_hash\":");
  AppendHash(out, p.ProofHash);
  AppendKey(out, ",\"proof_type\":");
  AppendU(out, p.ProofType);
  AppendKey(out, ",\"identity_did\":");
  AppendText(out, p.IdentityDID);
  AppendKey(out, ",\"metadata\":");
  AppendBytes(out, p.Metadata);
  AppendKey(out, ",\"fee\":");
  AppendU(out, p.Fee);
  out.push_back('}');
}

void Append(std::string& out, const IdentityRegister& p) {
  AppendKey(out, "{\"inputs\":");
  AppendList(out, p.Inputs);
  AppendKey(out, ",\"outputs\":");
  AppendList(out, p.Outputs);
  AppendKey(out, ",\"did\":");
  AppendText(out, p.DID);
  AppendKey(out, ",\"public_key\":");
  AppendBytes(out, p.PublicKey);
  AppendKey(out, ",\"key_type\":");
  AppendU(out, p.KeyType);
  AppendKey(out, ",\"document_hash\":");
  AppendHash(out, p.DocumentHash);
  AppendKey(out, ",\"fee\":");
  AppendU(out, p.Fee);
  out.push_back('}');
}

void Append(std::string& out, const Payload& data) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.append("null", 4);
        } else if constexpr (std::is_same_v<T, json::Value>) {
          json::AppendValue(out, v);
        } else {
          Append(out, v);
        }
      },
      data);
}

void Append(std::string& out, const Transaction& tx) {
  AppendKey(out, "{\"version\":");
  AppendU(out, tx.Version);
  AppendKey(out, ",\"type\":");
  AppendU(out, tx.Type);
  AppendKey(out, ",\"timestamp\":");
  AppendU(out, tx.Timestamp);
  AppendKey(out, ",\"data\":");
  Append(out, tx.Data);
  AppendKey(out, ",\"signature\":");
  AppendBytes(out, tx.Signature);
  AppendKey(out, ",\"tx_hash\":");
  AppendHash(out, tx.TxHash);
  out.push_back('}');
}

void Append(std::string& out, const BlockHeader& h) {
  AppendKey(out, "{\"Version\":");
  AppendU(out, h.Version);
  AppendKey(out, ",\"PrevBlockHash\":");
  AppendHash(out, h.PrevBlockHash);
  AppendKey(out, ",\"MerkleRoot\":");
  AppendHash(out, h.MerkleRoot);
  AppendKey(out, ",\"Timestamp\":");
  AppendU(out, h.Timestamp);
  AppendKey(out, ",\"Difficulty\":");
  AppendU(out, h.Difficulty);
  AppendKey(out, ",\"Nonce\":");
  AppendU(out, h.Nonce);
  AppendKey(out, ",\"Height\":");
  AppendU(out, h.Height);
  AppendKey(out, ",\"TxCount\":");
  AppendU(out, h.TxCount);
  out.push_back('}');
}

void Append(std::string& out, const Block& b) {
  AppendKey(out, "{\"Header\":");
  Append(out, b.Header);
  AppendKey(out, ",\"Transactions\":");
  AppendList(out, b.Transactions);
  if (b.Seal) {
    AppendKey(out, ",\"Seal\":{\"Producer\":");
    AppendU(out, b.Seal->Producer);
    AppendKey(out, ",\"Signature\":\"");
    AppendBase64(out, b.Seal->Signature);
    out.append("\"}", 2);
  }
  out.push_back('}');
}

void Append(std::string& out, const UTXO& u) {
  AppendKey(out, "{\"tx_hash\":");
  AppendHash(out, u.TxHash);
  AppendKey(out, ",\"output_index\":");
  AppendU(out, u.OutputIndex);
  AppendKey(out, ",\"amount\":");
  AppendU(out, u.Amount);
  AppendKey(out, ",\"script_pubkey\":");
  AppendBytes(out, u.ScriptPubKey);
  AppendKey(out, ",\"key_type\":");
  AppendU(out, u.KeyType);
  AppendKey(out, ",\"block_height\":");
  AppendU(out, u.BlockHeight);
  AppendKey(out, u.IsSpent ? ",\"is_spent\":true}" : ",\"is_spent\":false}");
}

void Append(std::string& out, const DIDDocument& d) {
  AppendKey(out, "{\"did\":");
  AppendText(out, d.DID);
  AppendKey(out, ",\"public_key\":");
  AppendBytes(out, d.PublicKey);
  AppendKey(out, ",\"key_type\":");
  AppendU(out, d.KeyType);
  AppendKey(out, ",\"document_hash\":");
  AppendHash(out, d.DocumentHash);
  AppendKey(out, ",\"registration_tx_id\":");
  AppendHash(out, d.RegistrationTxID);
  AppendKey(out, ",\"block_height\":");
  AppendU(out, d.BlockHeight);
  AppendKey(out, ",\"timestamp\":");
  AppendU(out, d.Timestamp);
  out.push_back('}');
}

void Append(std::string& out, const Proof& p) {
  AppendKey(out, "{\"proof_hash\":");
  AppendHash(out, p.ProofHash);
  AppendKey(out, ",\"proof_type\":");
  AppendU(out, p.ProofType);
  AppendKey(out, ",\"identity_did\":");
  AppendText(out, p.IdentityDID);
  AppendKey(out, ",\"metadata\":");
  AppendBytes(out, p.Metadata);
  AppendKey(out, ",\"anchor_tx_id\":");
  AppendHash(out, p.AnchorTxID);
  AppendKey(out, ",\"block_height\":");
  AppendU(out, p.BlockHeight);
  AppendKey(out, ",\"timestamp\":");
  AppendU(out, p.Timestamp);
  AppendKey(out, ",\"expires_at\":");
  AppendU(out, p.ExpiresAt);
  out.push_back('}');
}

template <typename T>
std::string EncodeRecord(const T& rec) {
  std::string out;
  Append(out, rec);
  return out;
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

// Decodes an object into `rec` member by member; `field(index, name)`
// decodes the value of a known member.
template <typename F>
bool DecodeObject(Reader& r, std::string_view what, std::span<const std::string_view> names,
                  F&& field) {
  Kind k;
  if (!r.Peek(&k)) return false;
  if (k == Kind::Null) return r.ReadNull();
  if (k != Kind::Object) return json::FailWrongKind(r, k, what);
  if (!r.BeginObject()) return false;
  std::string_view key;
  while (r.NextMember(&key)) {
    const int i = json::FieldIndex(key, names);
    if (i < 0) {
      if (!r.SkipValue()) return false;
    } else if (!field(i, names[static_cast<size_t>(i)])) {
      return false;
    }
  }
  return r.ok();
}

bool DecodeInto(Reader& r, TxInput& in);
bool DecodeInto(Reader& r, TxOutput& out);
bool DecodeInto(Reader& r, Transaction& tx);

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

constexpr std::string_view kTxInputNames[] = {"prev_tx_hash", "output_index", "signature",
                                              "public_key"};
bool DecodeInto(Reader& r, TxInput& in) {
  return DecodeObject(r, "inputs", kTxInputNames, [&](int i, std::string_view name) {
    switch (i) {
      case 0: return DecodeHash(r, name, &in.PrevTxHash);
      case 1: return json::ReadUintField(r, name, &in.OutputIndex);
      case 2: return DecodeBytes(r, name, &in.Signature);
      default: return DecodeBytes(r, name, &in.PublicKey);
    }
  });
}

constexpr std::string_view kTxOutputNames[] = {"amount", "script_pubkey", "key_type"};
bool DecodeInto(Reader& r, TxOutput& o) {
  return DecodeObject(r, "outputs", kTxOutputNames, [&](int i, std::string_view name) {
    switch (i) {
      case 0: return json::ReadUintField(r, name, &o.Amount);
      case 1: return DecodeBytes(r, name, &o.ScriptPubKey);
      default: return json::ReadUintField(r, name, &o.KeyType);
    }
  });
}

constexpr std::string_view kTransferNames[] = {"inputs", "outputs", "fee"};
bool DecodeInto(Reader& r, Transfer& p) {
  return DecodeObject(r, "data", kTransferNames, [&](int i, std::string_view name) {
    switch (i) {
      case 0: return DecodeList(r, name, &p.Inputs);
      case 1: return DecodeList(r, name, &p.Outputs);
      default: return json::ReadUintField(r, name, &p.Fee);
    }
  });
}

constexpr std::string_view kCoinbaseNames[] = {"outputs", "block_height", "extra_data"};
bool DecodeInto(Reader& r, Coinbase& p) {
  return DecodeObject(r, "data", kCoinbaseNames, [&](int i, std::string_view name) {
    switch (i) {
      case 0: return DecodeList(r, name, &p.Outputs);
      case 1: return json::ReadUintField(r, name, &p.BlockHeight);
      default: return DecodeBytes(r, name, &p.ExtraData);
    }
  });
}

constexpr std::string_view kProofAnchorNames[] = {"inputs",       "outputs",  "proof_hash", "proof_type",
                                                  "identity_did", "metadata", "fee"};
bool DecodeInto(Reader& r, ProofAnchor& p) {
  return DecodeObject(r, "data", kProofAnchorNames, [&](int i, std::string_view name) {
    switch (i) {
      case 0: return DecodeList(r, name, &p.Inputs);
      case 1: return DecodeList(r, name, &p.Outputs);
      case 2: return DecodeHash(r, name, &p.ProofHash);
      case 3: return json::ReadUintField(r, name, &p.ProofType);
      case 4: return json::ReadTextField(r, name, &p.IdentityDID);
      case 5: return DecodeBytes(r, name, &p.Metadata);
      default: return json::ReadUintField(r, name, &p.Fee);
    }
  });
}

constexpr std::string_view kIdentityRegisterNames[] = {"inputs",   "outputs",       "did", "public_key",
                                                       "key_type", "document_hash", "fee"};
bool DecodeInto(Reader& r, IdentityRegister& p) {
  return DecodeObject(r, "data", kIdentityRegisterNames, [&](int i, std::string_view name) {
    switch (i) {
      case 0: return DecodeList(r, name, &p.Inputs);
      case 1: return DecodeList(r, name, &p.Outputs);
      case 2: return json::ReadTextField(r, name, &p.DID);
      case 3: return DecodeBytes(r, name, &p.PublicKey);
      case 4: return json::ReadUintField(r, name, &p.KeyType);
      case 5: return DecodeHash(r, name, &p.DocumentHash);
      default: return json::ReadUintField(r, name, &p.Fee);
    }
  });
}

constexpr std::string_view kTransactionNames[] = {"version", "type",      "timestamp",
                                                  "data",    "signature", "tx_hash"};
bool DecodeInto(Reader& r, Transaction& tx) {
  return DecodeObject(r, "transaction", kTransactionNames, [&](int i, std::string_view name) {
    switch (i) {
      case 0: return json::ReadUintField(r, name, &tx.Version);
      case 1: return json::ReadUintField(r, name, &tx.Type);
      case 2: return json::ReadUintField(r, name, &tx.Timestamp);
      case 3: return DecodeData(r, &tx.Data);
      case 4: return DecodeBytes(r, name, &tx.Signature);
      default: return DecodeHash(r, name, &tx.TxHash);
    }
  });
}

constexpr std::string_view kHeaderNames[] = {"Version", "PrevBlockHash", "MerkleRoot", "Timestamp",
                                             "Difficulty", "Nonce", "Height", "TxCount"};
bool DecodeInto(Reader& r, BlockHeader& h) {
  return DecodeObject(r, "Header", kHeaderNames, [&](int i, std::string_view name) {
    switch (i) {
      case 0: return json::ReadUintField(r, name, &h.Version);
      case 1: return DecodeHash(r, name, &h.PrevBlockHash);
      case 2: return DecodeHash(r, name, &h.MerkleRoot);
      case 3: return json::ReadUintField(r, name, &h.Timestamp);
      case 4: return json::ReadUintField(r, name, &h.Difficulty);
      case 5: return json::ReadUintField(r, name, &h.Nonce);
      case 6: return json::ReadUintField(r, name, &h.Height);
      default: return json::ReadUintField(r, name, &h.TxCount);
    }
  });
}

constexpr std::string_view kSealNames[] = {"Producer", "Signature"};
// A null or absent seal leaves the block unsealed; a seal without a
// signature is refused, since nothing could verify it.
bool DecodeSeal(Reader& r, std::optional<BlockSeal>* out) {
  if (r.TryNull()) {
    out->reset();
    return true;
  }
  if (!r.ok()) return false;
  BlockSeal seal;
  ByteList signature;
  const bool ok = DecodeObject(r, "Seal", kSealNames, [&](int i, std::string_view name) {
    if (i == 0) return json::ReadUintField(r, name, &seal.Producer);
    return DecodeBytes(r, name, &signature);
  });
  if (!ok) return false;
  if (!signature) return r.Fail("block seal has no signature");
  seal.Signature = std::move(*signature);
  *out = std::move(seal);
  return true;
}

constexpr std::string_view kBlockNames[] = {"Header", "Transactions", "Seal"};
bool DecodeInto(Reader& r, Block& b) {
  return DecodeObject(r, "block", kBlockNames, [&](int i, std::string_view name) {
    if (i == 0) return DecodeInto(r, b.Header);
    if (i == 2) return DecodeSeal(r, &b.Seal);
    return DecodeList(r, name, &b.Transactions);
  });
}

constexpr std::string_view kUTXONames[] = {"tx_hash",  "output_index", "amount",  "script_pubkey",
                                           "key_type", "block_height", "is_spent"};
bool DecodeInto(Reader& r, UTXO& u) {
  return DecodeObject(r, "utxo", kUTXONames, [&](int i, std::string_view name) {
    switch (i) {
      case 0: return DecodeHash(r, name, &u.TxHash);
      case 1: return json::ReadUintField(r, name, &u.OutputIndex);
      case 2: return json::ReadUintField(r, name, &u.Amount);
      case 3: return DecodeBytes(r, name, &u.ScriptPubKey);
      case 4: return json::ReadUintField(r, name, &u.KeyType);
      case 5: return json::ReadUintField(r, name, &u.BlockHeight);
      default: return json::ReadBoolField(r, name, &u.IsSpent);
    }
  });
}

constexpr std::string_view kDIDDocumentNames[] = {"did",           "public_key",         "key_type",
                                                  "document_hash", "registration_tx_id", "block_height",
                                                  "timestamp"};
bool DecodeInto(Reader& r, DIDDocument& d) {
  return DecodeObject(r, "did document", kDIDDocumentNames, [&](int i, std::string_view name) {
    switch (i) {
      case 0: return json::ReadTextField(r, name, &d.DID);
      case 1: return DecodeBytes(r, name, &d.PublicKey);
      case 2: return json::ReadUintField(r, name, &d.KeyType);
      case 3: return DecodeHash(r, name, &d.DocumentHash);
      case 4: return DecodeHash(r, name, &d.RegistrationTxID);
      case 5: return json::ReadUintField(r, name, &d.BlockHeight);
      default: return json::ReadUintField(r, name, &d.Timestamp);
    }
  });
}

constexpr std::string_view kProofNames[] = {"proof_hash",   "proof_type",   "identity_did", "metadata",
                                            "anchor_tx_id", "block_height", "timestamp",    "expires_at"};
bool DecodeInto(Reader& r, Proof& p) {
  return DecodeObject(r, "proof", kProofNames, [&](int i, std::string_view name) {
    switch (i) {
      case 0: return DecodeHash(r, name, &p.ProofHash);
      case 1: return json::ReadUintField(r, name, &p.ProofType);
      case 2: return json::ReadTextField(r, name, &p.IdentityDID);
      case 3: return DecodeBytes(r, name, &p.Metadata);
      case 4: return DecodeHash(r, name, &p.AnchorTxID);
      case 5: return json::ReadUintField(r, name, &p.BlockHeight);
      case 6: return json::ReadUintField(r, name, &p.Timestamp);
      default: return json::ReadUintField(r, name, &p.ExpiresAt);
    }
  });
}

template <typename T>
Result<T> DecodeWhole(std::string_view json, size_t budget) {
  Reader r(json, budget);
  Result<T> out{T{}};  // built in place (see json::Parse)
  if (!DecodeInto(r, *out) || !r.Finish()) return r.status().error();
  return out;
}

// ---------------------------------------------------------------------------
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

// True when the encoding nests deeper than `limit` levels.
bool DeeperThan(const Value& v, int limit) {
  if (!v.is_array() && !v.is_object()) return false;
  if (limit == 0) return true;
  if (v.is_array()) {
    for (const Value& e : v.as_array()) {
      if (DeeperThan(e, limit - 1)) return true;
    }
    return false;
  }
  for (const auto& [k, e] : v.as_object()) {
    if (DeeperThan(e, limit - 1)) return true;
  }
  return false;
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

bool RecordFrom(const Value& v, TxInput& in) {
  return ObjectFrom(v, kTxInputNames, [&](int i, const Value& m) {
    switch (i) {
      case 0: return HashFrom(m, &in.PrevTxHash);
      case 1: return UintFrom(m, &in.OutputIndex);
      case 2: return BytesFrom(m, &in.Signature);
      default: return BytesFrom(m, &in.PublicKey);
    }
  });
}

bool RecordFrom(const Value& v, TxOutput& o) {
  return ObjectFrom(v, kTxOutputNames, [&](int i, const Value& m) {
    switch (i) {
      case 0: return UintFrom(m, &o.Amount);
      case 1: return BytesFrom(m, &o.ScriptPubKey);
      default: return UintFrom(m, &o.KeyType);
    }
  });
}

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

bool RecordFrom(const Value& v, Transfer& p) {
  return ObjectFrom(v, kTransferNames, [&](int i, const Value& m) {
    switch (i) {
      case 0: return ListFrom(m, &p.Inputs);
      case 1: return ListFrom(m, &p.Outputs);
      default: return UintFrom(m, &p.Fee);
    }
  });
}

bool RecordFrom(const Value& v, Coinbase& p) {
  return ObjectFrom(v, kCoinbaseNames, [&](int i, const Value& m) {
    switch (i) {
      case 0: return ListFrom(m, &p.Outputs);
      case 1: return UintFrom(m, &p.BlockHeight);
      default: return BytesFrom(m, &p.ExtraData);
    }
  });
}

bool RecordFrom(const Value& v, ProofAnchor& p) {
  return ObjectFrom(v, kProofAnchorNames, [&](int i, const Value& m) {
    switch (i) {
      case 0: return ListFrom(m, &p.Inputs);
      case 1: return ListFrom(m, &p.Outputs);
      case 2: return HashFrom(m, &p.ProofHash);
      case 3: return UintFrom(m, &p.ProofType);
      case 4: return TextFrom(m, &p.IdentityDID);
      case 5: return BytesFrom(m, &p.Metadata);
      default: return UintFrom(m, &p.Fee);
    }
  });
}

bool RecordFrom(const Value& v, IdentityRegister& p) {
  return ObjectFrom(v, kIdentityRegisterNames, [&](int i, const Value& m) {
    switch (i) {
      case 0: return ListFrom(m, &p.Inputs);
      case 1: return ListFrom(m, &p.Outputs);
      case 2: return TextFrom(m, &p.DID);
      case 3: return BytesFrom(m, &p.PublicKey);
      case 4: return UintFrom(m, &p.KeyType);
      case 5: return HashFrom(m, &p.DocumentHash);
      default: return UintFrom(m, &p.Fee);
    }
  });
}

}  // namespace

std::string Encode(const Block& b) {
  std::string out;
  // Most of a block is its transactions; a rough size saves regrowth.
  out.reserve(512 + (b.Transactions ? b.Transactions->size() * 512 : 0));
  Append(out, b);
  return out;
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

void AppendEncoded(std::string& out, const Block& b) { Append(out, b); }
void AppendEncoded(std::string& out, const Transaction& tx) { Append(out, tx); }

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
  if (DeeperThan(value, Reader::kMaxDepth)) return std::nullopt;
  Record rec{};
  if (!RecordFrom(value, rec)) return std::nullopt;
  return rec;
}

template std::optional<Transfer> RecordFromValue<Transfer>(const json::Value&);
template std::optional<Coinbase> RecordFromValue<Coinbase>(const json::Value&);
template std::optional<ProofAnchor> RecordFromValue<ProofAnchor>(const json::Value&);
template std::optional<IdentityRegister> RecordFromValue<IdentityRegister>(const json::Value&);

Result<uint64_t> DecodeBlockHeight(std::string_view json) {
  Reader r(json);
  uint64_t height = 0;
  Kind k;
  if (!r.Peek(&k)) return r.status().error();
  if (k == Kind::Null) {
    if (!r.ReadNull() || !r.Finish()) return r.status().error();
    return height;
  }
  const bool ok = DecodeObject(r, "block", kBlockNames, [&](int i, std::string_view) {
    if (i != 0) return r.SkipValue();
    return DecodeObject(r, "Header", kHeaderNames, [&](int j, std::string_view name) {
      if (j == 6) return json::ReadUintField(r, name, &height);
      return r.SkipValue();
    });
  });
  if (!ok || !r.Finish()) return r.status().error();
  return height;
}

}  // namespace vlt::ledger
