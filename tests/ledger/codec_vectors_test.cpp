// Runs every case of tests/data/ledger-json.json: "decode" cases (decode as
// a transaction or block, compare success and the exact re-encoding) and
// "maker_hash" cases (the JSON a maker hashes for a received transaction's
// typed payload, and its SHA3-256).
#include "common/test_paths.h"
#include "json/reader.h"
#include "ledger/admission.h"
#include "ledger/base64.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "ledger/validation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vlt::ledger {
namespace {

json::Value LoadVectors() {
  std::ifstream in(vlt::testutil::TestDataDir() + "/ledger-json.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  Result<json::Value> v = json::Parse(ss.str());
  if (!v.ok()) {
    ADD_FAILURE() << "cannot parse ledger-json.json: " << v.error().message();
    return json::Value();
  }
  return std::move(v).value();
}

std::string Printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

// A block whose transaction list holds a null is refused on purpose (the
// chain reads every transaction's fields), although the vectors carry such a
// list through unchanged.
constexpr std::string_view kRefusedNullTransaction = R"({"Header":null,"Transactions":[null]})";

TEST(LedgerVectors, DecodeCasesMatchSuccessAndReencoding) {
  const json::Value vectors = LoadVectors();
  const json::Value* cases = vectors.Find("decode");
  ASSERT_NE(cases, nullptr);
  ASSERT_TRUE(cases->is_array());
  ASSERT_GT(cases->as_array().size(), 100u);
  int index = 0;
  for (const json::Value& c : cases->as_array()) {
    Bytes input;
    ASSERT_TRUE(Base64Decode(c.Find("input_b64")->as_string(), &input));
    const std::string text(input.begin(), input.end());
    const bool wantOk = c.Find("ok")->as_bool();
    const std::string kind = c.Find("kind")->as_string();
    SCOPED_TRACE(fmt::format("case {} ({}): {}", index++, kind, Printable(text.substr(0, 300))));

    std::string reencoded;
    bool gotOk = false;
    std::string err;
    if (kind == "tx") {
      Result<Transaction> tx = DecodeTransaction(text);
      gotOk = tx.ok();
      if (gotOk) reencoded = Encode(*tx);
      else err = tx.error().message();
    } else {
      ASSERT_EQ(kind, "block");
      Result<Block> b = DecodeBlock(text);
      gotOk = b.ok();
      if (gotOk) reencoded = Encode(*b);
      else err = b.error().message();
    }
    if (text == kRefusedNullTransaction) {
      EXPECT_FALSE(gotOk);
      continue;
    }
    ASSERT_EQ(gotOk, wantOk) << err;
    if (wantOk) {
      EXPECT_EQ(Printable(reencoded), Printable(c.Find("reencoded")->as_string()));
    }
  }
}

TEST(LedgerVectors, MakerHashCasesMatchHashedJsonAndDigest) {
  const json::Value vectors = LoadVectors();
  const json::Value* cases = vectors.Find("maker_hash");
  ASSERT_NE(cases, nullptr);
  ASSERT_TRUE(cases->is_array());
  ASSERT_FALSE(cases->as_array().empty());
  int index = 0;
  for (const json::Value& c : cases->as_array()) {
    const std::string& input = c.Find("input")->as_string();
    SCOPED_TRACE(fmt::format("case {}: {}", index++, input));
    Result<Transaction> tx = DecodeTransaction(input);
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    const std::optional<TypedRecord> typed = TypedPayload(*tx);
    if (!c.Find("ok")->as_bool()) {
      EXPECT_FALSE(typed.has_value());
      continue;
    }
    ASSERT_TRUE(typed.has_value());
    Transaction made = *tx;
    made.Data = std::visit([](const auto& rec) { return Payload(rec); }, *typed);
    made.TxHash = Hash32{};
    made.Signature.reset();
    EXPECT_EQ(Printable(Encode(made)), Printable(c.Find("hashed_json")->as_string()));
    EXPECT_EQ(HexHash(Hash(made)), c.Find("sha3_256")->as_string());

    // The maker's form written straight from the record table is that same
    // text with every input signature absent too.
    auto blankInputSignatures = [](auto& rec) {
      if constexpr (requires { rec.Inputs; }) {
        if (rec.Inputs) {
          for (TxInput& in : *rec.Inputs) in.Signature.reset();
        }
      }
    };
    TypedRecord blanked = *typed;
    std::visit(blankInputSignatures, blanked);
    made.Data = std::visit([](const auto& rec) { return Payload(rec); }, blanked);
    EXPECT_EQ(Printable(EncodeMakerForm(*tx, *typed)), Printable(Encode(made)));
    EXPECT_EQ(MakerHash(*tx, *typed), Hash(made));
    EXPECT_EQ(MakerHash(*tx), Hash(made));
  }
}

}  // namespace
}  // namespace vlt::ledger
