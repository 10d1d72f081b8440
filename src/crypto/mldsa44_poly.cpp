// Portable arithmetic kernels of ML-DSA-44 and the zeta table.

#include <atomic>
#include <cstring>

#include "crypto/mldsa44_internal.h"
#include "crypto/keccak.h"

namespace vlt::crypto::mldsa44 {
namespace {

constexpr int64_t PowMod(int64_t base, int64_t exp) {
  int64_t r = 1;
  base %= kQ;
  while (exp > 0) {
    if (exp & 1) r = r * base % kQ;
    base = base * base % kQ;
    exp >>= 1;
  }
  return r;
}

constexpr unsigned BitReverse8(unsigned k) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) r |= ((k >> i) & 1u) << (7 - i);
  return r;
}

constexpr int64_t kMontR = (int64_t{1} << 32) % kQ;

constexpr std::array<int32_t, kN> MakeZetas() {
  std::array<int32_t, kN> z{};
  for (unsigned k = 0; k < kN; ++k) {
    const int64_t v = PowMod(1753, BitReverse8(k)) * kMontR % kQ;
    z[k] = Centered(static_cast<int32_t>(v));
  }
  return z;
}

// 256^-1 mod q is 8347681.
constexpr int32_t MakeInvNttFactor() {
  return static_cast<int32_t>(kMontR * kMontR % kQ * 8347681 % kQ);
}

}  // namespace

constexpr std::array<int32_t, kN> kZetasValue = MakeZetas();
const std::array<int32_t, kN> kZetas = kZetasValue;
const int32_t kInvNttFactor = MakeInvNttFactor();

static_assert(PowMod(1753, 256) == kQ - 1, "1753 is a primitive 512th root of unity");
static_assert(MakeInvNttFactor() > 0);

size_t RejectUniform(int32_t* out, size_t ctr, const uint8_t* buf, size_t len) {
  // Every candidate is stored and kept by advancing ctr, without branches.
  constexpr uint64_t kMask = 0x7fffff;  // the top bit of each third byte is dropped
  auto keep = [&](uint64_t t) {
    out[ctr] = static_cast<int32_t>(t);
    ctr += t < static_cast<uint64_t>(kQ);
  };
  size_t pos = 0;
  // Eight candidates from three little-endian words while all eight fit.
  for (; ctr + 8 <= kN && pos + 24 <= len; pos += 24) {
    uint64_t w0, w1, w2;
    std::memcpy(&w0, buf + pos, 8);
    std::memcpy(&w1, buf + pos + 8, 8);
    std::memcpy(&w2, buf + pos + 16, 8);
    keep(w0 & kMask);
    keep((w0 >> 24) & kMask);
    keep(((w0 >> 48) | (w1 << 16)) & kMask);
    keep((w1 >> 8) & kMask);
    keep((w1 >> 32) & kMask);
    keep(((w1 >> 56) | (w2 << 8)) & kMask);
    keep((w2 >> 16) & kMask);
    keep((w2 >> 40) & kMask);
  }
  for (; ctr < kN && pos + 3 <= len; pos += 3) {
    keep((buf[pos] | (uint64_t{buf[pos + 1]} << 8) | (uint64_t{buf[pos + 2]} << 16)) & kMask);
  }
  return ctr;
}

