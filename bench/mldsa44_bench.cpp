// ML-DSA-44 throughput on one core: verification on each kernel path (the
// figure that bounds block validation), signing and key generation.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "crypto/mldsa44.h"
#include "crypto/mldsa44_internal.h"

namespace {

using vlt::crypto::MLDSA44KeyGen;
using vlt::crypto::MLDSA44KeyPair;
namespace mldsa44 = vlt::crypto::mldsa44;

// Selects a kernel path for one benchmark; false when the CPU lacks it.
bool UsePath(benchmark::State& state, bool portable) {
  if (!portable && !mldsa44::Avx2Supported()) {
    state.SkipWithError("no AVX2 on this CPU");
    return false;
  }
  mldsa44::ForcePortableKernels(portable);
  return true;
}

MLDSA44KeyPair FixedKey() {
  std::array<uint8_t, vlt::crypto::kMLDSA44SeedSize> seed;
  seed.fill(0x5c);
  return MLDSA44KeyGen(seed);
}

void BM_Verify(benchmark::State& state, bool portable) {
  if (!UsePath(state, portable)) return;
  const MLDSA44KeyPair kp = FixedKey();
  const std::vector<uint8_t> msg(32, 0x11);  // a transaction hash
  const std::vector<uint8_t> sig = *vlt::crypto::MLDSA44Sign(kp.secretKey.bytes(), msg, true);
  for (auto _ : state) {
    bool ok = vlt::crypto::VerifyMLDSA44(kp.publicKey, msg, sig);
    benchmark::DoNotOptimize(ok);
  }
  state.counters["verify/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  mldsa44::ForcePortableKernels(false);
}

void BM_Sign(benchmark::State& state, bool portable) {
  if (!UsePath(state, portable)) return;
  const MLDSA44KeyPair kp = FixedKey();
  std::vector<uint8_t> msg(32, 0);
  for (auto _ : state) {
    ++msg[0];  // a new message each time: the rejection loop's length varies
    auto sig = vlt::crypto::MLDSA44Sign(kp.secretKey.bytes(), msg, false);
    benchmark::DoNotOptimize(sig);
  }
  state.counters["sign/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  mldsa44::ForcePortableKernels(false);
}

void BM_KeyGen(benchmark::State& state, bool portable) {
  if (!UsePath(state, portable)) return;
  std::array<uint8_t, vlt::crypto::kMLDSA44SeedSize> seed{};
  for (auto _ : state) {
    ++seed[0];
    MLDSA44KeyPair kp = MLDSA44KeyGen(seed);
    benchmark::DoNotOptimize(kp.publicKey);
  }
  state.counters["keygen/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  mldsa44::ForcePortableKernels(false);
}

// The kernels on their own, to see where verification time goes.
void BM_ExpandA(benchmark::State& state, bool portable) {
  if (!UsePath(state, portable)) return;
  const auto& k = portable ? mldsa44::PortableKernels() : mldsa44::Avx2Kernels();
  std::array<uint8_t, 32> rho{};
  mldsa44::Matrix a;
  for (auto _ : state) {
    ++rho[0];
    k.expandA(a, rho.data());
    benchmark::DoNotOptimize(a);
  }
  mldsa44::ForcePortableKernels(false);
}

void BM_Ntt(benchmark::State& state, bool portable) {
  if (!UsePath(state, portable)) return;
  const auto& k = portable ? mldsa44::PortableKernels() : mldsa44::Avx2Kernels();
  mldsa44::Poly p{};
  for (size_t i = 0; i < mldsa44::kN; ++i) p.c[i] = static_cast<int32_t>(i * 977 % mldsa44::kQ);
  for (auto _ : state) {
    mldsa44::Poly q = p;
    k.ntt(q);
    k.invNtt(q);
    benchmark::DoNotOptimize(q);
  }
  state.SetLabel("forward + inverse");
  mldsa44::ForcePortableKernels(false);
}

BENCHMARK_CAPTURE(BM_Verify, portable, true);
BENCHMARK_CAPTURE(BM_Verify, avx2, false);
BENCHMARK_CAPTURE(BM_Sign, portable, true);
BENCHMARK_CAPTURE(BM_Sign, avx2, false);
BENCHMARK_CAPTURE(BM_KeyGen, portable, true);
BENCHMARK_CAPTURE(BM_KeyGen, avx2, false);
BENCHMARK_CAPTURE(BM_ExpandA, portable, true);
BENCHMARK_CAPTURE(BM_ExpandA, avx2, false);
BENCHMARK_CAPTURE(BM_Ntt, portable, true);
BENCHMARK_CAPTURE(BM_Ntt, avx2, false);

}  // namespace

BENCHMARK_MAIN();
