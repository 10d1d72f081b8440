// The JSON text reader: a pull parser over a string_view.
//
// Callers walk the text value by value and decode straight into their own
// records, with no intermediate tree; `ReadValue` builds a dynamic `Value`
// where one is wanted. The reader checks the JSON grammar (RFC 8259) as it
// goes and never reads outside the given text, whatever it holds.
//
// What it gives callers:
// - object members in document order (`NextMember`), so a caller can apply its
//   own key matching (see `KeyEqualFold`) and let a later duplicate win;
// - numbers as their raw text (`ReadNumber`), from which `ParseUint` accepts
//   only plain integers and `NumberToDouble` the double value;
// - strings with escapes resolved, invalid UTF-8 bytes and unpaired
//   surrogate escapes replaced by U+FFFD;
// - the raw text of any value (`SkipValue`), for payloads decoded later.
//
// Nesting of arrays and objects is limited to kMaxDepth levels, which bounds
// the recursion of ReadValue and of callers that decode nested records.
//
// What a reader builds is bounded too. A dynamic value costs far more memory
// than its text (a two-byte array element becomes a 56-byte `Value`), so a
// reader holds a budget of bytes: every value ReadValue builds, every string
// ReadString(std::string*) keeps, and whatever callers count through `Charge`
// for their own records is taken from it, and the reader fails with "decoded
// data exceeds the limit of N bytes" once it is spent. The default budget
// (`DefaultBudget`) grows with the text and has a fixed ceiling, so decoding
// any outside input of any size stays within a fixed amount of memory and
// time; texts the node wrote itself may be read with `kUnlimited`.
//
// Errors are sticky: the first failure is recorded with its byte offset,
// every later call fails, and `status()` reports it. A method that returns
// false has either met the end of a container (NextElement, NextMember) or
// failed; `ok()` tells which.
//
// Usage:
//   Reader r(text);
//   if (r.BeginObject()) {
//     std::string_view key;
//     while (r.NextMember(&key)) { ... read or skip exactly one value ... }
//   }
//   if (!r.ok() || !r.Finish()) return r.status();
//
// Thread-safety: a Reader is used by one thread; it borrows `text`, which
// must outlive it.
#pragma once

#include "base/result.h"
#include "json/value.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::json {

class Reader {
 public:
  static constexpr int kMaxDepth = 512;

  // The default budget: kBudgetFloor plus kBudgetPerTextByte bytes per byte of
  // text, at most kBudgetCeiling. The ratio is twice what the densest
  // legitimate ledger messages need (Ed25519 transfers, whose generic
  // payloads are mostly hash arrays of small numbers: 7.5 bytes per byte of
  // text); the ceiling is twice what a block of 1000 ML-DSA-44 transfers
  // filling a 16 MiB line needs (2 bytes per byte of text).
  static constexpr size_t kBudgetFloor = size_t{1} << 20;
  static constexpr size_t kBudgetPerTextByte = 16;
  static constexpr size_t kBudgetCeiling = size_t{64} << 20;
  static constexpr size_t kUnlimited = SIZE_MAX;
  static size_t DefaultBudget(size_t textBytes);

  explicit Reader(std::string_view text) : Reader(text, DefaultBudget(text.size())) {}
  // `budget`: bytes of decoded data this reader may build (see above).
  Reader(std::string_view text, size_t budget)
      : text_(text), budget_(budget), initialBudget_(budget) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips white space and gives the kind of the next value from its first
  // byte, consuming nothing. Fails at the end of the text or on a byte that
  // starts no value.
  bool Peek(Kind* kind);
  // Consumes a null if one comes next and says whether it did.
  bool TryNull();

  bool ReadNull();
  bool ReadBool(bool* out);
  // The raw text of a number, checked against the JSON number grammar.
  bool ReadNumber(std::string_view* raw);
  // A number that must be a plain integer no greater than `max` (see
  // ParseUint). `raw` receives the number's text. Returns false without
  // recording a failure when the text is a valid number of another form or
  // size, so the caller can report it in its own terms; `ok()` tells.
  bool ReadPlainUint(uint64_t max, uint64_t* out, std::string_view* raw);
  // A fast path for reading an unsigned field: the next value when it is a
  // plain integer no greater than `max`, followed by a byte that cannot
  // continue a number. Otherwise consumes nothing (white space aside),
  // records no failure and returns false; the caller then reads the value
  // the general way, which accepts or refuses it as it always did.
  bool TryReadPlainUint(uint64_t max, uint64_t* out);
  // An array of exactly out.size() (at most kMaxByteArray) plain integers
  // no greater than 255, written compactly ("[7,0,255]": no white space
  // inside, no sign, fraction, exponent or leading zero), read into `out`.
  // Returns false without recording a failure when the next value is not of
  // exactly that form (or would nest too deep); it has then consumed white
  // space at most, and the caller reads the value element by element, which
  // accepts or refuses it as it always did. On false, `out` may hold some
  // elements already read. A fast path for hashes, which the ledger writes
  // this way.
  static constexpr size_t kMaxByteArray = 32;
  bool TryReadByteArray(std::span<uint8_t> out);
  // A string with escapes resolved and invalid UTF-8 replaced by U+FFFD. The
  // view points into the text when the string needed no change, otherwise
  // into a buffer of the reader; it stays valid until the next string value
  // is read (keys use a separate buffer).
  bool ReadString(std::string_view* out);
  bool ReadString(std::string* out);

