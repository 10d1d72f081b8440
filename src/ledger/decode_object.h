// The member walk of the ledger codec's decoders (decode.cpp, the full
// decode; height_scan.cpp, the height alone): an object read member by member
// and each member matched to its field by the record's table of names.
// Internal to the codec's own files.
//
// Thread-safety: pure functions over the caller's reader.
#pragma once

#include "json/fields.h"
#include "json/reader.h"

#include <cstddef>
#include <span>
#include <string_view>

namespace vlt::ledger::codec {

// Decodes an object member by member; `field(index, name)` decodes the
// value of a known member.
template <typename F>
bool DecodeObject(json::Reader& r, std::string_view what, std::span<const std::string_view> names,
                  F&& field) {
  json::Kind k;
  if (!r.Peek(&k)) return false;
  if (k == json::Kind::Null) return r.ReadNull();
  if (k != json::Kind::Object) return json::FailWrongKind(r, k, what);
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

}  // namespace vlt::ledger::codec
