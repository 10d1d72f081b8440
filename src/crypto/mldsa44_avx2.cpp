// AVX2 kernels of ML-DSA-44, and their Keccak lane scheduler on four AVX2
// states or on the keccak unit's eight AVX-512 ones. Every function here
// carries a target attribute instead of the whole file being built for
// AVX2: the library is built for the baseline CPU, and only code reached
// after the run-time checks in ActiveKernels() may use these instructions.
// Nothing from the standard library is instantiated here, so no AVX2 copy
// of a shared inline function can leak into the rest of the program.
//
// The results are bit-identical to the portable kernels: the same butterflies
// in the same order with the same Montgomery reduction, eight lanes at a time.
#include <immintrin.h>

#include <cstring>

#include "crypto/keccak.h"
#include "crypto/keccak_rounds.h"
#include "crypto/mldsa44_internal.h"

#define MLDSA44_AVX2 __attribute__((target("avx2,popcnt")))
#define MLDSA44_AVX2_INLINE __attribute__((target("avx2,popcnt"), always_inline)) inline

namespace vlt::crypto::mldsa44 {
namespace {

// ---------------------------------------------------------------------------
// Four Keccak-f[1600] permutations at once, one state per 64-bit lane.

// Four interleaved states: word w of state j is st[4w + j], so lane i of
// all four is one 256-bit vector.
struct Avx2Ops {
  using Lane = __m256i;
  MLDSA44_AVX2_INLINE static Lane Load(const uint64_t* s, size_t i) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(s) + i);
  }
  MLDSA44_AVX2_INLINE static void Store(uint64_t* s, size_t i, Lane v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(s) + i, v);
  }
  MLDSA44_AVX2_INLINE static Lane Xor(Lane a, Lane b) { return _mm256_xor_si256(a, b); }
  MLDSA44_AVX2_INLINE static Lane Xor5(Lane a, Lane b, Lane c, Lane d, Lane e) {
    return Xor(Xor(Xor(a, b), Xor(c, d)), e);
  }
  // Whole-byte rotations are one byte shuffle instead of two shifts and an or.
  template <unsigned N>
  MLDSA44_AVX2_INLINE static Lane Rol(Lane v) {
    if constexpr (N == 8) {
      return _mm256_shuffle_epi8(v, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,  //
                                                     7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
    } else if constexpr (N == 56) {
      return _mm256_shuffle_epi8(v, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,  //
                                                     1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
    } else {
      return _mm256_or_si256(_mm256_slli_epi64(v, N), _mm256_srli_epi64(v, 64 - N));
    }
  }
  MLDSA44_AVX2_INLINE static Lane Chi(Lane a, Lane b, Lane c) { return Xor(a, _mm256_andnot_si256(b, c)); }
  MLDSA44_AVX2_INLINE static Lane XorConstant(Lane v, uint64_t k) {
    return Xor(v, _mm256_set1_epi64x(static_cast<long long>(k)));
  }
};

// The permutations the lane scheduler below runs: all of a set of lanes,
// or (with eight lanes) only the first four when the others are idle, which
// costs less than the full width.
struct Lanes4Avx2 {
  static constexpr size_t kLanes = 4;
  MLDSA44_AVX2 static void Permute(uint64_t* st) { VLT_KECCAK_PERMUTE(Avx2Ops, st); }
  MLDSA44_AVX2 static void PermuteLow4(uint64_t* st) { Permute(st); }
};

// The eight-state permutations are the keccak unit's (JobSet's st is laid
// out as they want it).
struct Lanes8Avx512 {
  static constexpr size_t kLanes = 8;
  static void Permute(uint64_t* st) { KeccakF1600x8(st); }
  static void PermuteLow4(uint64_t* st) { KeccakF1600x8Low4(st); }
};

// ---------------------------------------------------------------------------
// Uniform sampling of a row of A: four SHAKE128 streams side by side.

// For each 8-bit mask of accepted candidates, the lanes to gather, in order.
struct CompressTable {
  uint64_t idx[256];
};
constexpr CompressTable MakeCompressTable() {
  CompressTable t{};
  for (unsigned m = 0; m < 256; ++m) {
    uint64_t v = 0;
    unsigned n = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (m & (1u << bit)) v |= uint64_t{bit} << (8 * n++);
    }
    t.idx[m] = v;
  }
  return t;
}
constexpr CompressTable kCompress = MakeCompressTable();

