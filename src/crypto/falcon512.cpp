#include "crypto/falcon512.h"

#include <array>
#include <cstring>

#include "crypto/keccak.h"
#include "log/plain.h"

namespace vlt::crypto {
namespace falcon512 {
namespace {

constexpr uint32_t kTwoQ = 2 * kQ;

constexpr uint32_t PowMod(uint32_t base, uint32_t exp) {
  uint64_t result = 1, b = base % kQ;
  while (exp != 0) {
    if (exp & 1) result = result * b % kQ;
    b = b * b % kQ;
    exp >>= 1;
  }
  return static_cast<uint32_t>(result);
}

// A primitive 1024th root of unity mod q: the polynomial ring is
// Z_q[x]/(x^512 + 1), whose roots are the odd powers of such a root. Which
// root is chosen does not change any product.
constexpr uint32_t FindPsi() {
  // q - 1 = 2^12 * 3: g generates Z_q^* iff g^((q-1)/2) != 1 and g^((q-1)/3) != 1.
  for (uint32_t g = 2; g < kQ; ++g) {
    if (PowMod(g, (kQ - 1) / 2) != 1 && PowMod(g, (kQ - 1) / 3) != 1) {
      return PowMod(g, (kQ - 1) / 1024);
    }
  }
  return 0;
}
constexpr uint32_t kPsi = FindPsi();
static_assert(kPsi != 0 && PowMod(kPsi, 512) == kQ - 1, "psi must have order 1024");

constexpr uint32_t BitReverse9(uint32_t x) {
  uint32_t r = 0;
  for (int i = 0; i < 9; ++i) r |= ((x >> i) & 1u) << (8 - i);
  return r;
}

// A constant multiplier with its Shoup companion floor(w * 2^32 / q), so that
// a*w mod q costs two multiplications and no division.
struct Twiddle {
  uint32_t w = 0;
  uint32_t shoup = 0;
};

constexpr Twiddle MakeTwiddle(uint32_t w) {
  return Twiddle{w, static_cast<uint32_t>((static_cast<uint64_t>(w) << 32) / kQ)};
}

// For any a < 2^32: a value congruent to a*w mod q, in [0, 2q).
inline uint32_t MulShoup(uint32_t a, Twiddle t) {
  const uint32_t hi = static_cast<uint32_t>((static_cast<uint64_t>(a) * t.shoup) >> 32);
  return a * t.w - hi * kQ;  // exact modulo 2^32, the true value is below 2q
}

// x - 2q when x >= 2q: maps [0, 4q) onto [0, 2q).
inline uint32_t ReduceTwoQ(uint32_t x) {
  const uint32_t y = x - kTwoQ;
  return y < x ? y : x;  // y wraps above x exactly when x < 2q
}

struct Tables {
  // zeta[k] = psi^bitrev9(k) for k = 1..511: the multiplier of butterfly
  // block k in the forward transform; zetaInv[k] is its inverse.
  std::array<Twiddle, kN> zeta{};
  std::array<Twiddle, kN> zetaInv{};
  Twiddle nInv{};
};

constexpr Tables MakeTables() {
  Tables t;
  const uint32_t psiInv = PowMod(kPsi, 1023);
  for (uint32_t k = 0; k < kN; ++k) {
    t.zeta[k] = MakeTwiddle(PowMod(kPsi, BitReverse9(k)));
    t.zetaInv[k] = MakeTwiddle(PowMod(psiInv, BitReverse9(k)));
  }
  t.nInv = MakeTwiddle(PowMod(kN, kQ - 2));
  return t;
}
constexpr Tables kTables = MakeTables();

// In place, inputs and outputs in [0, 2q); output in bit-reversed order.
void ForwardNtt(std::array<uint32_t, kN>& a) {
  int k = 1;
  for (int len = kN / 2; len >= 1; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len, ++k) {
      const Twiddle z = kTables.zeta[k];
      for (int j = start; j < start + len; ++j) {
        const uint32_t t = MulShoup(a[j + len], z);
        const uint32_t u = a[j];
        a[j] = ReduceTwoQ(u + t);
        a[j + len] = ReduceTwoQ(u + kTwoQ - t);
      }
    }
  }
}

// Inverse of ForwardNtt, including the factor 1/n; inputs in [0, 2q),
// outputs fully reduced to [0, q).
void InverseNtt(std::array<uint32_t, kN>& a) {
  for (int len = 1; len < kN; len <<= 1) {
    int k = kN / (2 * len);
    for (int start = 0; start < kN; start += 2 * len, ++k) {
      const Twiddle z = kTables.zetaInv[k];
      for (int j = start; j < start + len; ++j) {
        const uint32_t u = a[j];
        const uint32_t v = a[j + len];
        a[j] = ReduceTwoQ(u + v);
        a[j + len] = MulShoup(u + kTwoQ - v, z);
      }
    }
  }
  for (auto& x : a) {
    const uint32_t r = MulShoup(x, kTables.nInv);
    x = r >= kQ ? r - kQ : r;
  }
}

// 14-bit big-endian packing: every 7 bytes carry 4 coefficients.
bool DecodePublicKey(std::span<const uint8_t> packed, std::array<uint32_t, kN>& h) {
  uint32_t bad = 0;
  for (int g = 0; g < kN / 4; ++g) {
    const uint8_t* p = packed.data() + 7 * g;
    uint64_t bits = 0;
    for (int i = 0; i < 7; ++i) bits = (bits << 8) | p[i];
    for (int i = 0; i < 4; ++i) {
      const uint32_t v = static_cast<uint32_t>(bits >> (42 - 14 * i)) & 0x3FFFu;
      bad |= static_cast<uint32_t>(v >= kQ);
      h[4 * g + i] = v;
    }
  }
  return bad == 0;
}

// c = HashToPoint(nonce || message): SHAKE256 output read as 16-bit
// big-endian values, keeping those below 5q (61445) and reducing them mod q.
void HashToPoint(std::span<const uint8_t> nonce, std::span<const uint8_t> message,
                 std::array<uint32_t, kN>& c) {
  Shake256 shake;
  shake.Absorb(nonce);
  shake.Absorb(message);
  uint8_t block[Shake256::kRate];
  int i = 0;
  while (i < kN) {
    shake.SqueezeBlocks(block, 1);
    for (size_t j = 0; j + 1 < sizeof block && i < kN; j += 2) {
      const uint32_t t = (static_cast<uint32_t>(block[j]) << 8) | block[j + 1];
      if (t < 5 * kQ) c[i++] = t % kQ;
    }
  }
}

}  // namespace

bool DecompressS2(std::span<const uint8_t> body, std::span<int16_t, kN> out) {
  if (body.size() > kMaxCompressedSize) return false;
  // acc holds the not yet consumed low `accBits` bits of the bytes read so far.
  uint32_t acc = 0;
  int accBits = 0;
  size_t pos = 0;
  for (int i = 0; i < kN; ++i) {
    if (accBits < 8) {
      if (pos == body.size()) return false;
      acc = (acc << 8) | body[pos++];
      accBits += 8;
    }
    const uint32_t head = (acc >> (accBits - 8)) & 0xFFu;
    accBits -= 8;
    const bool negative = (head & 0x80u) != 0;
    int magnitude = static_cast<int>(head & 0x7Fu);
    // High bits in unary: one 0 bit per 128, then a terminating 1.
    for (;;) {
      if (accBits == 0) {
        if (pos == body.size()) return false;
        acc = body[pos++];
        accBits = 8;
      }
      --accBits;
      if ((acc >> accBits) & 1u) break;
      magnitude += 128;
      if (magnitude > kMaxCoefficient) return false;
    }
    acc &= (1u << accBits) - 1;
    if (negative && magnitude == 0) return false;  // zero has one encoding only
    out[i] = static_cast<int16_t>(negative ? -magnitude : magnitude);
  }
  if (acc != 0) return false;  // padding bits of the last byte
  for (; pos < body.size(); ++pos) {
    if (body[pos] != 0) return false;
  }
  return true;
}

}  // namespace falcon512

