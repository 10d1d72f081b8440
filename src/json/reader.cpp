#include "json/reader.h"

#include "json/scan.h"
#include "json/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <endian.h>
#include <utility>

namespace vlt::json {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (n bytes available) as a code unit, or -1.
int32_t ReadHex4(const char* p, size_t n) {
  if (n < 4) return -1;
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = HexValue(p[i]);
    if (h < 0) return -1;
    v = (v << 4) | h;
  }
  return v;
}

// A byte for an error message: printable ASCII as itself, anything else as
// a hex escape.
std::string Quoted(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F && u != '\'') return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

char ToLowerAscii(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// What ReadValue counts against the budget: each value its own size; an
// object member besides its value the key and the map node around them
// (links and allocator overhead); a string its bytes.
constexpr size_t kValueCost = sizeof(Value);
constexpr size_t kMemberCost = sizeof(std::string) + 48;

// The value of the `len` digits (1 to 3) at p, with 4 bytes readable there.
uint32_t DigitsValue(const char* p, unsigned len) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  // The digits' values right-aligned in bytes 0..2: hundreds, tens, ones.
  const uint32_t d = ((le32toh(w) ^ 0x30303030u) << (8 * (3 - len))) & 0x00ffffffu;
  return (d & 0xff) * 100 + ((d >> 8) & 0xff) * 10 + (d >> 16);
}

}  // namespace

size_t Reader::DefaultBudget(size_t textBytes) {
  if (textBytes >= (kBudgetCeiling - kBudgetFloor) / kBudgetPerTextByte) return kBudgetCeiling;
  return kBudgetFloor + kBudgetPerTextByte * textBytes;
}

bool Reader::OverBudget() {
  return Fail(fmt::format("decoded data exceeds the limit of {} bytes", initialBudget_));
}

bool Reader::Fail(std::string_view what) {
  if (!failed_) {
    failed_ = true;
    error_ = fmt::format("{} at offset {}", what, pos_);
  }
  return false;
}

Status Reader::status() const {
  if (failed_) return Error(error_);
  return Ok();
}

bool Reader::UnexpectedByte(const char* context) {
  if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
  return Fail(fmt::format("invalid character {} {}", Quoted(text_[pos_]), context));
}

bool Reader::Expect(char c, const char* context) {
  if (failed_) return false;
  SkipSpace();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return UnexpectedByte(context);
}

bool Reader::Enter() {
  if (++depth_ > kMaxDepth) return Fail("exceeded maximum nesting depth");
  first_ = true;
  return true;
}

bool Reader::Peek(Kind* kind) {
  if (failed_) return false;
  SkipSpace();
  if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
  const char c = text_[pos_];
  switch (c) {
    case 'n': *kind = Kind::Null; return true;
    case 't':
    case 'f': *kind = Kind::Bool; return true;
    case '"': *kind = Kind::String; return true;
    case '[': *kind = Kind::Array; return true;
    case '{': *kind = Kind::Object; return true;
    default:
      if (c == '-' || IsDigit(c)) {
        *kind = Kind::Number;
        return true;
      }
      return UnexpectedByte("looking for beginning of value");
  }
}

bool Reader::ReadLiteral(std::string_view word) {
  if (text_.substr(pos_, word.size()) == word) {
    pos_ += word.size();
    return true;
  }
  // Point at the first byte that differs.
  size_t i = 0;
  while (pos_ + i < text_.size() && i < word.size() && text_[pos_ + i] == word[i]) ++i;
  pos_ += i;
  return UnexpectedByte("in literal");
}

bool Reader::TryNull() {
  if (failed_) return false;
  SkipSpace();
  if (pos_ < text_.size() && text_[pos_] == 'n') return ReadLiteral("null");
  return false;
}

bool Reader::ReadNull() {
  if (failed_) return false;
  SkipSpace();
  if (pos_ < text_.size() && text_[pos_] == 'n') return ReadLiteral("null");
  return UnexpectedByte("looking for null");
}

