// Byte scanners for the JSON reader and writer (internal to src/json).
//
// Strings dominate the ledger's JSON (base64 keys and signatures of several
// kilobytes), so both directions look for the next byte that needs attention
// sixteen bytes at a time where SSE2 is available.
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

}  // namespace vlt::json::scan