bool VerifyFalcon512(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature) {
  using namespace falcon512;
  if (publicKey.size() != kFalcon512PublicKeySize) {
    log::Plainf("Invalid Falcon-512 public key size: {} (expected 897)", publicKey.size());
    return false;
  }
  if (signature.size() < kFalcon512MinSignatureSize ||
      signature.size() > kFalcon512MaxSignatureSize) {
    log::Plainf("Invalid Falcon-512 signature size: {} (expected 600-700)", signature.size());
    return false;
  }
  if (publicKey[0] != kPublicKeyHeader || signature[0] != kSignatureHeader) return false;

  std::array<int16_t, kN> s2;
  if (!DecompressS2(signature.subspan(1 + kNonceSize), s2)) return false;

  std::array<uint32_t, kN> h;
  if (!DecodePublicKey(publicKey.subspan(1), h)) return false;

  std::array<uint32_t, kN> c;
  HashToPoint(signature.subspan(1, kNonceSize), message, c);

  // s2*h mod (x^512 + 1, q) through the NTT.
  std::array<uint32_t, kN> t;
  uint64_t norm = 0;
  for (int i = 0; i < kN; ++i) {
    const int32_t s = s2[i];
    norm += static_cast<uint64_t>(s * s);
    t[i] = static_cast<uint32_t>(s < 0 ? s + static_cast<int32_t>(kQ) : s);
  }
  ForwardNtt(t);
  ForwardNtt(h);
  for (int i = 0; i < kN; ++i) t[i] = (t[i] * h[i]) % kQ;  // both below 2q: no overflow
  InverseNtt(t);

  // s1 = c - s2*h, centred into (-q/2, q/2].
  for (int i = 0; i < kN; ++i) {
    uint32_t v = c[i] + kQ - t[i];
    if (v >= kQ) v -= kQ;
    const int32_t s1 = v > kQ / 2 ? static_cast<int32_t>(v) - static_cast<int32_t>(kQ)
                                  : static_cast<int32_t>(v);
    norm += static_cast<uint64_t>(s1 * s1);
  }
  return norm <= kNormBound;
}

}  // namespace vlt::crypto