  // Arrays: BeginArray consumes '['; NextElement is called before each
  // element and returns true when one follows, false at the closing ']'
  // (consumed) or on failure. Exactly one value must be read or skipped
  // after each true.
  bool BeginArray();
  bool NextElement();

  // Objects: BeginObject consumes '{'; NextMember reads the next key and its
  // ':' and returns true, or returns false at the closing '}' (consumed) or
  // on failure. The key view stays valid until the next NextMember call;
  // exactly one value must be read or skipped after each true.
  bool BeginObject();
  bool NextMember(std::string_view* key);

  // A fast path for NextMember when the caller expects a particular key:
  // consumes the next member's key and its ':' and returns true when they
  // are written exactly as `"key":` (after the ',' that separates members,
  // and with no white space or escapes), as NextMember would read them.
  // Otherwise consumes nothing (white space aside), records no failure and
  // returns false; the caller then calls NextMember. `key` must be plain
  // ASCII without '"' or '\\'.
  bool TryNextMember(std::string_view key);

  // Checks and skips one value of any kind; `raw` (optional) receives its
  // text exactly as it stands.
  bool SkipValue(std::string_view* raw = nullptr);
  // Reads one value of any kind as a dynamic value. Numbers become doubles;
  // a number too large for a double is an error. A key that occurs twice in
  // an object keeps its later value.
  bool ReadValue(Value* out);
  // Checks one value exactly as ReadValue would read it (grammar, depth,
  // numbers within a double's range, and the same budget taken) without
  // building it: it fails exactly when ReadValue would. `raw` (optional)
  // receives its text; `firstElement` (optional) the text of its first
  // element when the value is a non-empty array, else stays untouched.
  bool CheckValue(std::string_view* raw = nullptr, std::string_view* firstElement = nullptr);

  // Succeeds when only white space remains.
  bool Finish();

  // Records a failure at the current offset (unless one is recorded
  // already) and returns false; for callers' own decoding errors.
  bool Fail(std::string_view what);

  // Takes `bytes` from the budget for memory the caller keeps (records it
  // decodes); fails the reader once the budget is spent.
  bool Charge(size_t bytes) {
    if (bytes <= budget_) {
      budget_ -= bytes;
      return true;
    }
    return OverBudget();
  }

  bool ok() const { return !failed_; }
  Status status() const;
  // Offset of the next unread byte.
  size_t offset() const { return pos_; }

 private:
  void SkipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++pos_;
    }
  }
  bool ReadNumberAt(std::string_view* raw);
  Value ParseValue();
  // `start` (optional) receives the offset where the value begins.
  bool CheckValueAt(std::string_view* firstElement, size_t* start);
  bool Expect(char c, const char* context);
  bool ReadLiteral(std::string_view word);
  bool ReadStringInto(std::string* scratch, std::string_view* out);
  bool ReadStringSlow(size_t start, std::string* scratch, std::string_view* out);
  bool Enter();
  bool UnexpectedByte(const char* context);
  bool OverBudget();

  std::string_view text_;
  size_t pos_ = 0;
  // Bytes of decoded data still allowed; the budget first given is kept for
  // the error text.
  size_t budget_;
  size_t initialBudget_;
  int depth_ = 0;
  // True right after '[' or '{': the next element needs no comma.
  bool first_ = false;
  bool failed_ = false;
  std::string error_;
  std::string key_scratch_;
  std::string value_scratch_;
  // Elements of the arrays ReadValue is building, innermost last.
  std::vector<Value> stack_;
  // What stack_.size() would be if CheckValue were building its values: its
  // charges for growing the stack follow ReadValue's.
  size_t checkStack_ = 0;
};

// Parses a text that holds exactly one JSON value (white space around it
// allowed).
Result<Value> Parse(std::string_view text);
// Parses the first JSON value of a text and ignores whatever follows it.
Result<Value> ParseFirst(std::string_view text);

// Accepts only a number written as a plain integer (digits only: no sign,
// fraction or exponent) whose value is at most `max`.
bool ParseUint(std::string_view raw, uint64_t max, uint64_t* out);
// Accepts a number written as a plain integer with an optional minus sign
// that fits 64 bits signed.
bool ParseInt(std::string_view raw, int64_t* out);
// The double nearest to a number's text; false when its magnitude is too
// large for a double. Values too small for a double become zero.
bool NumberToDouble(std::string_view raw, double* out);

// True when `key` (from a document) equals `name` once letter case is
// ignored. Covers the case-insensitive half of "exact key first, otherwise
// ignoring case" lookups; `name` is one of the caller's own (ASCII) keys.
// Besides ASCII letters, U+017F (long s) matches s and U+212A (Kelvin sign)
// matches k, their case-folded forms.
bool KeyEqualFold(std::string_view key, std::string_view name);

// Rewrites a valid JSON text compactly: white space outside strings is
// dropped, and <, > and & inside strings become \u003c, \u003e and \u0026;
// everything else is copied as it stands. Fails (leaving `out` as it was)
// when `raw` is not exactly one JSON value.
Status AppendCompact(std::string& out, std::string_view raw);

}  // namespace vlt::json
