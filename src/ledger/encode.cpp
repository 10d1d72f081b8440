// Encoding of every ledger record into its one JSON form (see codec.h), and
// the maker's hash form of a transaction (admission.h).
#include "ledger/codec.h"

#include "json/writer.h"
#include "ledger/admission.h"
#include "ledger/base64.h"
#include "ledger/codec_fields.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vlt::ledger {
namespace {

using codec::Fields;
using codec::IsRecordList;
using codec::kIsOptionalSeal;
using codec::kIsUint;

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

}  // namespace vlt::ledger
