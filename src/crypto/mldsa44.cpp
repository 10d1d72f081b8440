#include "crypto/mldsa44.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "crypto/keccak.h"
#include "crypto/mldsa44_internal.h"

namespace vlt::crypto {
namespace mldsa44 {
namespace {

using Bytes = std::span<const uint8_t>;

// Little-endian bit packing of 256 values of `Bits` bits each (values in
// [0, 2^Bits)), the byte layout of every encoding here.
template <unsigned Bits>
void PackBits(uint8_t* out, const int32_t* v) {
  if constexpr (Bits == 6) {  // w1 in verification: four values in three bytes
    for (size_t i = 0; i < kN; i += 4, out += 3) {
      const uint32_t x = static_cast<uint32_t>(v[i] | v[i + 1] << 6 | v[i + 2] << 12 | v[i + 3] << 18);
      out[0] = static_cast<uint8_t>(x);
      out[1] = static_cast<uint8_t>(x >> 8);
      out[2] = static_cast<uint8_t>(x >> 16);
    }
    return;
  }
  uint64_t acc = 0;
  unsigned nbits = 0;
  for (size_t i = 0; i < kN; ++i) {
    acc |= static_cast<uint64_t>(static_cast<uint32_t>(v[i])) << nbits;
    nbits += Bits;
    while (nbits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      nbits -= 8;
    }
  }
}

template <unsigned Bits>
void UnpackBits(int32_t* v, const uint8_t* in) {
  // Fast paths for the two encodings every verification reads: whole groups
  // of four values from one 64-bit load (plus a ninth byte for z).
  if constexpr (Bits == 10 || Bits == 18) {
    constexpr size_t kGroupBytes = Bits / 2;  // four values
    constexpr uint64_t kMask = (uint64_t{1} << Bits) - 1;
    for (size_t i = 0; i < kN; i += 4, in += kGroupBytes) {
      uint64_t w;
      if constexpr (Bits == 18) {
        std::memcpy(&w, in, 8);
      } else {  // five bytes, as one 4-byte load and one byte (no partial copy through memory)
        uint32_t low;
        std::memcpy(&low, in, 4);
        w = low | uint64_t{in[4]} << 32;
      }
      v[i] = static_cast<int32_t>(w & kMask);
      v[i + 1] = static_cast<int32_t>((w >> Bits) & kMask);
      v[i + 2] = static_cast<int32_t>((w >> (2 * Bits)) & kMask);
      if constexpr (Bits == 18) {
        v[i + 3] = static_cast<int32_t>(((w >> 54) | uint64_t{in[8]} << 10) & kMask);
      } else {
        v[i + 3] = static_cast<int32_t>((w >> (3 * Bits)) & kMask);
      }
    }
    return;
  }
  uint64_t acc = 0;
  unsigned nbits = 0;
  for (size_t i = 0; i < kN; ++i) {
    while (nbits < Bits) {
      acc |= static_cast<uint64_t>(*in++) << nbits;
      nbits += 8;
    }
    v[i] = static_cast<int32_t>(acc & ((uint64_t{1} << Bits) - 1));
    acc >>= Bits;
    nbits -= Bits;
  }
}

// Wipes a trivially copyable object when the scope ends.
class ScopedWipe {
 public:
  template <typename T>
  explicit ScopedWipe(T& object) : p_(&object), n_(sizeof(T)) {
    static_assert(std::is_trivially_copyable_v<T>);
  }
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;
  ~ScopedWipe() { OPENSSL_cleanse(p_, n_); }