constexpr size_t kSampleBlocks = 5;  // 280 candidates: enough for 256 nearly always
constexpr size_t kSampleBytes = kSampleBlocks * 168;
static_assert(kSampleBytes % 24 == 0);

}  // namespace

// Eight candidates a step: the bytes of each spread to a lane by one
// shuffle, compared with q, and the survivors packed to the front by a
// permutation looked up from the comparison mask. Writes nothing at or past
// out[kN], so it can sample straight into a matrix entry.
MLDSA44_AVX2 size_t RejectUniformAvx2(int32_t* out, size_t ctr, const uint8_t* buf, size_t len) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i mask = _mm256_set1_epi32(0x7fffff);
  // Bytes 0..15 in the low half and 8..23 in the high half, then three bytes
  // a lane, the fourth zeroed.
  const __m256i shuffle = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                           4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  size_t pos = 0;
  // Whole vector stores only while all eight lanes fit; the scalar loop
  // finishes the last few values.
  for (; ctr + 8 <= kN && pos + 24 <= len; pos += 24) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + pos));
    v = _mm256_permute4x64_epi64(v, 0x94);  // 64-bit words 0,1 | 1,2
    v = _mm256_and_si256(_mm256_shuffle_epi8(v, shuffle), mask);
    const __m256i ok = _mm256_cmpgt_epi32(q, v);
    const unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(ok)));
    const __m256i idx = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kCompress.idx[bits])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + ctr), _mm256_permutevar8x32_epi32(v, idx));
    ctr += static_cast<size_t>(_mm_popcnt_u32(bits));
  }
  return RejectUniform(out, ctr, buf + pos, len - pos);
}

namespace {

// The hashing before verification as a queue of sponge jobs on four or
// eight lanes: sixteen SHAKE128 streams (rho || s || r) of five blocks or more
// each for A, and, for verification, three SHAKE256 jobs in lanes that would
// otherwise wait: tr = H(pk, 64) (ten permutations), then mu from tr and the
// message, and the first block of the challenge's stream.
enum class JobKind : uint8_t { kEntry, kTr, kMu, kChallenge };

struct Job {
  JobKind kind = JobKind::kEntry;
  uint8_t entry = 0;  // r * kL + s for kEntry
};

struct alignas(32) LaneJob {
  Job job;
  bool busy = false;
  size_t permutations = 0;
  size_t ctr = 0;
  uint8_t buf[kSampleBytes + 8];  // squeezed bytes; 8 spare bytes for vector loads
};

// A SHAKE256 input given in up to three pieces, absorbed one block after
// each permutation.
struct Stream {
  const uint8_t* part[3] = {};
  size_t len[3] = {};
  size_t Total() const { return len[0] + len[1] + len[2]; }
  // Permutations that absorb it: the padding takes a block of its own when
  // the input fills the last one exactly.
  size_t Blocks() const { return Total() / kShake256Rate + 1; }
};

// Everything the jobs read and write; the lanes' states are st.
template <size_t Lanes>
struct alignas(64) JobSet {
  uint64_t st[25 * Lanes];
  LaneJob lanes[Lanes];
  Matrix* m;
  const uint8_t* rho;
  const VerifyInput* in;  // null when only A is wanted
  VerifyHashes* out;
  uint8_t tr[kTrBytes];
  uint8_t prefix[2] = {0, 0};  // pure signing, empty context

  MLDSA44_AVX2 void XorWord(size_t lane, size_t word, uint64_t v) { st[Lanes * word + lane] ^= v; }
  MLDSA44_AVX2 uint64_t Word(size_t lane, size_t word) const { return st[Lanes * word + lane]; }

  MLDSA44_AVX2 Stream StreamOf(JobKind kind) const {
    Stream s;
    if (kind == JobKind::kTr) {
      s.part[0] = in->pk;
      s.len[0] = kPublicKeyBytes;
    } else if (kind == JobKind::kMu) {
      s.part[0] = tr;
      s.len[0] = kTrBytes;
      s.part[1] = prefix;
      s.len[1] = sizeof prefix;
      s.part[2] = in->msg;
      s.len[2] = in->msgLen;
    } else {
      s.part[0] = in->ctilde;
      s.len[0] = kCTildeBytes;
    }
    return s;
  }

