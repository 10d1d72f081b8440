// The Keccak sponge as ML-DSA-44 uses it: SHAKE128 (matrix expansion) and
// SHAKE256 (every other hash), with a fully unrolled permutation that keeps
// the state in registers, and a four-way permutation for CPUs with AVX2 that
// expands four matrix entries at once.
//
// Thread-safety: a Sponge is a plain value owned by one thread; the free
// functions are stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vlt::crypto::mldsa44 {

// Keccak-f[1600] on 25 little-endian lanes, lane (x, y) at index x + 5y.
void Permute(uint64_t state[25]);

// Four independent Keccak-f[1600] states, interleaved: lane i of state j is
// states[4 * i + j]. Only valid when the CPU supports AVX2.
void Permute4xAvx2(uint64_t states[100]);

// SHAKE128 (Rate 168) or SHAKE256 (Rate 136). Absorb any number of times,
// then Squeeze or SqueezeBlocks; squeezed outputs concatenate to the XOF
// stream. Wipe() clears the state (used where the input is secret).
template <size_t Rate>
class Sponge {
 public:
  static constexpr size_t kRate = Rate;

  void Absorb(std::span<const uint8_t> data);
  void Squeeze(std::span<uint8_t> out);
  // Whole blocks straight from the state; the stream must be at a block
  // boundary (nothing squeezed yet, or only whole blocks).
  void SqueezeBlocks(uint8_t* out, size_t nblocks);
  void Wipe();

 private:
  void Finalize();

  uint64_t s_[25] = {};
  size_t pos_ = 0;  // absorbing: bytes in the current block; squeezing: bytes used
  bool squeezing_ = false;
};

using Shake128 = Sponge<168>;
using Shake256 = Sponge<136>;

extern template class Sponge<168>;
extern template class Sponge<136>;

}  // namespace vlt::crypto::mldsa44
