// The 24 rounds of Keccak-f[1600], written once for every build of the
// permutation: one state in 64-bit integers or in the low lane of a 128-bit
// register, four states side by side in 256-bit registers, eight in 512-bit
// ones. Not for use outside src/crypto.
//
// A build supplies an Ops type, its lane type and the operations on it, each
// an always-inline function with the build's target attribute, and expands
// VLT_KECCAK_PERMUTE(Ops, words) in the body of a function with that same
// target: each build is then compiled with its own instructions, and none of
// them can leak into code that runs before the CPU check. This is a macro and
// not a function template because a template instance is a function of its
// own, compiled for the baseline CPU, into which neither GCC nor clang will
// inline the target-specific operations.
//
// Ops provides:
//   using Lane;
//   Lane Load(const uint64_t* words, size_t i);       lane i of the state(s)
//   void Store(uint64_t* words, size_t i, Lane v);
//   Lane Xor(Lane a, Lane b);
//   Lane Xor5(Lane a, Lane b, Lane c, Lane d, Lane e);
//   template <unsigned N> Lane Rol(Lane v);           each 64-bit lane, N in 1..63
//   Lane Chi(Lane a, Lane b, Lane c);                 a ^ (~b & c)
//   Lane XorConstant(Lane v, uint64_t k);             v ^ k in every 64-bit lane
//
// `words` is the state memory, handed to Load and Store as it is. Lane (x, y)
// of a state is lane x + 5y; aXY below is that lane as a two-digit index. The
// lanes are named locals rather than an array so that the compiler keeps as
// many of them in registers as the target has.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vlt::crypto::keccak {

inline constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

}  // namespace vlt::crypto::keccak

