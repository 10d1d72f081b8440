/*
 * Pins the JSON text that peer messages take on the wire, comparing encoder output with exact
 * strings and feeding hand-written text to the decoders. The envelope tests go through
 * EncodeMessage and DecodeMessage, which hold the payload as raw JSON text. The other tests call
 * the handshake, block request and address codecs on such payload text directly, without an
 * envelope. Each test builds its own input and shares no state with the rest, so their order does
 * not matter.
 */
#include "p2p/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlt::p2p {
namespace {

TEST(MessageTest, EncodesPingCompactInOrder) {
  // An empty Payload still produces the member, written as null.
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
  // Decoding keeps the payload byte for byte, inner spaces included, where encoding would compact
  // it. An explicit null comes back as the text null and an absent payload as an empty string, so
  // the two stay distinguishable.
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
  // The timestamp must be a whole JSON number that fits int64_t: 9223372036854775808 is one past
  // its maximum. Text after the closing brace fails the decode too.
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
  // The largest height must survive exactly; passing it through a double would round it up to
  // 2^64.
  HandshakePayload h{"id", "1.0.0-alpha", UINT64_MAX, "ab<"};
  const std::string text = EncodeHandshake(h);
  EXPECT_EQ(text,
            R"({"node_id":"id","version":"1.0.0-alpha","chain_height":18446744073709551615,"genesis_hash":"ab\u003c"})");
  auto back = DecodeHandshake(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->GenesisHash, "ab<");
  EXPECT_EQ(back->ChainHeight, UINT64_MAX);

  EXPECT_EQ(EncodeGetBlocks({5, 3}), R"({"from_height":5,"to_height":3})");
  // Keys match whatever their case, and a null height reads as 0 instead of failing.
  auto gb = DecodeGetBlocks(R"({"FROM_HEIGHT":2,"to_height":null})");
  ASSERT_TRUE(gb.ok());
  EXPECT_EQ(gb->FromHeight, 2u);
  EXPECT_EQ(gb->ToHeight, 0u);
}

TEST(MessageTest, CapabilitiesAndListenPortAreWrittenOnlyWhenSet) {
  HandshakePayload h{"id", "1.0.0-alpha", 7, "ab"};
  h.Capabilities = {"addr", "x"};
  h.ListenPort = 30333;
  const std::string text = EncodeHandshake(h);
  EXPECT_EQ(text,
            R"({"node_id":"id","version":"1.0.0-alpha","chain_height":7,"genesis_hash":"ab",)"
            R"("capabilities":["addr","x"],"listen_port":30333})");
  auto back = DecodeHandshake(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Capabilities, h.Capabilities);
  EXPECT_EQ(back->ListenPort, 30333);
  EXPECT_TRUE(HasCapability(*back, kCapAddr));

  // A handshake of a node that knows neither member lists nothing.
  auto old = DecodeHandshake(R"({"node_id":"id","version":"1.0.0-alpha","chain_height":7,"genesis_hash":"ab"})");
  ASSERT_TRUE(old.ok());
  EXPECT_TRUE(old->Capabilities.empty());
  EXPECT_EQ(old->ListenPort, 0);
  EXPECT_FALSE(HasCapability(*old, kCapAddr));

  // The list is bounded: 16 names of at most 32 bytes are kept.
  std::string many = R"({"capabilities":[")" + std::string(33, 'x') + R"(")";
  for (int i = 0; i < 40; ++i) many += R"(,"c)" + std::to_string(i) + R"(")";
  auto bounded = DecodeHandshake(many + "]}");
  ASSERT_TRUE(bounded.ok());
  ASSERT_EQ(bounded->Capabilities.size(), kMaxCapabilities);
  // The 33-byte name came first in the list, so c0 in front shows that it was skipped, neither cut
  // to 32 bytes nor treated as an error.
  EXPECT_EQ(bounded->Capabilities.front(), "c0");

  // Unlike an overlong name, a wrong type or a port outside 0 to 65535 fails the whole handshake.
  for (const char* bad : {R"({"capabilities":"addr"})", R"({"capabilities":[1]})",
                          R"({"listen_port":65536})", R"({"listen_port":-1})"}) {
    EXPECT_FALSE(DecodeHandshake(bad).ok()) << bad;
  }
}

TEST(MessageTest, AddrAnswersRoundTripUpToTheirBound) {
  // A negative time and a bracketed IPv6 address both pass through the codec unchanged.
  std::vector<AddrEntry> entries = {{"127.0.0.1:30333", 1700000000}, {"[::1]:1", -5}};
  const std::string text = EncodeAddr(entries);
  EXPECT_EQ(text,
            R"({"addresses":[{"address":"127.0.0.1:30333","last_seen":1700000000},)"
            R"({"address":"[::1]:1","last_seen":-5}]})");
  auto back = DecodeAddr(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, entries);
  ASSERT_TRUE(DecodeAddr("null").ok());
  EXPECT_TRUE(DecodeAddr(R"({"addresses":null})")->empty());

  // Exactly kMaxAddrEntries entries are still accepted; the copy pushed afterwards makes the list
  // one too long.
  entries.assign(kMaxAddrEntries, AddrEntry{"10.0.0.1:1", 1});
  auto full = DecodeAddr(EncodeAddr(entries));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->size(), kMaxAddrEntries);
  entries.push_back(entries.back());
  // Over the bound: refused as such, not as a malformed answer, and before
  // the rest is read (the text after the 1,001st entry is not even JSON).
  std::string over = EncodeAddr(entries);
  // Cutting the final }]} leaves the text ending in "last_seen":1, and the !!! follows directly. A
  // decoder that parsed everything before counting would report bad JSON here instead of
  // kTooManyAddresses.
  over.resize(over.size() - 3);
  auto refused = DecodeAddr(over + "!!!");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(kTooManyAddresses));

  for (const char* bad : {R"({"addresses":{}})", R"({"addresses":[{"address":1}]})",
                          R"({"addresses":[{"last_seen":"1"}]})", R"({"addresses":["a"]})", "[]"}) {
    auto r = DecodeAddr(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // Malformed answers must not carry the error for too many addresses, so a caller can tell the
    // two apart.
    EXPECT_FALSE(r.error().Is(kTooManyAddresses)) << bad;
  }
}

TEST(MessageTest, PayloadDecodeFailures) {
  EXPECT_FALSE(DecodeHandshake("").ok());  // absent payload
  EXPECT_FALSE(DecodeHandshake(R"({"chain_height":-1})").ok());
  EXPECT_FALSE(DecodeHandshake(R"({"node_id":5})").ok());
  // Heights must be plain unsigned integers: 1e3 is refused although its value is whole, and
  // 18446744073709551616 is UINT64_MAX + 1.
  EXPECT_FALSE(DecodeGetBlocks(R"({"from_height":"1"})").ok());
  EXPECT_FALSE(DecodeGetBlocks(R"({"from_height":1e3})").ok());
  EXPECT_FALSE(DecodeGetBlocks(R"({"to_height":18446744073709551616})").ok());
}

}  // namespace
}  // namespace vlt::p2p
