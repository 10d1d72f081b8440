// The JSON text writer: appends compact JSON to a std::string.
//
// This is the one place where strings are escaped and numbers formatted, so
// every encoder in the node (ledger records, RPC results, peer messages)
// writes byte-identical text for the same value:
//
// - Strings: `"` and `\` as \" and \\; 0x0A, 0x0D, 0x09 as \n, \r, \t; other
//   bytes below 0x20 as \u00xx (lowercase hex); <, >, & as \u003c, \u003e,
//   \u0026; U+2028 and U+2029 as \u2028 and \u2029; each byte that is not part
//   of a valid UTF-8 sequence as \ufffd; everything else as its bytes.
// - Doubles: the shortest text that reads back as the same double, plain when
//   the value is 0 or 1e-6 <= |x| < 1e21, otherwise in exponent form with a
//   sign and no leading zeros in the exponent (1e+21, 1e-7, 5e-324).
//   Non-finite values cannot be written in JSON and come out as null.
// - Objects of a dynamic value: members in ascending byte order of the key.
//
// Thread-safety: pure functions.
#pragma once

#include "json/value.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vlt::json {

// Appends `text` as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view text);
// Appends a double in its shortest round-trip form (see above).
void AppendNumber(std::string& out, double value);
// Appends an unsigned integer in plain decimal.
void AppendUint(std::string& out, uint64_t value);
// Appends a signed integer in plain decimal.
void AppendInt(std::string& out, int64_t value);
// Appends a dynamic value, objects with sorted keys.
void AppendValue(std::string& out, const Value& value);

// The compact JSON text of a dynamic value.
std::string Encode(const Value& value);

}  // namespace vlt::json
