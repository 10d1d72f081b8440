// Internals of ML-DSA-44 shared by the portable and the AVX2 code: the
// parameter set, polynomials, Montgomery arithmetic, and the table of
// arithmetic kernels that the signing and verification code calls through.
// Not for use outside src/crypto and its tests and benchmarks.
//
// Thread-safety: everything here is stateless except the kernel selection,
// which is an atomic flag read on every call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vlt::crypto::mldsa44 {

// The ML-DSA-44 parameter set.
inline constexpr int32_t kQ = 8380417;
inline constexpr size_t kN = 256;
inline constexpr size_t kK = 4;  // rows of A; length of t, w, h
inline constexpr size_t kL = 4;  // columns of A; length of s1, y, z
inline constexpr int32_t kEta = 2;
inline constexpr size_t kTau = 39;
inline constexpr int32_t kBeta = 78;  // tau * eta
inline constexpr size_t kOmega = 80;
inline constexpr int kD = 13;
inline constexpr int32_t kGamma1 = 1 << 17;
inline constexpr int32_t kGamma2 = (kQ - 1) / 88;
inline constexpr int32_t kW1Max = (kQ - 1) / (2 * kGamma2);  // 44 high-bits values

inline constexpr size_t kSeedBytes = 32;
inline constexpr size_t kTrBytes = 64;
inline constexpr size_t kMuBytes = 64;
inline constexpr size_t kCTildeBytes = 32;
inline constexpr size_t kPolyT1Bytes = 320;   // 10 bits a coefficient
inline constexpr size_t kPolyT0Bytes = 416;   // 13 bits
inline constexpr size_t kPolyEtaBytes = 96;   // 3 bits
inline constexpr size_t kPolyZBytes = 576;    // 18 bits
inline constexpr size_t kPolyW1Bytes = 192;   // 6 bits
inline constexpr size_t kPublicKeyBytes = kSeedBytes + kK * kPolyT1Bytes;
inline constexpr size_t kSecretKeyBytes =
    2 * kSeedBytes + kTrBytes + (kL + kK) * kPolyEtaBytes + kK * kPolyT0Bytes;
inline constexpr size_t kSignatureBytes = kCTildeBytes + kL * kPolyZBytes + kOmega + kK;
static_assert(kPublicKeyBytes == 1312 && kSecretKeyBytes == 2560 && kSignatureBytes == 2420);

// Coefficients are signed 32-bit values standing for their residue mod q;
// each function states the range it accepts and leaves.
struct alignas(32) Poly {
  int32_t c[kN];
};

// A in the NTT domain, row-major: a[r][s] is entry (r, s).
struct Matrix {
  Poly a[kK][kL];
};

// The challenge c of SampleInBall in sparse form: exactly tau coefficients
// are nonzero, c[pos[i]] = negative[i] ? -1 : 1.
struct Challenge {
  uint8_t pos[kTau];
  bool negative[kTau];
};

// ---- Montgomery arithmetic with R = 2^32 ----

inline constexpr int32_t kQInv = 58728449;  // q^-1 mod 2^32
static_assert(static_cast<uint32_t>(kQ) * static_cast<uint32_t>(kQInv) == 1u);

// a * R^-1 mod q for |a| < 2^31 * q, as a value in (-q, q). Larger |a| (up
// to 2^62) still reduce correctly but leave |result| <= |a| / 2^32 + q/2.
constexpr int32_t MontReduce(int64_t a) {
  const auto m = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a)) *
                                      static_cast<uint32_t>(kQInv));
  return static_cast<int32_t>((a - static_cast<int64_t>(m) * kQ) >> 32);
}

