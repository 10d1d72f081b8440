// Hex text for key files, producer entries and the wallet's command
// arguments.
//
// Thread-safety: pure functions.
#pragma once

#include "ledger/records.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vlt::keys {

// Lowercase hex, two digits per byte.
std::string ToHex(std::span<const uint8_t> bytes);
// Upper- or lower-case hex digits to bytes; nothing on an odd length or a
// character that is not a hex digit.
std::optional<ledger::Bytes> FromHex(std::string_view text);
// Exactly 64 hex digits to a 32-byte hash.
std::optional<ledger::Hash32> HashFromHex(std::string_view text);

}  // namespace vlt::keys