  // Absorbs block b of the job's stream (with the padding in the last one).
  MLDSA44_AVX2 void AbsorbBlock(size_t lane, const Stream& s, size_t b) {
    alignas(8) uint8_t block[kShake256Rate] = {};
    size_t offset = b * kShake256Rate, filled = 0;
    for (size_t p = 0; p < 3 && filled < kShake256Rate; ++p) {
      if (offset >= s.len[p]) {
        offset -= s.len[p];
        continue;
      }
      const size_t room = kShake256Rate - filled;
      const size_t take = s.len[p] - offset < room ? s.len[p] - offset : room;
      std::memcpy(block + filled, s.part[p] + offset, take);
      filled += take;
      offset = 0;
    }
    if (b + 1 == s.Blocks()) {
      block[filled] ^= 0x1f;  // SHAKE domain bits and the first pad bit
      block[kShake256Rate - 1] ^= 0x80;
    }
    for (size_t w = 0; w < kShake256Rate / 8; ++w) {
      uint64_t word;
      std::memcpy(&word, block + 8 * w, 8);
      XorWord(lane, w, word);
    }
  }

  MLDSA44_AVX2 void Start(size_t l, Job job) {
    for (size_t w = 0; w < 25; ++w) st[Lanes * w + l] = 0;
    LaneJob& lane = lanes[l];
    lane.job = job;
    lane.busy = true;
    lane.permutations = 0;
    lane.ctr = 0;
    if (job.kind != JobKind::kEntry) {
      AbsorbBlock(l, StreamOf(job.kind), 0);
      return;
    }
    for (size_t w = 0; w < 4; ++w) {
      uint64_t word;
      std::memcpy(&word, rho + 8 * w, 8);
      XorWord(l, w, word);
    }
    const uint64_t col = job.entry % kL, row = job.entry / kL;
    XorWord(l, 4, col | row << 8 | 0x1f << 16);
    XorWord(l, 20, 0x80ULL << 56);
  }