#define VLT_KECCAK_PERMUTE(Ops, words)                                                                           \
  do {                                                                                                           \
    uint64_t* const keccakWords = (words);                                                                       \
    using Lane = typename Ops::Lane;                                                                             \
    Lane a00 = Ops::Load(keccakWords, 0), a01 = Ops::Load(keccakWords, 1), a02 = Ops::Load(keccakWords, 2);      \
    Lane a03 = Ops::Load(keccakWords, 3), a04 = Ops::Load(keccakWords, 4), a05 = Ops::Load(keccakWords, 5);      \
    Lane a06 = Ops::Load(keccakWords, 6), a07 = Ops::Load(keccakWords, 7), a08 = Ops::Load(keccakWords, 8);      \
    Lane a09 = Ops::Load(keccakWords, 9), a10 = Ops::Load(keccakWords, 10), a11 = Ops::Load(keccakWords, 11);    \
    Lane a12 = Ops::Load(keccakWords, 12), a13 = Ops::Load(keccakWords, 13), a14 = Ops::Load(keccakWords, 14);   \
    Lane a15 = Ops::Load(keccakWords, 15), a16 = Ops::Load(keccakWords, 16), a17 = Ops::Load(keccakWords, 17);   \
    Lane a18 = Ops::Load(keccakWords, 18), a19 = Ops::Load(keccakWords, 19), a20 = Ops::Load(keccakWords, 20);   \
    Lane a21 = Ops::Load(keccakWords, 21), a22 = Ops::Load(keccakWords, 22), a23 = Ops::Load(keccakWords, 23);   \
    Lane a24 = Ops::Load(keccakWords, 24);                                                                       \
    /* Two rounds per loop pass: the compiler then renames the state between */                                  \
    /* rounds instead of copying it back. */                                                                     \
    _Pragma("GCC unroll 2")                                                                                      \
    for (int round = 0; round < 24; ++round) {                                                                   \
      /* theta */                                                                                                \
      const Lane c0 = Ops::Xor5(a00, a05, a10, a15, a20);                                                        \
      const Lane c1 = Ops::Xor5(a01, a06, a11, a16, a21);                                                        \
      const Lane c2 = Ops::Xor5(a02, a07, a12, a17, a22);                                                        \
      const Lane c3 = Ops::Xor5(a03, a08, a13, a18, a23);                                                        \
      const Lane c4 = Ops::Xor5(a04, a09, a14, a19, a24);                                                        \
      const Lane d0 = Ops::Xor(c4, Ops::template Rol<1>(c1));                                                    \
      const Lane d1 = Ops::Xor(c0, Ops::template Rol<1>(c2));                                                    \
      const Lane d2 = Ops::Xor(c1, Ops::template Rol<1>(c3));                                                    \
      const Lane d3 = Ops::Xor(c2, Ops::template Rol<1>(c4));                                                    \
      const Lane d4 = Ops::Xor(c3, Ops::template Rol<1>(c0));                                                    \
      /* rho and pi, one output row at a time (bXY receives the rotated lane */                                  \
      /* that pi moves to (x, y)), each row followed by its chi, so that few */                                  \
      /* rows are live at once; iota on lane (0, 0). */                                                          \
      const Lane b00 = Ops::Xor(a00, d0);                                                                        \
      const Lane b01 = Ops::template Rol<44>(Ops::Xor(a06, d1));                                                 \
      const Lane b02 = Ops::template Rol<43>(Ops::Xor(a12, d2));                                                 \
      const Lane b03 = Ops::template Rol<21>(Ops::Xor(a18, d3));                                                 \
      const Lane b04 = Ops::template Rol<14>(Ops::Xor(a24, d4));                                                 \
      const Lane e00 = Ops::XorConstant(Ops::Chi(b00, b01, b02), ::vlt::crypto::keccak::kRoundConstants[round]); \
      const Lane e01 = Ops::Chi(b01, b02, b03);                                                                  \
      const Lane e02 = Ops::Chi(b02, b03, b04);                                                                  \
      const Lane e03 = Ops::Chi(b03, b04, b00);                                                                  \
      const Lane e04 = Ops::Chi(b04, b00, b01);                                                                  \
      const Lane b05 = Ops::template Rol<28>(Ops::Xor(a03, d3));                                                 \
      const Lane b06 = Ops::template Rol<20>(Ops::Xor(a09, d4));                                                 \
      const Lane b07 = Ops::template Rol<3>(Ops::Xor(a10, d0));                                                  \
      const Lane b08 = Ops::template Rol<45>(Ops::Xor(a16, d1));                                                 \
      const Lane b09 = Ops::template Rol<61>(Ops::Xor(a22, d2));                                                 \
      const Lane e05 = Ops::Chi(b05, b06, b07);                                                                  \
      const Lane e06 = Ops::Chi(b06, b07, b08);                                                                  \
      const Lane e07 = Ops::Chi(b07, b08, b09);                                                                  \
      const Lane e08 = Ops::Chi(b08, b09, b05);                                                                  \
      const Lane e09 = Ops::Chi(b09, b05, b06);                                                                  \
      const Lane b10 = Ops::template Rol<1>(Ops::Xor(a01, d1));                                                  \
      const Lane b11 = Ops::template Rol<6>(Ops::Xor(a07, d2));                                                  \
      const Lane b12 = Ops::template Rol<25>(Ops::Xor(a13, d3));                                                 \
      const Lane b13 = Ops::template Rol<8>(Ops::Xor(a19, d4));                                                  \
      const Lane b14 = Ops::template Rol<18>(Ops::Xor(a20, d0));                                                 \
      const Lane e10 = Ops::Chi(b10, b11, b12);                                                                  \
      const Lane e11 = Ops::Chi(b11, b12, b13);                                                                  \
      const Lane e12 = Ops::Chi(b12, b13, b14);                                                                  \
      const Lane e13 = Ops::Chi(b13, b14, b10);                                                                  \
      const Lane e14 = Ops::Chi(b14, b10, b11);                                                                  \
      const Lane b15 = Ops::template Rol<27>(Ops::Xor(a04, d4));                                                 \
      const Lane b16 = Ops::template Rol<36>(Ops::Xor(a05, d0));                                                 \
      const Lane b17 = Ops::template Rol<10>(Ops::Xor(a11, d1));                                                 \
      const Lane b18 = Ops::template Rol<15>(Ops::Xor(a17, d2));                                                 \
      const Lane b19 = Ops::template Rol<56>(Ops::Xor(a23, d3));                                                 \
      const Lane e15 = Ops::Chi(b15, b16, b17);                                                                  \
      const Lane e16 = Ops::Chi(b16, b17, b18);                                                                  \
      const Lane e17 = Ops::Chi(b17, b18, b19);                                                                  \
      const Lane e18 = Ops::Chi(b18, b19, b15);                                                                  \
      const Lane e19 = Ops::Chi(b19, b15, b16);                                                                  \
      const Lane b20 = Ops::template Rol<62>(Ops::Xor(a02, d2));                                                 \
      const Lane b21 = Ops::template Rol<55>(Ops::Xor(a08, d3));                                                 \
      const Lane b22 = Ops::template Rol<39>(Ops::Xor(a14, d4));                                                 \
      const Lane b23 = Ops::template Rol<41>(Ops::Xor(a15, d0));                                                 \
      const Lane b24 = Ops::template Rol<2>(Ops::Xor(a21, d1));                                                  \
      const Lane e20 = Ops::Chi(b20, b21, b22);                                                                  \
      const Lane e21 = Ops::Chi(b21, b22, b23);                                                                  \
      const Lane e22 = Ops::Chi(b22, b23, b24);                                                                  \
      const Lane e23 = Ops::Chi(b23, b24, b20);                                                                  \
      const Lane e24 = Ops::Chi(b24, b20, b21);                                                                  \
      a00 = e00; a01 = e01; a02 = e02; a03 = e03; a04 = e04;                                                     \
      a05 = e05; a06 = e06; a07 = e07; a08 = e08; a09 = e09;                                                     \
      a10 = e10; a11 = e11; a12 = e12; a13 = e13; a14 = e14;                                                     \
      a15 = e15; a16 = e16; a17 = e17; a18 = e18; a19 = e19;                                                     \
      a20 = e20; a21 = e21; a22 = e22; a23 = e23; a24 = e24;                                                     \
    }                                                                                                            \
    Ops::Store(keccakWords, 0, a00); Ops::Store(keccakWords, 1, a01); Ops::Store(keccakWords, 2, a02);           \
    Ops::Store(keccakWords, 3, a03); Ops::Store(keccakWords, 4, a04); Ops::Store(keccakWords, 5, a05);           \
    Ops::Store(keccakWords, 6, a06); Ops::Store(keccakWords, 7, a07); Ops::Store(keccakWords, 8, a08);           \
    Ops::Store(keccakWords, 9, a09); Ops::Store(keccakWords, 10, a10); Ops::Store(keccakWords, 11, a11);         \
    Ops::Store(keccakWords, 12, a12); Ops::Store(keccakWords, 13, a13); Ops::Store(keccakWords, 14, a14);        \
    Ops::Store(keccakWords, 15, a15); Ops::Store(keccakWords, 16, a16); Ops::Store(keccakWords, 17, a17);        \
    Ops::Store(keccakWords, 18, a18); Ops::Store(keccakWords, 19, a19); Ops::Store(keccakWords, 20, a20);        \
    Ops::Store(keccakWords, 21, a21); Ops::Store(keccakWords, 22, a22); Ops::Store(keccakWords, 23, a23);        \
    Ops::Store(keccakWords, 24, a24);                                                                            \
  } while (0)
