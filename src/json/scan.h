// Byte scanners for the JSON reader and writer (internal to src/json).
//
// Strings dominate the ledger's JSON (base64 keys and signatures of several
// kilobytes), so both directions look for the next byte that needs attention
// sixteen bytes at a time where SSE2 is available. Hashes, written as arrays
// of 32 small numbers, come next; their elements are found the same way.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vlt::json::scan {

// Number of leading bytes of [p, p+n) that a string writer copies unchanged:
// printable ASCII other than ", \, <, > and &.
inline size_t PlainForWrite(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed compare: bytes >= 0x80 are negative, so one test finds both
    // control bytes and non-ASCII bytes.
    __m128i m = _mm_cmplt_epi8(x, space);
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, quote));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, backslash));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, lt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, gt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, amp));
    const int bits = _mm_movemask_epi8(m);
    if (bits != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
  }
  return i;
}

// Number of leading bytes of [p, p+n) that a string reader takes unchanged:
// ASCII other than ", \ and control bytes.
inline size_t PlainForRead(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_cmplt_epi8(x, space);
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, quote));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, backslash));
    const int bits = _mm_movemask_epi8(m);
    if (bits != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return i;
}

// Where the digits, commas and closing brackets are among the 128 bytes at
// p (all of which must be readable): bit i of word i / 64 stands for p[i].
// Lets a reader of a compact number array find every element at once
// rather than one after the other.
struct ArrayMarks {
  uint64_t digits[2] = {0, 0};
  uint64_t zeros[2] = {0, 0};  // the digit 0
  uint64_t commas[2] = {0, 0};
  uint64_t closes[2] = {0, 0};
};
inline ArrayMarks MarkArray128(const char* p) {
  ArrayMarks m;
#if defined(__SSE2__)
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i close = _mm_set1_epi8(']');
  const __m128i belowZero = _mm_set1_epi8('0' - 1);
  const __m128i aboveNine = _mm_set1_epi8('9' + 1);
  for (int c = 0; c < 8; ++c) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * c));
    // Signed compares: bytes >= 0x80 are negative, so never digits.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, belowZero), _mm_cmplt_epi8(x, aboveNine));
    const int shift = 16 * (c % 4);
    const auto bits = [](__m128i v) { return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(v))); };
    m.digits[c / 4] |= bits(digit) << shift;
    m.zeros[c / 4] |= bits(_mm_cmpeq_epi8(x, zero)) << shift;
    m.commas[c / 4] |= bits(_mm_cmpeq_epi8(x, comma)) << shift;
    m.closes[c / 4] |= bits(_mm_cmpeq_epi8(x, close)) << shift;
  }
#else
  for (int i = 0; i < 128; ++i) {
    const uint64_t bit = uint64_t{1} << (i % 64);
    if (p[i] >= '0' && p[i] <= '9') m.digits[i / 64] |= bit;
    if (p[i] == '0') m.zeros[i / 64] |= bit;
    if (p[i] == ',') m.commas[i / 64] |= bit;
    if (p[i] == ']') m.closes[i / 64] |= bit;
  }
#endif
  return m;
}

}  // namespace vlt::json::scan