  // Consumes one permutation's output; true when the job is complete.
  MLDSA44_AVX2 bool AfterPermutation(size_t l) {
    LaneJob& lane = lanes[l];
    const size_t n = ++lane.permutations;
    if (lane.job.kind != JobKind::kEntry) {
      const Stream s = StreamOf(lane.job.kind);
      if (n < s.Blocks()) {
        AbsorbBlock(l, s, n);
        return false;
      }
      uint8_t* dest = lane.job.kind == JobKind::kTr   ? tr
                      : lane.job.kind == JobKind::kMu ? out->mu
                                                      : out->challengeBlock;
      const size_t words = lane.job.kind == JobKind::kChallenge ? kShake256Rate / 8 : kTrBytes / 8;
      for (size_t w = 0; w < words; ++w) {
        const uint64_t word = Word(l, w);
        std::memcpy(dest + 8 * w, &word, 8);
      }
      return true;
    }
    int32_t* samples = m->a[lane.job.entry / kL][lane.job.entry % kL].c;
    uint8_t* buf = lane.buf + (n <= kSampleBlocks ? (n - 1) * 168 : 0);
    for (size_t w = 0; w < 21; ++w) {
      const uint64_t word = Word(l, w);
      std::memcpy(buf + 8 * w, &word, 8);
    }
    if (n < kSampleBlocks) return false;
    if (n == kSampleBlocks) {
      std::memset(lane.buf + kSampleBytes, 0, 8);
      lane.ctr = RejectUniformAvx2(samples, 0, lane.buf, kSampleBytes);
    } else {  // rare: more than 24 of 280 candidates rejected
      lane.ctr = RejectUniform(samples, lane.ctr, lane.buf, 168);
    }
    return lane.ctr == kN;
  }
};

// Runs the jobs to the end, filling free lanes from the queue in order. The
// queue starts with tr (the longest job, so that it overlaps the most
// entries) and the challenge; mu joins when tr is done.
template <class Lanes>
MLDSA44_AVX2 void RunJobs(JobSet<Lanes::kLanes>& set) {
  constexpr size_t kLanes = Lanes::kLanes;
  Job queue[kK * kL + 3];
  size_t queued = 0, next = 0;
  if (set.in != nullptr) {
    queue[queued++] = {JobKind::kTr, 0};
    queue[queued++] = {JobKind::kChallenge, 0};
  }
  for (size_t e = 0; e < kK * kL; ++e) queue[queued++] = {JobKind::kEntry, static_cast<uint8_t>(e)};
  const size_t total = queued + (set.in != nullptr ? 1 : 0);
  size_t finished = 0;
  while (finished < total) {
    unsigned busy = 0;
    for (size_t l = 0; l < kLanes; ++l) {
      if (!set.lanes[l].busy && next < queued) set.Start(l, queue[next++]);
      if (set.lanes[l].busy) busy |= 1u << l;
    }
    if (busy >> 4 == 0) {
      Lanes::PermuteLow4(set.st);
    } else {
      Lanes::Permute(set.st);
    }
    for (size_t l = 0; l < kLanes; ++l) {
      if (!set.lanes[l].busy || !set.AfterPermutation(l)) continue;
      set.lanes[l].busy = false;
      ++finished;
      if (set.lanes[l].job.kind == JobKind::kTr) queue[queued++] = {JobKind::kMu, 0};
    }
  }
}

template <class Lanes>
MLDSA44_AVX2 void ExpandAOnLanes(Matrix& m, const uint8_t* rho) {
  JobSet<Lanes::kLanes> set;
  set.m = &m;
  set.rho = rho;
  set.in = nullptr;
  set.out = nullptr;
  RunJobs<Lanes>(set);
}

template <class Lanes>
MLDSA44_AVX2 void ExpandAVerifyOnLanes(Matrix& m, const VerifyInput& in, VerifyHashes& out) {
  JobSet<Lanes::kLanes> set;
  set.m = &m;
  set.rho = in.pk;
  set.in = &in;
  set.out = &out;
  RunJobs<Lanes>(set);
}

MLDSA44_AVX2 void ExpandAAvx2(Matrix& m, const uint8_t* rho) { ExpandAOnLanes<Lanes4Avx2>(m, rho); }

MLDSA44_AVX2 void ExpandAVerifyAvx2(Matrix& m, const VerifyInput& in, VerifyHashes& out) {
  ExpandAVerifyOnLanes<Lanes4Avx2>(m, in, out);
}

MLDSA44_AVX2 void ExpandAAvx512(Matrix& m, const uint8_t* rho) { ExpandAOnLanes<Lanes8Avx512>(m, rho); }

MLDSA44_AVX2 void ExpandAVerifyAvx512(Matrix& m, const VerifyInput& in, VerifyHashes& out) {
  ExpandAVerifyOnLanes<Lanes8Avx512>(m, in, out);
}

// ---------------------------------------------------------------------------
// Montgomery arithmetic on eight lanes.

// The zetas, and zeta * q^-1 mod 2^32, which gives the Montgomery factor m
// with the same multiplication that forms the product.
struct ZetaTables {
  int32_t zeta[kN];
  int32_t zetaQinv[kN];
  // The three last forward layers (and three first inverse layers) work on
  // transposed 8x8 tiles: lane l holds coefficient i of the l-th run of eight
  // in the tile. Per tile g (coefficients 64g..64g+63), one vector of zetas
  // for the half-width-4 layer, two for width 2, four for width 1.
  int32_t fwd4[4][8], fwd2[4][2][8], fwd1[4][4][8];
  int32_t inv4[4][8], inv2[4][2][8], inv1[4][4][8];
};

constexpr int32_t TimesQinv(int32_t z) {
  return static_cast<int32_t>(static_cast<uint32_t>(z) * static_cast<uint32_t>(kQInv));
}

ZetaTables MakeZetaTables() {
  ZetaTables t{};
  for (size_t k = 0; k < kN; ++k) {
    t.zeta[k] = kZetas[k];
    t.zetaQinv[k] = TimesQinv(kZetas[k]);
  }
  for (size_t g = 0; g < 4; ++g) {
    for (size_t l = 0; l < 8; ++l) {
      const size_t run = 8 * g + l;  // which run of eight coefficients
      t.fwd4[g][l] = kZetas[32 + run];
      t.inv4[g][l] = kZetas[63 - run];
      for (size_t h = 0; h < 2; ++h) {
        t.fwd2[g][h][l] = kZetas[64 + 2 * run + h];
        t.inv2[g][h][l] = kZetas[127 - 2 * run - h];
      }
      for (size_t q = 0; q < 4; ++q) {
        t.fwd1[g][q][l] = kZetas[128 + 4 * run + q];
        t.inv1[g][q][l] = kZetas[255 - 4 * run - q];
      }
    }
  }
  return t;
}

const ZetaTables& Zetas() {
  static const ZetaTables tables = MakeZetaTables();
  return tables;
}

// MontReduce(b * zeta) per lane, given zeta and zeta * q^-1 per lane.
MLDSA44_AVX2 inline __m256i MulMont(__m256i b, __m256i zeta, __m256i zetaQinv) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i bOdd = _mm256_srli_epi64(b, 32);
  const __m256i prodEven = _mm256_mul_epi32(b, zeta);
  const __m256i prodOdd = _mm256_mul_epi32(bOdd, _mm256_srli_epi64(zeta, 32));
  const __m256i mEven = _mm256_mul_epi32(b, zetaQinv);
  const __m256i mOdd = _mm256_mul_epi32(bOdd, _mm256_srli_epi64(zetaQinv, 32));
  // The low halves of prod and m q agree, so the high halves subtract
  // without a borrow.
  const __m256i rEven = _mm256_sub_epi32(prodEven, _mm256_mul_epi32(mEven, q));
  const __m256i rOdd = _mm256_sub_epi32(prodOdd, _mm256_mul_epi32(mOdd, q));
  return _mm256_blend_epi32(_mm256_srli_epi64(rEven, 32), rOdd, 0xaa);
}

