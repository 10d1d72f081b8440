// The ledger's JSON form: encoding of every record, the decoding rules, the
// typed view of payloads, and base64.
#include "json/reader.h"
#include "ledger/admission.h"
#include "ledger/base64.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vlt::ledger {
namespace {

// Copies the characters as they are, so expected bytes can be written as text. A literal reaches
// it through a string_view measured up to its first NUL, so a value holding a zero byte must be
// given as Bytes{...} instead.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The first zero is written with the bracket, so each of the 31 turns of the loop can put its own
// comma in front; together they give the 32 elements of an all-zero hash.
std::string Zeros32() {
  std::string s = "[0";
  for (int i = 1; i < 32; ++i) s += ",0";
  return s + "]";
}

// Builds the text of a hash that starts with the given values and is zero up to 32 elements, which
// is how a short hash array re-encodes: {1, 2, 3} gives [1,2,3,0,...,0] with 29 zeros. One counter
// runs through both loops, so the filling starts where the head stopped.
std::string HashText(std::initializer_list<int> head) {
  std::string s = "[";
  int n = 0;
  for (int v : head) {
    if (n++) s += ",";
    s += std::to_string(v);
  }
  // The comma is left out only when the head was empty and this zero is the first element.
  for (; n < 32; ++n) s += n ? ",0" : "0";
  return s + "]";
}

// Each byte holds its own index, so a swapped, shifted or dropped byte changes the encoded text.
// It must stay the value that kCounting spells out.
Hash32 Counting() {
  Hash32 h;
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i);
  return h;
}

// The text of Counting(). The decoding table cuts it at fixed distances from its ends to make
// faulty or longer hashes, so it must keep starting with "[0," and ending with "31]".
const std::string kCounting =
    "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31]";

// A hash of every digit count, and kCounting with white space inside.
const std::string kEdges =
    "[255,0,9,10,99,100,199,250,255,0,9,10,99,100,199,250,255,0,9,10,99,100,199,250,255,0,9,10,99,100,199,250]";
const std::string kSpacedCounting =
    "[ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31 ]";

// Whole strings are compared, so member names, member order, the lack of white space and the
// spelling of each number are all fixed here. Renaming or reordering a member in the encoder fails
// this test even where decoding would still work.
TEST(LedgerEncode, WritesEveryRecordExactly) {
  const TxOutput out{5000000000, B("abc"), 0};
  EXPECT_EQ(Encode(out), R"({"amount":5000000000,"script_pubkey":"YWJj","key_type":0})");
  // A default output has no script at all, which is written as null; a script that is present but
  // empty would be written as "".
  EXPECT_EQ(Encode(TxOutput{}), R"({"amount":0,"script_pubkey":null,"key_type":0})");

  // The two byte lists differ on purpose: an empty signature is written as "" and a filled key as
  // padded base64. The index is 2^32 - 1, the largest a 32-bit field can hold.
  const TxInput in{Counting(), 4294967295u, Bytes{}, B("pk")};
  EXPECT_EQ(Encode(in), R"({"prev_tx_hash":)" + kCounting +
                            R"(,"output_index":4294967295,"signature":"","public_key":"cGs="})");

  // An absent list is null and a present, empty one is []. The two must stay apart, because the
  // decoder brings them back as different values.
  EXPECT_EQ(Encode(Transfer{std::nullopt, std::vector<TxOutput>{}, 0}),
            R"({"inputs":null,"outputs":[],"fee":0})");
  // The fee is 2^64 - 1. It has to be written from the integer itself, since a double would round
  // it up to 18446744073709551616.
  EXPECT_EQ(Encode(Transfer{std::vector<TxInput>{}, std::vector<TxOutput>{out, out}, 18446744073709551615u}),
            R"({"inputs":[],"outputs":[)" + Encode(out) + "," + Encode(out) +
                R"(],"fee":18446744073709551615})");

  EXPECT_EQ(Encode(Coinbase{std::nullopt, 3, Bytes{}}),
            R"({"outputs":null,"block_height":3,"extra_data":""})");
  EXPECT_EQ(Encode(Coinbase{std::nullopt, 3, std::nullopt}),
            R"({"outputs":null,"block_height":3,"extra_data":null})");

  ProofAnchor pa;
  pa.ProofHash = Counting();
  pa.ProofType = 255;
  // '<' and '&' are written as six-character escapes, so these 5 characters take 15 in the output.
  pa.IdentityDID = "a<b&c";
  pa.Metadata = B("m");
  pa.Fee = 7;
  EXPECT_EQ(Encode(pa), R"({"inputs":null,"outputs":null,"proof_hash":)" + kCounting +
                            R"(,"proof_type":255,"identity_did":"a\u003cb\u0026c","metadata":"bQ==","fee":7})");

  IdentityRegister ir;
  // The two UTF-8 bytes of the accented letter go out unchanged, while the line feed becomes a
  // backslash and an n.
  ir.DID = "did:vlt:\xc3\xa9\n";
  ir.PublicKey = Bytes{0, 1, 2};
  ir.KeyType = 2;
  EXPECT_EQ(Encode(ir), "{\"inputs\":null,\"outputs\":null,\"did\":\"did:vlt:\xc3\xa9\\n\",\"public_key\":\"AAEC\","
                        "\"key_type\":2,\"document_hash\":" +
                            Zeros32() + ",\"fee\":0}");

  BlockHeader h;
  h.Version = 1;
  h.Timestamp = 1764892800;
  h.Difficulty = 486604799;
  h.Height = 18446744073709551615u;
  h.TxCount = 1;
  EXPECT_EQ(Encode(h), R"({"Version":1,"PrevBlockHash":)" + Zeros32() + R"(,"MerkleRoot":)" + Zeros32() +
                           R"(,"Timestamp":1764892800,"Difficulty":486604799,"Nonce":0,"Height":18446744073709551615,"TxCount":1})");
  EXPECT_EQ(Encode(Block{h, std::nullopt}), R"({"Header":)" + Encode(h) + R"(,"Transactions":null})");

  const UTXO u{Counting(), 2, 10, B("addr"), 1, 9, false};
  EXPECT_EQ(Encode(u), R"({"tx_hash":)" + kCounting +
                           R"(,"output_index":2,"amount":10,"script_pubkey":"YWRkcg==","key_type":1,"block_height":9,"is_spent":false})");
  UTXO spent = u;
  spent.IsSpent = true;
  // The closing brace is part of the searched text, which also pins is_spent as the last member.
  EXPECT_NE(Encode(spent).find(R"("is_spent":true})"), std::string::npos);

  const DIDDocument d{"did:x", B("k"), 2, Counting(), Hash32{}, 4, 5};
  EXPECT_EQ(Encode(d), R"({"did":"did:x","public_key":"aw==","key_type":2,"document_hash":)" + kCounting +
                           R"(,"registration_tx_id":)" + Zeros32() + R"(,"block_height":4,"timestamp":5})");

  const Proof p{Counting(), 1, "did:x", std::nullopt, Hash32{}, 4, 5, 6};
  EXPECT_EQ(Encode(p), R"({"proof_hash":)" + kCounting + R"(,"proof_type":1,"identity_did":"did:x","metadata":null,"anchor_tx_id":)" +
                           Zeros32() + R"(,"block_height":4,"timestamp":5,"expires_at":6})");
}

