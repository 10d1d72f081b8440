// Falcon-512 verification on hostile input: random keys and signatures, and
// valid triples from tests/data/signatures.json with input-driven edits (so
// the fuzzer reaches the decoder, the hash and the norm check, not only the
// size checks). Any crash or sanitizer report is a bug.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/signature_vectors.h"
#include "crypto/falcon512.h"
#include "log/plain.h"

namespace {

const std::vector<vlt::testing::SignatureVector>& Vectors() {
  static const auto vectors = [] {
    return vlt::testing::LoadSignatureVectors("falcon512");
  }();
  return vectors;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vlt::log::SetPlainHookForTest([](std::string_view) {});  // size-check lines are expected
  Vectors();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);

  // The decoder alone, on the raw bytes.
  std::array<int16_t, vlt::crypto::falcon512::kN> s2;
  (void)vlt::crypto::falcon512::DecompressS2(in.first(std::min<size_t>(in.size(), 700)), s2);

  if (mode & 1) {
    // Raw: a key (of whatever length is there, up to 897 bytes), then the
    // signature, with the message length taken from the mode byte.
    const size_t pkLen = std::min<size_t>(in.size(), vlt::crypto::kFalcon512PublicKeySize);
    const auto pk = in.first(pkLen);
    auto rest = in.subspan(pkLen);
    const size_t msgLen = std::min<size_t>(rest.size(), mode >> 3);
    const auto msg = rest.first(msgLen);
    const auto sig = rest.subspan(msgLen);
    (void)vlt::crypto::VerifyFalcon512(pk, msg, sig);
    return 0;
  }

  // Edits on a vector: 4-byte commands [what, position high, position low, value].
  const auto& v = Vectors()[(mode >> 1) % Vectors().size()];
  std::vector<uint8_t> pk = v.pk, msg = v.msg, sig = v.sig;
  for (size_t i = 0; i + 4 <= in.size(); i += 4) {
    const size_t pos = static_cast<size_t>(in[i + 1]) << 8 | in[i + 2];
    const uint8_t value = in[i + 3];
    switch (in[i] % 5) {
      case 0: pk[pos % pk.size()] = value; break;
      case 1: sig[pos % sig.size()] = value; break;
      case 2: sig[vlt::crypto::falcon512::kNonceSize + 1 + pos % (sig.size() - 41)] ^= value; break;
      case 3: sig.resize(600 + pos % 101, value); break;
      case 4: msg.push_back(value); break;
    }
  }
  (void)vlt::crypto::VerifyFalcon512(pk, msg, sig);
  return 0;
}
