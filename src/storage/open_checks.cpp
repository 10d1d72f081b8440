#include "storage/open_checks.h"

#include "storage/keys.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace vlt::storage {
namespace {

namespace fs = std::filesystem;

constexpr size_t kLogBlock = 32768;
constexpr size_t kHeader = 7;
constexpr size_t kRecycledHeader = 11;
// Record types: zero (preallocated space), full, first, middle, last; the
// same four plus 4 for a recycled log. Higher types carry no user data.
constexpr uint8_t kZeroType = 0;
constexpr uint8_t kFullType = 1;
constexpr uint8_t kFirstType = 2;
constexpr uint8_t kMiddleType = 3;
constexpr uint8_t kLastType = 4;
constexpr uint8_t kRecycledOffset = 4;
constexpr uint32_t kMaskDelta = 0xa282ead8u;

const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

uint32_t Unmask(uint32_t masked) {
  const uint32_t rot = masked - kMaskDelta;
  return (rot >> 17) | (rot << 15);
}

uint32_t ReadFixed32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} | uint32_t{u[1]} << 8 | uint32_t{u[2]} << 16 | uint32_t{u[3]} << 24;
}

// A little-endian base-128 length at `pos`; advances it.
std::optional<uint32_t> ReadVarint32(std::string_view s, size_t& pos) {
  uint32_t v = 0;
  for (int shift = 0; shift <= 28 && pos < s.size(); shift += 7) {
    const auto b = static_cast<unsigned char>(s[pos++]);
    v |= uint32_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

// The block height a write batch saves, read from its first entry (a block
// key, or the best-block pointer with its value), when the bytes reach it.
// A batch is an 8-byte sequence number, a 4-byte count, then entries of a
// tag byte (1: a put), the key and the value, each length-prefixed.
std::optional<uint64_t> BatchHeight(std::string_view batch) {
  constexpr uint8_t kPutTag = 1;
  size_t pos = 12;
  if (batch.size() <= pos || static_cast<uint8_t>(batch[pos]) != kPutTag) return std::nullopt;
  ++pos;
  const auto keyLen = ReadVarint32(batch, pos);
  if (!keyLen || batch.size() - pos < *keyLen) return std::nullopt;
  const std::string_view key = batch.substr(pos, *keyLen);
  pos += *keyLen;
  if (key.size() == detail::prefixBlock.size() + 8 && key.starts_with(detail::prefixBlock)) {
    return detail::decodeUint64(key.substr(detail::prefixBlock.size()));
  }
  if (key == detail::bestBlockKey()) {
    const auto valueLen = ReadVarint32(batch, pos);
    if (valueLen && *valueLen == 8 && batch.size() - pos >= 8) {
      return detail::decodeUint64(batch.substr(pos, 8));
    }
  }
  return std::nullopt;
}

// The logs of `dir`, oldest first.
std::vector<fs::path> LogFiles(const std::string& dir) {
  std::vector<std::pair<uint64_t, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".log") continue;
    const std::string stem = p.stem().string();
    uint64_t number = 0;
    const auto [ptr, err] = std::from_chars(stem.data(), stem.data() + stem.size(), number);
    if (err != std::errc() || ptr != stem.data() + stem.size()) continue;  // LOG.old.* and the like
    found.emplace_back(number, p);
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

struct FileScan {
  std::optional<uint64_t> damagedAt;
  std::optional<TornTail> torn;
};

Result<FileScan> ScanLog(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("cannot open {}", path.string());
  FileScan out;
  std::string block(kLogBlock, '\0');
  uint64_t blockStart = 0;
  // Where a write whose last record is still to come began; kNone: none.
  constexpr uint64_t kNone = UINT64_MAX;
  uint64_t writeStart = kNone;
  std::string writeHead;               // its first bytes
  constexpr size_t kHeadBytes = 64;
  const auto torn = [&](uint64_t from, uint64_t fileEnd) {
    out.torn = TornTail{path.string(), from, fileEnd - from, BatchHeight(writeHead)};
  };
  for (;;) {
    in.read(block.data(), static_cast<std::streamsize>(kLogBlock));
    if (in.bad()) return Errorf("cannot read {}", path.string());
    const size_t n = static_cast<size_t>(in.gcount());
    const bool last = n < kLogBlock;
    const uint64_t fileEnd = blockStart + n;
    size_t pos = 0;
    while (pos < n) {
      if (n - pos < kHeader) {
        if (!last) break;  // a block's trailer: too short for a header
        // The file ends inside a header.
        if (writeStart == kNone) writeHead.clear();
        if (block.find_first_not_of('\0', pos) < n) {
          torn(writeStart != kNone ? writeStart : blockStart + pos, fileEnd);
        } else if (writeStart != kNone) {
          torn(writeStart, fileEnd);
        }
        return out;
      }
      const uint8_t type = static_cast<uint8_t>(block[pos + 6]);
      const size_t length = static_cast<unsigned char>(block[pos + 4]) |
                            size_t{static_cast<unsigned char>(block[pos + 5])} << 8;
      if (type == kZeroType && length == 0) {
        // Preallocated space: the written part of the log ends here.
        if (writeStart != kNone) torn(writeStart, fileEnd);
        return out;
      }
      const bool recycled = type > kLastType && type <= kLastType + kRecycledOffset;
      const size_t header = recycled ? kRecycledHeader : kHeader;
      if (pos + header + length > n) {
        if (last) {
          // The file ends inside this record: the writer stopped mid-write.
          if (writeStart == kNone) {
            writeHead.assign(block.data() + std::min(pos + header, n),
                             std::min(n - std::min(pos + header, n), kHeadBytes));
          }
          torn(writeStart != kNone ? writeStart : blockStart + pos, fileEnd);
        } else {
          out.damagedAt = blockStart + pos;
        }
        return out;
      }
      const std::string_view checked(block.data() + pos + 6, header - 6 + length);
      if (Unmask(ReadFixed32(block.data() + pos)) != Crc32c(0, checked)) {
        out.damagedAt = blockStart + pos;
        return out;
      }
      const std::string_view payload(block.data() + pos + header, length);
      const uint8_t base = recycled ? static_cast<uint8_t>(type - kRecycledOffset) : type;
      switch (base) {
        case kFullType:
          writeStart = kNone;
          writeHead.assign(payload.substr(0, kHeadBytes));
          break;
        case kFirstType:
          writeStart = blockStart + pos;
          writeHead.assign(payload.substr(0, kHeadBytes));
          break;
        case kMiddleType:
          if (writeHead.size() < kHeadBytes) {
            writeHead.append(payload.substr(0, kHeadBytes - writeHead.size()));
          }
          break;
        case kLastType:
          writeStart = kNone;
          break;
        default:
          break;  // records without user data
      }
      pos += header + length;
    }
    if (last) {
      if (writeStart != kNone) torn(writeStart, fileEnd);
      return out;
    }
    blockStart += kLogBlock;
  }
}

}  // namespace

uint32_t Crc32c(uint32_t crc, std::string_view data) {
  const auto& table = CrcTable();
  crc = ~crc;
  for (char ch : data) crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xff] ^ (crc >> 8);
  return ~crc;
}

Result<LogScan> ScanWriteAheadLogs(const std::string& dir) {
  LogScan scan;
  const std::vector<fs::path> logs = LogFiles(dir);
  for (size_t i = 0; i < logs.size(); ++i) {
    Result<FileScan> file = ScanLog(logs[i]);
    if (!file) return file.error();
    if (file->damagedAt) {
      scan.damaged = fmt::format("file {} at offset {}", logs[i].string(), *file->damagedAt);
      return scan;
    }
    // Only the newest log is replayed up to a write that was cut off.
    if (file->torn && i + 1 == logs.size()) scan.torn = std::move(file->torn);
  }
  return scan;
}

Status CheckCurrentFile(const std::string& dir) {
  std::error_code ec;
  if (fs::exists(fs::path(dir) / "CURRENT", ec)) return Ok();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string ext = it->path().extension().string();
    if (ext == ".sst" || ext == ".blob" || ext == ".log" || name.starts_with("MANIFEST-")) {
      return Errorf("CURRENT is missing from {}, which holds the store's files ({})", dir, name);
    }
  }
  return Ok();
}

}  // namespace vlt::storage