TEST(LedgerEncode, TransactionPayloadForms) {
  Transaction tx;
  tx.Version = 1;
  tx.Type = TxTypeCoinbase;
  tx.Timestamp = 9;
  // Everything after the payload is the same in the next few checks: no signature, and a zero hash
  // that is still written out in full.
  const std::string tail = R"(,"signature":null,"tx_hash":)" + Zeros32() + "}";
  EXPECT_EQ(Encode(tx), R"({"version":1,"type":1,"timestamp":9,"data":null)" + tail);

  tx.Data = Coinbase{std::nullopt, 0, Bytes{}};
  EXPECT_EQ(Encode(tx), R"({"version":1,"type":1,"timestamp":9,"data":{"outputs":null,"block_height":0,"extra_data":""})" + tail);
  Transaction absentExtra = tx;
  absentExtra.Data = Coinbase{std::nullopt, 0, std::nullopt};
  // Absent and empty extra data differ only as null and "" in the text, yet they must give
  // different hashes. Folding one into the other would change the hash of such a transaction.
  EXPECT_NE(Hash(absentExtra), Hash(tx));

  // A generic payload is written with its keys in byte order, whatever order they were set in, so
  // "Inputs" comes before "fee" because capitals sort before small letters. The fee is held as a
  // double and must still come out as plain digits, without a fraction or exponent.
  json::Object generic;
  generic["outputs"] = json::Value(json::Array{});
  generic["fee"] = json::Value(5000000000.0);
  generic["Inputs"] = json::Value(nullptr);
  tx.Data = json::Value(generic);
  EXPECT_EQ(Encode(tx), R"({"version":1,"type":1,"timestamp":9,"data":{"Inputs":null,"fee":5000000000,"outputs":[]})" + tail);

  tx.Signature = Bytes{1, 2};
  EXPECT_NE(Encode(tx).find(R"("signature":"AQI=")"), std::string::npos);

  // Starting from a string that already holds text shows that AppendEncoded adds to the end and
  // keeps what was there.
  std::string appended = "x";
  AppendEncoded(appended, tx);
  EXPECT_EQ(appended, "x" + Encode(tx));

  // A block's output is sized from its contents beforehand; texts that need
  // escapes (longer than their size) must still come out whole.
  generic["memo"] = json::Value(std::string(300, '<') + "\xff\"");
  // The payload was stored before the memo was added, so it has to be stored again. The memo's 300
  // '<' characters alone grow to 1800 in the output.
  tx.Data = json::Value(generic);
  Transaction identity;
  identity.Type = TxTypeIdentityRegister;
  // The 200 '&' characters become 1200, so a typed record also outgrows its own size, not just a
  // generic one.
  identity.Data = IdentityRegister{std::nullopt, std::nullopt, std::string(200, '&'), Bytes{1}, 2, {}, 0};
  Block block;
  block.Transactions = std::vector<Transaction>{tx, identity};
  const std::string blockText = Encode(block);
  // Looking for each transaction's full encoding inside the block's shows that none was cut or
  // altered when written as part of the list.
  EXPECT_NE(blockText.find(Encode(tx)), std::string::npos);
  EXPECT_NE(blockText.find(Encode(identity)), std::string::npos);
  std::string framed = "[";
  AppendEncoded(framed, block);
  EXPECT_EQ(framed, "[" + blockText);
}

