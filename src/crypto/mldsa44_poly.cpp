// Portable arithmetic kernels of ML-DSA-44 and the zeta table.

#include <atomic>
#include <cstring>

#include "crypto/mldsa44_internal.h"
#include "crypto/mldsa44_keccak.h"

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
  for (size_t pos = 0; ctr < kN && pos + 3 <= len; pos += 3) {
    const uint32_t t = buf[pos] | (uint32_t{buf[pos + 1]} << 8) | ((uint32_t{buf[pos + 2]} & 0x7f) << 16);
    if (t < static_cast<uint32_t>(kQ)) out[ctr++] = static_cast<int32_t>(t);
  }
  return ctr;
}

namespace {

void NttPortable(Poly& p) {
  int32_t* a = p.c;
  size_t k = 0;
  for (size_t len = 128; len >= 1; len >>= 1) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const int64_t zeta = kZetasValue[++k];
      for (size_t j = start; j < start + len; ++j) {
        const int32_t t = MontReduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

// Gentleman-Sande butterflies, walking the zetas backwards; (b - a) * zeta
// stands for the standard's (a - b) * (-zeta).
void InvNttPortable(Poly& p) {
  int32_t* a = p.c;
  size_t k = kN;
  for (size_t len = 1; len < kN; len <<= 1) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const int64_t zeta = kZetasValue[--k];
      for (size_t j = start; j < start + len; ++j) {
        const int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = MontReduce(zeta * (a[j + len] - t));
      }
    }
  }
  for (size_t j = 0; j < kN; ++j) a[j] = MontReduce(int64_t{kInvNttFactor} * a[j]);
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

constexpr Kernels kPortable = {NttPortable, InvNttPortable, PointwiseAccPortable, ExpandAPortable,
                               "portable"};

std::atomic<bool> gForcePortable{false};

}  // namespace

const Kernels& PortableKernels() { return kPortable; }

bool Avx2Supported() {
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return supported;
}

const Kernels& ActiveKernels() {
  if (!gForcePortable.load(std::memory_order_relaxed) && Avx2Supported()) return Avx2Kernels();
  return kPortable;
}

void ForcePortableKernels(bool force) { gForcePortable.store(force, std::memory_order_relaxed); }

}  // namespace vlt::crypto::mldsa44
