#include "crypto/keccak.h"

#include <immintrin.h>

#include <cstring>

namespace vlt::crypto {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

inline uint64_t Rol(uint64_t x, unsigned n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

}  // namespace

namespace {

// The permutation's body, compiled twice below: for the baseline CPU and
// with BMI1/BMI2 (and-not and non-destructive rotations, which save a move
// or a not in most of the 25 lane updates of each round).
[[gnu::always_inline]] inline void Rounds(std::array<uint64_t, 25>& state) {
  // Lane (x, y) lives at state[x + 5y]; aXY below is lane x + 5y as a
  // two-digit index. The rounds are written out lane by lane so the whole
  // state stays in registers.
  uint64_t a00 = state[0], a01 = state[1], a02 = state[2], a03 = state[3], a04 = state[4];
  uint64_t a05 = state[5], a06 = state[6], a07 = state[7], a08 = state[8], a09 = state[9];
  uint64_t a10 = state[10], a11 = state[11], a12 = state[12], a13 = state[13], a14 = state[14];
  uint64_t a15 = state[15], a16 = state[16], a17 = state[17], a18 = state[18], a19 = state[19];
  uint64_t a20 = state[20], a21 = state[21], a22 = state[22], a23 = state[23], a24 = state[24];
  for (int round = 0; round < 24; ++round) {
    // theta
    const uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
    const uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    const uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
    const uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    const uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    const uint64_t d0 = c4 ^ Rol(c1, 1);
    const uint64_t d1 = c0 ^ Rol(c2, 1);
    const uint64_t d2 = c1 ^ Rol(c3, 1);
    const uint64_t d3 = c2 ^ Rol(c4, 1);
    const uint64_t d4 = c3 ^ Rol(c0, 1);
    // rho and pi: bXY receives the rotated lane that pi moves to (x, y).
    const uint64_t b00 = a00 ^ d0;
    const uint64_t b10 = Rol(a01 ^ d1, 1);
    const uint64_t b20 = Rol(a02 ^ d2, 62);
    const uint64_t b05 = Rol(a03 ^ d3, 28);
    const uint64_t b15 = Rol(a04 ^ d4, 27);
    const uint64_t b16 = Rol(a05 ^ d0, 36);
    const uint64_t b01 = Rol(a06 ^ d1, 44);
    const uint64_t b11 = Rol(a07 ^ d2, 6);
    const uint64_t b21 = Rol(a08 ^ d3, 55);
    const uint64_t b06 = Rol(a09 ^ d4, 20);
    const uint64_t b07 = Rol(a10 ^ d0, 3);
    const uint64_t b17 = Rol(a11 ^ d1, 10);
    const uint64_t b02 = Rol(a12 ^ d2, 43);
    const uint64_t b12 = Rol(a13 ^ d3, 25);
    const uint64_t b22 = Rol(a14 ^ d4, 39);
    const uint64_t b23 = Rol(a15 ^ d0, 41);
    const uint64_t b08 = Rol(a16 ^ d1, 45);
    const uint64_t b18 = Rol(a17 ^ d2, 15);
    const uint64_t b03 = Rol(a18 ^ d3, 21);
    const uint64_t b13 = Rol(a19 ^ d4, 8);
    const uint64_t b14 = Rol(a20 ^ d0, 18);
    const uint64_t b24 = Rol(a21 ^ d1, 2);
    const uint64_t b09 = Rol(a22 ^ d2, 61);
    const uint64_t b19 = Rol(a23 ^ d3, 56);
    const uint64_t b04 = Rol(a24 ^ d4, 14);
    // chi, row by row; iota
    a00 = b00 ^ (~b01 & b02) ^ kRoundConstants[round];
    a01 = b01 ^ (~b02 & b03);
    a02 = b02 ^ (~b03 & b04);
    a03 = b03 ^ (~b04 & b00);
    a04 = b04 ^ (~b00 & b01);
    a05 = b05 ^ (~b06 & b07);
    a06 = b06 ^ (~b07 & b08);
    a07 = b07 ^ (~b08 & b09);
    a08 = b08 ^ (~b09 & b05);
    a09 = b09 ^ (~b05 & b06);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
  }
  state = {a00, a01, a02, a03, a04, a05, a06, a07, a08, a09, a10, a11, a12,
           a13, a14, a15, a16, a17, a18, a19, a20, a21, a22, a23, a24};
}

void PermuteBaseline(std::array<uint64_t, 25>& state) { Rounds(state); }

__attribute__((target("bmi,bmi2"))) void PermuteBmi(std::array<uint64_t, 25>& state) { Rounds(state); }

// One state in the low lane of 128-bit registers, on AVX-512VL: rotations
// in one instruction, theta's five-way xor in two and chi in one, with 32
// registers for the 25 lanes. Faster than the scalar build although half of
// each register is idle.
#define VLT_KECCAK_VL __attribute__((target("avx2,avx512f,avx512vl")))

VLT_KECCAK_VL inline __m128i LoadLane(const std::array<uint64_t, 25>& s, size_t i) {
  return _mm_cvtsi64_si128(static_cast<long long>(s[i]));
}
VLT_KECCAK_VL inline void StoreLane(std::array<uint64_t, 25>& s, size_t i, __m128i v) {
  s[i] = static_cast<uint64_t>(_mm_cvtsi128_si64(v));
}
VLT_KECCAK_VL inline __m128i Xor3Vl(__m128i a, __m128i b, __m128i c) { return _mm_ternarylogic_epi64(a, b, c, 0x96); }
VLT_KECCAK_VL inline __m128i ChiVl(__m128i a, __m128i b, __m128i c) { return _mm_ternarylogic_epi64(a, b, c, 0xd2); }

VLT_KECCAK_VL void PermuteVl(std::array<uint64_t, 25>& state) {
  __m128i a00 = LoadLane(state, 0), a01 = LoadLane(state, 1), a02 = LoadLane(state, 2), a03 = LoadLane(state, 3), a04 = LoadLane(state, 4);
  __m128i a05 = LoadLane(state, 5), a06 = LoadLane(state, 6), a07 = LoadLane(state, 7), a08 = LoadLane(state, 8), a09 = LoadLane(state, 9);
  __m128i a10 = LoadLane(state, 10), a11 = LoadLane(state, 11), a12 = LoadLane(state, 12), a13 = LoadLane(state, 13), a14 = LoadLane(state, 14);
  __m128i a15 = LoadLane(state, 15), a16 = LoadLane(state, 16), a17 = LoadLane(state, 17), a18 = LoadLane(state, 18), a19 = LoadLane(state, 19);
  __m128i a20 = LoadLane(state, 20), a21 = LoadLane(state, 21), a22 = LoadLane(state, 22), a23 = LoadLane(state, 23), a24 = LoadLane(state, 24);
  #pragma GCC unroll 2
  for (int round = 0; round < 24; ++round) {
    const __m128i c0 = Xor3Vl(Xor3Vl(a00, a05, a10), a15, a20);
    const __m128i c1 = Xor3Vl(Xor3Vl(a01, a06, a11), a16, a21);
    const __m128i c2 = Xor3Vl(Xor3Vl(a02, a07, a12), a17, a22);
    const __m128i c3 = Xor3Vl(Xor3Vl(a03, a08, a13), a18, a23);
    const __m128i c4 = Xor3Vl(Xor3Vl(a04, a09, a14), a19, a24);
    const __m128i d0 = _mm_xor_si128(c4, _mm_rol_epi64(c1, 1));
    const __m128i d1 = _mm_xor_si128(c0, _mm_rol_epi64(c2, 1));
    const __m128i d2 = _mm_xor_si128(c1, _mm_rol_epi64(c3, 1));
    const __m128i d3 = _mm_xor_si128(c2, _mm_rol_epi64(c4, 1));
    const __m128i d4 = _mm_xor_si128(c3, _mm_rol_epi64(c0, 1));
    const __m128i b00 = _mm_xor_si128(a00, d0);
    const __m128i b01 = _mm_rol_epi64(_mm_xor_si128(a06, d1), 44);
    const __m128i b02 = _mm_rol_epi64(_mm_xor_si128(a12, d2), 43);
    const __m128i b03 = _mm_rol_epi64(_mm_xor_si128(a18, d3), 21);
    const __m128i b04 = _mm_rol_epi64(_mm_xor_si128(a24, d4), 14);
    const __m128i e00 = ChiVl(b00, b01, b02);
    const __m128i e01 = ChiVl(b01, b02, b03);
    const __m128i e02 = ChiVl(b02, b03, b04);
    const __m128i e03 = ChiVl(b03, b04, b00);
    const __m128i e04 = ChiVl(b04, b00, b01);
    const __m128i b05 = _mm_rol_epi64(_mm_xor_si128(a03, d3), 28);
    const __m128i b06 = _mm_rol_epi64(_mm_xor_si128(a09, d4), 20);
    const __m128i b07 = _mm_rol_epi64(_mm_xor_si128(a10, d0), 3);
    const __m128i b08 = _mm_rol_epi64(_mm_xor_si128(a16, d1), 45);
    const __m128i b09 = _mm_rol_epi64(_mm_xor_si128(a22, d2), 61);
    const __m128i e05 = ChiVl(b05, b06, b07);
    const __m128i e06 = ChiVl(b06, b07, b08);
    const __m128i e07 = ChiVl(b07, b08, b09);
    const __m128i e08 = ChiVl(b08, b09, b05);
    const __m128i e09 = ChiVl(b09, b05, b06);
    const __m128i b10 = _mm_rol_epi64(_mm_xor_si128(a01, d1), 1);
    const __m128i b11 = _mm_rol_epi64(_mm_xor_si128(a07, d2), 6);
    const __m128i b12 = _mm_rol_epi64(_mm_xor_si128(a13, d3), 25);
    const __m128i b13 = _mm_rol_epi64(_mm_xor_si128(a19, d4), 8);
    const __m128i b14 = _mm_rol_epi64(_mm_xor_si128(a20, d0), 18);
    const __m128i e10 = ChiVl(b10, b11, b12);
    const __m128i e11 = ChiVl(b11, b12, b13);
    const __m128i e12 = ChiVl(b12, b13, b14);
    const __m128i e13 = ChiVl(b13, b14, b10);
    const __m128i e14 = ChiVl(b14, b10, b11);
    const __m128i b15 = _mm_rol_epi64(_mm_xor_si128(a04, d4), 27);
    const __m128i b16 = _mm_rol_epi64(_mm_xor_si128(a05, d0), 36);
    const __m128i b17 = _mm_rol_epi64(_mm_xor_si128(a11, d1), 10);
    const __m128i b18 = _mm_rol_epi64(_mm_xor_si128(a17, d2), 15);
    const __m128i b19 = _mm_rol_epi64(_mm_xor_si128(a23, d3), 56);
    const __m128i e15 = ChiVl(b15, b16, b17);
    const __m128i e16 = ChiVl(b16, b17, b18);
    const __m128i e17 = ChiVl(b17, b18, b19);
    const __m128i e18 = ChiVl(b18, b19, b15);
    const __m128i e19 = ChiVl(b19, b15, b16);
    const __m128i b20 = _mm_rol_epi64(_mm_xor_si128(a02, d2), 62);
    const __m128i b21 = _mm_rol_epi64(_mm_xor_si128(a08, d3), 55);
    const __m128i b22 = _mm_rol_epi64(_mm_xor_si128(a14, d4), 39);
    const __m128i b23 = _mm_rol_epi64(_mm_xor_si128(a15, d0), 41);
    const __m128i b24 = _mm_rol_epi64(_mm_xor_si128(a21, d1), 2);
    const __m128i e20 = ChiVl(b20, b21, b22);
    const __m128i e21 = ChiVl(b21, b22, b23);
    const __m128i e22 = ChiVl(b22, b23, b24);
    const __m128i e23 = ChiVl(b23, b24, b20);
    const __m128i e24 = ChiVl(b24, b20, b21);
    a00 = _mm_xor_si128(e00, _mm_cvtsi64_si128(static_cast<long long>(kRoundConstants[round])));
    a01 = e01; a02 = e02; a03 = e03; a04 = e04; a05 = e05;
    a06 = e06; a07 = e07; a08 = e08; a09 = e09; a10 = e10;
    a11 = e11; a12 = e12; a13 = e13; a14 = e14; a15 = e15;
    a16 = e16; a17 = e17; a18 = e18; a19 = e19; a20 = e20;
    a21 = e21; a22 = e22; a23 = e23; a24 = e24;
  }
  StoreLane(state, 0, a00); StoreLane(state, 1, a01); StoreLane(state, 2, a02); StoreLane(state, 3, a03); StoreLane(state, 4, a04);
  StoreLane(state, 5, a05); StoreLane(state, 6, a06); StoreLane(state, 7, a07); StoreLane(state, 8, a08); StoreLane(state, 9, a09);
  StoreLane(state, 10, a10); StoreLane(state, 11, a11); StoreLane(state, 12, a12); StoreLane(state, 13, a13); StoreLane(state, 14, a14);
  StoreLane(state, 15, a15); StoreLane(state, 16, a16); StoreLane(state, 17, a17); StoreLane(state, 18, a18); StoreLane(state, 19, a19);
  StoreLane(state, 20, a20); StoreLane(state, 21, a21); StoreLane(state, 22, a22); StoreLane(state, 23, a23); StoreLane(state, 24, a24);
}

bool HasBmi() {
  static const bool has = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  return has;
}

bool HasAvx512Vl() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("avx512vl");
  return has;
}

}  // namespace