// The text around a block's transactions, joined with their texts (made
// elsewhere, on several cores), is the block's encoding byte for byte,
// whatever its list and seal.
TEST(LedgerEncode, TextAroundABlocksTransactions) {
  // One typed and one generic payload are used, the latter with a character that needs an escape
  // and a byte that is not valid UTF-8, so the joined text covers both ways a payload is held.
  Transaction coinbase = NewCoinbaseTransaction(7, "vlt1miner", 50, "extra");
  Transaction generic;
  generic.Version = 1;
  generic.Timestamp = 3;
  json::Object payload;
  payload["inputs"] = json::Value(json::Array{});
  payload["memo"] = json::Value(std::string("a<b\xff"));
  generic.Data = json::Value(payload);
  generic.Signature = Bytes{9, 9};

  Block base;
  base.Header.Version = 1;
  base.Header.Height = 7;
  base.Header.Timestamp = 1764892800;
  // No list and an empty list are separate cases because they encode differently, as null and [].
  Block none = base;
  Block empty = base;
  empty.Transactions.emplace();
  Block one = base;
  one.Transactions = std::vector<Transaction>{coinbase};
  Block several = base;
  several.Transactions = std::vector<Transaction>{coinbase, generic, generic};
  Block sealed = several;
  // The seal belongs to no transaction, so its text has to come from the head or the tail for the
  // joined text to match.
  sealed.Seal = BlockSeal{2, Bytes{1, 2, 3}};

  for (const Block* b : {&none, &empty, &one, &several, &sealed}) {
    // The caller's part of the work is played out here: head, then each transaction's encoding
    // with a comma between neighbours, then tail. EncodeAround supplies no commas between
    // transactions, so whoever joins the pieces must.
    auto [head, tail] = EncodeAround(*b);
    std::string joined = head;
    if (b->Transactions) {
      for (size_t k = 0; k < b->Transactions->size(); ++k) {
        if (k != 0) joined += ",";
        joined += Encode((*b->Transactions)[k]);
      }
    }
    EXPECT_EQ(joined + tail, Encode(*b));
    // With no transaction to insert, the head must already be the complete block text. A closing
    // bracket or brace left for the tail would fail here.
    if (!b->Transactions || b->Transactions->empty()) {
      EXPECT_EQ(tail, "");
    }
  }
}

