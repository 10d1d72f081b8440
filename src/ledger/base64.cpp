#include "ledger/base64.h"

#include <array>

namespace vlt::ledger {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

void AppendBase64(std::string& out, std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  const size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  char* o = out.data() + start;
  const uint8_t* p = bytes.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = kAlphabet[(v >> 6) & 0x3F];
    o[3] = kAlphabet[v & 0x3F];
    o += 4;
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = '=';
    o[3] = '=';
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = kAlphabet[(v >> 6) & 0x3F];
    o[3] = '=';
  }
}

std::string Base64Encode(std::span<const uint8_t> bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

bool Base64Decode(std::string_view text, Bytes* out) {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out->resize(n / 4 * 3 + 3);
  uint8_t* o = out->data();
  size_t i = 0;
  // Fast path: whole groups of four alphabet characters.
  for (; i + 4 <= n; i += 4) {
    const uint32_t a = kDecode[t[i]], b = kDecode[t[i + 1]], c = kDecode[t[i + 2]], d = kDecode[t[i + 3]];
    if (((a | b | c | d) & 0xC0) != 0) break;  // some character is no digit
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
    o += 3;
  }
  // The rest, one character at a time: line breaks, padding, the last group.
  uint32_t quad[4] = {};
  int q = 0;
  bool secondPad = false;  // "xx=" seen, one more '=' must follow
  bool done = false;       // padding complete, only line breaks may follow
  for (; i < n; ++i) {
    const unsigned char ch = t[i];
    if (ch == '\r' || ch == '\n') continue;
    if (done) return false;
    if (ch == '=') {
      if (q == 2 && !secondPad) {
        secondPad = true;
      } else if (q == 2) {
        *o++ = static_cast<uint8_t>((quad[0] << 2) | (quad[1] >> 4));
        done = true;
      } else if (q == 3) {
        *o++ = static_cast<uint8_t>((quad[0] << 2) | (quad[1] >> 4));
        *o++ = static_cast<uint8_t>((quad[1] << 4) | (quad[2] >> 2));
        done = true;
      } else {
        return false;
      }
      continue;
    }
    if (secondPad) return false;
    const uint32_t v = kDecode[ch];
    if (v == kInvalid) return false;
    quad[q++] = v;
    if (q == 4) {
      const uint32_t w = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      o[0] = static_cast<uint8_t>(w >> 16);
      o[1] = static_cast<uint8_t>(w >> 8);
      o[2] = static_cast<uint8_t>(w);
      o += 3;
      q = 0;
    }
  }
  if (!done && (q != 0 || secondPad)) return false;
  out->resize(static_cast<size_t>(o - out->data()));
  return true;
}

}  // namespace vlt::ledger
