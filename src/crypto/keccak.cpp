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

void KeccakF1600(std::array<uint64_t, 25>& a) {
  // Lane (x, y) lives at a[x + 5y]. Rho offsets and the pi permutation are
  // unrolled per lane.
  for (int round = 0; round < 24; ++round) {
    uint64_t c[5], d[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ Rol(c[(x + 1) % 5], 1);
    for (int i = 0; i < 25; ++i) a[i] ^= d[i % 5];

    uint64_t b[25];
    b[0] = a[0];
    b[10] = Rol(a[1], 1);
    b[20] = Rol(a[2], 62);
    b[5] = Rol(a[3], 28);
    b[15] = Rol(a[4], 27);
    b[16] = Rol(a[5], 36);
    b[1] = Rol(a[6], 44);
    b[11] = Rol(a[7], 6);
    b[21] = Rol(a[8], 55);
    b[6] = Rol(a[9], 20);
    b[7] = Rol(a[10], 3);
    b[17] = Rol(a[11], 10);
    b[2] = Rol(a[12], 43);
    b[12] = Rol(a[13], 25);
    b[22] = Rol(a[14], 39);
    b[23] = Rol(a[15], 41);
    b[8] = Rol(a[16], 45);
    b[18] = Rol(a[17], 15);
    b[3] = Rol(a[18], 21);
    b[13] = Rol(a[19], 8);
    b[14] = Rol(a[20], 18);
    b[24] = Rol(a[21], 2);
    b[9] = Rol(a[22], 61);
    b[19] = Rol(a[23], 56);
    b[4] = Rol(a[24], 14);

    for (int y = 0; y < 25; y += 5) {
      for (int x = 0; x < 5; ++x) a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    }
    a[0] ^= kRoundConstants[round];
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