 private:
  void* p_;
  size_t n_;
};

// SHAKE256 of the concatenated parts. The sponge is wiped afterwards because
// several inputs are secret (seeds, K, rho'').
void Hash(std::span<uint8_t> out, std::initializer_list<Bytes> parts) {
  Shake256 h;
  ScopedWipe wipe(h);
  for (Bytes part : parts) h.Absorb(part);
  h.Squeeze(out);
}

// HintBitUnpack: the hint positions of each polynomial, strictly increasing,
// with non-decreasing running counts no greater than omega, and every unused
// slot zero. Anything else is a malformed signature.
bool UnpackHints(uint8_t (&h)[kK][kN], const uint8_t* y) {
  std::memset(h, 0, sizeof h);
  size_t index = 0;
  for (size_t i = 0; i < kK; ++i) {
    const size_t end = y[kOmega + i];
    if (end < index || end > kOmega) return false;
    const size_t first = index;
    for (; index < end; ++index) {
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i][y[index]] = 1;
    }
  }
  for (size_t i = index; i < kOmega; ++i) {
    if (y[i] != 0) return false;
  }
  return true;
}

}  // namespace

Challenge SampleInBall(const uint8_t* ctilde, const uint8_t* firstBlock) {
  Shake256 h;
  h.Absorb(Bytes(ctilde, kCTildeBytes));
  uint8_t buf[Shake256::kRate];
  static_assert(sizeof buf == kShake256Rate);
  if (firstBlock != nullptr) {
    std::memcpy(buf, firstBlock, sizeof buf);
  } else {
    h.SqueezeBlocks(buf, 1);
  }
  bool squeezed = firstBlock == nullptr;
  uint64_t signs = 0;
  for (size_t i = 0; i < 8; ++i) signs |= uint64_t{buf[i]} << (8 * i);
  size_t pos = 8;
  int8_t c[kN] = {};
  for (size_t i = kN - kTau; i < kN; ++i) {
    size_t j;
    do {
      if (pos == sizeof buf) {
        if (!squeezed) {
          h.SqueezeBlocks(buf, 1);  // the block that was given
          squeezed = true;
        }
        h.SqueezeBlocks(buf, 1);
        pos = 0;
      }
      j = buf[pos++];
    } while (j > i);
    c[i] = c[j];
    c[j] = static_cast<int8_t>(1 - 2 * static_cast<int>(signs & 1));
    signs >>= 1;
  }
  Challenge out;
  size_t n = 0;
  for (size_t i = 0; i < kN; ++i) {
    if (c[i] != 0) {
      out.pos[n] = static_cast<uint8_t>(i);
      out.negative[n] = c[i] < 0;
      ++n;
    }
  }
  return out;  // n == tau: each step sets one more coefficient
}

namespace {

bool VerifyInternal(const Kernels& kern, Bytes pk, Bytes message, Bytes sig) {
  const uint8_t* ctilde = sig.data();
  const uint8_t* zBytes = ctilde + kCTildeBytes;
  const uint8_t* hintBytes = zBytes + kL * kPolyZBytes;

  uint8_t hints[kK][kN];
  if (!UnpackHints(hints, hintBytes)) return false;

  // z, checked first: ||z||inf < gamma1 - beta. The hint bytes follow z in
  // the signature, so the reads past the last polynomial stay inside it.
  static_assert(kOmega + kK >= 8);
  Poly z[kL];
  for (size_t j = 0; j < kL; ++j) {
    if (!kern.unpackZ(z[j], zBytes + j * kPolyZBytes)) return false;
    kern.ntt(z[j]);
  }

  Matrix a;
  VerifyHashes hashes;
  kern.expandAVerify(a, VerifyInput{pk.data(), message.data(), message.size(), ctilde}, hashes);

  // w'_i = A_i z - c t1_i 2^d; w1'_i = UseHint(h_i, w'_i). The product with
  // c either joins the NTT-domain sum (one more transform per row, plus one
  // for c) or is taken apart as a sparse product, whichever the kernels do
  // faster.
  const Challenge c = SampleInBall(ctilde, hashes.challengeBlock);
  Poly minusCHat;
  if (kern.challengeByNtt) {
    std::memset(minusCHat.c, 0, sizeof minusCHat.c);
    for (size_t k = 0; k < kTau; ++k) minusCHat.c[c.pos[k]] = c.negative[k] ? 1 : -1;
    kern.ntt(minusCHat);
  }
  static constexpr Poly kZero{};
  uint8_t w1Packed[kK * kPolyW1Bytes];
  for (size_t i = 0; i < kK; ++i) {
    Poly w, t1, ct1;
    kern.unpackT1(t1, pk.data() + kSeedBytes + i * kPolyT1Bytes);
    const Poly* lhs[kL + 1] = {&a.a[i][0], &a.a[i][1], &a.a[i][2], &a.a[i][3], &minusCHat};
    const Poly* rhs[kL + 1] = {&z[0], &z[1], &z[2], &z[3], &t1};
    if (kern.challengeByNtt) {
      for (int32_t& x : t1.c) x *= 1 << kD;  // < 2^23 < q
      kern.ntt(t1);
      kern.pointwiseAcc(w, lhs, rhs, kL + 1);  // 4 * q * 9q + 9q * 9q < 128 q^2
      kern.invNtt(w);
      kern.useHint(t1, w, kZero, hints[i]);
    } else {
      kern.pointwiseAcc(w, lhs, rhs, kL);  // 4 * q * 9q < 128 q^2
      kern.invNtt(w);
      kern.mulChallenge(ct1, t1, c);  // |c t1| <= 39 * 1023 < 2^16
      kern.useHint(t1, w, ct1, hints[i]);
    }
    PackBits<6>(w1Packed + i * kPolyW1Bytes, t1.c);
  }

  uint8_t check[kCTildeBytes];
  Hash(check, {Bytes(hashes.mu), Bytes(w1Packed)});
  return std::memcmp(check, ctilde, kCTildeBytes) == 0;
}

// RejBoundedPoly for eta = 2: coefficients in [-2, 2] from half-bytes below 15.
void SampleEta(Poly& p, const uint8_t* rhoPrime, uint16_t nonce) {
  Shake256 h;
  ScopedWipe wipeSponge(h);
  const uint8_t n[2] = {static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8)};
  h.Absorb(Bytes(rhoPrime, 64));
  h.Absorb(n);
  uint8_t buf[Shake256::kRate];
  ScopedWipe wipeBuf(buf);
  size_t j = 0;
  while (j < kN) {
    h.SqueezeBlocks(buf, 1);
    for (size_t pos = 0; pos < sizeof buf && j < kN; ++pos) {
      const int32_t lo = buf[pos] & 15, hi = buf[pos] >> 4;
      if (lo < 15) p.c[j++] = 2 - lo % 5;
      if (hi < 15 && j < kN) p.c[j++] = 2 - hi % 5;
    }
  }
}

// ExpandMask, one polynomial: coefficients in (-gamma1, gamma1].
void SampleMask(Poly& p, const uint8_t* rhoPP, uint16_t nonce) {
  Shake256 h;
  ScopedWipe wipeSponge(h);
  const uint8_t n[2] = {static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8)};
  h.Absorb(Bytes(rhoPP, 64));
  h.Absorb(n);
  uint8_t buf[kPolyZBytes];
  ScopedWipe wipeBuf(buf);
  h.Squeeze(buf);
  UnpackBits<18>(p.c, buf);
  for (int32_t& x : p.c) x = kGamma1 - x;
}