// A value congruent to a with |result| <= 6283009 < q, for
// a <= 2^31 - 2^22 - 1.
constexpr int32_t Reduce32(int32_t a) {
  const int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// The representative in [0, q) of a, for |a| < q.
constexpr int32_t AddQIfNegative(int32_t a) { return a + ((a >> 31) & kQ); }

// The representative in [0, q), for a <= 2^31 - 2^22 - 1.
constexpr int32_t Freeze(int32_t a) { return AddQIfNegative(Reduce32(a)); }

// The representative in (-(q-1)/2, (q-1)/2] of a value in [0, q).
constexpr int32_t Centered(int32_t a) { return a > (kQ - 1) / 2 ? a - kQ : a; }

// (r1, r0) with r = r1 * 2 gamma2 + r0, r0 in (-gamma2, gamma2], except that
// the top bucket r1 = 44 folds to r1 = 0 with r0 one lower; r in [0, q).
struct Split {
  int32_t high;
  int32_t low;
};

constexpr Split Decompose(int32_t r) {
  int32_t high = (r + kGamma2 - 1) / (2 * kGamma2);
  int32_t low = r - high * 2 * kGamma2;
  if (high == kW1Max) {
    high = 0;
    low -= 1;
  }
  return {high, low};
}

constexpr int32_t UseHint(bool hint, int32_t r) {
  const Split s = Decompose(r);
  if (!hint) return s.high;
  if (s.low > 0) return s.high == kW1Max - 1 ? 0 : s.high + 1;
  return s.high == 0 ? kW1Max - 1 : s.high - 1;
}

// Decompose's edges, worked by hand from its definition.
static_assert(Decompose(0).high == 0 && Decompose(0).low == 0);
static_assert(Decompose(kGamma2).high == 0 && Decompose(kGamma2).low == kGamma2);
static_assert(Decompose(kGamma2 + 1).high == 1 && Decompose(kGamma2 + 1).low == 1 - kGamma2);
static_assert(Decompose(kQ - 1).high == 0 && Decompose(kQ - 1).low == -1);
static_assert(Decompose(kQ - 1 - kGamma2).high == 43 && Decompose(kQ - 1 - kGamma2).low == kGamma2);
static_assert(Decompose(kQ - kGamma2).high == 0 && Decompose(kQ - kGamma2).low == -kGamma2);
static_assert(UseHint(true, 0) == 43 && UseHint(true, 1) == 1 && UseHint(true, kQ - 1) == 43);

// zeta^brv8(k) * R mod q for k = 0..255 (zeta = 1753), centred; entry 0 is unused.
extern const std::array<int32_t, kN> kZetas;
// The factor the inverse transform ends with: R^2 / 256 mod q, so that
// InvNtt(a o b) (with the R^-1 of the Montgomery product) is exact.
extern const int32_t kInvNttFactor;

// SampleInBall: tau coefficients of +-1, the rest 0. `firstBlock`, when
// not null, stands for the first block of SHAKE256(ctilde), already
// squeezed; the sponge is only run when the draws need more, and then
// continues with its second block.
Challenge SampleInBall(const uint8_t* ctilde, const uint8_t* firstBlock);

// ---- kernels ----

// SHAKE256's rate: the bytes of one squeezed block.
inline constexpr size_t kShake256Rate = 136;

// What verification hashes from its inputs alone.
struct VerifyInput {
  const uint8_t* pk;      // kPublicKeyBytes
  const uint8_t* msg;     // msgLen bytes
  size_t msgLen;
  const uint8_t* ctilde;  // kCTildeBytes
};

struct VerifyHashes {
  // mu = H(H(pk, 64) || 0 || 0 || msg, 64): pure signing, empty context.
  uint8_t mu[kMuBytes];
  // The first block of SHAKE256(ctilde), from which SampleInBall nearly
  // always draws all it needs.
  uint8_t challengeBlock[kShake256Rate];
};

// Rejection sampling of uniform coefficients mod q from 3-byte groups of
// `buf` (len a multiple of 3) into out[ctr..256); returns the new count.
size_t RejectUniform(int32_t* out, size_t ctr, const uint8_t* buf, size_t len);

// RejectUniform eight candidates at a time, for CPUs with AVX2 only. buf is
// readable 8 bytes past len.
size_t RejectUniformAvx2(int32_t* out, size_t ctr, const uint8_t* buf, size_t len);

// The arithmetic that dominates signing and verification. Both tables give
// bit-identical results.
struct Kernels {
  // Forward transform in place: input |c| < q, output |c| < 9q.
  void (*ntt)(Poly& p);
  // Inverse transform in place, times R (see kInvNttFactor): input |c| < q,
  // output |c| < q.
  void (*invNtt)(Poly& p);
  // out = sum_i a[i] o b[i] * R^-1, each product summed exactly in 64 bits
  // before one reduction. The caller keeps sum |a[i] b[i]| below q^2 * 128,
  // which leaves |out| < q.
  void (*pointwiseAcc)(Poly& out, const Poly* const* a, const Poly* const* b, size_t n);
  // A = ExpandA(rho), entries in [0, q).
  void (*expandA)(Matrix& a, const uint8_t* rho);
  // Everything verification hashes before it needs w: A = ExpandA(rho) for
  // the rho that opens the public key pk, and the hashes of VerifyHashes.
  void (*expandAVerify)(Matrix& a, const VerifyInput& in, VerifyHashes& out);
  // out = c * t in Z[X]/(X^256 + 1), exactly: |out| <= tau * max |t|,
  // which the caller keeps below 2^31.
  void (*mulChallenge)(Poly& out, const Poly& t, const Challenge& c);
  // w1 = UseHint(hint != 0, (w - ct1 * 2^d) mod q) coefficient-wise, for
  // |w| < q and |ct1| < 2^16.
  void (*useHint)(Poly& w1, const Poly& w, const Poly& ct1, const uint8_t* hints);
  // z = gamma1 - (the 18-bit values of `in`), false (z partly written)
  // when ||z||inf >= gamma1 - beta. `in` is readable 8 bytes past its
  // kPolyZBytes.
  bool (*unpackZ)(Poly& z, const uint8_t* in);
  // t1 from its 10-bit encoding; reads exactly kPolyT1Bytes.
  void (*unpackT1)(Poly& t1, const uint8_t* in);
  // Whether verification should multiply c and t1 in the NTT domain rather
  // than with mulChallenge: true where transforms are cheap.
  bool challengeByNtt;
  const char* name;
};

// The kernel tables, from the most portable up; each needs the CPU features
// of the ones before it. kAvx512 is the AVX2 table with the Keccak lanes of
// ExpandA (and of the hashes verification takes alongside it) eight wide on
// AVX-512 instructions, four wide on AVX-512VL ones when only four are busy.
enum class KernelPath { kPortable, kAvx2, kAvx512 };

const Kernels& PortableKernels();
// The AVX2 table; callers must check Avx2Supported() first.
const Kernels& Avx2Kernels();
bool Avx2Supported();
// The AVX-512VL table; callers must check Avx512Supported() first.
const Kernels& Avx512Kernels();
bool Avx512Supported();

bool PathSupported(KernelPath path);
// The table of `path`; callers must check PathSupported(path) first.
const Kernels& KernelsFor(KernelPath path);

// The table signing and verification use: the highest path the CPU has, up
// to the limit set below (none by default).
const Kernels& ActiveKernels();

// Tests and benchmarks: run everything on at most `limit`. Safe to call at
// any time.
void LimitKernels(KernelPath limit);
// LimitKernels(kPortable) when true; no limit when false.
void ForcePortableKernels(bool force);

}  // namespace vlt::crypto::mldsa44
