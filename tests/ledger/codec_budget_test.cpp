// Decoding under the reader's budget: the largest legitimate blocks decode
// as before with room to spare, while texts shaped to build far more than
// their size are refused with a clear error, and the node's own stored
// bytes are never refused.
#include "common/sample_blocks.h"
#include "json/reader.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"

#include <gtest/gtest.h>

#include <string>

namespace vlt::ledger {
namespace {

TEST(CodecBudget, LargestLegitimateBlocksDecodeWithRoom) {
  // 1000 transfers (the block cap), each with `inputs` inputs of the
  // scheme's sizes and two outputs.
  const struct {
    const char* name;
    testutil::SampleScheme scheme;
    size_t inputs;
  } cases[] = {
      {"ML-DSA-44, 3 inputs (just under 16 MiB)", testutil::kSampleMLDSA44, 3},
      {"Falcon-512, 4 inputs", testutil::kSampleFalcon512, 4},
      {"Ed25519, 4 inputs (the densest decoded shape)", testutil::kSampleEd25519, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = Encode(testutil::SampleBlock(c.scheme, 1000, c.inputs));
    EXPECT_LT(text.size(), size_t{16} << 20);
    const size_t budget = json::Reader::DefaultBudget(text.size());
    // Twice what they need: half the default budget still decodes them.
    ASSERT_TRUE(DecodeBlock(text, budget / 2).ok());
    Result<Block> b = DecodeBlock(text);
    ASSERT_TRUE(b.ok()) << b.error().message();
    Result<Block> unlimited = DecodeBlock(text, json::Reader::kUnlimited);
    ASSERT_TRUE(unlimited.ok());
    EXPECT_TRUE(*b == *unlimited);
  }
}

std::string Repeated(std::string_view item, size_t n) {
  std::string s;
  s.reserve(n * (item.size() + 1));
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += item;
  }
  return s;
}

std::string Tx(std::string_view data) {
  return R"({"version":1,"type":0,"timestamp":1,"data":)" + std::string(data) +
         R"(,"signature":null,"tx_hash":[0]})";
}

std::string BlockOf(std::string_view transactions) {
  return R"({"Header":{"Height":1},"Transactions":[)" + std::string(transactions) + "]}";
}

template <typename T>
std::string ErrorOf(const Result<T>& r) {
  return r.ok() ? "decoded" : r.error().message();
}

// Texts a few MiB long that would each build hundreds of MiB: refused with a
// clear error by the decoders outsiders reach, read in full by the store's.
TEST(CodecBudget, AmplifyingTextsAreRefusedUnlessTheNodeWroteThem) {
  const struct {
    const char* name;
    bool block;
    std::string text;
  } cases[] = {
      {"payload [0,0,0,...]", false, Tx("[" + Repeated("0", 2'000'000) + "]")},
      {"payload of empty objects", false, Tx("[" + Repeated("{}", 1'000'000) + "]")},
      {"block payload [0,0,0,...]", true, BlockOf(Tx("[" + Repeated("0", 2'000'000) + "]"))},
      {"block of empty transactions", true, BlockOf(Repeated("{}", 1'000'000))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refused = c.block ? ErrorOf(DecodeBlock(c.text)) : ErrorOf(DecodeTransaction(c.text));
    EXPECT_NE(refused.find("decoded data exceeds the limit of"), std::string::npos) << refused;
    if (c.block) {
      EXPECT_TRUE(DecodeBlock(c.text, json::Reader::kUnlimited).ok());
    }
  }

  // Large but cheap: a typed byte list written as numbers costs one byte per
  // element, so it fits however long it is.
  const std::string bytesTx =
      R"({"version":1,"type":0,"timestamp":1,"data":null,"signature":[)" + Repeated("7", 3'000'000) + "]}";
  Result<Transaction> tx = DecodeTransaction(bytesTx);
  ASSERT_TRUE(tx.ok()) << tx.error().message();
}

}  // namespace
}  // namespace vlt::ledger