bool Reader::ReadBool(bool* out) {
  if (failed_) return false;
  SkipSpace();
  if (pos_ < text_.size() && text_[pos_] == 't') {
    *out = true;
    return ReadLiteral("true");
  }
  if (pos_ < text_.size() && text_[pos_] == 'f') {
    *out = false;
    return ReadLiteral("false");
  }
  return UnexpectedByte("looking for a boolean");
}

bool Reader::ReadNumber(std::string_view* raw) {
  if (failed_) return false;
  SkipSpace();
  return ReadNumberAt(raw);
}

bool Reader::ReadPlainUint(uint64_t max, uint64_t* out, std::string_view* raw) {
  if (failed_) return false;
  SkipSpace();
  // Fast path: digits only, then a byte that cannot continue a number.
  const char* p = text_.data();
  const size_t n = text_.size();
  const size_t start = pos_;
  size_t i = pos_;
  if (i < n && IsDigit(p[i])) {
    uint64_t v = 0;
    bool fits = true;
    if (p[i] == '0') {
      ++i;  // "0" alone: a digit after it leaves the fast path below
    } else {
      // Nineteen digits never overflow 64 bits; only longer numbers are checked.
      for (const size_t unchecked = std::min(n, i + 19); i < unchecked && IsDigit(p[i]); ++i) {
        v = v * 10 + static_cast<uint64_t>(p[i] - '0');
      }
      for (; i < n && IsDigit(p[i]); ++i) {
        const auto d = static_cast<uint64_t>(p[i] - '0');
        fits = fits && !__builtin_mul_overflow(v, 10, &v) && !__builtin_add_overflow(v, d, &v);
      }
      fits = fits && v <= max;
    }
    if (i >= n || (!IsDigit(p[i]) && p[i] != '.' && p[i] != 'e' && p[i] != 'E')) {
      pos_ = i;
      *raw = text_.substr(start, i - start);
      if (!fits) return false;
      *out = v;
      return true;
    }
  }
  if (!ReadNumberAt(raw)) return false;
  return ParseUint(*raw, max, out);
}

bool Reader::TryReadByteArray(std::span<uint8_t> out) {
  if (failed_ || depth_ >= kMaxDepth || out.size() > kMaxByteArray) return false;
  SkipSpace();
  const size_t n = text_.size();
  if (pos_ >= n || text_[pos_] != '[') return false;
  const size_t i = pos_ + 1;
  if (out.empty()) {
    if (i >= n || text_[i] != ']') return false;
    pos_ = i + 1;
    return true;
  }
  // An element is one to three digits and its separator, so 128 bytes hold
  // the whole array, and reading an element's digits takes 4 bytes at most.
  // Near the end of the text they are read from a copy padded with NULs,
  // which are neither digits nor separators.
  constexpr size_t kWindow = 4 * kMaxByteArray;
  const char* q = text_.data() + i;
  char padded[kWindow + 4];
  if (n - i < sizeof padded) {
    std::memset(padded, 0, sizeof padded);
    std::memcpy(padded, q, n - i);
    q = padded;
  }
  const scan::ArrayMarks m = scan::MarkArray128(q);
  using Bits = unsigned __int128;  // bit j stands for q[j]
  const auto join = [](const uint64_t (&w)[2]) { return Bits{w[0]} | Bits{w[1]} << 64; };
  const Bits digits = join(m.digits);
  const Bits closes = join(m.closes);
  // The array ends at the first ']', with only digits and commas before it.
  if (closes == 0) return false;
  const size_t end = m.closes[0] != 0 ? static_cast<size_t>(__builtin_ctzll(m.closes[0]))
                                      : 64 + static_cast<size_t>(__builtin_ctzll(m.closes[1]));
  const Bits before = (Bits{1} << end) - 1;
  const Bits commas = join(m.commas) & before;
  if (((digits | commas) & before) != before) return false;
  // One separator per element, each element starting at 0 or after a comma:
  // no element is empty, none has four digits or more, and none of two or
  // three digits starts with 0.
  const Bits seps = commas | Bits{1} << end;
  const Bits starts = (commas << 1) | 1;
  if (static_cast<size_t>(__builtin_popcountll(static_cast<uint64_t>(seps)) +
                          __builtin_popcountll(static_cast<uint64_t>(seps >> 64))) != out.size() ||
      (starts & seps) != 0 || (digits & (digits >> 1) & (digits >> 2) & (digits >> 3) & before) != 0 ||
      (join(m.zeros) & starts & (digits >> 1)) != 0) {
    return false;
  }
  // The elements are independent of one another, so their values are
  // worked out side by side; only one above 255 is left to refuse.
  uint32_t high = 0;
  size_t k = 0;
  size_t from = 0;  // where the element begins, from q
  for (size_t word = 0; word < 2; ++word) {
    for (uint64_t bits = static_cast<uint64_t>(seps >> (64 * word)); bits != 0; bits &= bits - 1) {
      const size_t sep = 64 * word + static_cast<size_t>(__builtin_ctzll(bits));
      const uint32_t v = DigitsValue(q + from, static_cast<unsigned>(sep - from));
      high |= v;
      out[k++] = static_cast<uint8_t>(v);
      from = sep + 1;
    }
  }
  if (high > 255) return false;
  pos_ = i + end + 1;
  first_ = false;
  return true;
}

