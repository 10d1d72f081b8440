// The store's key layout (written out in db.h), shared by the files that
// implement the Database: db.cpp and repair.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vlt::storage::detail {

inline constexpr std::string_view prefixBlock = "b:";
inline constexpr std::string_view prefixMeta = "m:";
inline constexpr std::string_view prefixUndo = "u:";
inline constexpr std::string_view bestBlockSuffix = "bestblock";

inline std::string makeKey(std::string_view prefix, std::string_view suffix) {
  std::string key;
  key.reserve(prefix.size() + suffix.size());
  key.append(prefix);
  key.append(suffix);
  return key;
}

inline std::string encodeUint64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

// Reads the first 8 bytes, most significant first; the caller checks the size.
inline uint64_t decodeUint64(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}

inline std::string blockKey(uint64_t height) { return makeKey(prefixBlock, encodeUint64(height)); }
inline std::string bestBlockKey() { return makeKey(prefixMeta, bestBlockSuffix); }
inline std::string undoKey(uint64_t height) { return makeKey(prefixUndo, encodeUint64(height)); }

// The first key after every key that starts with `prefix` (a non-empty
// prefix whose last byte is not 0xff), for range deletes and scan bounds.
inline std::string prefixEnd(std::string_view prefix) {
  std::string end(prefix);
  end.back() = static_cast<char>(end.back() + 1);
  return end;
}

}  // namespace vlt::storage::detail
