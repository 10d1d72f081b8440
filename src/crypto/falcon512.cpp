#include "crypto/falcon512.h"

#include <array>
#include <bit>
#include <cstring>

#include "crypto/keccak.h"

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

// One layer of the forward transform: butterfly blocks of 2*Len values, block
// b using zeta[n/(2*Len) + b]. Len is a template argument so that the short
// inner loops of the last layers unroll.
template <int Len>
void ForwardLayer(std::array<uint32_t, kN>& a) {
  constexpr int kBlocks = kN / (2 * Len);
  for (int b = 0; b < kBlocks; ++b) {
    const Twiddle z = kTables.zeta[kBlocks + b];
    uint32_t* p = a.data() + 2 * Len * b;
    for (int j = 0; j < Len; ++j) {
      const uint32_t t = MulShoup(p[j + Len], z);
      const uint32_t u = p[j];
      p[j] = ReduceTwoQ(u + t);
      p[j + Len] = ReduceTwoQ(u + kTwoQ - t);
    }
  }
}

template <int Len>
void InverseLayer(std::array<uint32_t, kN>& a) {
  constexpr int kBlocks = kN / (2 * Len);
  for (int b = 0; b < kBlocks; ++b) {
    const Twiddle z = kTables.zetaInv[kBlocks + b];
    uint32_t* p = a.data() + 2 * Len * b;
    for (int j = 0; j < Len; ++j) {
      const uint32_t u = p[j];
      const uint32_t v = p[j + Len];
      p[j] = ReduceTwoQ(u + v);
      p[j + Len] = MulShoup(u + kTwoQ - v, z);
    }
  }
}

// In place, inputs and outputs in [0, 2q); output in bit-reversed order.
void ForwardNtt(std::array<uint32_t, kN>& a) {
  ForwardLayer<256>(a);
  ForwardLayer<128>(a);
  ForwardLayer<64>(a);
  ForwardLayer<32>(a);
  ForwardLayer<16>(a);
  ForwardLayer<8>(a);
  ForwardLayer<4>(a);
  ForwardLayer<2>(a);
  ForwardLayer<1>(a);
}

// Inverse of ForwardNtt, including the factor 1/n; inputs in [0, 2q),
// outputs fully reduced to [0, q).
void InverseNtt(std::array<uint32_t, kN>& a) {
  InverseLayer<1>(a);
  InverseLayer<2>(a);
  InverseLayer<4>(a);
  InverseLayer<8>(a);
  InverseLayer<16>(a);
  InverseLayer<32>(a);
  InverseLayer<64>(a);
  InverseLayer<128>(a);
  InverseLayer<256>(a);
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
  // The body followed by 8 zero bytes, so a 64-bit window can be loaded at
  // any bit position inside the body. The tail holds no 1 bit: a code that
  // runs past the body's end never finds its terminating 1 and is refused
  // as too long, so every accepted code lies inside the body.
  std::array<uint8_t, kMaxCompressedSize + 8> buf{};
  if (!body.empty()) std::memcpy(buf.data(), body.data(), body.size());
  size_t bit = 0;
  for (int i = 0; i < kN; ++i) {
    uint64_t window;
    std::memcpy(&window, buf.data() + bit / 8, 8);
    window = __builtin_bswap64(window) << (bit % 8);  // big-endian; at least 57 bits remain
    const uint32_t head = static_cast<uint32_t>(window >> 56);
    // High bits in unary after sign and 7 low bits: k zeros, then a 1.
    const uint64_t unary = window << 8;
    const int k = unary == 0 ? 64 : std::countl_zero(unary);
    if (k > kMaxCoefficient >> 7) return false;  // too large, or the body ended
    const int magnitude = static_cast<int>(head & 0x7Fu) + 128 * k;
    const bool negative = (head & 0x80u) != 0;
    if (negative && magnitude == 0) return false;  // zero has one encoding only
    out[i] = static_cast<int16_t>(negative ? -magnitude : magnitude);
    bit += 9 + static_cast<size_t>(k);
  }
  // Whatever follows the last code, in its byte and after it, must be zero.
  if (bit % 8 != 0 && (buf[bit / 8] & (0xFFu >> (bit % 8))) != 0) return false;
  for (size_t pos = (bit + 7) / 8; pos < body.size(); ++pos) {
    if (buf[pos] != 0) return false;
  }
  return true;
}

namespace {

// The verification proper, on a key and a signature of valid lengths.
bool VerifySized(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                 std::span<const uint8_t> signature) {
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

}  // namespace
}  // namespace falcon512

Verdict VerifyFalcon512(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                        std::span<const uint8_t> signature) {
  if (publicKey.size() != kFalcon512PublicKeySize) {
    return Verdict::WrongPublicKeySize(KeyTypeFalcon512, publicKey.size(),
                                       kFalcon512PublicKeySize);
  }
  if (signature.size() < kFalcon512MinSignatureSize ||
      signature.size() > kFalcon512MaxSignatureSize) {
    return Verdict::WrongSignatureSize(KeyTypeFalcon512, signature.size(),
                                       kFalcon512MinSignatureSize, kFalcon512MaxSignatureSize);
  }
  return Verdict::Checked(KeyTypeFalcon512, falcon512::VerifySized(publicKey, message, signature));
}

}  // namespace vlt::crypto
