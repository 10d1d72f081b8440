#include "ledger/base64.h"

#include <immintrin.h>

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

// Encodes 24 bytes into 32 characters per step with AVX2 while at least 28
// bytes are left (each half of a step reads 16 bytes to use 12); returns
// how many input bytes it encoded, always a multiple of 3.
//
// Each 128-bit half takes 12 bytes, four groups of three [a b c]. A shuffle
// makes each group the 32-bit word whose bytes are b a c b: its low 16 bits
// hold a:b, with the first digit in bits 15..10 and the second in 9..4, and
// its high 16 bits hold b:c, with the third digit in 11..6 and the fourth in
// 5..0. Masking each digit's bits and multiplying per 16-bit lane (the high
// half of the product for the first and third, the low half for the second
// and fourth) moves every digit into a byte of its own, in output order.
// The digits then become characters by adding an offset that depends on
// their range, looked up with one more shuffle.
__attribute__((target("avx2"))) size_t EncodeAvx2(const uint8_t* p, size_t n, char* o) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i highMask = _mm256_set1_epi32(0x0FC0FC00);
  const __m256i highMul = _mm256_set1_epi32(0x04000040);
  const __m256i lowMask = _mm256_set1_epi32(0x003F03F0);
  const __m256i lowMul = _mm256_set1_epi32(0x01000010);
  // Offset from digit to character, by range: 26..51 (index 0), 52..61
  // (1..10), 62 (11), 63 (12), 0..25 (13).
  const __m256i offsets = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0,  //
                                           71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  size_t i = 0;
  for (; i + 28 <= n; i += 24, o += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 12));
    const __m256i in = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    const __m256i digits =
        _mm256_or_si256(_mm256_mulhi_epu16(_mm256_and_si256(in, highMask), highMul),
                        _mm256_mullo_epi16(_mm256_and_si256(in, lowMask), lowMul));
    __m256i range = _mm256_subs_epu8(digits, _mm256_set1_epi8(51));
    range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), digits),
                                                    _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(digits, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), chars);
  }
  return i;
}

// Decodes 32 characters into 24 bytes per step with AVX2, while at least 32
// characters are left and every one of them is in the alphabet; returns how
// many characters it decoded (a multiple of 32), leaving the step with a
// line break, padding or any other byte to the scalar decoder. `o` must
// have room for 24 bytes per step.
//
// Validity: each high nibble names a class of characters, and each low
// nibble the classes in which it is not in the alphabet (high nibble 2: only
// B and F, '+' and '/'; 3: 0-9; 4 and 6: 1-F; 5 and 7: 0-A; the others: none,
// which covers every byte from 0x80 up). The digit is the character plus an
// offset chosen by its high nibble, '/' told apart from '+' by comparison.
// Pairs of digits are then joined into 12 bits and pairs of those into 24
// by two multiply-adds, and the three low bytes of each 32-bit word are
// gathered in output order.
__attribute__((target("avx2"))) size_t DecodeAvx2(const unsigned char* t, size_t n, uint8_t* o) {
  const __m256i invalidForLow = _mm256_setr_epi8(
      0x0B, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x07, 0x15, 0x17, 0x17, 0x17, 0x15,  //
      0x0B, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x07, 0x15, 0x17, 0x17, 0x17, 0x15);
  const __m256i classOfHigh = _mm256_setr_epi8(
      0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  //
      0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01);
  // By high nibble, with '/' moved to index 1: '/' +16, '+' +19, digits +4,
  // upper case -65, lower case -71.
  const __m256i offsetOfHigh = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                                0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i join12 = _mm256_set1_epi32(0x01400140);
  const __m256i join24 = _mm256_set1_epi32(0x00011000);
  const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  size_t i = 0;
  for (; i + 32 <= n; i += 32, o += 24) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + i));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    const __m256i low = _mm256_and_si256(in, nibble);
    const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(invalidForLow, low),
                                         _mm256_shuffle_epi8(classOfHigh, high));
    if (!_mm256_testz_si256(bad, bad)) break;
    const __m256i index = _mm256_add_epi8(high, _mm256_cmpeq_epi8(in, slash));
    const __m256i digits = _mm256_add_epi8(in, _mm256_shuffle_epi8(offsetOfHigh, index));
    const __m256i words = _mm256_madd_epi16(_mm256_maddubs_epi16(digits, join12), join24);
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, gather), lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return i;
}

// Whether this CPU runs EncodeAvx2 and DecodeAvx2, asked once.
bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

}  // namespace

void AppendBase64(std::string& out, std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  const size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  char* o = out.data() + start;
  const uint8_t* p = bytes.data();
  size_t i = 0;
  if (n >= 28 && HaveAvx2()) {
    i = EncodeAvx2(p, n, o);
    o += i / 3 * 4;
  }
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
  if (n >= 32 && HaveAvx2()) {
    i = DecodeAvx2(t, n, o);
    o += i / 4 * 3;
  }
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
