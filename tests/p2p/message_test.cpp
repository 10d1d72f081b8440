#include "p2p/message.h"

#include <gtest/gtest.h>

#include <string>

namespace vlt::p2p {
namespace {

TEST(MessageTest, EncodesPingCompactInOrder) {
  Message m{std::string(kMsgPing), "0123456789abcdef0123456789abcdef", 1765800000, ""};
  auto out = EncodeMessage(m);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            R"({"type":"ping","from":"0123456789abcdef0123456789abcdef","timestamp":1765800000,"payload":null})");
}

TEST(MessageTest, PayloadIsCompactedAndEscaped) {
  Message m{"transaction", "a", -5, "{ \"s\" : \"<b>&x\" ,\n \"n\": [1, 2] }"};
  auto out = EncodeMessage(m);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            R"({"type":"transaction","from":"a","timestamp":-5,"payload":{"s":"\u003cb\u003e\u0026x","n":[1,2]}})");
  // A payload that is not one JSON value cannot be encoded.
  m.Payload = "{\"a\":";
  EXPECT_FALSE(EncodeMessage(m).ok());
}

TEST(MessageTest, DecodesRawPayloadAndFoldedKeys) {
  struct Case {
    const char* text;
    const char* type;
    int64_t timestamp;
    const char* payload;
  };
  const Case cases[] = {
      {R"({"type":"block","from":"x","timestamp":7,"payload":{ "a" : 1 }})", "block", 7,
       R"({ "a" : 1 })"},
      {R"({"Type":"ping","FROM":"x","TimeStamp":-9223372036854775808,"Payload":null})", "ping",
       INT64_MIN, "null"},
      // Both keys name the same field; the later member wins. Unknown
      // members are skipped.
      {R"({"type":"a","Type":"b","from":"x","extra":[1],"timestamp":0})", "b", 0, ""},
      {"  {\"type\":\"pong\"}\n", "pong", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = DecodeMessage(c.text);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->Type, c.type);
    EXPECT_EQ(m->Timestamp, c.timestamp);
    EXPECT_EQ(m->Payload, c.payload);
  }
}

TEST(MessageTest, RejectsMalformedEnvelopes) {
  const char* cases[] = {
      "\n",
      "",
      R"({"type":1})",
      R"({"timestamp":1.5})",
      R"({"timestamp":"1"})",
      R"({"timestamp":9223372036854775808})",
      R"({"type":"ping"} x)",
      R"([1])",
      R"({"type":"ping")",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(DecodeMessage(c).ok());
  }
}

TEST(MessageTest, HandshakeAndGetBlocksRoundTrip) {
  HandshakePayload h{"id", "1.0.0-alpha", UINT64_MAX, "ab<"};
  const std::string text = EncodeHandshake(h);
  EXPECT_EQ(text,
            R"({"node_id":"id","version":"1.0.0-alpha","chain_height":18446744073709551615,"genesis_hash":"ab\u003c"})");
  auto back = DecodeHandshake(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->GenesisHash, "ab<");
  EXPECT_EQ(back->ChainHeight, UINT64_MAX);

  EXPECT_EQ(EncodeGetBlocks({5, 3}), R"({"from_height":5,"to_height":3})");
  auto gb = DecodeGetBlocks(R"({"FROM_HEIGHT":2,"to_height":null})");
  ASSERT_TRUE(gb.ok());
  EXPECT_EQ(gb->FromHeight, 2u);
  EXPECT_EQ(gb->ToHeight, 0u);
}

TEST(MessageTest, PayloadDecodeFailures) {
  EXPECT_FALSE(DecodeHandshake("").ok());  // absent payload
  EXPECT_FALSE(DecodeHandshake(R"({"chain_height":-1})").ok());
  EXPECT_FALSE(DecodeHandshake(R"({"node_id":5})").ok());
  EXPECT_FALSE(DecodeGetBlocks(R"({"from_height":"1"})").ok());
  EXPECT_FALSE(DecodeGetBlocks(R"({"from_height":1e3})").ok());
  EXPECT_FALSE(DecodeGetBlocks(R"({"to_height":18446744073709551616})").ok());
}

}  // namespace
}  // namespace vlt::p2p
