// Keccak-f[1600] and the SHAKE128/SHAKE256 extendable-output functions
// (FIPS 202), with incremental squeezing, which OpenSSL 3.0 cannot do and the
// rejection samplers of ML-DSA and Falcon need.
//
// Thread-safety: a Shake object is a plain value owned by one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vlt::crypto {

// Runs the fastest build of the permutation this CPU has.
void KeccakF1600(std::array<uint64_t, 25>& state);

// Every build of the permutation this CPU can run, portable first; all give
// the same result. For tests and benchmarks.
struct KeccakVariant {
  const char* name;
  void (*permute)(std::array<uint64_t, 25>& state);
};
std::vector<KeccakVariant> KeccakF1600Variants();

// Tests and benchmarks: KeccakF1600 runs `permute` (one of the variants'
// functions) from now on, on every thread; nullptr restores the fastest.
void UseKeccakF1600Variant(void (*permute)(std::array<uint64_t, 25>& state));

// Eight states side by side, word w of state j at states[8w + j] (200
// words, 64-byte aligned). Only where KeccakF1600x8Available(): these use
// AVX-512 instructions unconditionally.
//
// KeccakF1600x8 permutes all eight; KeccakF1600x8Low4 only states 0..3, for
// less than the full width when states 4..7 are idle (left unchanged).
bool KeccakF1600x8Available();
void KeccakF1600x8(uint64_t* states);
void KeccakF1600x8Low4(uint64_t* states);

// Tests and benchmarks: with false, KeccakF1600x8Available() says no from
// now on, on every thread, so that callers take their one-state path as on
// a CPU without AVX-512; true restores the CPU's answer. ML-DSA, which makes
// its own choice of kernels, is not affected.
void UseKeccakF1600x8(bool enabled);

// rate in bytes: 168 for SHAKE128, 136 for SHAKE256.
template <size_t Rate>
class Shake {
 public:
  static constexpr size_t kRate = Rate;
  // Absorb may be called any number of times before the first Squeeze.
  void Absorb(std::span<const uint8_t> data);
  // Squeeze may be called any number of times; outputs concatenate to the
  // XOF output stream.
  void Squeeze(std::span<uint8_t> out);
  // Squeezes whole blocks of kRate bytes (fast path for samplers).
  void SqueezeBlocks(uint8_t* out, size_t nblocks);

 private:
  void Finalize();
  std::array<uint64_t, 25> s_{};
  size_t pos_ = 0;         // absorb: bytes in current block; squeeze: bytes used
  bool squeezing_ = false;
};

using Shake128 = Shake<168>;
using Shake256 = Shake<136>;

extern template class Shake<168>;
extern template class Shake<136>;

}  // namespace vlt::crypto