bool Reader::TryReadPlainUint(uint64_t max, uint64_t* out) {
  if (failed_) return false;
  SkipSpace();
  const char* p = text_.data();
  const size_t n = text_.size();
  size_t i = pos_;
  if (i >= n || !IsDigit(p[i])) return false;
  uint64_t v = 0;
  if (p[i] == '0') {
    ++i;
  } else {
    // Up to nineteen digits never overflow 64 bits; longer numbers take the
    // general path.
    for (const size_t last = std::min(n, i + 19); i < last && IsDigit(p[i]); ++i) {
      v = v * 10 + static_cast<uint64_t>(p[i] - '0');
    }
  }
  if (v > max || (i < n && (IsDigit(p[i]) || p[i] == '.' || p[i] == 'e' || p[i] == 'E'))) return false;
  pos_ = i;
  *out = v;
  return true;
}

bool Reader::ReadNumberAt(std::string_view* raw) {
  const char* p = text_.data();
  const size_t n = text_.size();
  const size_t start = pos_;
  if (pos_ < n && p[pos_] == '-') ++pos_;
  if (pos_ < n && p[pos_] == '0') {
    ++pos_;
  } else if (pos_ < n && p[pos_] >= '1' && p[pos_] <= '9') {
    while (pos_ < n && IsDigit(p[pos_])) ++pos_;
  } else {
    return UnexpectedByte("in numeric literal");
  }
  if (pos_ < n && p[pos_] == '.') {
    ++pos_;
    if (pos_ >= n || !IsDigit(p[pos_])) return UnexpectedByte("after decimal point in numeric literal");
    while (pos_ < n && IsDigit(p[pos_])) ++pos_;
  }
  if (pos_ < n && (p[pos_] == 'e' || p[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (p[pos_] == '+' || p[pos_] == '-')) ++pos_;
    if (pos_ >= n || !IsDigit(p[pos_])) return UnexpectedByte("in exponent of numeric literal");
    while (pos_ < n && IsDigit(p[pos_])) ++pos_;
  }
  *raw = text_.substr(start, pos_ - start);
  return true;
}

bool Reader::ReadString(std::string_view* out) {
  return ReadStringInto(&value_scratch_, out);
}

bool Reader::ReadString(std::string* out) {
  std::string_view v;
  if (!ReadStringInto(&value_scratch_, &v) || !Charge(v.size())) return false;
  out->assign(v.data(), v.size());
  return true;
}

bool Reader::ReadStringInto(std::string* scratch, std::string_view* out) {
  if (failed_) return false;
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != '"') return UnexpectedByte("looking for beginning of string");
  ++pos_;
  const char* p = text_.data();
  const size_t n = text_.size();
  const size_t start = pos_;
  // Fast path: no escapes and valid UTF-8, so the string is a view into the
  // text.
  for (;;) {
    pos_ += scan::PlainForRead(p + pos_, n - pos_);
    if (pos_ >= n) return Fail("unexpected end of JSON input");
    const auto c = static_cast<unsigned char>(p[pos_]);
    if (c == '"') {
      *out = text_.substr(start, pos_ - start);
      ++pos_;
      return true;
    }
    if (c >= 0x80) {
      const size_t len = utf8::SequenceLength(reinterpret_cast<const unsigned char*>(p + pos_), n - pos_);
      if (len != 0) {
        pos_ += len;
        continue;
      }
    }
    return ReadStringSlow(start, scratch, out);
  }
}

