#include "crypto/mldsa44_keccak.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vlt::crypto::mldsa44 {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// Rotation offsets of rho, by lane index x + 5y.
constexpr unsigned kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                               25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// pi moves lane (x, y) to (y, 2x + 3y).
constexpr size_t PiTarget(size_t i) {
  const size_t x = i % 5, y = i / 5;
  return y + 5 * ((2 * x + 3 * y) % 5);
}

template <unsigned N>
inline uint64_t Rol(uint64_t v) {
  if constexpr (N == 0) {
    return v;
  } else {
    return (v << N) | (v >> (64 - N));
  }
}

// One round on lanes held in locals. The index sequences make every lane
// index and rotation a compile-time constant, so the compiler keeps the 25
// lanes in registers instead of an array in memory.
template <size_t... I>
inline void Round(uint64_t (&a)[25], uint64_t rc, std::index_sequence<I...>) {
  uint64_t c[5], d[5], b[25];
#pragma GCC unroll 5
  for (size_t x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
  for (size_t x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ Rol<1>(c[(x + 1) % 5]);
  ((b[PiTarget(I)] = Rol<kRho[I]>(a[I] ^ d[I % 5])), ...);
  ((a[I] = b[I] ^ (~b[I - I % 5 + (I % 5 + 1) % 5] & b[I - I % 5 + (I % 5 + 2) % 5])), ...);
  a[0] ^= rc;
}

}  // namespace

void Permute(uint64_t state[25]) {
  uint64_t a[25];
  std::memcpy(a, state, sizeof a);
  for (int round = 0; round < 24; ++round) {
    Round(a, kRoundConstants[round], std::make_index_sequence<25>{});
  }
  std::memcpy(state, a, sizeof a);
}

// The state is little-endian lanes; every target we build for is
// little-endian, so byte i of the stream is byte i of the lane array.
template <size_t Rate>
void Sponge<Rate>::Absorb(std::span<const uint8_t> data) {
  auto* st = reinterpret_cast<uint8_t*>(s_);
  size_t i = 0;
  while (i < data.size()) {
    if (pos_ == 0 && data.size() - i >= Rate) {
      for (size_t j = 0; j < Rate / 8; ++j) {
        uint64_t lane;
        std::memcpy(&lane, data.data() + i + 8 * j, 8);
        s_[j] ^= lane;
      }
      Permute(s_);
      i += Rate;
      continue;
    }
    const size_t take = std::min(Rate - pos_, data.size() - i);
    for (size_t j = 0; j < take; ++j) st[pos_ + j] ^= data[i + j];
    pos_ += take;
    i += take;
    if (pos_ == Rate) {
      Permute(s_);
      pos_ = 0;
    }
  }
}

template <size_t Rate>
void Sponge<Rate>::Finalize() {
  auto* st = reinterpret_cast<uint8_t*>(s_);
  st[pos_] ^= 0x1f;  // SHAKE domain bits 1111, then the first bit of pad10*1
  st[Rate - 1] ^= 0x80;
  pos_ = Rate;  // the first Squeeze permutes
  squeezing_ = true;
}

template <size_t Rate>
void Sponge<Rate>::Squeeze(std::span<uint8_t> out) {
  if (!squeezing_) Finalize();
  const auto* st = reinterpret_cast<const uint8_t*>(s_);
  size_t i = 0;
  while (i < out.size()) {
    if (pos_ == Rate) {
      Permute(s_);
      pos_ = 0;
    }
    const size_t take = std::min(Rate - pos_, out.size() - i);
    std::memcpy(out.data() + i, st + pos_, take);
    pos_ += take;
    i += take;
  }
}

template <size_t Rate>
void Sponge<Rate>::SqueezeBlocks(uint8_t* out, size_t nblocks) {
  if (!squeezing_) Finalize();
  if (pos_ != Rate) {  // mid-block: fall back to the byte stream
    Squeeze(std::span<uint8_t>(out, nblocks * Rate));
    return;
  }
  for (size_t b = 0; b < nblocks; ++b) {
    Permute(s_);
    std::memcpy(out + b * Rate, s_, Rate);
  }
}

template <size_t Rate>
void Sponge<Rate>::Wipe() {
  OPENSSL_cleanse(s_, sizeof s_);
  pos_ = 0;
  squeezing_ = false;
}

template class Sponge<168>;
template class Sponge<136>;

}  // namespace vlt::crypto::mldsa44
