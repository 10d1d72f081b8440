// Key files: round trips, passphrases, tampering, creation mode.

#include "keys/keyfile.h"

#include "common/process.h"
#include "crypto/signatures.h"
#include "json/reader.h"
#include "json/writer.h"
#include "keys/hex.h"
#include "ledger/address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace vlt::keys {
namespace {

using ::testing::HasSubstr;

// Cheap scrypt: the unit tests make and open many files.
constexpr ScryptParams kCheap{uint64_t{1} << 10, 8, 1};

// Each call generates a new key, so two calls with the same passphrase give files for different
// keys. The checks are EXPECT because ASSERT can only be used in functions that return void.
std::string MakeFileText(uint8_t keyType, const Passphrase& pass) {
  Result<Key> key = Key::Generate(keyType);
  EXPECT_TRUE(key.ok());
  Result<std::string> text = EncodeKeyFile(*key, pass, kCheap);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return *text;
}

// The file text with one field replaced by `edit` applied to its JSON value.
std::string Edit(const std::string& text, const std::string& field,
                 const std::function<void(json::Value&)>& edit) {
  // Going through the parser and encoder keeps the result well-formed JSON, so a refusal comes
  // from the checks on the fields or from authentication, not from broken syntax.
  json::Value doc = *json::Parse(text);
  edit(doc.as_object().at(field));
  return json::Encode(doc);
}

// Flips the lowest bit of the first hex digit of a hex field.
void FlipHexDigit(json::Value& v) {
  // A leading '0' becomes '1' and any other digit becomes '0', so "0f" turns into "1f" and "a3"
  // into "03". The field always changes but keeps its length and stays valid hex, which gets it
  // past the format checks.
  std::string& s = v.as_string();
  s[0] = s[0] == '0' ? '1' : '0';
}

TEST(KeyFileTest, RoundTripBothKeyTypesAndSignatureVerifies) {
  const Passphrase pass("correct horse");
  for (uint8_t type : {ledger::KeyTypeMLDSA44, ledger::KeyTypeEd25519}) {
    // The cast makes the trace print a number; a uint8_t would be printed as a character.
    SCOPED_TRACE(static_cast<int>(type));
    Result<Key> key = Key::Generate(type);
    ASSERT_TRUE(key.ok());
    Result<std::string> text = EncodeKeyFile(*key, pass, kCheap);
    ASSERT_TRUE(text.ok());
    // The secret seed is not anywhere in the file.
    EXPECT_THAT(*text, ::testing::Not(HasSubstr(ToHex(key->seed()))));

    // No passphrase is passed: key type, public key, address and scrypt settings can be read
    // without one.
    Result<KeyFileInfo> info = DecodeKeyFileInfo(*text);
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->keyType, type);
    EXPECT_EQ(info->publicKey, key->publicKey());
    EXPECT_EQ(info->address, key->address());
    EXPECT_EQ(info->kdf.N, kCheap.N);
    EXPECT_EQ(ledger::AddressKeyType(info->address), type);

    Result<Key> back = DecodeKeyFile(*text, pass);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->publicKey(), key->publicKey());
    EXPECT_TRUE(std::equal(back->seed().begin(), back->seed().end(), key->seed().begin()));
    const ledger::Hash32 msg{1, 2, 3};
    // Signing with the reopened key and verifying against its public key shows that the restored
    // seed works, not just that its bytes match.
    Result<ledger::Bytes> sig = back->Sign(msg);
    ASSERT_TRUE(sig.ok());
    EXPECT_TRUE(crypto::VerifySignature(type, back->publicKey(), msg, *sig));
  }
}

TEST(KeyFileTest, WrongPassphraseIsAClearError) {
  const std::string text = MakeFileText(ledger::KeyTypeEd25519, Passphrase("right"));
  // The near misses matter: "righ" is a prefix, and "right " shows that a trailing space counts as
  // part of the passphrase.
  for (const char* wrong : {"wrong", "righ", "right ", ""}) {
    SCOPED_TRACE(wrong);
    Result<Key> key = DecodeKeyFile(text, Passphrase(wrong));
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message(), "wrong passphrase, or the key file was altered");
  }
}