// Decoding: one table of transaction texts, each accepted (checked by its
// re-encoding) or refused.
TEST(LedgerDecode, TransactionRules) {
  const std::string z = Zeros32();
  // Pastes raw JSON text into each member, so a case can put a malformed or wrongly typed value in
  // one place and keep the rest valid. The members stand in the encoder's own order and spacing,
  // which is why the same lambda also builds the expected re-encodings. Doubled braces are fmt's
  // way to write a single one.
  auto tx = [&](std::string_view version, std::string_view type, std::string_view ts, std::string_view data,
                std::string_view sig, std::string_view hash) {
    return fmt::format(R"({{"version":{},"type":{},"timestamp":{},"data":{},"signature":{},"tx_hash":{}}})", version,
                       type, ts, data, sig, hash);
  };
  struct Case {
    std::string name;
    std::string in;
    bool ok;
    std::string want;  // re-encoding when ok
  };
  // Some hashes are cut from kCounting. Dropping its last three characters, "31]", and adding
  // "256]" puts the bad value in the 32nd place, where it is refused; adding ",256]" after the 31
  // makes it the 33rd, where it is ignored. Surplus elements are not even checked for type, as the
  // "x" and {} show. Putting "[0" before the rest of the text gives "[00,1,...", a leading zero.
  const Case cases[] = {
      {"widths at their maximum", tx("255", "255", "18446744073709551615", "null", "null", z), true,
       tx("255", "255", "18446744073709551615", "null", "null", z)},
      {"8-bit overflow", tx("1", "256", "1", "null", "null", z), false, ""},
      {"64-bit overflow", tx("1", "1", "18446744073709551616", "null", "null", z), false, ""},
      {"exponent integer", tx("1e0", "1", "1", "null", "null", z), false, ""},
      {"fraction integer", tx("1", "1.0", "1", "null", "null", z), false, ""},
      {"negative integer", tx("1", "1", "-1", "null", "null", z), false, ""},
      {"negative zero", tx("1", "1", "-0", "null", "null", z), false, ""},
      {"number as string", tx("\"1\"", "1", "1", "null", "null", z), false, ""},
      {"bool for number", tx("true", "1", "1", "null", "null", z), false, ""},
      {"short hash is zero-filled", tx("1", "1", "1", "null", "null", "[1,2,3]"), true,
       tx("1", "1", "1", "null", "null", HashText({1, 2, 3}))},
      {"long hash is cut", tx("1", "1", "1", "null", "null", "[" + std::string(kCounting.substr(1, kCounting.size() - 2)) + ",32,\"x\",{}]"), true,
       tx("1", "1", "1", "null", "null", kCounting)},
      {"hash of one to three digits", tx("1", "1", "1", "null", "null", kEdges), true,
       tx("1", "1", "1", "null", "null", kEdges)},
      {"spaced hash", tx("1", "1", "1", "null", "null", kSpacedCounting), true,
       tx("1", "1", "1", "null", "null", kCounting)},
      {"33-element hash, surplus 256 ignored", tx("1", "1", "1", "null", "null", kCounting.substr(0, kCounting.size() - 1) + ",256]"),
       true, tx("1", "1", "1", "null", "null", kCounting)},
      {"hash element with leading zero", tx("1", "1", "1", "null", "null", "[0" + kCounting.substr(1)), false, ""},
      {"hash element 256 last", tx("1", "1", "1", "null", "null", kCounting.substr(0, kCounting.size() - 3) + "256]"), false, ""},
      {"hash as base64 string", tx("1", "1", "1", "null", "null", "\"AAAA\""), false, ""},
      {"hash element 256", tx("1", "1", "1", "null", "null", "[256]"), false, ""},
      {"hash element fraction", tx("1", "1", "1", "null", "null", "[1.5]"), false, ""},
      {"hash as object", tx("1", "1", "1", "null", "null", "{}"), false, ""},
      {"signature as byte array", tx("1", "1", "1", "null", "[1,2]", z), true,
       tx("1", "1", "1", "null", "\"AQI=\"", z)},
      {"signature empty array", tx("1", "1", "1", "null", "[]", z), true, tx("1", "1", "1", "null", "\"\"", z)},
      {"signature base64 with line breaks", tx("1", "1", "1", "null", R"("A\r\nQ\nI=\r\n")", z), true,
       tx("1", "1", "1", "null", "\"AQI=\"", z)},
      {"signature escaped slash", tx("1", "1", "1", "null", R"("\/w==")", z), true, tx("1", "1", "1", "null", R"("/w==")", z)},
      {"signature missing padding", tx("1", "1", "1", "null", "\"AQI\"", z), false, ""},
      {"signature with a space", tx("1", "1", "1", "null", "\"A QI=\"", z), false, ""},
      {"signature url alphabet", tx("1", "1", "1", "null", "\"-_8=\"", z), false, ""},
      {"signature element 256", tx("1", "1", "1", "null", "[256]", z), false, ""},
      {"signature as object", tx("1", "1", "1", "null", "{}", z), false, ""},
      {"signature as number", tx("1", "1", "1", "null", "5", z), false, ""},
      {"data array", tx("1", "0", "1", "[1,\"a\",null]", "null", z), true, tx("1", "0", "1", "[1,\"a\",null]", "null", z)},
      {"data number", tx("1", "0", "1", "1e2", "null", z), true, tx("1", "0", "1", "100", "null", z)},
      {"data string", tx("1", "0", "1", R"("x\u2028")", "null", z), true, tx("1", "0", "1", R"("x\u2028")", "null", z)},
      {"data bool", tx("1", "0", "1", "false", "null", z), true, tx("1", "0", "1", "false", "null", z)},
      {"data object sorted", tx("1", "0", "1", R"({"outputs":[],"inputs":null,"fee":1})", "null", z), true,
       tx("1", "0", "1", R"({"fee":1,"inputs":null,"outputs":[]})", "null", z)},
      {"data number too large", tx("1", "0", "1", "[1e400]", "null", z), false, ""},
      {"data malformed", tx("1", "0", "1", "[1,]", "null", z), false, ""},
      // Keys: exact first, then case-insensitive; later duplicates win;
      // null leaves scalars as they were and makes byte lists absent.
      {"case-insensitive keys", R"({"VERSION":7,"Type":2,"TimeStamp":9,"DATA":[],"Signature":"","TX_HASH":[9]})", true,
       tx("7", "2", "9", "[]", "\"\"", HashText({9}))},
      {"later duplicate wins", R"({"version":1,"VERSION":2,"Version":3})", true, tx("3", "0", "0", "null", "null", z)},
      {"exact key, then folded duplicate", R"({"fee":1,"version":4,"Version":5})", true, tx("5", "0", "0", "null", "null", z)},
      {"null keeps scalars", R"({"version":4,"timestamp":8,"tx_hash":[5],"version":null,"timestamp":null,"tx_hash":null})",
       true, tx("4", "0", "8", "null", "null", HashText({5}))},
      {"null empties byte list", R"({"signature":"AQI=","signature":null})", true, tx("0", "0", "0", "null", "null", z)},
      {"null empties data", R"({"data":{"a":1},"data":null})", true, tx("0", "0", "0", "null", "null", z)},
      {"later data replaces", R"({"data":{"a":1},"data":{"b":2}})", true, tx("0", "0", "0", R"({"b":2})", "null", z)},
      {"later hash replaces all of it", R"({"tx_hash":[1,2,3],"tx_hash":[4]})", true, tx("0", "0", "0", "null", "null", HashText({4}))},
      {"unknown keys skipped", R"({"extra":{"deep":[1,{"x":null}]},"version":1,"other":"s"})", true,
       tx("1", "0", "0", "null", "null", z)},
      {"unknown key with huge number", R"({"extra":1e400,"version":1})", true, tx("1", "0", "0", "null", "null", z)},
      {"unknown key malformed", R"({"extra":[1,,2],"version":1})", false, ""},
      {"white space around", " \n\t{\"version\" : 1 }\r\n ", true, tx("1", "0", "0", "null", "null", z)},
      {"null transaction", "null", true, tx("0", "0", "0", "null", "null", z)},
      {"empty object", "{}", true, tx("0", "0", "0", "null", "null", z)},
      {"trailing text", R"({"version":1} {})", false, ""},
      {"top-level array", "[]", false, ""},
      {"top-level string", "\"tx\"", false, ""},
      {"empty input", "", false, ""},
      {"truncated", R"({"version":1,"type")", false, ""},
  };
  for (const Case& c : cases) {
    Result<Transaction> got = DecodeTransaction(c.in);
    ASSERT_EQ(got.ok(), c.ok) << c.name << ": " << c.in << (got.ok() ? "" : " -> " + got.error().message());
    if (c.ok) {
      // Comparing the re-encoding, not the input, shows what was really kept: 1e2 comes back as
      // 100, a byte array as base64, and object keys in sorted order.
      EXPECT_EQ(Encode(*got), c.want) << c.name;
    }
    // Admission's decode accepts and refuses the same, in the same words,
    // and carries the payload's typed view with the transaction.
    Result<TypedTransaction> typed = DecodeTypedTransaction(c.in);
    ASSERT_EQ(typed.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(typed->tx, *got) << c.name;
      // A payload that does not fit its type is no decoding error. Type 0 with a data array is
      // accepted by both decoders, and the typed view has to agree with what TypedPayload finds
      // for the plain transaction.
      EXPECT_EQ(typed->payload, TypedPayload(*got)) << c.name;
    } else {
      EXPECT_EQ(typed.error().message(), got.error().message()) << c.name;
    }
  }
}

