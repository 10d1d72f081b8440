// The typed view of a generic payload is read straight from the value; it
// must give exactly what decoding the value's encoding gives, for every
// shape a payload can take. Compared here on random payloads built from the
// cases that matter: field names in other letter cases, unknown and
// invalid-UTF-8 keys, every JSON kind in every field, numbers at each
// width's edges, above 2^53, fractional, negative, -0 and non-finite,
// strings with markup and invalid UTF-8, hash arrays short, long or with
// nulls, and lists of records.
#include "json/reader.h"
#include "json/writer.h"
#include "ledger/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

// GCC 12 reports variant members of Values returned by value as possibly
// uninitialized (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace vlt::ledger {
namespace {

using json::Value;

class PayloadMaker {
 public:
  explicit PayloadMaker(uint64_t seed) : rng_(seed) {}

  // An object with members drawn from `names` (and their look-alikes).
  Value Record(std::initializer_list<const char*> names, int depth) {
    json::Object o;
    const int members = Pick(8);
    for (int i = 0; i < members; ++i) o[Key(names)] = Any(depth);
    return Value(std::move(o));
  }

  Value Any(int depth) {
    switch (Pick(depth > 0 ? 9 : 6)) {
      case 0: return Value();
      case 1: return Value(Pick(2) == 0);
      case 2:
      case 3: return Value(Number());
      case 4: return Value(Text());
      case 5: return Bytes();
      case 6: return Hash();
      case 7: return List(depth);
      default: return Record({"amount", "script_pubkey", "key_type"}, depth - 1);
    }
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  std::string Key(std::initializer_list<const char*> names) {
    std::string k = *(names.begin() + Pick(static_cast<int>(names.size())));
    switch (Pick(8)) {
      case 0: for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); break;
      case 1: k[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(k[0]))); break;
      case 2:
        if (auto p = k.find('s'); p != std::string::npos) k.replace(p, 1, "\xC5\xBF");  // long s
        break;
      case 3:
        if (auto p = k.find('k'); p != std::string::npos) k.replace(p, 1, "\xE2\x84\xAA");  // Kelvin
        break;
      case 4: k += "\xC5"; break;  // invalid UTF-8
      case 5: k = "unknown"; break;
      default: break;
    }
    return k;
  }

  double Number() {
    static const double kNumbers[] = {0, 1, 7, 255, 256, 65535, 4294967295.0, 4294967296.0,
                                      9007199254740992.0, 9007199254740994.0, 18446744073709551615.0,
                                      1e20, 1e21, 1.5, -1, -0.0, 1e-7, 100, 5000000000,
                                      std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::infinity()};
    return kNumbers[Pick(sizeof kNumbers / sizeof kNumbers[0])];
  }

  std::string Text() {
    static const char* kTexts[] = {"", "YWJj", "YWJj\r\n", "YW Jj", "a<b&c", "did:vlt:x", "\xff",
                                   "YWJj\xC5", "\xE2\x80\xA8", "\xED\xA0\x80", "caf\xC3\xA9", "\x01\x7f"};
    return kTexts[Pick(sizeof kTexts / sizeof kTexts[0])];
  }

  Value Bytes() {
    json::Array a;
    const int n = Pick(6);
    for (int i = 0; i < n; ++i) a.push_back(Pick(5) == 0 ? Value() : Value(Number()));
    return Value(std::move(a));
  }

  Value Hash() {
    json::Array a;
    const int n = Pick(3) == 0 ? 32 : Pick(40);
    for (int i = 0; i < n; ++i) {
      a.push_back(Pick(12) == 0 ? Any(0) : Value(static_cast<double>(Pick(256))));
    }
    return Value(std::move(a));
  }

  Value List(int depth) {
    json::Array a;
    const int n = Pick(4);
    for (int i = 0; i < n; ++i) {
      a.push_back(Pick(6) == 0 ? Any(0)
                               : Record({"prev_tx_hash", "output_index", "signature", "public_key", "amount",
                                         "script_pubkey", "key_type"},
                                        depth - 1));
    }
    return Value(std::move(a));
  }

  std::mt19937_64 rng_;
};

template <typename T>
void ExpectSameAsDecodingTheEncoding(const Value& v) {
  const Result<T> viaText = DecodeRecord<T>(json::Encode(v), json::Reader::kUnlimited);
  const std::optional<T> direct = RecordFromValue<T>(v);
  ASSERT_EQ(viaText.ok(), direct.has_value()) << json::Encode(v);
  if (direct) {
    EXPECT_TRUE(*direct == *viaText) << json::Encode(v);
  }
}

TEST(TypedPayload, ReadFromTheValueEqualsDecodingItsEncoding) {
  PayloadMaker maker(20261215);
  int typed = 0;
  for (int i = 0; i < 20000; ++i) {
    const Value v = maker.Record({"inputs", "outputs", "fee", "block_height", "extra_data", "proof_hash",
                                  "proof_type", "identity_did", "metadata", "did", "public_key", "key_type",
                                  "document_hash"},
                                 3);
    ExpectSameAsDecodingTheEncoding<Transfer>(v);
    ExpectSameAsDecodingTheEncoding<Coinbase>(v);
    ExpectSameAsDecodingTheEncoding<ProofAnchor>(v);
    ExpectSameAsDecodingTheEncoding<IdentityRegister>(v);
    if (RecordFromValue<Transfer>(v)) ++typed;
    if (HasFailure()) return;
  }
  // The comparison covered both outcomes.
  EXPECT_GT(typed, 100);
  EXPECT_LT(typed, 19900);
}

TEST(TypedPayload, NestingBeyondTheReadersDepthGivesNothing) {
  for (int depth : {json::Reader::kMaxDepth - 1, json::Reader::kMaxDepth, json::Reader::kMaxDepth + 1}) {
    Value inner;
    for (int i = 1; i < depth; ++i) inner = Value(json::Array{std::move(inner)});
    const Value v(json::Object{{"fee", Value(1)}, {"unknown", std::move(inner)}});
    SCOPED_TRACE(depth);
    ExpectSameAsDecodingTheEncoding<Transfer>(v);
    EXPECT_EQ(RecordFromValue<Transfer>(v).has_value(), depth <= json::Reader::kMaxDepth);
  }
}

}  // namespace
}  // namespace vlt::ledger
