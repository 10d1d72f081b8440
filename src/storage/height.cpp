#include "storage/height.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

namespace vlt::storage {
namespace {

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Key matching of the ledger decoder: exact, or equal with ASCII letter case
// ignored. `name` is ASCII, so a key holding any other character never matches.
bool keyMatches(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (asciiLower(key[i]) != asciiLower(name[i])) return false;
  }
  return true;
}

// One pass over the text. Syntax errors end the pass at once; a member of the
// wrong kind is remembered and reported only if the rest of the text is valid
// JSON, so a syntax error anywhere takes precedence.
class HeightReader {
 public:
  explicit HeightReader(std::string_view text) : s_(text) {}

  Result<uint64_t> Run() {
    skipWs();
    if (auto st = readBlock(); !st) return st.error();
    skipWs();
    if (pos_ != s_.size()) return syntaxError("data after the JSON value");
    if (kindError_) return *kindError_;
    return height_;
  }

 private:
  // The top-level value: an object whose "Header" member is read, or null.
  Status readBlock() {
    if (atEnd()) return syntaxError("unexpected end of input");
    if (peek() == '{') {
      return readObject([this](std::string_view key) {
        return keyMatches(key, "Header") ? readHeader() : skipValue();
      });
    }
    return readMismatch("the block");
  }

  Status readHeader() {
    if (!atEnd() && peek() == '{') {
      return readObject([this](std::string_view key) {
        return keyMatches(key, "Height") ? readHeight() : skipValue();
      });
    }
    return readMismatch("Header");
  }

  Status readHeight() {
    if (atEnd()) return syntaxError("unexpected end of input");
    const char c = peek();
    if (c != '-' && !isDigit(c)) return readMismatch("Header.Height");
    const size_t start = pos_;
    if (auto st = skipNumber(); !st) return st;
    const std::string_view token = s_.substr(start, pos_ - start);
    // Only a plain integer: no sign, fraction or exponent.
    bool plain = true;
    for (char d : token) plain = plain && isDigit(d);
    uint64_t v = 0;
    if (plain) {
      const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
      plain = ec == std::errc() && end == token.data() + token.size();
    }
    if (!plain) {
      noteKindError(fmt::format("Header.Height: {} is not an unsigned 64-bit integer", token));
      return Ok();
    }
    height_ = v;
    return Ok();
  }

  // A value where an object or number was wanted: null keeps what was there,
  // any other kind is a decoding error once the value is known to be valid.
  Status readMismatch(std::string_view what) {
    if (atEnd()) return syntaxError("unexpected end of input");
    const char c = peek();
    if (c == 'n') return skipLiteral("null");
    const char* kind = c == '{'   ? "an object"
                       : c == '[' ? "an array"
                       : c == '"' ? "a string"
                       : (c == 't' || c == 'f') ? "a boolean"
                                                : "a number";
    if (auto st = skipValue(); !st) return st;
    noteKindError(fmt::format("{}: cannot decode {} into it", what, kind));
    return Ok();
  }

  // Reads an object at the cursor, calling onMember(key) with the cursor on
  // each member's value; onMember must consume that value.
  template <typename OnMember>
  Status readObject(OnMember onMember) {
    ++pos_;  // '{'
    skipWs();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return Ok();
    }
    std::string key;
    for (;;) {
      if (auto st = readKey(&key); !st) return st;
      if (auto st = onMember(std::string_view(key)); !st) return st;
      skipWs();
      if (atEnd()) return syntaxError("unexpected end of input");
      if (peek() == ',') {
        ++pos_;
        skipWs();
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return Ok();
      }
      return syntaxError("expected ',' or '}' after an object member");
    }
  }

  // A member's key (into `key` unless null) and colon; leaves the cursor on
  // the value.
  Status readKey(std::string* key) {
    if (atEnd() || peek() != '"') return syntaxError("expected a string as object key");
    if (auto st = readString(key); !st) return st;
    skipWs();
    if (atEnd() || peek() != ':') return syntaxError("expected ':' after object key");
    ++pos_;
    skipWs();
    return Ok();
  }

