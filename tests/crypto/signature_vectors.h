// Loads the verification vectors of tests/data/signatures.json for the
// signature tests and benchmarks. The file is a JSON object whose scheme
// keys ("falcon512", "ed25519", "mldsa44") hold lists of entries with hex
// fields pk, msg and sig, a boolean "valid" and a text "note".
//
// The reader below accepts just that shape (objects, lists, strings without
// escapes, booleans, plain numbers), so these tests need nothing else from
// the tree, and no test framework, so a benchmark can use it too. Errors are
// thrown as std::runtime_error. Test-only; not thread-safe.
#pragma once

#include "common/test_paths.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::testing {

struct SignatureVector {
  std::vector<uint8_t> pk, msg, sig;
  bool valid = false;
  std::string note;
};

inline std::vector<uint8_t> FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) throw std::runtime_error("bad hex digit");
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

namespace detail {

class VectorReader {
 public:
  explicit VectorReader(std::string text) : s_(std::move(text)) {}

  // Reads the list under `scheme` in the top-level object.
  std::vector<SignatureVector> Scheme(std::string_view scheme) {
    std::vector<SignatureVector> out;
    Expect('{');
    while (!Peek('}')) {
      const std::string key = String();
      Expect(':');
      if (key == scheme) {
        Expect('[');
        while (!Peek(']')) {
          out.push_back(Entry());
          Comma(']');
        }
        Expect(']');
      } else {
        Skip();
      }
      Comma('}');
    }
    return out;
  }

 private:
  SignatureVector Entry() {
    SignatureVector v;
    Expect('{');
    while (!Peek('}')) {
      const std::string key = String();
      Expect(':');
      if (key == "pk") v.pk = FromHex(String());
      else if (key == "msg") v.msg = FromHex(String());
      else if (key == "sig") v.sig = FromHex(String());
      else if (key == "note") v.note = String();
      else if (key == "valid") v.valid = Bool();
      else Skip();
      Comma('}');
    }
    Expect('}');
    return v;
  }

  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  bool Peek(char c) {
    Space();
    return i_ < s_.size() && s_[i_] == c;
  }
  void Expect(char c) {
    if (!Peek(c)) throw std::runtime_error(std::string("expected ") + c);
    ++i_;
  }
  void Comma(char close) {
    if (Peek(',')) ++i_;
    else if (!Peek(close)) throw std::runtime_error("expected , or close");
  }
  std::string String() {
    Expect('"');
    const size_t end = s_.find('"', i_);
    if (end == std::string::npos) throw std::runtime_error("unterminated string");
    std::string out = s_.substr(i_, end - i_);
    i_ = end + 1;
    return out;
  }
  bool Bool() {
    Space();
    if (s_.compare(i_, 4, "true") == 0) { i_ += 4; return true; }
    if (s_.compare(i_, 5, "false") == 0) { i_ += 5; return false; }
    throw std::runtime_error("expected boolean");
  }
  void Skip() {
    Space();
    if (Peek('"')) { String(); return; }
    if (Peek('{') || Peek('[')) {
      const char close = s_[i_] == '{' ? '}' : ']';
      ++i_;
      while (!Peek(close)) {
        if (close == '}') { String(); Expect(':'); }
        Skip();
        Comma(close);
      }
      ++i_;
      return;
    }
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']') ++i_;
  }

  std::string s_;
  size_t i_ = 0;
};

}  // namespace detail

// Every entry of one scheme in the file at `path`; throws when the file is
// missing or malformed or has no such entries.
inline std::vector<SignatureVector> ReadSignatureVectors(const std::string& path,
                                                         std::string_view scheme) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::stringstream buf;
  buf << in.rdbuf();
  auto out = detail::VectorReader(buf.str()).Scheme(scheme);
  if (out.empty()) throw std::runtime_error(path + ": no " + std::string(scheme) + " vectors");
  return out;
}

inline std::vector<SignatureVector> LoadSignatureVectors(std::string_view scheme) {
  return ReadSignatureVectors(vlt::testutil::TestDataDir() + "/signatures.json", scheme);
}

}  // namespace vlt::testing
