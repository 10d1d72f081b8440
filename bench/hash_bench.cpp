// SHA3-256 per message (items_per_second = messages), one core, on the
// lengths block validation hashes: 1312 bytes (an ML-DSA-44 public key, for
// its address) and 1800 (about a transfer's maker form). OpenSSL's EVP path
// beside HashSHA3_256 (one message at a time on our one-state permutation)
// and HashSHA3_256Many on lists of eight and of sixteen messages (eight
// lanes where the CPU has AVX-512). The permutations alone at the end: one
// state, and eight side by side.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/hash.h"
#include "crypto/keccak.h"

namespace {

using vlt::crypto::Digest;

// `count` messages of `len` bytes each, all different.
std::vector<std::vector<uint8_t>> Messages(size_t count, size_t len) {
  std::vector<std::vector<uint8_t>> out(count, std::vector<uint8_t>(len));
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = 0; j < len; ++j) out[i][j] = static_cast<uint8_t>(i * 31 + j * 7);
  }
  return out;
}

void BM_Sha3OpenSsl(benchmark::State& state) {
  const auto msg = Messages(1, static_cast<size_t>(state.range(0)))[0];
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Digest out{};
  for (auto _ : state) {
    unsigned int len = 0;
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx, msg.data(), msg.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, out.data(), &len) != 1) {
      state.SkipWithError("OpenSSL SHA3-256 failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha3OpenSsl)->Arg(1312)->Arg(1800);

void BM_Sha3Single(benchmark::State& state) {
  const auto msg = Messages(1, static_cast<size_t>(state.range(0)))[0];
  for (auto _ : state) {
    Digest out = vlt::crypto::HashSHA3_256(msg);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha3Single)->Arg(1312)->Arg(1800);

// range(0): message length; range(1): messages per call. Length 0 stands
// for block validation's mix: half 1800-byte messages, then half 1312.
void BM_Sha3Many(benchmark::State& state) {
  const auto len = static_cast<size_t>(state.range(0));
  const auto count = static_cast<size_t>(state.range(1));
  std::vector<std::vector<uint8_t>> msgs;
  if (len != 0) {
    msgs = Messages(count, len);
  } else {
    msgs = Messages(count / 2, 1800);
    for (auto& m : Messages(count - count / 2, 1312)) msgs.push_back(std::move(m));
  }
  std::vector<std::span<const uint8_t>> spans(msgs.begin(), msgs.end());
  std::vector<Digest> out(count);
  int64_t bytes = 0;
  for (const auto& m : msgs) bytes += static_cast<int64_t>(m.size());
  for (auto _ : state) {
    vlt::crypto::HashSHA3_256Many(spans, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetLabel(vlt::crypto::KeccakF1600x8Available() ? "8 lanes" : "one at a time");
}
BENCHMARK(BM_Sha3Many)->Args({1312, 8})->Args({1800, 8})->Args({0, 16});

void BM_KeccakF1600(benchmark::State& state) {
  std::array<uint64_t, 25> st{};
  for (auto _ : state) {
    vlt::crypto::KeccakF1600(st);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_KeccakF1600);

void BM_KeccakF1600x8(benchmark::State& state) {
  if (!vlt::crypto::KeccakF1600x8Available()) {
    state.SkipWithError("this CPU has no AVX-512");
    return;
  }
  alignas(64) uint64_t st[200] = {};
  for (auto _ : state) {
    if (state.range(0) == 8) {
      vlt::crypto::KeccakF1600x8(st);
    } else {
      vlt::crypto::KeccakF1600x8Low4(st);
    }
    benchmark::DoNotOptimize(st);
  }
  state.SetLabel(state.range(0) == 8 ? "eight states" : "first four states");
}
BENCHMARK(BM_KeccakF1600x8)->Arg(8)->Arg(4);

}  // namespace

BENCHMARK_MAIN();
