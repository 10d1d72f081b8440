#include "ledger/address.h"

#include "crypto/hash.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace vlt::ledger {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The published bech32m strings with a valid checksum: each decodes, and
// encoding what it decoded gives the string back (in lower case).
TEST(Bech32m, PublishedValidStringsRoundTrip) {
  const char* kValid[] = {
      "A1LQFN3A",
      "a1lqfn3a",
      "an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11sg7hg6",
      "abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx",
      "11llllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllludsr8",
      "split1checkupstagehandshakeupstreamerranterredcaperredlc445v",
      "?1v759aa",
  };
  for (const char* text : kValid) {
    SCOPED_TRACE(text);
    auto parts = Bech32mDecode(text);
    ASSERT_TRUE(parts.ok()) << parts.error().message();
    auto again = Bech32mEncode(parts->Hrp, parts->Data);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, Lower(text));
  }
}

// The published invalid bech32m strings, plus strings whose checksum is the
// original (non-m) bech32 one: all refused.
TEST(Bech32m, PublishedInvalidStringsAreRefused) {
  const std::string kInvalid[] = {
      std::string("\x20") + "1xj0phk",  // hrp character out of range
      std::string("\x7f") + "1g6xzxy",
      std::string("\x80") + "1vctc34",
      "an84characterslonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11d6pts4",
      "qyrz8wqd2c9m",   // no separator
      "1qyrz8wqd2c9m",  // empty hrp
      "y1b0jsk6g",      // invalid data character
      "lt1igcx5c0",
      "in1muywd",       // checksum too short
      "mm1crxm3i",      // invalid character in checksum
      "au1s5cgom",
      "M1VUXWEZ",       // checksum made with the upper-case hrp
      "16plkw9",        // empty hrp
      "1p2gdwpf",
      // Valid bech32 (constant 1), not bech32m.
      "A12UEL5L",
      "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
      // Mixed case.
      "A1lqfn3a",
  };
  for (const std::string& text : kInvalid) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Bech32mDecode(text).ok());
  }
}