TEST(LedgerDecode, BlockRules) {
  // A repeated header is updated member by member.
  Result<Block> merged = DecodeBlock(R"({"Header":{"Version":1,"Height":5},"header":{"Nonce":2,"Height":6}})");
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  // Version comes from the first header only, Nonce from the second only, and Height is in both,
  // where the later 6 replaces 5. The second key is also in small letters, so folded names take
  // part in the merging.
  EXPECT_EQ(merged->Header.Version, 1u);
  EXPECT_EQ(merged->Header.Nonce, 2u);
  EXPECT_EQ(merged->Header.Height, 6u);
  EXPECT_FALSE(merged->Transactions.has_value());

  // So is a repeated transaction list, element by element; the later list's
  // length wins.
  Result<Block> lists = DecodeBlock(
      R"({"Transactions":[{"version":1,"type":2},{"version":3}],"Transactions":[{"type":5}]})");
  ASSERT_TRUE(lists.ok()) << lists.error().message();
  ASSERT_EQ(lists->Transactions->size(), 1u);
  // Element 0 keeps version 1 from the first list while its type goes from 2 to 5. The first
  // list's second element is gone, because the later list has only one. A decoder that started a
  // fresh list would give version 0 here.
  EXPECT_EQ((*lists->Transactions)[0].Version, 1);
  EXPECT_EQ((*lists->Transactions)[0].Type, 5);

  struct Case {
    const char* in;
    bool ok;
  };
  // 4294967295 is 2^32 - 1 and fits the 32-bit header fields; one more is refused instead of
  // wrapping to 0. A null header or list is accepted, but a null inside the list is not.
  const Case cases[] = {
      {R"({"Header":null,"Transactions":[]})", true},
      {R"({"Transactions":null})", true},
      {R"({"Header":{"Version":4294967295,"Difficulty":4294967295,"TxCount":4294967295}})", true},
      {R"({"Header":{"Version":4294967296}})", false},
      {R"({"Header":{"TxCount":-1}})", false},
      {R"({"Header":{"Height":1.0}})", false},
      {R"({"Header":[]})", false},
      {R"({"Header":"h"})", false},
      {R"({"Transactions":{}})", false},
      {R"({"Transactions":[1]})", false},
      {R"({"Transactions":[{"version":1},null]})", false},  // a null transaction is refused
      {R"({"Transactions":[null]})", false},
      {R"({"Transactions":[{"tx_hash":"AAAA"}]})", false},  // one bad transaction fails the block
      {R"({"Header":{"PrevBlockHash":[1,2]}} x)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeBlock(c.in).ok(), c.ok) << c.in;
  }
}

TEST(LedgerDecode, RecordsRoundTripThroughTheirEncoding) {
  Transfer t;
  // The second input is left at its defaults, so its byte lists are absent, while the first holds
  // a signature but no key. The output's script is present and empty. The comparison fails if any
  // of these changes between absent and empty on the way.
  t.Inputs = std::vector<TxInput>{{Counting(), 3, Bytes{9}, std::nullopt}, {}};
  t.Outputs = std::vector<TxOutput>{{1, Bytes{}, 2}};
  t.Fee = 10;
  EXPECT_EQ(*DecodeRecord<Transfer>(Encode(t)), t);

  ProofAnchor pa;
  pa.ProofHash = Counting();
  pa.IdentityDID = "d<\xc3\xa9";
  pa.Metadata = Bytes(600, 0xAB);
  EXPECT_EQ(*DecodeRecord<ProofAnchor>(Encode(pa)), pa);

  IdentityRegister ir;
  // The length is given because the text starts with a NUL; without it the string would be empty.
  // All four bytes, NUL, 0x1F, the quote and the backslash, must be escaped in JSON.
  ir.DID = std::string("\x00\x1f\"\\", 4);
  ir.PublicKey = Bytes(1312, 7);
  ir.DocumentHash = Counting();
  EXPECT_EQ(*DecodeRecord<IdentityRegister>(Encode(ir)), ir);

  const UTXO u{Counting(), 2, 10, B("addr"), 1, 9, true};
  EXPECT_EQ(*DecodeRecord<UTXO>(Encode(u)), u);
  const DIDDocument d{"did:x", B("k"), 2, Counting(), Counting(), 4, 5};
  EXPECT_EQ(*DecodeRecord<DIDDocument>(Encode(d)), d);
  // Metadata is present but empty here and must not come back as absent.
  const Proof p{Counting(), 1, "did:x", Bytes{}, Counting(), 4, 5, 6};
  EXPECT_EQ(*DecodeRecord<Proof>(Encode(p)), p);

  // A flag takes only true or false, so the number 1 is refused. A later null leaves the flag as
  // it was, just as it does for numbers.
  EXPECT_FALSE(DecodeRecord<UTXO>(R"({"is_spent":1})").ok());
  EXPECT_TRUE(DecodeRecord<UTXO>(R"({"is_spent":true,"is_spent":null})")->IsSpent);
  EXPECT_FALSE(DecodeRecord<Proof>(R"({"identity_did":5})").ok());
}

TEST(LedgerDecode, TextDecodingReplacesInvalidUtf8) {
  // Invalid bytes arriving in a typed text field decode to U+FFFD, which
  // then encodes as its bytes; an invalid byte held in memory encodes as
  // the escape \ufffd.
  Result<ProofAnchor> pa = DecodeRecord<ProofAnchor>("{\"identity_did\":\"a\xff\\ud800\"}");
  ASSERT_TRUE(pa.ok());
  EXPECT_EQ(pa->IdentityDID, "a\xef\xbf\xbd\xef\xbf\xbd");
  ProofAnchor raw;
  raw.IdentityDID = "a\xff";
  EXPECT_NE(Encode(raw).find(R"("identity_did":"a\ufffd")"), std::string::npos);
}

// DecodeBlockHeight has to follow the same key rules as DecodeBlock: folded names, repeated
// headers merged member by member, and 0 when no height is given.
TEST(LedgerDecode, BlockHeightWithoutFullDecode) {
  struct Case {
    std::string in;
    bool ok;
    uint64_t want;
  };
  Block b;
  b.Header.Height = 123456;
  b.Transactions = std::vector<Transaction>{NewCoinbaseTransaction(123456, "m", 1, "")};
  // A second header without a height leaves the 9 from the first, while one with a height replaces
  // it. The last two cases already hold a usable height when the text goes wrong, so the reader
  // may not stop at the height; it must get through the rest first.
  const Case cases[] = {
      {Encode(b), true, 123456},
      {R"({"Transactions":[],"header":{"HEIGHT":9}})", true, 9},
      {R"({"Header":{"Height":9},"Header":{"Nonce":1}})", true, 9},
      {R"({"Header":{"Height":9},"Header":{"Height":10}})", true, 10},
      {"null", true, 0},
      {"{}", true, 0},
      {R"({"Header":{"Height":-1}})", false, 0},
      {R"({"Header":{"Height":9}} trailing)", false, 0},
      {R"({"Header":{"Height":9},"Transactions":[)", false, 0},
  };
  for (const Case& c : cases) {
    Result<uint64_t> h = DecodeBlockHeight(c.in);
    ASSERT_EQ(h.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*h, c.want) << c.in;
    }
  }
}

