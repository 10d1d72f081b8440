#include "crypto/keccak.h"

#include <immintrin.h>

#include <atomic>
#include <cstring>

#include "crypto/keccak_rounds.h"

namespace vlt::crypto {
namespace {

// One state in 64-bit integers, for the baseline CPU and, with BMI1/BMI2,
// with and-not and non-destructive rotations, which save a move or a not in
// most of the 25 lane updates of each round.
struct ScalarOps {
  using Lane = uint64_t;
  [[gnu::always_inline]] static Lane Load(const uint64_t* s, size_t i) { return s[i]; }
  [[gnu::always_inline]] static void Store(uint64_t* s, size_t i, Lane v) { s[i] = v; }
  [[gnu::always_inline]] static Lane Xor(Lane a, Lane b) { return a ^ b; }
  [[gnu::always_inline]] static Lane Xor5(Lane a, Lane b, Lane c, Lane d, Lane e) { return a ^ b ^ c ^ d ^ e; }
  template <unsigned N>
  [[gnu::always_inline]] static Lane Rol(Lane v) {
    return (v << N) | (v >> (64 - N));
  }
  [[gnu::always_inline]] static Lane Chi(Lane a, Lane b, Lane c) { return a ^ (~b & c); }
  [[gnu::always_inline]] static Lane XorConstant(Lane v, uint64_t k) { return v ^ k; }
};

void PermuteBaseline(std::array<uint64_t, 25>& state) { VLT_KECCAK_PERMUTE(ScalarOps, state.data()); }

__attribute__((target("bmi,bmi2"))) void PermuteBmi(std::array<uint64_t, 25>& state) {
  VLT_KECCAK_PERMUTE(ScalarOps, state.data());
}

// One state in the low lane of 128-bit registers, on AVX-512VL: rotations
// in one instruction, theta's five-way xor in two and chi in one, with 32
// registers for the 25 lanes. Faster than the scalar build although half of
// each register is idle.
#define VLT_KECCAK_VL __attribute__((target("avx2,avx512f,avx512vl"), always_inline))

// 0x96 is a ^ b ^ c; 0xd2 is a ^ (~b & c).
struct Vl128Ops {
  using Lane = __m128i;
  VLT_KECCAK_VL static Lane Load(const uint64_t* s, size_t i) { return _mm_cvtsi64_si128(static_cast<long long>(s[i])); }
  VLT_KECCAK_VL static void Store(uint64_t* s, size_t i, Lane v) { s[i] = static_cast<uint64_t>(_mm_cvtsi128_si64(v)); }
  VLT_KECCAK_VL static Lane Xor(Lane a, Lane b) { return _mm_xor_si128(a, b); }
  VLT_KECCAK_VL static Lane Xor5(Lane a, Lane b, Lane c, Lane d, Lane e) {
    return _mm_ternarylogic_epi64(_mm_ternarylogic_epi64(a, b, c, 0x96), d, e, 0x96);
  }
  template <unsigned N>
  VLT_KECCAK_VL static Lane Rol(Lane v) {
    return _mm_rol_epi64(v, N);
  }
  VLT_KECCAK_VL static Lane Chi(Lane a, Lane b, Lane c) { return _mm_ternarylogic_epi64(a, b, c, 0xd2); }
  VLT_KECCAK_VL static Lane XorConstant(Lane v, uint64_t k) {
    return _mm_xor_si128(v, _mm_cvtsi64_si128(static_cast<long long>(k)));
  }
};

__attribute__((target("avx2,avx512f,avx512vl"))) void PermuteVl(std::array<uint64_t, 25>& state) {
  VLT_KECCAK_PERMUTE(Vl128Ops, state.data());
}

// Eight states in 512-bit registers, word w of state j at st[8w + j], with
// the same AVX-512 operations as Vl128Ops.
#define VLT_KECCAK_512 __attribute__((target("avx2,avx512f,avx512vl"), always_inline))

struct Avx512x8Ops {
  using Lane = __m512i;
  VLT_KECCAK_512 static Lane Load(const uint64_t* s, size_t i) { return _mm512_load_si512(s + 8 * i); }
  VLT_KECCAK_512 static void Store(uint64_t* s, size_t i, Lane v) { _mm512_store_si512(s + 8 * i, v); }
  VLT_KECCAK_512 static Lane Xor(Lane a, Lane b) { return _mm512_xor_si512(a, b); }
  VLT_KECCAK_512 static Lane Xor5(Lane a, Lane b, Lane c, Lane d, Lane e) {
    return _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(a, b, c, 0x96), d, e, 0x96);
  }
  // The all-lanes mask form: GCC 12 warns about the unmasked form's
  // undefined pass-through operand. Both give the same unmasked instruction.
  template <unsigned N>
  VLT_KECCAK_512 static Lane Rol(Lane v) {
    return _mm512_maskz_rol_epi64(static_cast<__mmask8>(0xff), v, N);
  }
  VLT_KECCAK_512 static Lane Chi(Lane a, Lane b, Lane c) {
    return _mm512_ternarylogic_epi64(a, b, c, 0xd2);
  }
  VLT_KECCAK_512 static Lane XorConstant(Lane v, uint64_t k) {
    return _mm512_xor_si512(v, _mm512_set1_epi64(static_cast<long long>(k)));
  }
};

// The first four of those eight states alone, in 256-bit registers.
struct Avx512x8Low4Ops {
  using Lane = __m256i;
  VLT_KECCAK_512 static Lane Load(const uint64_t* s, size_t i) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(s + 8 * i));
  }
  VLT_KECCAK_512 static void Store(uint64_t* s, size_t i, Lane v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(s + 8 * i), v);
  }
  VLT_KECCAK_512 static Lane Xor(Lane a, Lane b) { return _mm256_xor_si256(a, b); }
  VLT_KECCAK_512 static Lane Xor5(Lane a, Lane b, Lane c, Lane d, Lane e) {
    return _mm256_ternarylogic_epi64(_mm256_ternarylogic_epi64(a, b, c, 0x96), d, e, 0x96);
  }
  template <unsigned N>
  VLT_KECCAK_512 static Lane Rol(Lane v) {
    return _mm256_rol_epi64(v, N);
  }
  VLT_KECCAK_512 static Lane Chi(Lane a, Lane b, Lane c) {
    return _mm256_ternarylogic_epi64(a, b, c, 0xd2);
  }
  VLT_KECCAK_512 static Lane XorConstant(Lane v, uint64_t k) {
    return _mm256_xor_si256(v, _mm256_set1_epi64x(static_cast<long long>(k)));
  }
};

