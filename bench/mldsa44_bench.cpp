// ML-DSA-44 throughput on one core: verification on each kernel path (the
// figure that bounds block validation), signing and key generation.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "crypto/keccak.h"
#include "crypto/mldsa44.h"
#include "crypto/mldsa44_internal.h"

namespace {

using vlt::crypto::MLDSA44KeyGen;
using vlt::crypto::MLDSA44KeyPair;
namespace mldsa44 = vlt::crypto::mldsa44;

using mldsa44::KernelPath;
constexpr KernelPath kPortable = KernelPath::kPortable;
constexpr KernelPath kAvx2 = KernelPath::kAvx2;
constexpr KernelPath kAvx512 = KernelPath::kAvx512;

// Selects a kernel path for one benchmark; false when the CPU lacks it.
bool UsePath(benchmark::State& state, KernelPath path) {
  if (!mldsa44::PathSupported(path)) {
    state.SkipWithError("this CPU lacks the instructions of this path");
    return false;
  }
  mldsa44::LimitKernels(path);
  return true;
}

MLDSA44KeyPair FixedKey() {
  std::array<uint8_t, vlt::crypto::kMLDSA44SeedSize> seed;
  seed.fill(0x5c);
  return MLDSA44KeyGen(seed);
}

void BM_Verify(benchmark::State& state, KernelPath path) {
  if (!UsePath(state, path)) return;
  const MLDSA44KeyPair kp = FixedKey();
  const std::vector<uint8_t> msg(32, 0x11);  // a transaction hash
  const std::vector<uint8_t> sig = *vlt::crypto::MLDSA44Sign(kp.secretKey.bytes(), msg, true);
  for (auto _ : state) {
    const bool ok = static_cast<bool>(vlt::crypto::VerifyMLDSA44(kp.publicKey, msg, sig));
    benchmark::DoNotOptimize(ok);
  }
  state.counters["verify/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  mldsa44::ForcePortableKernels(false);
}

void BM_Sign(benchmark::State& state, KernelPath path) {
  if (!UsePath(state, path)) return;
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

void BM_KeyGen(benchmark::State& state, KernelPath path) {
  if (!UsePath(state, path)) return;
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
void BM_ExpandA(benchmark::State& state, KernelPath path) {
  if (!UsePath(state, path)) return;
  const auto& k = mldsa44::KernelsFor(path);
  std::array<uint8_t, 32> rho{};
  mldsa44::Matrix a;
  for (auto _ : state) {
    ++rho[0];
    k.expandA(a, rho.data());
    benchmark::DoNotOptimize(a);
  }
  mldsa44::ForcePortableKernels(false);
}

void BM_Ntt(benchmark::State& state, KernelPath path) {
  if (!UsePath(state, path)) return;
  const auto& k = mldsa44::KernelsFor(path);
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

// Each build of the one-state permutation this CPU can run (verification
// uses the last one listed).
void BM_KeccakF1600(benchmark::State& state) {
  const auto variants = vlt::crypto::KeccakF1600Variants();
  const auto index = static_cast<size_t>(state.range(0));
  if (index >= variants.size()) {
    state.SkipWithError("this CPU lacks the instructions of this build");
    return;
  }
  std::array<uint64_t, 25> st{};
  for (auto _ : state) {
    variants[index].permute(st);
    benchmark::DoNotOptimize(st);
  }
  state.SetLabel(variants[index].name);
}

BENCHMARK_CAPTURE(BM_Verify, portable, kPortable);
BENCHMARK_CAPTURE(BM_Verify, avx2, kAvx2);
BENCHMARK_CAPTURE(BM_Verify, avx512vl, kAvx512);
// A fixed number of verifications and nothing else timed, for counting
// cycles and instructions per verification from outside:
//   perf stat -e cycles,instructions mldsa44_bench --benchmark_filter='BM_VerifyCounted/avx512vl'
// and divide by 20000 (key generation and one signing come on top: under
// 0.1% of the total).
BENCHMARK_CAPTURE(BM_Verify, counted_portable, kPortable)->Iterations(20000)->Name("BM_VerifyCounted/portable");
BENCHMARK_CAPTURE(BM_Verify, counted_avx2, kAvx2)->Iterations(20000)->Name("BM_VerifyCounted/avx2");
BENCHMARK_CAPTURE(BM_Verify, counted_avx512vl, kAvx512)->Iterations(20000)->Name("BM_VerifyCounted/avx512vl");
BENCHMARK_CAPTURE(BM_Sign, portable, kPortable);
BENCHMARK_CAPTURE(BM_Sign, avx2, kAvx2);
BENCHMARK_CAPTURE(BM_Sign, avx512vl, kAvx512);
BENCHMARK_CAPTURE(BM_KeyGen, portable, kPortable);
BENCHMARK_CAPTURE(BM_KeyGen, avx2, kAvx2);
BENCHMARK_CAPTURE(BM_KeyGen, avx512vl, kAvx512);
BENCHMARK_CAPTURE(BM_ExpandA, portable, kPortable);
BENCHMARK_CAPTURE(BM_ExpandA, avx2, kAvx2);
BENCHMARK_CAPTURE(BM_ExpandA, avx512vl, kAvx512);
BENCHMARK_CAPTURE(BM_Ntt, portable, kPortable);
BENCHMARK_CAPTURE(BM_Ntt, avx2, kAvx2);
BENCHMARK_CAPTURE(BM_Ntt, avx512vl, kAvx512);
BENCHMARK(BM_KeccakF1600)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
