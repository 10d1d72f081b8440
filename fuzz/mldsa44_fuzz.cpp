// Fuzzes ML-DSA-44 verification with arbitrary and mutated keys, messages
// and signatures. Besides the sanitizers, two oracles: the portable and the
// AVX2 kernels must give the same answer, and an unmutated valid triple must
// verify.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "crypto/mldsa44.h"
#include "crypto/mldsa44_internal.h"
#include "log/plain.h"

namespace {

using vlt::crypto::kMLDSA44PublicKeySize;
using vlt::crypto::kMLDSA44SignatureSize;
namespace mldsa44 = vlt::crypto::mldsa44;

struct Triple {
  std::vector<uint8_t> pk, msg, sig;
};

// A valid signature made at start-up from a fixed seed.
const Triple& Valid() {
  static const Triple triple = [] {
    std::array<uint8_t, vlt::crypto::kMLDSA44SeedSize> seed;
    seed.fill(0x3c);
    const vlt::crypto::MLDSA44KeyPair kp = vlt::crypto::MLDSA44KeyGen(seed);
    Triple t;
    t.pk.assign(kp.publicKey.begin(), kp.publicKey.end());
    t.msg.assign(32, 0xa5);
    t.sig = *vlt::crypto::MLDSA44Sign(kp.secretKey.bytes(), t.msg, true);
    return t;
  }();
  return triple;
}

bool VerifyOnBothPaths(const std::vector<uint8_t>& pk, const std::vector<uint8_t>& msg,
                       const std::vector<uint8_t>& sig) {
  mldsa44::ForcePortableKernels(true);
  const bool portable = static_cast<bool>(vlt::crypto::VerifyMLDSA44(pk, msg, sig));
  mldsa44::ForcePortableKernels(false);
  const bool active = static_cast<bool>(vlt::crypto::VerifyMLDSA44(pk, msg, sig));
  if (portable != active) __builtin_trap();
  return active;
}

// Reads input bytes front to back; zeros once exhausted.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  size_t left() const { return size_ - pos_; }
  std::vector<uint8_t> Take(size_t n) {
    n = n < left() ? n : left();
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vlt::log::SetPlainHookForTest([](std::string_view) {});  // size refusals log; keep the output quiet
  Valid();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const Triple& valid = Valid();
  switch (in.Byte() % 3) {
    case 0: {  // everything from the input; sizes mostly right
      const uint8_t shape = in.Byte();
      const size_t pkSize = shape & 1 ? in.Word() % 1400 : kMLDSA44PublicKeySize;
      const size_t sigSize = shape & 2 ? in.Word() % 2500 : kMLDSA44SignatureSize;
      std::vector<uint8_t> pk = in.Take(pkSize), sig = in.Take(sigSize);
      pk.resize(pkSize);
      sig.resize(sigSize);
      VerifyOnBothPaths(pk, in.Take(in.left()), sig);
      break;
    }
    case 1: {  // a valid triple with byte edits: (2-byte offset, xor) pairs
      std::vector<uint8_t> pk = valid.pk, msg = valid.msg, sig = valid.sig;
      bool changed = false;
      while (in.left() >= 3) {
        const uint16_t at = in.Word();
        const uint8_t x = in.Byte();
        if (at & 0x8000) {
          pk[(at & 0x7fff) % pk.size()] ^= x;
        } else if (at < kMLDSA44SignatureSize) {
          sig[at] ^= x;
        } else {
          msg[at % msg.size()] ^= x;
        }
        changed = changed || x != 0;
      }
      const bool ok = VerifyOnBothPaths(pk, msg, sig);
      if (!changed && !ok) __builtin_trap();
      break;
    }
    default: {  // the valid key and message, the hint region and c~ from the input
      std::vector<uint8_t> sig = valid.sig;
      // std::copy rather than memcpy: an exhausted input gives empty vectors,
      // whose data() may be null, which memcpy must never be passed.
      const std::vector<uint8_t> hints = in.Take(84);
      std::copy(hints.begin(), hints.end(), sig.begin() + (kMLDSA44SignatureSize - 84));
      const std::vector<uint8_t> ctilde = in.Take(32);
      std::copy(ctilde.begin(), ctilde.end(), sig.begin());
      VerifyOnBothPaths(valid.pk, valid.msg, sig);
      break;
    }
  }
  return 0;
}
