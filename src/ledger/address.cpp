/*
 * Converts between public keys and checksummed address text. Going out, Address hashes the key,
 * AddressOfKeyHash puts the key type before the regrouped digest, and Bech32mEncode adds the
 * checksum. Coming back, ParseAddress applies the stricter address rules, hands the text to
 * Bech32mDecode for the checksum, then regroups the bits into the digest. Both directions share
 * one alphabet and one checksum routine, so a change to either alters which addresses are
 * accepted.
 */
#include "ledger/address.h"

#include "crypto/hash.h"

#include <algorithm>
#include <array>

namespace vlt::ledger {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
// The checksum state of a valid string ends at this value. Plain bech32 ends at 1 instead, which
// is why its strings fail here.
constexpr uint32_t kBech32mConst = 0x2bc830a3;
constexpr size_t kMaxLength = 90;
constexpr size_t kChecksumLength = 6;
// Data groups of an address: the key type, then 256 digest bits in 52 groups.
constexpr size_t kAddressDataGroups = 1 + 52;

// Value of each bech32 character, -1 for characters outside the alphabet.
// Upper-case letters map like their lower-case forms; callers decide case.
constexpr std::array<int8_t, 128> kCharValue = [] {
  std::array<int8_t, 128> t{};
  t.fill(-1);
  for (size_t i = 0; i < kCharset.size(); ++i) {
    const char c = kCharset[i];
    t[static_cast<unsigned char>(c)] = static_cast<int8_t>(i);
    if (c >= 'a' && c <= 'z') t[static_cast<unsigned char>(c - 'a' + 'A')] = static_cast<int8_t>(i);
  }
  return t;
}();

// Keeps a 30-bit checksum state: the five bits pushed out at the top choose which generators are
// mixed back in. Because the state is passed in and returned, hrp, data and checksum can be fed in
// separate calls as if they were one sequence.
uint32_t polymod(std::span<const uint8_t> values, uint32_t chk) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                       0x2a1462b3};
  for (uint8_t v : values) {
    const uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// The checksum state after the expanded hrp (high bits, a zero, low bits).
uint32_t hrpState(std::string_view hrp) {
  std::vector<uint8_t> expanded;
  expanded.reserve(hrp.size() * 2 + 1);
  // Splitting each character lets all its bits enter a checksum built on 5-bit values: 'v' (118)
  // gives 3 here and 22 in the low-bits pass.
  for (char c : hrp) expanded.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) >> 5));
  expanded.push_back(0);
  for (char c : hrp) expanded.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) & 31));
  return polymod(expanded, 1);
}

// `hrp` must be lower case; `dataWithChecksum` holds 5-bit groups.
bool checksumValid(std::string_view hrp, std::span<const uint8_t> dataWithChecksum) {
  return polymod(dataWithChecksum, hrpState(hrp)) == kBech32mConst;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::vector<uint8_t>> ConvertBits(std::span<const uint8_t> in, int fromBits,
                                                int toBits, bool pad) {
  std::vector<uint8_t> out;
  out.reserve((in.size() * static_cast<size_t>(fromBits) + static_cast<size_t>(toBits) - 1) /
              static_cast<size_t>(toBits));
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t maxv = (1u << toBits) - 1;
  for (uint8_t v : in) {
    if ((v >> fromBits) != 0) return std::nullopt;
    acc = ((acc << fromBits) | v) & 0xffffff;  // only the last < 2 groups matter
    bits += fromBits;
    while (bits >= toBits) {
      bits -= toBits;
      out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
    }
  }
  // Encoding 32 bytes leaves 256 - 51 * 5 = 1 bit, which becomes the top bit of a 52nd group.
  // Decoding those 52 groups gives 260 bits: 32 bytes and 4 spare bits, which must be zero, or
  // several strings would stand for one digest.
  if (pad) {
    if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (toBits - bits)) & maxv));
  } else if (bits >= fromBits || ((acc << (toBits - bits)) & maxv) != 0) {
    return std::nullopt;
  }
  return out;
}

Result<std::string> Bech32mEncode(std::string_view hrp, std::span<const uint8_t> data) {
  if (hrp.empty() || hrp.size() > 83) return Errorf("bech32m: hrp length {} not in 1..83", hrp.size());
  for (char c : hrp) {
    if (c < 33 || c > 126 || (c >= 'A' && c <= 'Z')) {
      return Error("bech32m: hrp must be lower-case printable ASCII");
    }
  }
  if (hrp.size() + 1 + data.size() + kChecksumLength > kMaxLength) {
    return Error("bech32m: encoding would exceed 90 characters");
  }
  std::string out;
  out.reserve(hrp.size() + 1 + data.size() + kChecksumLength);
  out.append(hrp);
  out.push_back('1');
  for (uint8_t v : data) {
    // This test also keeps the index within the 32 characters of kCharset.
    if (v > 31) return Errorf("bech32m: data value {} does not fit 5 bits", v);
    out.push_back(kCharset[v]);
  }
  const std::array<uint8_t, kChecksumLength> zeros{};
  // Six zero groups hold the checksum's place. The XOR gives the 30 bits that, put there instead,
  // bring the final state to kBech32mConst, as checksumValid expects; they are written highest
  // group first.
  const uint32_t mod = polymod(zeros, polymod(data, hrpState(hrp))) ^ kBech32mConst;
  for (size_t i = 0; i < kChecksumLength; ++i) {
    out.push_back(kCharset[(mod >> (5 * (kChecksumLength - 1 - i))) & 31]);
  }
  return out;
}