bool Reader::ReadStringSlow(size_t start, std::string* scratch, std::string_view* out) {
  const char* p = text_.data();
  const size_t n = text_.size();
  scratch->assign(p + start, pos_ - start);
  for (;;) {
    const size_t run = scan::PlainForRead(p + pos_, n - pos_);
    scratch->append(p + pos_, run);
    pos_ += run;
    if (pos_ >= n) return Fail("unexpected end of JSON input");
    const auto c = static_cast<unsigned char>(p[pos_]);
    if (c == '"') {
      ++pos_;
      *out = *scratch;
      return true;
    }
    if (c >= 0x80) {
      const size_t len = utf8::SequenceLength(reinterpret_cast<const unsigned char*>(p + pos_), n - pos_);
      if (len == 0) {
        scratch->append(utf8::kReplacement, 3);
        ++pos_;
      } else {
        scratch->append(p + pos_, len);
        pos_ += len;
      }
      continue;
    }
    if (c < 0x20) return UnexpectedByte("in string literal");
    // A backslash escape.
    ++pos_;
    if (pos_ >= n) return Fail("unexpected end of JSON input");
    const char e = p[pos_];
    switch (e) {
      case '"': scratch->push_back('"'); break;
      case '\\': scratch->push_back('\\'); break;
      case '/': scratch->push_back('/'); break;
      case 'b': scratch->push_back('\b'); break;
      case 'f': scratch->push_back('\f'); break;
      case 'n': scratch->push_back('\n'); break;
      case 'r': scratch->push_back('\r'); break;
      case 't': scratch->push_back('\t'); break;
      case 'u': {
        const int32_t cu = ReadHex4(p + pos_ + 1, n - pos_ - 1);
        if (cu < 0) return UnexpectedByte("in \\u hexadecimal character escape");
        pos_ += 4;
        if (cu >= 0xD800 && cu <= 0xDBFF) {
          // A high surrogate counts only when a low surrogate escape follows;
          // otherwise it is replaced and what follows is read on its own.
          if (pos_ + 2 < n && p[pos_ + 1] == '\\' && p[pos_ + 2] == 'u') {
            const int32_t lo = ReadHex4(p + pos_ + 3, n - pos_ - 3);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              const uint32_t cp = 0x10000 + ((static_cast<uint32_t>(cu) - 0xD800) << 10) +
                                  (static_cast<uint32_t>(lo) - 0xDC00);
              utf8::AppendCodePoint(*scratch, cp);
              pos_ += 6;
              break;
            }
          }
          scratch->append(utf8::kReplacement, 3);
        } else if (cu >= 0xDC00 && cu <= 0xDFFF) {
          scratch->append(utf8::kReplacement, 3);
        } else {
          utf8::AppendCodePoint(*scratch, static_cast<uint32_t>(cu));
        }
        break;
      }
      default:
        return UnexpectedByte("in string escape code");
    }
    ++pos_;
  }
}

bool Reader::BeginArray() {
  if (!Expect('[', "looking for beginning of array")) return false;
  return Enter();
}

bool Reader::NextElement() {
  if (failed_) return false;
  SkipSpace();
  if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (c == ',') {
    ++pos_;
    return true;
  }
  return UnexpectedByte("after array element");
}

bool Reader::BeginObject() {
  if (!Expect('{', "looking for beginning of object")) return false;
  return Enter();
}

bool Reader::NextMember(std::string_view* key) {
  if (failed_) return false;
  SkipSpace();
  if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  if (!first_) {
    if (c != ',') return UnexpectedByte("after object key:value pair");
    ++pos_;
    SkipSpace();
    if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
    c = text_[pos_];
  }
  first_ = false;
  if (c != '"') return UnexpectedByte("looking for beginning of object key string");
  if (!ReadStringInto(&key_scratch_, key)) return false;
  return Expect(':', "after object key");
}