// MontReduce of eight exact 64-bit sums, even and odd lanes apart.
MLDSA44_AVX2 inline __m256i ReduceSums(__m256i sumEven, __m256i sumOdd) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i qinv = _mm256_set1_epi32(kQInv);
  const __m256i rEven = _mm256_sub_epi32(sumEven, _mm256_mul_epi32(_mm256_mul_epi32(sumEven, qinv), q));
  const __m256i rOdd = _mm256_sub_epi32(sumOdd, _mm256_mul_epi32(_mm256_mul_epi32(sumOdd, qinv), q));
  return _mm256_blend_epi32(_mm256_srli_epi64(rEven, 32), rOdd, 0xaa);
}

MLDSA44_AVX2 inline void Butterfly(__m256i& a, __m256i& b, __m256i zeta, __m256i zetaQinv) {
  const __m256i t = MulMont(b, zeta, zetaQinv);
  b = _mm256_sub_epi32(a, t);
  a = _mm256_add_epi32(a, t);
}

MLDSA44_AVX2 inline void InvButterfly(__m256i& a, __m256i& b, __m256i zeta, __m256i zetaQinv) {
  const __m256i t = a;
  a = _mm256_add_epi32(t, b);
  b = MulMont(_mm256_sub_epi32(b, t), zeta, zetaQinv);
}