// Values in [-2^k + 1, 2^k] (or [-eta, eta]) stored as bound - value.
void PackOffset(uint8_t* out, const Poly& p, int32_t bound, void (*pack)(uint8_t*, const int32_t*)) {
  Poly t;
  ScopedWipe wipe(t);
  for (size_t n = 0; n < kN; ++n) t.c[n] = bound - p.c[n];
  pack(out, t.c);
}

void UnpackOffset(Poly& p, const uint8_t* in, int32_t bound, void (*unpack)(int32_t*, const uint8_t*)) {
  unpack(p.c, in);
  for (int32_t& x : p.c) x = bound - x;
}

struct KeyGenWork {
  uint8_t expanded[128];  // rho || rho' || K
  Poly s1[kL], s2[kK], s1Hat[kL], t[kK], t0[kK];
};

void KeyGenInternal(const Kernels& kern, const uint8_t* xi, uint8_t* pk, uint8_t* sk) {
  KeyGenWork w;
  ScopedWipe wipe(w);
  const uint8_t dims[2] = {kK, kL};
  Hash(w.expanded, {Bytes(xi, kSeedBytes), Bytes(dims)});
  const uint8_t* rho = w.expanded;
  const uint8_t* rhoPrime = w.expanded + 32;
  const uint8_t* key = w.expanded + 96;

  Matrix a;
  kern.expandA(a, rho);
  for (size_t j = 0; j < kL; ++j) SampleEta(w.s1[j], rhoPrime, static_cast<uint16_t>(j));
  for (size_t i = 0; i < kK; ++i) SampleEta(w.s2[i], rhoPrime, static_cast<uint16_t>(kL + i));
  for (size_t j = 0; j < kL; ++j) {
    w.s1Hat[j] = w.s1[j];
    kern.ntt(w.s1Hat[j]);
  }

  std::memcpy(pk, rho, kSeedBytes);
  for (size_t i = 0; i < kK; ++i) {
    const Poly* lhs[kL] = {&a.a[i][0], &a.a[i][1], &a.a[i][2], &a.a[i][3]};
    const Poly* rhs[kL] = {&w.s1Hat[0], &w.s1Hat[1], &w.s1Hat[2], &w.s1Hat[3]};
    kern.pointwiseAcc(w.t[i], lhs, rhs, kL);
    kern.invNtt(w.t[i]);
    Poly t1;
    for (size_t n = 0; n < kN; ++n) {
      // Power2Round: t = t1 2^d + t0 with t0 in (-2^(d-1), 2^(d-1)].
      const int32_t t = Freeze(w.t[i].c[n] + w.s2[i].c[n]);
      t1.c[n] = (t + (1 << (kD - 1)) - 1) >> kD;
      w.t0[i].c[n] = t - (t1.c[n] << kD);
    }
    PackBits<10>(pk + kSeedBytes + i * kPolyT1Bytes, t1.c);
  }

  uint8_t* out = sk;
  std::memcpy(out, rho, kSeedBytes);
  std::memcpy(out + kSeedBytes, key, kSeedBytes);
  Hash(std::span<uint8_t>(out + 2 * kSeedBytes, kTrBytes), {Bytes(pk, kPublicKeyBytes)});
  out += 2 * kSeedBytes + kTrBytes;
  for (size_t j = 0; j < kL; ++j, out += kPolyEtaBytes) PackOffset(out, w.s1[j], kEta, PackBits<3>);
  for (size_t i = 0; i < kK; ++i, out += kPolyEtaBytes) PackOffset(out, w.s2[i], kEta, PackBits<3>);
  for (size_t i = 0; i < kK; ++i, out += kPolyT0Bytes) PackOffset(out, w.t0[i], 1 << (kD - 1), PackBits<13>);
}

