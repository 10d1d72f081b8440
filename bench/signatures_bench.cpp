// Signature verifications per second (items_per_second), one core: Falcon-512,
// Ed25519 on the library we use (libsodium) and on OpenSSL 3.0's EVP path
// for comparison, and VerifySignature for every key type. Inputs are the
// valid entries of tests/data/signatures.json, taken in turn.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "crypto/signature_vectors.h"
#include "crypto/ed25519.h"
#include "crypto/falcon512.h"
#include "crypto/signatures.h"

namespace {

using vlt::testing::SignatureVector;

std::vector<SignatureVector> Valid(const char* scheme) {
  std::vector<SignatureVector> out;
  for (auto& v : vlt::testing::LoadSignatureVectors(scheme)) {
    if (v.valid) out.push_back(std::move(v));
  }
  return out;
}

template <typename Verify>
void Run(benchmark::State& state, const std::vector<SignatureVector>& vectors, Verify verify) {
  size_t i = 0;
  for (auto _ : state) {
    const auto& v = vectors[i];
    const bool ok = static_cast<bool>(verify(v));
    if (!ok) state.SkipWithError("a valid vector did not verify");
    benchmark::DoNotOptimize(ok);
    i = i + 1 == vectors.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_VerifyFalcon512(benchmark::State& state) {
  static const auto vectors = Valid("falcon512");
  Run(state, vectors, [](const SignatureVector& v) {
    return vlt::crypto::VerifyFalcon512(v.pk, v.msg, v.sig);
  });
}
BENCHMARK(BM_VerifyFalcon512);

void BM_VerifyEd25519(benchmark::State& state) {
  static const auto vectors = Valid("ed25519");
  Run(state, vectors, [](const SignatureVector& v) {
    return vlt::crypto::VerifyEd25519(v.pk, v.msg, v.sig);
  });
}
BENCHMARK(BM_VerifyEd25519);

// The alternative that lost: OpenSSL 3.0, a key object and a verify context
// per call as a verifier of arbitrary keys needs.
void BM_VerifyEd25519OpenSslEvp(benchmark::State& state) {
  static const auto vectors = Valid("ed25519");
  Run(state, vectors, [](const SignatureVector& v) {
    EVP_PKEY* key =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, v.pk.data(), v.pk.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = key != nullptr && ctx != nullptr &&
                    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, v.sig.data(), v.sig.size(), v.msg.data(),
                                     v.msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
  });
}
BENCHMARK(BM_VerifyEd25519OpenSslEvp);

void BM_VerifySignature(benchmark::State& state) {
  static const char* const kSchemes[] = {"mldsa44", "falcon512", "ed25519"};
  const auto keyType = static_cast<uint8_t>(state.range(0));
  const auto vectors = Valid(kSchemes[keyType]);
  state.SetLabel(kSchemes[keyType]);
  Run(state, vectors, [keyType](const SignatureVector& v) {
    return vlt::crypto::VerifySignature(keyType, v.pk, v.msg, v.sig);
  });
}
BENCHMARK(BM_VerifySignature)
    ->Arg(vlt::crypto::KeyTypeMLDSA44)
    ->Arg(vlt::crypto::KeyTypeFalcon512)
    ->Arg(vlt::crypto::KeyTypeEd25519);

}  // namespace

BENCHMARK_MAIN();