MLDSA44_AVX2 inline __m256i Load(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
MLDSA44_AVX2 inline void Store(int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
MLDSA44_AVX2 inline __m256i Broadcast(int32_t v) { return _mm256_set1_epi32(v); }

// Transposes an 8x8 tile of 32-bit values held in eight vectors.
MLDSA44_AVX2 inline void Transpose8(__m256i (&v)[8]) {
  __m256i t[8], u[8];
  #pragma GCC unroll 8
  for (size_t i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(v[i], v[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(v[i], v[i + 1]);
  }
  #pragma GCC unroll 8
  for (size_t i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  #pragma GCC unroll 8
  for (size_t i = 0; i < 4; ++i) {
    v[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    v[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

MLDSA44_AVX2 inline __m256i QinvOf(__m256i zeta) { return _mm256_mullo_epi32(zeta, _mm256_set1_epi32(kQInv)); }

MLDSA44_AVX2 inline void ButterflyK(__m256i& a, __m256i& b, const ZetaTables& z, size_t k) {
  Butterfly(a, b, Broadcast(z.zeta[k]), Broadcast(z.zetaQinv[k]));
}
MLDSA44_AVX2 inline void InvButterflyK(__m256i& a, __m256i& b, const ZetaTables& z, size_t k) {
  InvButterfly(a, b, Broadcast(z.zeta[k]), Broadcast(z.zetaQinv[k]));
}

// The transform in two passes over memory. Pass one: half-widths 128, 64
// and 32 on eight vectors 32 coefficients apart. Pass two, per tile of 64
// coefficients: half-widths 16 and 8 between whole vectors, then 4, 2 and 1
// inside runs of eight, done between whole vectors of the transposed tile
// (lane l holding run l).
MLDSA44_AVX2 void NttAvx2(Poly& p) {
  const ZetaTables& z = Zetas();
  for (size_t j = 0; j < 32; j += 8) {
    __m256i v[8];
    #pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) v[i] = Load(p.c + j + 32 * i);
    #pragma GCC unroll 8
    for (size_t i = 0; i < 4; ++i) ButterflyK(v[i], v[i + 4], z, 1);
    #pragma GCC unroll 8
    for (size_t h = 0; h < 2; ++h) {
      ButterflyK(v[4 * h], v[4 * h + 2], z, 2 + h);
      ButterflyK(v[4 * h + 1], v[4 * h + 3], z, 2 + h);
    }
    #pragma GCC unroll 8
    for (size_t q = 0; q < 4; ++q) ButterflyK(v[2 * q], v[2 * q + 1], z, 4 + q);
    #pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) Store(p.c + j + 32 * i, v[i]);
  }
  for (size_t g = 0; g < 4; ++g) {
    __m256i v[8];
    #pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) v[i] = Load(p.c + 64 * g + 8 * i);
    #pragma GCC unroll 8
    for (size_t h = 0; h < 2; ++h) {
      ButterflyK(v[4 * h], v[4 * h + 2], z, 8 + 2 * g + h);
      ButterflyK(v[4 * h + 1], v[4 * h + 3], z, 8 + 2 * g + h);
    }
    #pragma GCC unroll 8
    for (size_t q = 0; q < 4; ++q) ButterflyK(v[2 * q], v[2 * q + 1], z, 16 + 4 * g + q);
    Transpose8(v);
    const __m256i z4 = Load(z.fwd4[g]);
    const __m256i z4q = QinvOf(z4);
    #pragma GCC unroll 8
    for (size_t i = 0; i < 4; ++i) Butterfly(v[i], v[i + 4], z4, z4q);
    #pragma GCC unroll 8
    for (size_t h = 0; h < 2; ++h) {
      const __m256i z2 = Load(z.fwd2[g][h]);
      const __m256i z2q = QinvOf(z2);
      Butterfly(v[4 * h], v[4 * h + 2], z2, z2q);
      Butterfly(v[4 * h + 1], v[4 * h + 3], z2, z2q);
    }
    #pragma GCC unroll 8
    for (size_t q = 0; q < 4; ++q) {
      const __m256i z1 = Load(z.fwd1[g][q]);
      Butterfly(v[2 * q], v[2 * q + 1], z1, QinvOf(z1));
    }
    Transpose8(v);
    #pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) Store(p.c + 64 * g + 8 * i, v[i]);
  }
}

// The forward passes mirrored, the final scaling folded into the last.
MLDSA44_AVX2 void InvNttAvx2(Poly& p) {
  const ZetaTables& z = Zetas();
  for (size_t g = 0; g < 4; ++g) {
    __m256i v[8];
    #pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) v[i] = Load(p.c + 64 * g + 8 * i);
    Transpose8(v);
    #pragma GCC unroll 8
    for (size_t q = 0; q < 4; ++q) {
      const __m256i z1 = Load(z.inv1[g][q]);
      InvButterfly(v[2 * q], v[2 * q + 1], z1, QinvOf(z1));
    }
    #pragma GCC unroll 8
    for (size_t h = 0; h < 2; ++h) {
      const __m256i z2 = Load(z.inv2[g][h]);
      const __m256i z2q = QinvOf(z2);
      InvButterfly(v[4 * h], v[4 * h + 2], z2, z2q);
      InvButterfly(v[4 * h + 1], v[4 * h + 3], z2, z2q);
    }
    const __m256i z4 = Load(z.inv4[g]);
    const __m256i z4q = QinvOf(z4);
    #pragma GCC unroll 8
    for (size_t i = 0; i < 4; ++i) InvButterfly(v[i], v[i + 4], z4, z4q);
    Transpose8(v);
    // Half-width 8: block 4g + q uses zeta 31 - (4g + q); 16: 15 - (2g + h).
    #pragma GCC unroll 8
    for (size_t q = 0; q < 4; ++q) InvButterflyK(v[2 * q], v[2 * q + 1], z, 31 - 4 * g - q);
    #pragma GCC unroll 8
    for (size_t h = 0; h < 2; ++h) {
      InvButterflyK(v[4 * h], v[4 * h + 2], z, 15 - 2 * g - h);
      InvButterflyK(v[4 * h + 1], v[4 * h + 3], z, 15 - 2 * g - h);
    }
    #pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) Store(p.c + 64 * g + 8 * i, v[i]);
  }
  const __m256i f = Broadcast(kInvNttFactor), fq = Broadcast(TimesQinv(kInvNttFactor));
  for (size_t j = 0; j < 32; j += 8) {
    __m256i v[8];
    #pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) v[i] = Load(p.c + j + 32 * i);
    #pragma GCC unroll 8
    for (size_t q = 0; q < 4; ++q) InvButterflyK(v[2 * q], v[2 * q + 1], z, 7 - q);
    #pragma GCC unroll 8
    for (size_t h = 0; h < 2; ++h) {
      InvButterflyK(v[4 * h], v[4 * h + 2], z, 3 - h);
      InvButterflyK(v[4 * h + 1], v[4 * h + 3], z, 3 - h);
    }
    #pragma GCC unroll 8
    for (size_t i = 0; i < 4; ++i) InvButterflyK(v[i], v[i + 4], z, 1);
    #pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) Store(p.c + j + 32 * i, MulMont(v[i], f, fq));
  }
}

MLDSA44_AVX2 void PointwiseAccAvx2(Poly& out, const Poly* const* a, const Poly* const* b, size_t n) {
  for (size_t j = 0; j < kN; j += 8) {
    __m256i sumEven = _mm256_setzero_si256(), sumOdd = _mm256_setzero_si256();
    for (size_t i = 0; i < n; ++i) {
      const __m256i x = Load(a[i]->c + j), y = Load(b[i]->c + j);
      sumEven = _mm256_add_epi64(sumEven, _mm256_mul_epi32(x, y));
      sumOdd = _mm256_add_epi64(sumOdd, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
    }
    Store(out.c + j, ReduceSums(sumEven, sumOdd));
  }
}

// As the portable kernel, with t extended to (-t, t); each quarter of the
// result stays in eight registers while the tau shifted copies of t are
// added in, signed with one instruction.
MLDSA44_AVX2 void MulChallengeAvx2(Poly& out, const Poly& t, const Challenge& c) {
  alignas(32) int32_t ext[2 * kN];
  for (size_t j = 0; j < kN; j += 8) {
    const __m256i v = Load(t.c + j);
    Store(ext + j, _mm256_sub_epi32(_mm256_setzero_si256(), v));
    Store(ext + kN + j, v);
  }
  for (size_t part = 0; part < kN; part += 64) {
    __m256i acc[8];
    #pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) acc[k] = _mm256_setzero_si256();
    for (size_t i = 0; i < kTau; ++i) {
      const int32_t* src = ext + kN - c.pos[i] + part;
      const __m256i sign = Broadcast(c.negative[i] ? -1 : 1);
      #pragma GCC unroll 8
      for (size_t k = 0; k < 8; ++k) acc[k] = _mm256_add_epi32(acc[k], _mm256_sign_epi32(Load(src + 8 * k), sign));
    }
    #pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) Store(out.c + part + 8 * k, acc[k]);
  }
}

MLDSA44_AVX2 void UseHintAvx2(Poly& w1, const Poly& w, const Poly& ct1, const uint8_t* hints) {
  const __m256i q = Broadcast(kQ), zero = _mm256_setzero_si256(), top = Broadcast(kW1Max);
  for (size_t j = 0; j < kN; j += 8) {
    // r = Freeze(w - ct1 * 2^d)
    __m256i r = _mm256_sub_epi32(Load(w.c + j), _mm256_slli_epi32(Load(ct1.c + j), kD));
    const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(r, Broadcast(1 << 22)), 23);
    r = _mm256_sub_epi32(r, _mm256_mullo_epi32(t, q));
    r = _mm256_add_epi32(r, _mm256_and_si256(_mm256_srai_epi32(r, 31), q));
    // Decompose. high = floor((r + gamma2 - 1) / (2 gamma2)) with
    // 2 gamma2 = 2^11 * 93, and floor(u / 93) = (u * 11276) >> 20 for the
    // u < 4139 that occur here.
    const __m256i u = _mm256_srli_epi32(_mm256_add_epi32(r, Broadcast(kGamma2 - 1)), 11);
    __m256i high = _mm256_srli_epi32(_mm256_mullo_epi32(u, Broadcast(11276)), 20);
    __m256i low = _mm256_sub_epi32(r, _mm256_mullo_epi32(high, Broadcast(2 * kGamma2)));
    const __m256i fold = _mm256_cmpeq_epi32(high, top);
    high = _mm256_andnot_si256(fold, high);
    low = _mm256_add_epi32(low, fold);  // fold is -1 where it applies
    // UseHint: one step up when low > 0, else down, modulo 44.
    const __m256i hint =
        _mm256_cmpgt_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(hints + j))), zero);
    const __m256i step = _mm256_sub_epi32(_mm256_and_si256(_mm256_cmpgt_epi32(low, zero), Broadcast(2)), Broadcast(1));
    high = _mm256_add_epi32(high, _mm256_and_si256(hint, step));
    high = _mm256_andnot_si256(_mm256_cmpeq_epi32(high, top), high);
    high = _mm256_add_epi32(high, _mm256_and_si256(_mm256_cmpgt_epi32(zero, high), top));
    Store(w1.c + j, high);
  }
}

// Eight values from each 18 bytes: value i starts at bit 18i, in byte
// 9i/4 (rounded down) at bit offset 2i mod 8, so each lane gathers three
// bytes with one shuffle per half (the upper half loaded from byte 9) and
// shifts them into place.
MLDSA44_AVX2 bool UnpackZAvx2(Poly& z, const uint8_t* in) {
  const __m256i shuffle = _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 4, 5, 6, -1, 6, 7, 8, -1,  //
                                           0, 1, 2, -1, 2, 3, 4, -1, 4, 5, 6, -1, 6, 7, 8, -1);
  const __m256i shifts = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i mask = Broadcast((1 << 18) - 1);
  const __m256i gamma1 = Broadcast(kGamma1);
  const __m256i bound = Broadcast(kGamma1 - kBeta - 1);  // the largest |z| allowed
  __m256i bad = _mm256_setzero_si256();
  for (size_t j = 0; j < kN; j += 8, in += 18) {
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 9)), 1);  // 7 bytes past the last group
    const __m256i v = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(bytes, shuffle), shifts), mask);
    const __m256i x = _mm256_sub_epi32(gamma1, v);
    bad = _mm256_or_si256(bad, _mm256_cmpgt_epi32(_mm256_abs_epi32(x), bound));
    Store(z.c + j, x);
  }
  return _mm256_testz_si256(bad, bad) != 0;
}