// Everything signing derives from the secret key or the mask, wiped on exit.
struct SignWork {
  Poly s1[kL], s2[kK], t0[kK];
  Poly y[kL], yHat[kL], z[kL];
  Poly w[kK], r[kK], cs;
  uint8_t rhoPP[64];
  uint8_t w1Packed[kK * kPolyW1Bytes];
};

// One attempt of the signing loop; false when it must be repeated.
bool SignAttempt(const Kernels& kern, SignWork& s, const Matrix& a, const uint8_t* mu, uint16_t kappa,
                 uint8_t* sig) {
  for (size_t j = 0; j < kL; ++j) {
    SampleMask(s.y[j], s.rhoPP, static_cast<uint16_t>(kappa + j));
    s.yHat[j] = s.y[j];
    kern.ntt(s.yHat[j]);
  }
  for (size_t i = 0; i < kK; ++i) {
    const Poly* lhs[kL] = {&a.a[i][0], &a.a[i][1], &a.a[i][2], &a.a[i][3]};
    const Poly* rhs[kL] = {&s.yHat[0], &s.yHat[1], &s.yHat[2], &s.yHat[3]};
    kern.pointwiseAcc(s.w[i], lhs, rhs, kL);
    kern.invNtt(s.w[i]);
    Poly w1;
    for (size_t n = 0; n < kN; ++n) {
      s.w[i].c[n] = AddQIfNegative(s.w[i].c[n]);
      w1.c[n] = Decompose(s.w[i].c[n]).high;
    }
    PackBits<6>(s.w1Packed + i * kPolyW1Bytes, w1.c);
  }
  uint8_t* ctilde = sig;
  Hash(std::span<uint8_t>(ctilde, kCTildeBytes), {Bytes(mu, kMuBytes), Bytes(s.w1Packed)});
  const Challenge c = SampleInBall(ctilde, nullptr);

  // z = y + c s1, ||z||inf < gamma1 - beta.
  for (size_t j = 0; j < kL; ++j) {
    kern.mulChallenge(s.cs, s.s1[j], c);
    for (size_t n = 0; n < kN; ++n) {
      const int32_t z = s.y[j].c[n] + s.cs.c[n];
      if (z >= kGamma1 - kBeta || z <= -(kGamma1 - kBeta)) return false;
      s.z[j].c[n] = z;
    }
  }
  // r = w - c s2, ||LowBits(r)||inf < gamma2 - beta.
  for (size_t i = 0; i < kK; ++i) {
    kern.mulChallenge(s.cs, s.s2[i], c);
    for (size_t n = 0; n < kN; ++n) {
      const int32_t r = Freeze(s.w[i].c[n] - s.cs.c[n]);
      const int32_t low = Decompose(r).low;
      if (low >= kGamma2 - kBeta || low <= -(kGamma2 - kBeta)) return false;
      s.r[i].c[n] = r;
    }
  }
  // Hints: where adding c t0 changes the high bits of r; ||c t0||inf < gamma2.
  uint8_t* hints = sig + kCTildeBytes + kL * kPolyZBytes;
  std::memset(hints, 0, kOmega + kK);
  size_t count = 0;
  for (size_t i = 0; i < kK; ++i) {
    kern.mulChallenge(s.cs, s.t0[i], c);
    for (size_t n = 0; n < kN; ++n) {
      const int32_t ct0 = s.cs.c[n];
      if (ct0 >= kGamma2 || ct0 <= -kGamma2) return false;
      const int32_t r = s.r[i].c[n];
      if (Decompose(r).high != Decompose(Freeze(r + ct0)).high) {
        if (count == kOmega) return false;
        hints[count++] = static_cast<uint8_t>(n);
      }
    }
    hints[kOmega + i] = static_cast<uint8_t>(count);
  }

  uint8_t* zOut = sig + kCTildeBytes;
  for (size_t j = 0; j < kL; ++j) PackOffset(zOut + j * kPolyZBytes, s.z[j], kGamma1, PackBits<18>);
  return true;
}

