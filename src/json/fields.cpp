/*
 * Decodes the reader's next JSON value into one typed field. Each field reader has Expect check
 * the value's kind before it parses, and integers must also fit their range. Errors are recorded
 * in the Reader, which keeps the first.
 */
#include "json/fields.h"

#include <fmt/format.h>

namespace vlt::json {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

bool FailWrongKind(Reader& r, Kind k, std::string_view field) {
  return r.Fail(fmt::format("cannot decode {} into field {}", KindName(k), field));
}

// Exact matches are tried over all names first, so with names "ID" and "id" the key "id" gives 1,
// not 0.
int FieldIndex(std::string_view key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (KeyEqualFold(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// Peeks at the next value: true with *proceed set when it is of kind `want`;
// null is consumed and leaves the field as it was.
bool Expect(Reader& r, Kind want, std::string_view field, bool* proceed) {
  *proceed = false;
  Kind k;
  if (!r.Peek(&k)) return false;
  if (k == Kind::Null) return r.ReadNull();
  if (k != want) return FailWrongKind(r, k, field);
  *proceed = true;
  return true;
}

}  // namespace

bool ReadTextField(Reader& r, std::string_view field, std::string* out) {
  bool proceed;
  // ok() tells the two early exits apart: true after a null, with *out untouched, false after a
  // failure.
  if (!Expect(r, Kind::String, field, &proceed) || !proceed) return r.ok();
  return r.ReadString(out);
}

bool ReadBoolField(Reader& r, std::string_view field, bool* out) {
  bool proceed;
  if (!Expect(r, Kind::Bool, field, &proceed) || !proceed) return r.ok();
  return r.ReadBool(out);
}

bool ReadIntField(Reader& r, std::string_view field, int64_t* out) {
  bool proceed;
  if (!Expect(r, Kind::Number, field, &proceed) || !proceed) return r.ok();
  std::string_view raw;
  if (!r.ReadNumber(&raw)) return false;
  // Takes plain integers only: 1.0 and 1e3 are valid JSON numbers but are refused here.
  if (!ParseInt(raw, out)) {
    return r.Fail(fmt::format("cannot decode number {} into 64-bit signed field {}", raw, field));
  }
  return true;
}

bool ReadUintField(Reader& r, std::string_view field, unsigned bits, uint64_t* out) {
  bool proceed;
  if (!Expect(r, Kind::Number, field, &proceed) || !proceed) return r.ok();
  // Shifting a 64-bit value by 64 is undefined, hence the separate case; 8 bits give 255.
  const uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  std::string_view raw;
  if (!r.ReadPlainUint(max, out, &raw)) {
    // Either the syntax was bad and the error is already recorded, or a well-formed number does
    // not fit, such as 300 in 8 bits, and raw holds its text.
    if (!r.ok()) return false;
    return r.Fail(
        fmt::format("cannot decode number {} into {}-bit unsigned field {}", raw, bits, field));
  }
  return true;
}

}  // namespace vlt::json