TEST(KeyFileTest, TamperedFilesAreRefused) {
  const Passphrase pass("pw");
  const std::string text = MakeFileText(ledger::KeyTypeEd25519, pass);
  // Same passphrase but another key, which supplies a public key and address that agree with each
  // other.
  const std::string other = MakeFileText(ledger::KeyTypeEd25519, pass);
  const json::Value otherDoc = *json::Parse(other);
  const std::string altered = "wrong passphrase, or the key file was altered";
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // Rows expecting the shared message get past the field checks and fail at authentication: 2048
  // is a valid N, but not the one the file was sealed with. The others stop earlier with their own
  // message. Key type 0 calls for a 1312-byte public key while this file holds a 32-byte one, and
  // 62 hex digits decode to 31 bytes, one short of 32.
  const Case cases[] = {
      {"ciphertext byte", Edit(text, "ciphertext", FlipHexDigit), altered},
      {"tag byte", Edit(text, "tag", FlipHexDigit), altered},
      {"nonce byte", Edit(text, "nonce", FlipHexDigit), altered},
      {"salt byte", Edit(text, "salt", FlipHexDigit), altered},
      // A lowered (or raised) work factor is authenticated data too.
      {"kdf_n", Edit(text, "kdf_n", [](json::Value& v) { v = json::Value(2048); }), altered},
      {"kdf_r", Edit(text, "kdf_r", [](json::Value& v) { v = json::Value(4); }), altered},
      // Someone else's public key and address, consistent with each other:
      // only the associated data catches the swap.
      {"public key and address swapped",
       Edit(Edit(text, "public_key",
                 [&](json::Value& v) { v = otherDoc.as_object().at("public_key"); }),
            "address", [&](json::Value& v) { v = otherDoc.as_object().at("address"); }),
       altered},
      // A public key byte alone: the address no longer matches it.
      {"public key byte", Edit(text, "public_key", FlipHexDigit),
       "its address is not the address of its public key"},
      {"address", Edit(text, "address", [&](json::Value& v) { v = otherDoc.as_object().at("address"); }),
       "its address is not the address of its public key"},
      {"key type", Edit(text, "key_type", [](json::Value& v) { v = json::Value(0); }),
       "public_key must be 1312 bytes"},
      {"unknown field", Edit(text, "version", [](json::Value&) {}).insert(1, "\"extra\":1,"),
       "unknown field \"extra\""},
      {"huge kdf_n", Edit(text, "kdf_n", [](json::Value& v) { v = json::Value(1073741824.0); }),
       "scrypt N must be a power of two"},
      {"kdf_n not a power of two", Edit(text, "kdf_n", [](json::Value& v) { v = json::Value(1000); }),
       "scrypt N must be a power of two"},
      {"ciphertext cut", Edit(text, "ciphertext", [](json::Value& v) { v.as_string().resize(62); }),
       "ciphertext must be 32 bytes"},
      {"version", Edit(text, "version", [](json::Value& v) { v = json::Value(2); }),
       "unsupported key file version"},
      {"not json", text.substr(0, text.size() / 2), "not a key file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The passphrase is the right one in every row, so the edit alone causes the refusal.
    Result<Key> key = DecodeKeyFile(c.text, pass);
    ASSERT_FALSE(key.ok());
    EXPECT_THAT(key.error().message(), HasSubstr(c.error));
  }
  // The untouched text still opens.
  EXPECT_TRUE(DecodeKeyFile(text, pass).ok());
}

TEST(KeyFileTest, WrittenWithMode0600AndNeverOverwritten) {
  testutil::TempDir dir;
  const std::string path = (dir.path() / "k.key").string();
  Result<Key> key = Key::Generate(ledger::KeyTypeMLDSA44);
  ASSERT_TRUE(key.ok());
  // With no bits masked, 0600 has to come from the mode the writer itself sets. The mask belongs
  // to the whole process, and a failed ASSERT leaves the test at once, so the old mask is restored
  // before the first check.
  const mode_t old = ::umask(0);  // even with a permissive umask
  Status st = WriteKeyFile(path, *key, Passphrase("pw"), kCheap);
  ::umask(old);
  ASSERT_TRUE(st.ok()) << st.error().message();
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  Result<Key> second = Key::Generate(ledger::KeyTypeMLDSA44);
  ASSERT_TRUE(second.ok());
  // The second key uses the same passphrase, so an overwritten file would still open. Only the
  // address comparison below proves that the first key was kept.
  Status again = WriteKeyFile(path, *second, Passphrase("pw"), kCheap);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().message(), HasSubstr("already exists; refusing to overwrite"));
  Result<Key> kept = ReadKeyFile(path, Passphrase("pw"));
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(kept->address(), key->address());

  Result<Key> wrong = ReadKeyFile(path, Passphrase("nope"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(),
            "cannot open key file " + path + ": wrong passphrase, or the key file was altered");
}

TEST(KeyFileTest, PassphraseFileTakesTheFirstLine) {
  testutil::TempDir dir;
  struct Case {
    std::string content;
    // No value means the file must be refused. An empty first line is refused even when text
    // follows it, and only the line ending is stripped, so trailing spaces stay.
    std::optional<std::string> passphrase;
  };
  const Case cases[] = {
      {"secret\n", "secret"},
      {"secret", "secret"},
      {"secret\r\nsecond line\n", "secret"},
      {"with spaces inside \n", "with spaces inside "},
      {"", std::nullopt},
      {"\nsecret\n", std::nullopt},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // The counter gives every row its own file, p0 to p5.
    const auto path = dir.WriteFile("p" + std::to_string(i++), c.content);
    Result<Passphrase> p = ReadPassphraseFile(path.string());
    ASSERT_EQ(p.ok(), c.passphrase.has_value());
    if (p.ok()) {
      EXPECT_EQ(p->view(), *c.passphrase);
    }
  }
  // A missing file is an error, not an empty passphrase.
  EXPECT_FALSE(ReadPassphraseFile((dir.path() / "missing").string()).ok());
}

TEST(KeyFileTest, ScryptParameterBounds) {
  EXPECT_TRUE(CheckScryptParams(kDefaultScrypt).ok());
  // Scrypt needs about 128 * N * r bytes, so N = 2^20 with r = 8 takes 1 GiB and is accepted.
  // Doubling either N or r gives 2 GiB and is refused.
  EXPECT_TRUE(CheckScryptParams({uint64_t{1} << 20, 8, 1}).ok());
  EXPECT_FALSE(CheckScryptParams({uint64_t{1} << 21, 8, 1}).ok());
  // The other tests open files made with N = 2^10, so the lower limit lies between that and this
  // 2^9.
  EXPECT_FALSE(CheckScryptParams({uint64_t{1} << 9, 8, 1}).ok());
  EXPECT_FALSE(CheckScryptParams({uint64_t{1} << 20, 16, 1}).ok());  // 2 GiB
  EXPECT_FALSE(CheckScryptParams({uint64_t{1} << 15, 0, 1}).ok());
  EXPECT_FALSE(CheckScryptParams({uint64_t{1} << 15, 8, 0}).ok());
  // 3 << 12 is 12288, between 2^13 and 2^14: its size is acceptable, and it fails only because it
  // is not a power of two.
  EXPECT_FALSE(CheckScryptParams({3 << 12, 8, 1}).ok());
}

}  // namespace
}  // namespace vlt::keys
