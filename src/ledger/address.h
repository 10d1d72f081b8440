// Key-derived addresses and the bech32m text encoding they use.
//
// An address names who may spend an output: the key type and the SHA3-256
// digest of the spender's public key, written as a bech32m string with the
// human-readable part "vlt". The data part is one 5-bit group holding the key
// type, then the 32 digest bytes regrouped into 5-bit groups (zero-padded),
// then the six-group checksum: always 63 lower-case characters.
//
// An output's ScriptPubKey holds the address text and is matched byte for
// byte, so only the canonical lower-case form can ever be spent; ParseAddress
// therefore refuses upper-case text instead of folding it.
//
// Thread-safety: pure functions.
#pragma once

#include "base/result.h"
#include "ledger/records.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::ledger {

inline constexpr std::string_view kAddressPrefix = "vlt";
// Characters in every address: "vlt", "1", 53 data groups, 6 checksum groups.
inline constexpr size_t kAddressLength = 63;

// A bech32m string split into its parts; `Data` holds 5-bit groups (0..31)
// without the checksum.
struct Bech32Parts {
  std::string Hrp;  // lower case
  std::vector<uint8_t> Data;
};

// Encodes `hrp` (1..83 printable ASCII characters, lower case) and 5-bit
// groups as a lower-case bech32m string. Inputs outside those ranges are a
// caller error and give an error value.
Result<std::string> Bech32mEncode(std::string_view hrp, std::span<const uint8_t> data);

// Decodes any bech32m string under the generic rules: at most 90 characters,
// printable ASCII, not mixed case, a non-empty hrp before the last '1', at
// least six data characters from the bech32 alphabet, and a valid bech32m
// checksum. A string with a plain (non-m) bech32 checksum is refused.
Result<Bech32Parts> Bech32mDecode(std::string_view text);

// Regroups bits, most significant first: 8-bit bytes to 5-bit groups with
// zero padding (pad=true), or 5-bit groups back to bytes, refusing leftover
// bits that are non-zero or make up a whole group (pad=false). Nothing when
// an input value does not fit `fromBits`, or the padding is invalid.
std::optional<std::vector<uint8_t>> ConvertBits(std::span<const uint8_t> in, int fromBits,
                                                int toBits, bool pad);

// The address of a public key of a known key type (0, 1 or 2); an error
// "unknown key type: <code>" otherwise. The key's length is not checked against
// its type.
Result<std::string> Address(uint8_t keyType, std::span<const uint8_t> publicKey);
// The same from the key's SHA3-256 digest, for callers that hashed many keys
// at once: Address(t, k) == AddressOfKeyHash(t, HashSHA3_256(k)), errors
// included.
Result<std::string> AddressOfKeyHash(uint8_t keyType, const Hash32& keyHash);

// What an address names.
struct AddressParts {
  uint8_t KeyType = 0;
  Hash32 Program{};  // SHA3-256 of the public key
  friend bool operator==(const AddressParts&, const AddressParts&) = default;
};

// Parses address text; the errors are meant for a person typing an address
// ("bad address checksum", "address must start with \"vlt1\"", ...).
Result<AddressParts> ParseAddress(std::string_view text);

// The key type an address names, when the text is a valid address.
std::optional<uint8_t> AddressKeyType(std::string_view address);

}  // namespace vlt::ledger