bool Reader::TryNextMember(std::string_view key) {
  if (failed_) return false;
  SkipSpace();
  size_t i = pos_;
  if (!first_) {
    if (i >= text_.size() || text_[i] != ',') return false;
    ++i;
  }
  // '"', the key, '"' and ':'.
  const char* p = text_.data() + i;
  if (text_.size() - i < key.size() + 3 || p[0] != '"' || p[key.size() + 1] != '"' ||
      p[key.size() + 2] != ':' || std::memcmp(p + 1, key.data(), key.size()) != 0) {
    return false;
  }
  pos_ = i + key.size() + 3;
  first_ = false;
  return true;
}

bool Reader::SkipValue(std::string_view* raw) {
  Kind kind;
  if (!Peek(&kind)) return false;
  const size_t start = pos_;
  bool ok = false;
  switch (kind) {
    case Kind::Null:
      ok = ReadNull();
      break;
    case Kind::Bool: {
      bool b;
      ok = ReadBool(&b);
      break;
    }
    case Kind::Number: {
      std::string_view num;
      ok = ReadNumber(&num);
      break;
    }
    case Kind::String: {
      std::string_view s;
      ok = ReadStringInto(&value_scratch_, &s);
      break;
    }
    case Kind::Array:
      if (!BeginArray()) return false;
      while (NextElement()) {
        if (!SkipValue(nullptr)) return false;
      }
      ok = !failed_;
      break;
    case Kind::Object: {
      if (!BeginObject()) return false;
      std::string_view key;
      while (NextMember(&key)) {
        if (!SkipValue(nullptr)) return false;
      }
      ok = !failed_;
      break;
    }
  }
  if (ok && raw != nullptr) *raw = text_.substr(start, pos_ - start);
  return ok;
}

bool Reader::ReadValue(Value* out) {
  if (failed_) return false;
  Value v = ParseValue();
  if (failed_) return false;
  *out = std::move(v);
  return true;
}

// Returns the value built (null once failed_ is set; callers check it). The
// value is returned rather than assigned so each one is constructed in place.
Value Reader::ParseValue() {
  if (!Charge(kValueCost)) return Value();
  SkipSpace();
  if (pos_ >= text_.size()) {
    Fail("unexpected end of JSON input");
    return Value();
  }
  const char* p = text_.data();
  const size_t n = text_.size();
  const char c = p[pos_];
  switch (c) {
    case 'n':
      ReadLiteral("null");
      return Value();
    case 't':
      ReadLiteral("true");
      return Value(true);
    case 'f':
      ReadLiteral("false");
      return Value(false);
    case '"': {
      std::string_view s;
      if (!ReadStringInto(&value_scratch_, &s) || !Charge(s.size())) return Value();
      return Value(s);
    }
    case '[': {
      ++pos_;
      if (!Enter()) return Value();
      // Elements collect on a stack shared by all nesting levels, so each
      // array is allocated once at its final size. A nested array pushes and
      // pops above `base` before this level pushes again.
      const size_t base = stack_.size();
      while (NextElement()) {
        Value v = ParseValue();
        if (failed_) return Value();
        if (stack_.size() == stack_.capacity()) {
          // The stack's own memory stays for the reader's life: count its
          // growth as well as the values moved out of it into arrays.
          const size_t grown = std::max<size_t>(16, 2 * stack_.capacity());
          if (!Charge((grown - stack_.capacity()) * sizeof(Value))) return Value();
          stack_.reserve(grown);
        }
        stack_.push_back(std::move(v));
      }
      if (failed_) return Value();
      Array arr(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(base)),
                std::make_move_iterator(stack_.end()));
      stack_.resize(base);
      return Value(std::move(arr));
    }
    case '{': {
      ++pos_;
      if (!Enter()) return Value();
      Object obj;
      std::string_view key;
      while (NextMember(&key)) {
        if (!Charge(kMemberCost + key.size())) return Value();
        // The key view is overwritten by nested keys: copy it first.
        std::string k(key);
        Value v = ParseValue();
        if (failed_) return Value();
        // Keys usually arrive in ascending order (that is how they are
        // written); appending at the end then needs no search. A later
        // duplicate replaces the earlier value.
        if (obj.empty() || obj.rbegin()->first < k) {
          obj.emplace_hint(obj.end(), std::move(k), std::move(v));
        } else {
          obj.insert_or_assign(std::move(k), std::move(v));
        }
      }
      if (failed_) return Value();
      return Value(std::move(obj));
    }
    default:
      break;
  }
  if (c != '-' && !IsDigit(c)) {
    UnexpectedByte("looking for beginning of value");
    return Value();
  }
  // Fast path: an integer of at most 15 digits is exactly a double (most
  // numbers in ledger JSON are hash bytes and amounts).
  {
    size_t i = pos_ + (c == '-' ? 1 : 0);
    const size_t digits = i;
    if (i < n && IsDigit(p[i])) {
      int64_t v = 0;
      if (p[i] == '0') {
        ++i;  // "0" alone: a digit after it leaves the fast path below
      } else {
        for (; i < n && IsDigit(p[i]) && i - digits < 16; ++i) v = v * 10 + (p[i] - '0');
      }
      if (i - digits <= 15 && (i >= n || (!IsDigit(p[i]) && p[i] != '.' && p[i] != 'e' && p[i] != 'E'))) {
        pos_ = i;
        const auto d = static_cast<double>(v);
        return Value(c == '-' ? -d : d);
      }
    }
  }
  std::string_view raw;
  if (!ReadNumberAt(&raw)) return Value();
  double d = 0;
  if (!NumberToDouble(raw, &d)) {
    Fail(fmt::format("number {} is out of range for a double", raw));
    return Value();
  }
  return Value(d);
}