  // Validates a string at the cursor. With `out`, also gives its ASCII
  // content; every non-ASCII character becomes the byte 0x80, which matches
  // no member name.
  Status readString(std::string* out) {
    if (out) out->clear();
    ++pos_;  // opening quote
    for (;;) {
      if (atEnd()) return syntaxError("unterminated string");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return Ok();
      }
      if (static_cast<unsigned char>(c) < 0x20) return syntaxError("control character in string");
      if (c != '\\') {
        if (out) out->push_back(static_cast<unsigned char>(c) < 0x80 ? c : '\x80');
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size()) return syntaxError("unterminated string");
      const char e = s_[pos_ + 1];
      char decoded = 0;
      switch (e) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u': {
          if (pos_ + 6 > s_.size()) return syntaxError("short \\u escape");
          unsigned cp = 0;
          for (size_t i = pos_ + 2; i < pos_ + 6; ++i) {
            const char h = s_[i];
            if (!isHex(h)) return syntaxError("invalid \\u escape");
            cp = cp * 16 + static_cast<unsigned>(isDigit(h) ? h - '0' : asciiLower(h) - 'a' + 10);
          }
          if (out) out->push_back(cp < 0x80 ? static_cast<char>(cp) : '\x80');
          pos_ += 6;
          continue;
        }
        default:
          return syntaxError("invalid escape in string");
      }
      if (out) out->push_back(decoded);
      pos_ += 2;
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  Status skipNumber() {
    if (!atEnd() && peek() == '-') ++pos_;
    if (atEnd() || !isDigit(peek())) return syntaxError("invalid number");
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!atEnd() && isDigit(peek())) ++pos_;
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (atEnd() || !isDigit(peek())) return syntaxError("invalid number");
      while (!atEnd() && isDigit(peek())) ++pos_;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (atEnd() || !isDigit(peek())) return syntaxError("invalid number");
      while (!atEnd() && isDigit(peek())) ++pos_;
    }
    return Ok();
  }

  Status skipLiteral(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return syntaxError("invalid literal");
    pos_ += lit.size();
    return Ok();
  }

  // Skips one value of any kind, checking its syntax. Iterative, with an
  // explicit stack of open containers, so nesting depth cannot exhaust the
  // call stack.
  Status skipValue() {
    std::vector<char> open;  // the closer each open container expects
    for (;;) {
      skipWs();
      if (atEnd()) return syntaxError("unexpected end of input");
      const char c = peek();
      bool opened = false;
      if (c == '{' || c == '[') {
        ++pos_;
        skipWs();
        const char closer = c == '{' ? '}' : ']';
        if (!atEnd() && peek() == closer) {
          ++pos_;
        } else {
          open.push_back(closer);
          if (closer == '}') {
            if (auto st = readKey(nullptr); !st) return st;
          }
          opened = true;
        }
      } else if (c == '"') {
        if (auto st = readString(nullptr); !st) return st;
      } else if (c == '-' || isDigit(c)) {
        if (auto st = skipNumber(); !st) return st;
      } else if (c == 't') {
        if (auto st = skipLiteral("true"); !st) return st;
      } else if (c == 'f') {
        if (auto st = skipLiteral("false"); !st) return st;
      } else if (c == 'n') {
        if (auto st = skipLiteral("null"); !st) return st;
      } else {
        return syntaxError("expected a value");
      }
      if (opened) continue;
      // A value is complete: close every container that ends here.
      for (;;) {
        if (open.empty()) return Ok();
        skipWs();
        if (atEnd()) return syntaxError("unexpected end of input");
        if (peek() == ',') {
          ++pos_;
          if (open.back() == '}') {
            skipWs();
            if (auto st = readKey(nullptr); !st) return st;
          }
          break;
        }
        if (peek() != open.back()) return syntaxError("expected ',' or a closing bracket");
        ++pos_;
        open.pop_back();
      }
    }
  }

  void skipWs() {
    while (pos_ < s_.size() && isWs(s_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  Error syntaxError(std::string_view what) const {
    return Error(fmt::format("invalid JSON at offset {}: {}", pos_, what));
  }
  void noteKindError(std::string message) {
    if (!kindError_) kindError_ = Error(std::move(message));
  }

  std::string_view s_;
  size_t pos_ = 0;
  uint64_t height_ = 0;
  std::optional<Error> kindError_;
};

}  // namespace

Result<uint64_t> ExtractHeight(std::string_view json) { return HeightReader(json).Run(); }

}  // namespace vlt::storage