void KeccakF1600(std::array<uint64_t, 25>& state) {
  if (HasAvx512Vl()) {
    PermuteVl(state);
  } else if (HasBmi()) {
    PermuteBmi(state);
  } else {
    PermuteBaseline(state);
  }
}

std::vector<KeccakVariant> KeccakF1600Variants() {
  std::vector<KeccakVariant> out = {{"baseline", PermuteBaseline}};
  if (HasBmi()) out.push_back({"bmi", PermuteBmi});
  if (HasAvx512Vl()) out.push_back({"avx512vl", PermuteVl});
  return out;
}

namespace {
// The state is little-endian lanes; x86-64 and every target we build for is
// little-endian, so byte i of the state is byte i of the lane array.
inline uint8_t* StateBytes(std::array<uint64_t, 25>& s) { return reinterpret_cast<uint8_t*>(s.data()); }
}  // namespace

template <size_t Rate>
void Shake<Rate>::Absorb(std::span<const uint8_t> data) {
  uint8_t* st = StateBytes(s_);
  size_t i = 0;
  while (i < data.size()) {
    if (pos_ == 0 && data.size() - i >= Rate) {
      for (size_t j = 0; j < Rate / 8; ++j) {
        uint64_t lane;
        std::memcpy(&lane, data.data() + i + 8 * j, 8);
        s_[j] ^= lane;
      }
      KeccakF1600(s_);
      i += Rate;
      continue;
    }
    size_t take = std::min(Rate - pos_, data.size() - i);
    for (size_t j = 0; j < take; ++j) st[pos_ + j] ^= data[i + j];
    pos_ += take;
    i += take;
    if (pos_ == Rate) {
      KeccakF1600(s_);
      pos_ = 0;
    }
  }
}