namespace {

// One layer of butterflies with half-width Len; the constant lengths let the
// compiler unroll the short inner loops of the last layers.
template <size_t Len>
inline void NttLayer(int32_t* a) {
  constexpr size_t kFirst = kN / (2 * Len);  // index of this layer's first zeta
  for (size_t b = 0; b < kFirst; ++b) {
    const int64_t zeta = kZetasValue[kFirst + b];
    int32_t* x = a + 2 * Len * b;
#pragma GCC unroll 8
    for (size_t j = 0; j < Len; ++j) {
      const int32_t t = MontReduce(zeta * x[j + Len]);
      x[j + Len] = x[j] - t;
      x[j] = x[j] + t;
    }
  }
}

// Gentleman-Sande butterflies, walking the zetas backwards; (b - a) * zeta
// stands for the standard's (a - b) * (-zeta).
template <size_t Len>
inline void InvNttLayer(int32_t* a) {
  constexpr size_t kFirst = kN / (2 * Len);
  for (size_t b = 0; b < kFirst; ++b) {
    const int64_t zeta = kZetasValue[2 * kFirst - 1 - b];
    int32_t* x = a + 2 * Len * b;
#pragma GCC unroll 8
    for (size_t j = 0; j < Len; ++j) {
      const int32_t t = x[j];
      x[j] = t + x[j + Len];
      x[j + Len] = MontReduce(zeta * (x[j + Len] - t));
    }
  }
}

void NttPortable(Poly& p) {
  NttLayer<128>(p.c);
  NttLayer<64>(p.c);
  NttLayer<32>(p.c);
  NttLayer<16>(p.c);
  NttLayer<8>(p.c);
  NttLayer<4>(p.c);
  NttLayer<2>(p.c);
  NttLayer<1>(p.c);
}

void InvNttPortable(Poly& p) {
  InvNttLayer<1>(p.c);
  InvNttLayer<2>(p.c);
  InvNttLayer<4>(p.c);
  InvNttLayer<8>(p.c);
  InvNttLayer<16>(p.c);
  InvNttLayer<32>(p.c);
  InvNttLayer<64>(p.c);
  InvNttLayer<128>(p.c);
  for (int32_t& x : p.c) x = MontReduce(int64_t{kInvNttFactor} * x);
}

void PointwiseAccPortable(Poly& out, const Poly* const* a, const Poly* const* b, size_t n) {
  for (size_t j = 0; j < kN; ++j) {
    int64_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += int64_t{a[i]->c[j]} * b[i]->c[j];
    out.c[j] = MontReduce(sum);
  }
}

void SampleUniformPortable(Poly& p, const uint8_t* rho, uint8_t col, uint8_t row) {
  Shake128 g;
  const uint8_t nonce[2] = {col, row};
  g.Absorb(std::span<const uint8_t>(rho, kSeedBytes));
  g.Absorb(nonce);
  // Five blocks hold 280 candidates, enough for 256 nearly always.
  uint8_t buf[5 * Shake128::kRate];
  g.SqueezeBlocks(buf, 5);
  size_t ctr = RejectUniform(p.c, 0, buf, sizeof buf);
  while (ctr < kN) {
    g.SqueezeBlocks(buf, 1);
    ctr = RejectUniform(p.c, ctr, buf, Shake128::kRate);
  }
}

void ExpandAPortable(Matrix& m, const uint8_t* rho) {
  for (size_t r = 0; r < kK; ++r) {
    for (size_t s = 0; s < kL; ++s) {
      SampleUniformPortable(m.a[r][s], rho, static_cast<uint8_t>(s), static_cast<uint8_t>(r));
    }
  }
}

// With t extended to ext = (-t, t), coefficient j of X^p * t is
// ext[256 + j - p] for every j, so each of the tau terms is one run of 256
// additions that the compiler vectorises.
void MulChallengePortable(Poly& out, const Poly& t, const Challenge& c) {
  int32_t ext[2 * kN];
  for (size_t j = 0; j < kN; ++j) {
    ext[j] = -t.c[j];
    ext[kN + j] = t.c[j];
  }
  std::memset(out.c, 0, sizeof out.c);
  for (size_t i = 0; i < kTau; ++i) {
    const int32_t* src = ext + kN - c.pos[i];
    if (c.negative[i]) {
      for (size_t j = 0; j < kN; ++j) out.c[j] -= src[j];
    } else {
      for (size_t j = 0; j < kN; ++j) out.c[j] += src[j];
    }
  }
}

void UseHintPortable(Poly& w1, const Poly& w, const Poly& ct1, const uint8_t* hints) {
  for (size_t n = 0; n < kN; ++n) w1.c[n] = UseHint(hints[n] != 0, Freeze(w.c[n] - ct1.c[n] * (1 << kD)));
}

bool UnpackZPortable(Poly& z, const uint8_t* in) {
  // Four values from each nine bytes, checked without an early exit so the
  // loop stays branch-free.
  constexpr uint64_t kMask = (uint64_t{1} << 18) - 1;
  int32_t bad = 0;
  for (size_t i = 0; i < kN; i += 4, in += 9) {
    uint64_t w;
    std::memcpy(&w, in, 8);
    const int32_t v[4] = {static_cast<int32_t>(w & kMask), static_cast<int32_t>((w >> 18) & kMask),
                          static_cast<int32_t>((w >> 36) & kMask),
                          static_cast<int32_t>(((w >> 54) | uint64_t{in[8]} << 10) & kMask)};
    for (size_t k = 0; k < 4; ++k) {
      const int32_t x = kGamma1 - v[k];
      z.c[i + k] = x;
      bad |= (x >= kGamma1 - kBeta) | (x <= -(kGamma1 - kBeta));
    }
  }
  return bad == 0;
}

void UnpackT1Portable(Poly& t1, const uint8_t* in) {
  for (size_t i = 0; i < kN; i += 4, in += 5) {
    uint32_t low;
    std::memcpy(&low, in, 4);
    const uint64_t w = low | uint64_t{in[4]} << 32;
    for (size_t k = 0; k < 4; ++k) t1.c[i + k] = static_cast<int32_t>((w >> (10 * k)) & 0x3ff);
  }
}

void ExpandAVerifyPortable(Matrix& m, const VerifyInput& in, VerifyHashes& out) {
  ExpandAPortable(m, in.pk);
  uint8_t tr[kTrBytes];
  Shake256 h;
  h.Absorb(std::span<const uint8_t>(in.pk, kPublicKeyBytes));
  h.Squeeze(tr);
  const uint8_t prefix[2] = {0, 0};  // pure signing, empty context
  Shake256 mu;
  mu.Absorb(tr);
  mu.Absorb(prefix);
  mu.Absorb(std::span<const uint8_t>(in.msg, in.msgLen));
  mu.Squeeze(out.mu);
  Shake256 c;
  c.Absorb(std::span<const uint8_t>(in.ctilde, kCTildeBytes));
  c.SqueezeBlocks(out.challengeBlock, 1);
}

constexpr Kernels kPortable = {NttPortable,          InvNttPortable,  PointwiseAccPortable, ExpandAPortable,
                               ExpandAVerifyPortable,  MulChallengePortable, UseHintPortable, UnpackZPortable,
                               UnpackT1Portable,       false,                "portable"};

std::atomic<KernelPath> gLimit{KernelPath::kAvx512};

}  // namespace

