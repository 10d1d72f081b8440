// Typed field decoders shared by the record codecs (ledger records, peer
// messages): each reads the next value of a `Reader` into one field.
//
// The rules are the same for every record: a member selects its field by its
// exact key, or failing that by the key equal once letter case is ignored
// (`FieldIndex`); null leaves the field as it was; a value of another JSON
// kind than the field's fails the reader with "cannot decode <kind> into
// field <name>"; a number that does not fit the field fails it with "cannot
// decode number <text> into <N>-bit unsigned|signed field <name>".
//
// Each function returns false once the reader has failed (see
// `Reader::status`). Thread-safety: pure functions over the caller's reader.
#pragma once

#include "json/reader.h"

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace vlt::json {

// "null", "boolean", "number", "string", "array" or "object".
const char* KindName(Kind k);

// Fails `r` with "cannot decode <kind> into field <field>"; returns false.
bool FailWrongKind(Reader& r, Kind k, std::string_view field);

// Index in `names` of the field `key` selects, or -1 for an unknown member.
int FieldIndex(std::string_view key, std::span<const std::string_view> names);

bool ReadTextField(Reader& r, std::string_view field, std::string* out);
bool ReadBoolField(Reader& r, std::string_view field, bool* out);
bool ReadIntField(Reader& r, std::string_view field, int64_t* out);
// An unsigned integer of `bits` bits at most (8 to 64), as a plain integer
// without sign, fraction or exponent.
bool ReadUintField(Reader& r, std::string_view field, unsigned bits, uint64_t* out);

template <typename U>
bool ReadUintField(Reader& r, std::string_view field, U* out) {
  static_assert(std::numeric_limits<U>::is_integer && !std::numeric_limits<U>::is_signed);
  uint64_t v = *out;
  if (!ReadUintField(r, field, std::numeric_limits<U>::digits, &v)) return false;
  *out = static_cast<U>(v);
  return true;
}

}  // namespace vlt::json
