#include "crypto/keccak.h"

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

bool HasBmi() {
  static const bool has = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  return has;
}

}  // namespace

void KeccakF1600(std::array<uint64_t, 25>& state) {
  if (HasBmi()) {
    PermuteBmi(state);
  } else {
    PermuteBaseline(state);
  }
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