const Kernels& PortableKernels() { return kPortable; }

bool Avx2Supported() {
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return supported;
}

// The compiler's CPU check also confirms that the system saves the AVX-512
// register state.
bool Avx512Supported() {
  static const bool supported =
      Avx2Supported() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  return supported;
}

bool PathSupported(KernelPath path) {
  switch (path) {
    case KernelPath::kPortable: return true;
    case KernelPath::kAvx2: return Avx2Supported();
    case KernelPath::kAvx512: return Avx512Supported();
  }
  return false;
}

const Kernels& KernelsFor(KernelPath path) {
  switch (path) {
    case KernelPath::kAvx2: return Avx2Kernels();
    case KernelPath::kAvx512: return Avx512Kernels();
    case KernelPath::kPortable: break;
  }
  return kPortable;
}

const Kernels& ActiveKernels() {
  const KernelPath limit = gLimit.load(std::memory_order_relaxed);
  if (limit >= KernelPath::kAvx512 && Avx512Supported()) return Avx512Kernels();
  if (limit >= KernelPath::kAvx2 && Avx2Supported()) return Avx2Kernels();
  return kPortable;
}

void LimitKernels(KernelPath limit) { gLimit.store(limit, std::memory_order_relaxed); }

void ForcePortableKernels(bool force) { LimitKernels(force ? KernelPath::kPortable : KernelPath::kAvx512); }

}  // namespace vlt::crypto::mldsa44