bool HasBmi() {
  static const bool has = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  return has;
}

bool HasAvx512Vl() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("avx512vl");
  return has;
}

std::atomic<void (*)(std::array<uint64_t, 25>&)> gForced{nullptr};
std::atomic<bool> gX8Disabled{false};

}  // namespace

bool KeccakF1600x8Available() { return HasAvx512Vl() && !gX8Disabled.load(std::memory_order_relaxed); }

void UseKeccakF1600x8(bool enabled) { gX8Disabled.store(!enabled, std::memory_order_relaxed); }

__attribute__((target("avx2,avx512f,avx512vl"))) void KeccakF1600x8(uint64_t* states) {
  VLT_KECCAK_PERMUTE(Avx512x8Ops, states);
}

__attribute__((target("avx2,avx512f,avx512vl"))) void KeccakF1600x8Low4(uint64_t* states) {
  VLT_KECCAK_PERMUTE(Avx512x8Low4Ops, states);
}

void KeccakF1600(std::array<uint64_t, 25>& state) {
  if (auto* forced = gForced.load(std::memory_order_relaxed)) {
    forced(state);
  } else if (HasAvx512Vl()) {
    PermuteVl(state);
  } else if (HasBmi()) {
    PermuteBmi(state);
  } else {
    PermuteBaseline(state);
  }
}

void UseKeccakF1600Variant(void (*permute)(std::array<uint64_t, 25>& state)) {
  gForced.store(permute, std::memory_order_relaxed);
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