TEST(LedgerDecode, HostileInputsFailCleanly) {
  // Deep nesting inside a payload or an unknown member is refused without
  // exhausting the stack.
  const std::string deepData = R"({"data":)" + std::string(100000, '[') + "}";
  // Coming back with an answer is itself part of the check: a decoder that called itself once for
  // each bracket would need 100000 nested calls.
  EXPECT_FALSE(DecodeTransaction(deepData).ok());
  const std::string deepUnknown = R"({"x":)" + std::string(100000, '{') + "}";
  EXPECT_FALSE(DecodeTransaction(deepUnknown).ok());
  // Every prefix of a valid block fails without reading past its end.
  const std::string full = Encode(NewGenesisBlock("addr"));
  // The full length is left out because that text decodes. Each shorter one lacks at least the
  // block's closing brace, so success at any n means the decoder accepted an unfinished object.
  for (size_t n = 0; n < full.size(); ++n) {
    ASSERT_FALSE(DecodeBlock(std::string_view(full).substr(0, n)).ok()) << n;
  }
  EXPECT_TRUE(DecodeBlock(full).ok());
}

TEST(TypedPayload, SelectsOrDecodesTheRecordOfTheType) {
  Transaction tx;
  tx.Type = TxTypeTransfer;
  const Transfer typed{std::nullopt, std::vector<TxOutput>{{5, Bytes{1}, 0}, {7, std::nullopt, 1}}, 3};
  tx.Data = typed;
  ASSERT_TRUE(TypedPayload(tx).has_value());
  EXPECT_EQ(std::get<Transfer>(*TypedPayload(tx)), typed);
  // The amounts add up to 5 + 7 = 12; the missing script of the second output has no bearing on
  // the sum.
  EXPECT_EQ(GetOutputAmount(tx), 12u);

  // A typed record of another type gives nothing; so does any type without a
  // payload record.
  tx.Type = TxTypeCoinbase;
  // The data still holds the Transfer from above. The type decides which record is looked for, and
  // a typed record of another kind is not converted, so the amount falls to 0 as well.
  EXPECT_FALSE(TypedPayload(tx).has_value());
  EXPECT_EQ(GetOutputAmount(tx), 0u);
  for (int type : {4, 5, 255}) {
    tx.Type = static_cast<uint8_t>(type);
    EXPECT_FALSE(TypedPayload(tx).has_value()) << type;
  }

  struct Case {
    uint8_t type;
    const char* data;
    bool ok;
    uint64_t outputAmount;
  };
  // A generic payload keeps its numbers as doubles and is read through its re-encoding, so a fee
  // of 1e2 arrives as 100 and is accepted, although the same spelling is refused in a
  // transaction's own integer fields. Keys fold here too: 2 under "amount" and 3 under "AMOUNT"
  // make 5. Whenever the record cannot be decoded, the expected amount is 0.
  const Case cases[] = {
      {TxTypeTransfer, R"({"fee":1e2,"outputs":[{"amount":2},{"AMOUNT":3}]})", true, 5},
      {TxTypeTransfer, R"({"fee":1.5})", false, 0},
      {TxTypeTransfer, R"({"fee":-1})", false, 0},
      {TxTypeTransfer, R"({"fee":1e21})", false, 0},  // re-encoded as 1e+21
      {TxTypeTransfer, R"({"fee":18446744073709551615})", false, 0},  // rounds to 2^64
      {TxTypeTransfer, R"({"fee":"1"})", false, 0},
      {TxTypeTransfer, R"({"inputs":{}})", false, 0},
      {TxTypeTransfer, R"({"unknown":[1,2]})", true, 0},
      {TxTypeTransfer, "[1,2]", false, 0},
      {TxTypeTransfer, "\"s\"", false, 0},
      {TxTypeTransfer, "7", false, 0},
      {TxTypeTransfer, "true", false, 0},
      {TxTypeTransfer, "null", false, 0},
      {TxTypeCoinbase, R"({"outputs":[{"amount":50,"script_pubkey":[1,2]}],"block_height":1})", true, 50},
      {TxTypeProofAnchor, R"({"outputs":[{"amount":1}],"proof_hash":[1],"identity_did":"d"})", true, 1},
      {TxTypeProofAnchor, R"({"proof_hash":"AAAA"})", false, 0},
      {TxTypeIdentityRegister, R"({"outputs":[{"amount":4},{"amount":6}],"key_type":2,"public_key":"AAEC"})", true, 10},
      {TxTypeIdentityRegister, R"({"key_type":256})", false, 0},
      {TxTypeMultiSig, R"({"inputs":[]})", false, 0},
  };
  for (const Case& c : cases) {
    // Each text must parse as plain JSON first, so a refusal further down comes from fitting it to
    // the record and not from its syntax.
    Result<json::Value> data = json::Parse(c.data);
    ASSERT_TRUE(data.ok()) << c.data;
    Transaction g;
    g.Type = c.type;
    g.Data = *data;
    EXPECT_EQ(TypedPayload(g).has_value(), c.ok) << c.data;
    EXPECT_EQ(GetOutputAmount(g), c.outputAmount) << c.data;
  }

  // Integers above 2^53 reach the record rounded to the nearest double.
  Transaction big;
  big.Type = TxTypeTransfer;
  big.Data = *json::Parse(R"({"fee":9007199254740993})");
  // 9007199254740993 is 2^53 + 1, exactly halfway between two doubles, and rounding to even picks
  // the lower one. The record therefore holds a fee one less than the text said.
  EXPECT_EQ(std::get<Transfer>(*TypedPayload(big)).Fee, 9007199254740992u);

  // An absent payload has no typed record.
  Transaction none;
  // The type does have a payload record, so the missing data alone is what leaves the result
  // empty.
  none.Type = TxTypeTransfer;
  EXPECT_FALSE(TypedPayload(none).has_value());
}