// Eight values from each ten bytes: value i starts at bit 10i, in byte
// 5i/4 (rounded down) at bit offset 2i mod 8. The last group is copied out
// first, as its second load would read past the key.
MLDSA44_AVX2 void UnpackT1Avx2(Poly& t1, const uint8_t* in) {
  const __m256i shuffle = _mm256_setr_epi8(0, 1, -1, -1, 1, 2, -1, -1, 2, 3, -1, -1, 3, 4, -1, -1,  //
                                           0, 1, -1, -1, 1, 2, -1, -1, 2, 3, -1, -1, 3, 4, -1, -1);
  const __m256i shifts = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i mask = Broadcast(0x3ff);
  uint8_t last[16] = {};
  std::memcpy(last, in + kPolyT1Bytes - 10, 10);
  for (size_t j = 0; j < kN; j += 8, in += 10) {
    const uint8_t* group = j + 8 < kN ? in : last;
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(group))),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(group + 5)), 1);
    Store(t1.c + j, _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(bytes, shuffle), shifts), mask));
  }
}

constexpr Kernels kAvx2 = {NttAvx2,          InvNttAvx2,  PointwiseAccAvx2, ExpandAAvx2, ExpandAVerifyAvx2,
                           MulChallengeAvx2, UseHintAvx2, UnpackZAvx2,        UnpackT1Avx2, true,      "avx2"};
// The AVX2 kernels with the Keccak lanes on the AVX-512 permutations.
constexpr Kernels kAvx512 = {NttAvx2,          InvNttAvx2,  PointwiseAccAvx2, ExpandAAvx512, ExpandAVerifyAvx512,
                             MulChallengeAvx2, UseHintAvx2, UnpackZAvx2,        UnpackT1Avx2, true,      "avx512vl"};

}  // namespace

const Kernels& Avx2Kernels() { return kAvx2; }
const Kernels& Avx512Kernels() { return kAvx512; }

}  // namespace vlt::crypto::mldsa44
