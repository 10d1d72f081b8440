// Standard base64 (RFC 4648 alphabet with + and /, '=' padding), the form of
// byte lists in the ledger's JSON.
//
// Thread-safety: pure functions.
#pragma once

#include "ledger/records.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vlt::ledger {

// Appends the padded encoding of `bytes` (no line breaks).
void AppendBase64(std::string& out, std::span<const uint8_t> bytes);
std::string Base64Encode(std::span<const uint8_t> bytes);

// Decodes padded standard base64 into `out` (replacing its contents).
// Carriage returns and line feeds anywhere in the text are skipped; any other
// byte outside the alphabet, missing or misplaced padding, or text after the
// padding fails. Unused low bits of the last group are not checked.
bool Base64Decode(std::string_view text, Bytes* out);

}  // namespace vlt::ledger
