#include "crypto/hash.h"

#include <cstring>
#include <stdexcept>

#include "crypto/keccak.h"

namespace vlt::crypto {
namespace {

constexpr size_t kRate = 136;  // bytes absorbed per permutation
constexpr size_t kRateWords = kRate / 8;
constexpr size_t kLanes = 8;

// Permutations that absorb a message of `len` bytes: the padding takes a
// block of its own when the message fills its last block exactly.
size_t BlocksOf(size_t len) { return len / kRate + 1; }

// Block b of `m` as absorbed: a whole block is read in place; the last one
// (the rest of the message, then the domain bits 01, then pad10*1) is built
// in `padded`.
const uint8_t* BlockOf(std::span<const uint8_t> m, size_t b, uint8_t (&padded)[kRate]) {
  const size_t offset = b * kRate;
  if (b < m.size() / kRate) return m.data() + offset;
  const size_t rest = m.size() - offset;
  std::memset(padded, 0, kRate);
  if (rest != 0) std::memcpy(padded, m.data() + offset, rest);
  padded[rest] ^= 0x06;
  padded[kRate - 1] ^= 0x80;
  return padded;
}

// Little-endian word w of a block; x86-64 and every target we build for is
// little-endian, and the state's bytes are its words' bytes in order.
uint64_t Word(const uint8_t* block, size_t w) {
  uint64_t v;
  std::memcpy(&v, block + 8 * w, 8);
  return v;
}

// One message on KeccakF1600 (the fastest one-state build this CPU has).
Digest HashOne(std::span<const uint8_t> m) {
  std::array<uint64_t, 25> s{};
  alignas(8) uint8_t padded[kRate];
  const size_t blocks = BlocksOf(m.size());
  for (size_t b = 0; b < blocks; ++b) {
    const uint8_t* block = BlockOf(m, b, padded);
    for (size_t w = 0; w < kRateWords; ++w) s[w] ^= Word(block, w);
    KeccakF1600(s);
  }
  Digest out;
  std::memcpy(out.data(), s.data(), out.size());
  return out;
}

// The messages on eight lanes of KeccakF1600x8: each free lane takes the
// next message in list order, so messages of similar lengths run side by
// side; with states 4..7 idle, only the first four are permuted, and the
// last message left alone finishes on the one-state permutation.
void HashOnLanes(std::span<const std::span<const uint8_t>> messages, std::span<Digest> out) {
  struct LaneJob {
    size_t message = 0;
    size_t block = 0;
    size_t blocks = 0;
    bool busy = false;
  };
  alignas(64) uint64_t st[25 * kLanes];
  alignas(8) uint8_t padded[kLanes][kRate];
  LaneJob lanes[kLanes];
  size_t next = 0, busyCount = 0;
  for (;;) {
    unsigned busy = 0;
    for (size_t l = 0; l < kLanes; ++l) {
      LaneJob& job = lanes[l];
      if (!job.busy && next < messages.size()) {
        job = {next, 0, BlocksOf(messages[next].size()), true};
        ++next;
        ++busyCount;
        for (size_t w = 0; w < 25; ++w) st[kLanes * w + l] = 0;
      }
      if (!job.busy) continue;
      busy |= 1u << l;
      const uint8_t* block = BlockOf(messages[job.message], job.block, padded[l]);
      for (size_t w = 0; w < kRateWords; ++w) st[kLanes * w + l] ^= Word(block, w);
    }
    if (busy == 0) return;
    if (busyCount == 1 && next == messages.size()) {
      // One lane left: its state goes on alone, at a fraction of the cost
      // of permuting eight.
      const size_t l = static_cast<size_t>(__builtin_ctz(busy));
      LaneJob& job = lanes[l];
      std::array<uint64_t, 25> s;
      for (size_t w = 0; w < 25; ++w) s[w] = st[kLanes * w + l];
      const std::span<const uint8_t> m = messages[job.message];
      for (;;) {
        KeccakF1600(s);
        if (++job.block == job.blocks) break;
        const uint8_t* block = BlockOf(m, job.block, padded[l]);
        for (size_t w = 0; w < kRateWords; ++w) s[w] ^= Word(block, w);
      }
      std::memcpy(out[job.message].data(), s.data(), out[job.message].size());
      return;
    }
    if (busy >> 4 == 0) {
      KeccakF1600x8Low4(st);
    } else {
      KeccakF1600x8(st);
    }
    for (size_t l = 0; l < kLanes; ++l) {
      LaneJob& job = lanes[l];
      if (!job.busy || ++job.block < job.blocks) continue;
      for (size_t w = 0; w < 4; ++w) {
        const uint64_t v = st[kLanes * w + l];
        std::memcpy(out[job.message].data() + 8 * w, &v, 8);
      }
      job.busy = false;
      --busyCount;
    }
  }
}

}  // namespace

Digest HashSHA3_256(std::span<const uint8_t> data) { return HashOne(data); }

Digest HashSHA3_256(std::string_view data) {
  return HashSHA3_256(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

void HashSHA3_256Many(std::span<const std::span<const uint8_t>> messages, std::span<Digest> out) {
  if (out.size() != messages.size()) {
    throw std::invalid_argument("HashSHA3_256Many: as many digests as messages are needed");
  }
  if (messages.size() >= 2 && KeccakF1600x8Available()) {
    HashOnLanes(messages, out);
    return;
  }
  for (size_t i = 0; i < messages.size(); ++i) out[i] = HashOne(messages[i]);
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