TEST(Base64, MatchesTheStandardVectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  // The lengths 0 to 6 go through each remainder by 3 twice: one byte left over gives two padding
  // signs, two left over give one, and none gives no padding.
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(B(c.plain)), c.encoded);
    // The output starts with two stray bytes to show that decoding replaces what was there. For
    // the empty text it must end up empty.
    Bytes out{9, 9};
    ASSERT_TRUE(Base64Decode(c.encoded, &out)) << c.encoded;
    EXPECT_EQ(out, B(c.plain)) << c.encoded;
  }
}

TEST(Base64, DecodingRules) {
  struct Case {
    const char* in;
    bool ok;
    const char* want;
  };
  // In "Zh==", Z is 25 and h is 33, or 011001 and 100001 in bits. The first eight, 01100110, are
  // 'f', and the remaining 0001 is dropped, so it decodes like "Zg==". Line breaks may stand
  // anywhere, even between two padding signs, but they do not count towards the groups of four,
  // and only line breaks may follow the padding.
  const Case cases[] = {
      {"Zm9v\r\nYmFy", true, "foobar"},
      {"\r\nZ\nm\r9\nv\r\n", true, "foo"},
      {"Zg=\r\n=", true, "f"},
      {"Zg==\n", true, "f"},
      {"Zh==", true, "f"},  // unused low bits are not checked
      {"Zg", false, ""},
      {"Zg=", false, ""},
      {"Zm9", false, ""},
      {"Z", false, ""},
      {"=", false, ""},
      {"Z===", false, ""},
      {"====", false, ""},
      {"Zg==Zg==", false, ""},
      {"Zg==x", false, ""},
      {"Zm9v=", false, ""},
      {"Zm=v", false, ""},
      {"Zm 9v", false, ""},
      {"Zm9v\t", false, ""},
      {"-_8=", false, ""},
      {"Zm9v\xc3\xa9", false, ""},
      // Texts long enough to be read 32 characters at a time, with the
      // break, the bad byte or the padding inside such a step.
      {"Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9v", true, "foobarbazquxfoobarbazquxfoo"},
      {"Zm9vYmFyYmF6cXV4Zm9vYmFy\r\nYmF6cXV4Zm9v", true, "foobarbazquxfoobarbazquxfoo"},
      {"Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYg==", true, "foobarbazquxfoobarbazquxfoob"},
      {"Zm9vYmFyYmF6cXV4Zm9vYm*yYmF6cXV4Zm9v", false, ""},
      {"Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zg==Zm9v", false, ""},
      {"Zm9vYmFyYmF6cXV4Zm9vYmF\x80YmF6cXV4Zm9v", false, ""},
      {"+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/", true, "\xfb\xff\xbf\xfb\xff\xbf\xfb\xff\xbf\xfb\xff\xbf\xfb\xff\xbf\xfb\xff\xbf\xfb\xff\xbf\xfb\xff\xbf"},
  };
  for (const Case& c : cases) {
    Bytes out;
    EXPECT_EQ(Base64Decode(c.in, &out), c.ok) << c.in;
    // The output is compared only after success; what it holds after a failure is not fixed by
    // this test.
    if (c.ok) {
      EXPECT_EQ(out, B(c.want)) << c.in;
    }
  }
}

