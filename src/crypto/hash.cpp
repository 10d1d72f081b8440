#include "crypto/hash.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace vlt::crypto {
namespace {

// Fetched once: EVP_MD_fetch per call costs more than hashing a transaction.
const EVP_MD* Sha3() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
    if (m == nullptr) throw std::runtime_error("OpenSSL has no SHA3-256");
    return m;
  }();
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Digest HashSHA3_256(std::span<const uint8_t> data) {
  // One context per thread, reused: allocation dominates for small inputs.
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  Digest out{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), Sha3(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    throw std::runtime_error("SHA3-256 failed");
  }
  return out;
}

Digest HashSHA3_256(std::string_view data) {
  return HashSHA3_256(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string HexString(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    s[2 * i] = kDigits[bytes[i] >> 4];
    s[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return s;
}

}  // namespace vlt::crypto