bool Reader::CheckValue(std::string_view* raw, std::string_view* firstElement) {
  if (failed_) return false;
  size_t start = 0;
  checkStack_ = stack_.size();
  if (!CheckValueAt(firstElement, &start)) return false;
  if (raw != nullptr) *raw = text_.substr(start, pos_ - start);
  return true;
}

// Takes from the budget what ParseValue takes for the same text, in the same
// order, so that the two fail on the same inputs.
bool Reader::CheckValueAt(std::string_view* firstElement, size_t* start) {
  if (!Charge(kValueCost)) return false;
  SkipSpace();
  if (start != nullptr) *start = pos_;
  if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
  switch (text_[pos_]) {
    case 'n':
      return ReadLiteral("null");
    case 't':
      return ReadLiteral("true");
    case 'f':
      return ReadLiteral("false");
    case '"': {
      std::string_view s;
      return ReadStringInto(&value_scratch_, &s) && Charge(s.size());
    }
    case '[': {
      ++pos_;
      if (!Enter()) return false;
      const size_t base = checkStack_;
      bool first = true;
      while (NextElement()) {
        size_t start = 0;
        if (!CheckValueAt(nullptr, &start)) return false;
        if (first && firstElement != nullptr) *firstElement = text_.substr(start, pos_ - start);
        first = false;
        if (checkStack_ == stack_.capacity()) {
          const size_t grown = std::max<size_t>(16, 2 * stack_.capacity());
          if (!Charge((grown - stack_.capacity()) * sizeof(Value))) return false;
          stack_.reserve(grown);
        }
        ++checkStack_;
      }
      checkStack_ = base;
      return !failed_;
    }
    case '{': {
      ++pos_;
      if (!Enter()) return false;
      std::string_view key;
      while (NextMember(&key)) {
        if (!Charge(kMemberCost + key.size())) return false;
        if (!CheckValueAt(nullptr, nullptr)) return false;
      }
      return !failed_;
    }
    default:
      break;
  }
  std::string_view raw;
  if (!ReadNumberAt(&raw)) return false;
  double d = 0;
  if (!NumberToDouble(raw, &d)) return Fail(fmt::format("number {} is out of range for a double", raw));
  return true;
}

bool Reader::Finish() {
  if (failed_) return false;
  SkipSpace();
  if (pos_ < text_.size()) return UnexpectedByte("after top-level value");
  return true;
}