// Published v1+ segregated-witness addresses: version group, then the
// program regrouped from 5-bit groups to bytes.
TEST(Bech32m, PublishedWitnessProgramsRegroup) {
  struct Case {
    const char* text;
    uint8_t version;
    const char* program;
  };
  const Case kCases[] = {
      {"bc1pw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kt5nd6y", 1,
       "751e76e8199196d454941c45d1b3a323f1433bd6751e76e8199196d454941c45d1b3a323f1433bd6"},
      {"BC1SW50QGDZ25J", 16, "751e"},
      {"bc1zw508d6qejxtdg4y5r3zarvaryvaxxpcs", 2, "751e76e8199196d454941c45d1b3a323"},
      {"tb1pqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesf3hn0c", 1,
       "000000c4a5cad46221b2a187905e5266362b99d5e91c6ce24d165dab93e86433"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto parts = Bech32mDecode(c.text);
    ASSERT_TRUE(parts.ok()) << parts.error().message();
    ASSERT_FALSE(parts->Data.empty());
    EXPECT_EQ(parts->Data[0], c.version);
    auto program = ConvertBits(std::span(parts->Data).subspan(1), 5, 8, false);
    ASSERT_TRUE(program.has_value());
    EXPECT_EQ(*program, FromHex(c.program));
    // And back: the bytes regroup to the same 5-bit groups.
    auto groups = ConvertBits(*program, 8, 5, true);
    ASSERT_TRUE(groups.has_value());
    EXPECT_EQ(*groups, std::vector<uint8_t>(parts->Data.begin() + 1, parts->Data.end()));
  }
}

TEST(Bech32m, ConvertBitsRefusesBadPaddingAndOutOfRangeValues) {
  // One byte is 8 bits: two groups with 2 padding bits that must be zero.
  const std::vector<uint8_t> zeroPad = {0b11111, 0b11100};
  const std::vector<uint8_t> badPad = {0b11111, 0b11101};
  const std::vector<uint8_t> wholeSpareGroup = {0b11111, 0b11100, 0};
  const std::vector<uint8_t> tooWide = {32};
  EXPECT_EQ(ConvertBits(zeroPad, 5, 8, false), std::vector<uint8_t>{0xff});
  EXPECT_FALSE(ConvertBits(badPad, 5, 8, false).has_value());
  EXPECT_FALSE(ConvertBits(wholeSpareGroup, 5, 8, false).has_value());
  EXPECT_FALSE(ConvertBits(tooWide, 5, 8, false).has_value());
  EXPECT_FALSE(Bech32mEncode("vlt", tooWide).ok());
  EXPECT_FALSE(Bech32mEncode("VLT", zeroPad).ok());
  EXPECT_FALSE(Bech32mEncode("", zeroPad).ok());
}

// Fixed addresses: a change here changes who can spend what on the chain.
TEST(Address, KnownAddresses) {
  struct Case {
    uint8_t keyType;
    const char* publicKeyHex;
    const char* address;
  };
  const Case kCases[] = {
      {0, "", "vlt1q5llud79lrmtkv5wpgat2qcwkvt6cpl6dusa5n75zmq9yhq8cgd9qf9t2au"},
      {1, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "vlt1pq59ysuem6hp826aft3vz3nyract040xnczrgskmhgnuy5ru7pk2q66ncuc"},
      {2, "0000000000000000000000000000000000000000000000000000000000000000",
       "vlt1zne3fr9cvk3xajsqgc7du47wcduvtfdym5ke2q3upmdcenmfmne8qyagarq"},
      {2, "0101010101010101010101010101010101010101010101010101010101010101",
       "vlt1zp0xaphm29cg8snsjg92paywvhzt4gxhhz03j07242gcazswfjezqpwcl3q"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    const std::vector<uint8_t> key = FromHex(c.publicKeyHex);
    auto address = Address(c.keyType, key);
    ASSERT_TRUE(address.ok()) << address.error().message();
    EXPECT_EQ(*address, c.address);
    EXPECT_EQ(address->size(), kAddressLength);
    auto parts = ParseAddress(c.address);
    ASSERT_TRUE(parts.ok()) << parts.error().message();
    EXPECT_EQ(parts->KeyType, c.keyType);
    EXPECT_EQ(parts->Program, crypto::HashSHA3_256(key));
    EXPECT_EQ(AddressKeyType(c.address), c.keyType);
  }
}

TEST(Address, RoundTripsForEveryKnownKeyTypeAndRefusesOthers) {
  std::vector<uint8_t> key(1312);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 3);
  for (uint8_t keyType : {KeyTypeMLDSA44, KeyTypeFalcon512, KeyTypeEd25519}) {
    auto address = Address(keyType, key);
    ASSERT_TRUE(address.ok());
    // Block validation builds addresses from key hashes computed in batches.
    auto fromHash = AddressOfKeyHash(keyType, crypto::HashSHA3_256(key));
    ASSERT_TRUE(fromHash.ok());
    EXPECT_EQ(*fromHash, *address);
    auto parts = ParseAddress(*address);
    ASSERT_TRUE(parts.ok()) << parts.error().message();
    EXPECT_EQ(parts->KeyType, keyType);
    EXPECT_EQ(parts->Program, crypto::HashSHA3_256(key));
  }
  // The key type is part of the address: the same key under two schemes
  // gives two addresses.
  EXPECT_NE(*Address(KeyTypeMLDSA44, key), *Address(KeyTypeEd25519, key));
  for (int keyType : {3, 31, 32, 255}) {
    auto address = Address(static_cast<uint8_t>(keyType), key);
    ASSERT_FALSE(address.ok());
    EXPECT_EQ(address.error().message(), fmt::format("unknown key type: {}", keyType));
    auto fromHash = AddressOfKeyHash(static_cast<uint8_t>(keyType), crypto::HashSHA3_256(key));
    ASSERT_FALSE(fromHash.ok());
    EXPECT_EQ(fromHash.error().message(), address.error().message());
  }
}

// Bech32m text with the "vlt" prefix whose groups are given directly, to
// build checksummed strings no key can produce.
std::string Encoded(std::vector<uint8_t> groups) { return *Bech32mEncode("vlt", groups); }

std::vector<uint8_t> ProgramGroups() {
  return *ConvertBits(crypto::HashSHA3_256(std::string_view("key")), 8, 5, true);
}

TEST(Address, ParseRefusesWithMessagesAPersonUnderstands) {
  const std::string good = *Address(KeyTypeEd25519, FromHex("0101"));
  auto withChar = [&](size_t pos, char c) {
    std::string s = good;
    s[pos] = c;
    return s;
  };
  std::string swapped = good;
  std::swap(swapped[20], swapped[21]);
  ASSERT_NE(swapped, good);
  std::string upperOne = good;
  upperOne[0] = 'V';
  ASSERT_NE(upperOne, good);

  std::vector<uint8_t> keyType5 = ProgramGroups();
  keyType5.insert(keyType5.begin(), 5);
  std::vector<uint8_t> keyType31 = ProgramGroups();
  keyType31.insert(keyType31.begin(), 31);
  std::vector<uint8_t> dirtyPadding = ProgramGroups();
  dirtyPadding.back() |= 1;  // 4 padding bits at the end of 52 groups
  dirtyPadding.insert(dirtyPadding.begin(), KeyTypeEd25519);
  std::vector<uint8_t> shortProgram = ProgramGroups();
  shortProgram.pop_back();
  shortProgram.insert(shortProgram.begin(), KeyTypeEd25519);

  struct Case {
    std::string text;
    std::string message;
  };
  const Case kCases[] = {
      {"", "address is empty"},
      {withChar(7, ' '), "address contains an invalid character at position 7"},
      {withChar(7, '\x7f'), "address contains an invalid character at position 7"},
      {good, ""},  // control: the canonical form parses
      {[&] {
         std::string s = good;
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }(),
       "address must be lower case"},
      {upperOne, "address mixes upper and lower case"},
      {"btc" + good.substr(3), "address must start with \"vlt1\""},
      {good.substr(4), "address must start with \"vlt1\""},
      {"vl1" + good.substr(4), "address must start with \"vlt1\""},
      {withChar(30, 'b'), "address contains 'b', which no address can hold"},
      {withChar(30, 'o'), "address contains 'o', which no address can hold"},
      {withChar(30, '1'), "address must start with \"vlt1\""},  // the last '1' ends the prefix
      {good.substr(0, 62), "wrong address length: 62 characters (expected 63)"},
      {good + "q", "wrong address length: 64 characters (expected 63)"},
      {withChar(30, good[30] == 'q' ? 'p' : 'q'), "bad address checksum"},
      {withChar(62, good[62] == 'q' ? 'p' : 'q'), "bad address checksum"},
      {swapped, "bad address checksum"},
      {Encoded(keyType5), "address names an unknown key type: 5"},
      {Encoded(keyType31), "address names an unknown key type: 31"},
      {Encoded(dirtyPadding), "address has invalid padding"},
      {Encoded(shortProgram), "wrong address length: 62 characters (expected 63)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto parts = ParseAddress(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(parts.ok());
      continue;
    }
    ASSERT_FALSE(parts.ok());
    EXPECT_EQ(parts.error().message(), c.message);
    EXPECT_EQ(AddressKeyType(c.text), std::nullopt);
  }
}

// The key of the first known address above, checksummed with the original
// bech32 constant (1) instead of the bech32m one: refused.
TEST(Address, PlainBech32ChecksumIsRefused) {
  const char* kBech32 = "vlt1q5llud79lrmtkv5wpgat2qcwkvt6cpl6dusa5n75zmq9yhq8cgd9quemxc7";
  auto parts = ParseAddress(kBech32);
  ASSERT_FALSE(parts.ok());
  EXPECT_EQ(parts.error().message(), "bad address checksum");
  EXPECT_FALSE(Bech32mDecode(kBech32).ok());
}

}  // namespace
}  // namespace vlt::ledger