Result<Bech32Parts> Bech32mDecode(std::string_view text) {
  if (text.size() > kMaxLength) return Errorf("bech32m: {} characters (at most 90)", text.size());
  bool hasLower = false;
  bool hasUpper = false;
  for (char c : text) {
    // Besides refusing unprintable text, this keeps later kCharValue indexes below the table's 128
    // entries.
    if (c < 33 || c > 126) return Error("bech32m: character out of range");
    hasLower = hasLower || (c >= 'a' && c <= 'z');
    hasUpper = hasUpper || (c >= 'A' && c <= 'Z');
  }
  if (hasLower && hasUpper) return Error("bech32m: mixed case");
  // The last '1' is the separator because the data alphabet has no '1', while an hrp may contain
  // one.
  const size_t sep = text.rfind('1');
  if (sep == std::string_view::npos) return Error("bech32m: no separator");
  if (sep == 0) return Error("bech32m: empty hrp");
  if (text.size() - sep - 1 < kChecksumLength) return Error("bech32m: checksum too short");
  Bech32Parts parts;
  parts.Hrp.reserve(sep);
  for (char c : text.substr(0, sep)) parts.Hrp.push_back(lower(c));
  std::vector<uint8_t> data;
  data.reserve(text.size() - sep - 1);
  for (char c : text.substr(sep + 1)) {
    const int8_t v = kCharValue[static_cast<unsigned char>(c)];
    if (v < 0) return Errorf("bech32m: invalid data character '{}'", c);
    data.push_back(static_cast<uint8_t>(v));
  }
  // The checksum is computed over its own six groups too, so it is tested before they are cut off.
  if (!checksumValid(parts.Hrp, data)) return Error("bech32m: bad checksum");
  data.resize(data.size() - kChecksumLength);
  parts.Data = std::move(data);
  return parts;
}

Result<std::string> Address(uint8_t keyType, std::span<const uint8_t> publicKey) {
  if (keyType > KeyTypeEd25519) return Errorf("unknown key type: {}", keyType);
  return AddressOfKeyHash(keyType, crypto::HashSHA3_256(publicKey));
}

Result<std::string> AddressOfKeyHash(uint8_t keyType, const Hash32& keyHash) {
  if (keyType > KeyTypeEd25519) return Errorf("unknown key type: {}", keyType);
  std::vector<uint8_t> data;
  data.reserve(kAddressDataGroups);
  data.push_back(keyType);
  // Using the result without a test relies on ConvertBits being unable to fail here: each byte
  // fits 8 bits and padding is on.
  const auto groups = ConvertBits(keyHash, 8, 5, true);
  data.insert(data.end(), groups->begin(), groups->end());
  return Bech32mEncode(kAddressPrefix, data);
}

Result<AddressParts> ParseAddress(std::string_view text) {
  if (text.empty()) return Error("address is empty");
  bool hasLower = false;
  bool hasUpper = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c < 33 || c > 126) return Errorf("address contains an invalid character at position {}", i);
    hasLower = hasLower || (c >= 'a' && c <= 'z');
    hasUpper = hasUpper || (c >= 'A' && c <= 'Z');
  }
  if (hasUpper) {
    return Error(hasLower ? "address mixes upper and lower case" : "address must be lower case");
  }
  const size_t sep = text.rfind('1');
  if (sep == std::string_view::npos || text.substr(0, sep) != kAddressPrefix) {
    return Error("address must start with \"vlt1\"");
  }
  // Characters are checked before the length, so a letter outside the alphabet is named even when
  // the count is wrong too.
  for (char c : text.substr(sep + 1)) {
    if (kCharValue[static_cast<unsigned char>(c)] < 0) {
      return Errorf("address contains '{}', which no address can hold", c);
    }
  }
  if (text.size() != kAddressLength) {
    return Errorf("wrong address length: {} characters (expected {})", text.size(), kAddressLength);
  }
  // Range, case, separator, alphabet and length have passed by now, so a checksum mismatch is the
  // one failure left. Of the 63 characters, 4 are prefix and 6 checksum, so Data holds 53 groups
  // and data[0] exists.
  auto decoded = Bech32mDecode(text);
  if (!decoded.ok()) return Error("bad address checksum");
  const std::vector<uint8_t>& data = decoded->Data;
  if (data[0] > KeyTypeEd25519) return Errorf("address names an unknown key type: {}", data[0]);
  const auto program = ConvertBits(std::span(data).subspan(1), 5, 8, false);
  if (!program || program->size() != 32) return Error("address has invalid padding");
  AddressParts parts;
  parts.KeyType = data[0];
  std::copy(program->begin(), program->end(), parts.Program.begin());
  return parts;
}

// Runs the full parse, checksum included, and drops the error text.
std::optional<uint8_t> AddressKeyType(std::string_view address) {
  auto parts = ParseAddress(address);
  if (!parts.ok()) return std::nullopt;
  return parts->KeyType;
}

}  // namespace vlt::ledger