// The result is built in place: returning a local Value through Result's
// converting constructor trips GCC 12's -Wmaybe-uninitialized on variants.
Result<Value> Parse(std::string_view text) {
  Reader r(text);
  Result<Value> out{Value()};
  if (!r.ReadValue(&*out) || !r.Finish()) return r.status().error();
  return out;
}

Result<Value> ParseFirst(std::string_view text) {
  Reader r(text);
  Result<Value> out{Value()};
  if (!r.ReadValue(&*out)) return r.status().error();
  return out;
}

bool ParseUint(std::string_view raw, uint64_t max, uint64_t* out) {
  if (raw.empty() || (raw.size() > 1 && raw[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : raw) {
    if (!IsDigit(c)) return false;
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool ParseInt(std::string_view raw, int64_t* out) {
  const bool negative = !raw.empty() && raw[0] == '-';
  if (negative) raw.remove_prefix(1);
  uint64_t mag = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (!ParseUint(raw, limit, &mag)) return false;
  // Two's complement: the negation of 2^63 is INT64_MIN.
  *out = negative ? static_cast<int64_t>(~mag + 1) : static_cast<int64_t>(mag);
  return true;
}

bool NumberToDouble(std::string_view raw, double* out) {
  double d = 0;
  const auto r = std::from_chars(raw.data(), raw.data() + raw.size(), d, std::chars_format::general);
  if (r.ec == std::errc() && r.ptr == raw.data() + raw.size()) {
    *out = d;
    return true;
  }
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range either way: find the decimal exponent of the first
  // significant digit. At 10^0 or above the value overflowed; below, it
  // underflowed and reads as zero.
  size_t i = 0;
  const bool negative = !raw.empty() && raw[0] == '-';
  if (negative) ++i;
  int64_t intDigits = 0;
  int64_t firstNonZero = -1;  // index among all mantissa digits
  int64_t index = 0;
  for (; i < raw.size() && IsDigit(raw[i]); ++i, ++index, ++intDigits) {
    if (raw[i] != '0' && firstNonZero < 0) firstNonZero = index;
  }
  if (i < raw.size() && raw[i] == '.') {
    for (++i; i < raw.size() && IsDigit(raw[i]); ++i, ++index) {
      if (raw[i] != '0' && firstNonZero < 0) firstNonZero = index;
    }
  }
  int64_t exp = 0;
  if (i < raw.size() && (raw[i] == 'e' || raw[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < raw.size() && (raw[i] == '+' || raw[i] == '-')) expNegative = raw[i++] == '-';
    for (; i < raw.size() && IsDigit(raw[i]); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (raw[i] - '0');
    }
    if (expNegative) exp = -exp;
  }
  if (firstNonZero < 0) {
    *out = negative ? -0.0 : 0.0;
    return true;
  }
  const int64_t magnitude = intDigits - 1 - firstNonZero + exp;
  if (magnitude >= 0) return false;
  *out = negative ? -0.0 : 0.0;
  return true;
}

bool KeyEqualFold(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (size_t j = 0; j < name.size(); ++j) {
    if (i >= key.size()) return false;
    const auto f = static_cast<unsigned char>(name[j]);
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (ToLowerAscii(c) != ToLowerAscii(f)) return false;
      ++i;
      continue;
    }
    const char lf = ToLowerAscii(f);
    if (lf == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (lf == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (c == f) {
      ++i;
    } else {
      return false;
    }
  }
  return i == key.size();
}

Status AppendCompact(std::string& out, std::string_view raw) {
  {
    Reader r(raw);
    if (!r.SkipValue() || !r.Finish()) return r.status();
  }
  out.reserve(out.size() + raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!inString) {
      if (IsSpace(c)) continue;
      if (c == '"') inString = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '"':
        inString = false;
        out.push_back(c);
        break;
      case '\\':
        // The text is valid, so an escape character follows.
        out.push_back(c);
        out.push_back(raw[++i]);
        break;
      case '<': out.append("\\u003c", 6); break;
      case '>': out.append("\\u003e", 6); break;
      case '&': out.append("\\u0026", 6); break;
      default: out.push_back(c);
    }
  }
  return Ok();
}

}  // namespace vlt::json
