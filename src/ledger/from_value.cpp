// Typed payload records read from a generic JSON value, as the decoder would
// read the value's encoding (see RecordFromValue in codec.h).
#include "ledger/codec.h"

#include "json/fields.h"
#include "json/reader.h"
#include "json/utf8.h"
#include "json/value.h"
#include "json/writer.h"
#include "ledger/base64.h"
#include "ledger/codec_fields.h"

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vlt::ledger {
namespace {

using codec::Fields;
using codec::IsRecordList;
using codec::kIsUint;
using json::Kind;
using json::Reader;

// Typed records straight from a generic payload
//
// Reads a dynamic value exactly as the decoder (decode.cpp) would read its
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

}  // namespace vlt::ledger