// False when no attempt succeeds before the 16-bit mask nonce kappa would
// wrap: from there on the attempts repeat exactly, so the signing loop would
// never end. A valid key needs about four attempts; only a corrupted secret
// key can get here.
bool SignInternal(const Kernels& kern, const uint8_t* sk, Bytes message, const uint8_t* rnd, uint8_t* sig) {
  SignWork s;
  ScopedWipe wipe(s);
  const uint8_t* rho = sk;
  const uint8_t* key = sk + kSeedBytes;
  const uint8_t* tr = sk + 2 * kSeedBytes;
  const uint8_t* in = tr + kTrBytes;
  // s1, s2 and t0 stay in the normal domain: they only meet the sparse c.
  for (size_t j = 0; j < kL; ++j, in += kPolyEtaBytes) UnpackOffset(s.s1[j], in, kEta, UnpackBits<3>);
  for (size_t i = 0; i < kK; ++i, in += kPolyEtaBytes) UnpackOffset(s.s2[i], in, kEta, UnpackBits<3>);
  for (size_t i = 0; i < kK; ++i, in += kPolyT0Bytes) UnpackOffset(s.t0[i], in, 1 << (kD - 1), UnpackBits<13>);

  Matrix a;
  kern.expandA(a, rho);
  uint8_t mu[kMuBytes];
  const uint8_t prefix[2] = {0, 0};  // pure signing, empty context
  Hash(mu, {Bytes(tr, kTrBytes), Bytes(prefix), message});
  Hash(s.rhoPP, {Bytes(key, kSeedBytes), Bytes(rnd, 32), Bytes(mu)});

  for (uint32_t kappa = 0; kappa + kL <= 0x10000; kappa += kL) {
    if (SignAttempt(kern, s, a, mu, static_cast<uint16_t>(kappa), sig)) return true;
  }
  return false;
}

}  // namespace
}  // namespace mldsa44

Verdict VerifyMLDSA44(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                      std::span<const uint8_t> signature) {
  if (publicKey.size() != kMLDSA44PublicKeySize) {
    return Verdict::WrongPublicKeySize(KeyTypeMLDSA44, publicKey.size(), kMLDSA44PublicKeySize);
  }
  if (signature.size() != kMLDSA44SignatureSize) {
    return Verdict::WrongSignatureSize(KeyTypeMLDSA44, signature.size(), kMLDSA44SignatureSize,
                                       kMLDSA44SignatureSize);
  }
  return Verdict::Checked(KeyTypeMLDSA44, mldsa44::VerifyInternal(mldsa44::ActiveKernels(),
                                                                  publicKey, message, signature));
}

MLDSA44KeyPair MLDSA44KeyGen(std::span<const uint8_t, kMLDSA44SeedSize> seed) {
  MLDSA44KeyPair kp;
  mldsa44::KeyGenInternal(mldsa44::ActiveKernels(), seed.data(), kp.publicKey.data(),
                          kp.secretKey.mutable_bytes().data());
  return kp;
}

Result<std::vector<uint8_t>> MLDSA44Sign(std::span<const uint8_t, kMLDSA44SecretKeySize> secretKey,
                                         std::span<const uint8_t> message, bool deterministic) {
  uint8_t rnd[32] = {};
  if (!deterministic && RAND_bytes(rnd, sizeof rnd) != 1) {
    return Error("ML-DSA-44 signing: no randomness from the system");
  }
  std::vector<uint8_t> sig(kMLDSA44SignatureSize);
  const bool signedOk = mldsa44::SignInternal(mldsa44::ActiveKernels(), secretKey.data(), message, rnd, sig.data());
  OPENSSL_cleanse(rnd, sizeof rnd);
  if (!signedOk) return Error("ML-DSA-44 signing: no valid signature within 16384 attempts (corrupt secret key?)");
  return sig;
}

}  // namespace vlt::crypto