template <size_t Rate>
void Shake<Rate>::Finalize() {
  uint8_t* st = StateBytes(s_);
  st[pos_] ^= 0x1f;  // SHAKE domain bits 1111 and the first pad bit
  st[Rate - 1] ^= 0x80;
  KeccakF1600(s_);
  pos_ = 0;
  squeezing_ = true;
}

template <size_t Rate>
void Shake<Rate>::Squeeze(std::span<uint8_t> out) {
  if (!squeezing_) Finalize();
  const uint8_t* st = StateBytes(s_);
  size_t i = 0;
  while (i < out.size()) {
    if (pos_ == Rate) {
      KeccakF1600(s_);
      pos_ = 0;
    }
    size_t take = std::min(Rate - pos_, out.size() - i);
    std::memcpy(out.data() + i, st + pos_, take);
    pos_ += take;
    i += take;
  }
}

template <size_t Rate>
void Shake<Rate>::SqueezeBlocks(uint8_t* out, size_t nblocks) {
  if (!squeezing_) Finalize();
  // Align to a block boundary first so blocks stay whole.
  if (pos_ != 0 && pos_ != Rate) {
    Squeeze(std::span<uint8_t>(out, nblocks * Rate));
    return;
  }
  for (size_t b = 0; b < nblocks; ++b) {
    if (pos_ == Rate) KeccakF1600(s_);
    std::memcpy(out + b * Rate, StateBytes(s_), Rate);
    pos_ = Rate;
  }
}

template class Shake<168>;
template class Shake<136>;

}  // namespace vlt::crypto