// Every byte value inside a text long enough to be decoded 32 characters at
// a time gives what the same text gives when a leading line break sends
// all of it down the character-at-a-time road.
TEST(Base64, EveryByteDecodesAlikeOnBothRoads) {
  // The counter is an int because a byte-sized one would wrap from 255 to 0 and never end the
  // loop.
  for (int b = 0; b < 256; ++b) {
    // 36 characters are nine full groups, so no padding is needed, and they are enough for one
    // step of 32 with four left over. Position 13 lies inside that step.
    std::string text(36, 'Q');
    text[13] = static_cast<char>(b);
    Bytes wide;
    Bytes narrow;
    const bool wideOk = Base64Decode(text, &wide);
    const bool narrowOk = Base64Decode("\n" + text, &narrow);
    // Line breaks are skipped when decoding, yet they count as refused here: with one in place of
    // a character only 35 remain, which is eight groups and three over. '=' is refused because
    // more text follows it.
    const bool alphabet = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                          (b >= '0' && b <= '9') || b == '+' || b == '/';
    EXPECT_EQ(wideOk, alphabet) << b;
    EXPECT_EQ(narrowOk, alphabet) << b;
    if (wideOk && narrowOk) {
      EXPECT_EQ(wide, narrow) << b;
    }
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
  std::mt19937 rng(7);
  // Lengths up to 299 give texts from 0 to 400 characters, with every remainder by 3, on both
  // sides of the 32-character step.
  for (size_t n = 0; n < 300; ++n) {
    Bytes data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const std::string text = Base64Encode(data);
    // The division rounds up to whole groups of three bytes, each giving four characters: 4 bytes
    // give (4 + 2) / 3 = 2 groups and 8 characters, and 0 bytes give none.
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
    Bytes back;
    ASSERT_TRUE(Base64Decode(text, &back)) << n;
    ASSERT_EQ(back, data) << n;
  }
}

}  // namespace
}  // namespace vlt::ledger
