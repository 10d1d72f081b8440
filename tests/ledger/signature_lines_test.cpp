// The lines of malformed keys and signatures: the verifiers only return the
// reason; the ledger's checks of outside input write it, rate-limited.

#include "ledger/signature_check.h"

#include "common/plain_log.h"
#include "crypto/ed25519.h"
#include "ledger/address.h"
#include "ledger/identity_message.h"
#include "ledger/utxo.h"
#include "ledger/validation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vlt::ledger {
namespace {

using namespace std::chrono_literals;

const Hash32 kFunding = [] {
  Hash32 h;
  h.fill(0xaa);
  return h;
}();

// A real Ed25519 key, and a key one byte short whose address (the length is
// not checked there) an output can be paid to, so that spending it reaches
// the signature check.
struct Keys {
  std::array<uint8_t, crypto::kEd25519SeedSize> seed{};
  Bytes full;
  Bytes shortKey;
};

const Keys& TestKeys() {
  static const Keys k = [] {
    Keys k;
    k.seed.fill(0x21);
    const auto pub = crypto::Ed25519PublicKeyFromSeed(k.seed);
    k.full.assign(pub.begin(), pub.end());
    k.shortKey.assign(pub.begin(), pub.end() - 1);
    return k;
  }();
  return k;
}

// Output 0 belongs to the short key, output 1 to the real one.
UTXOSet Funding() {
  UTXOSet set;
  uint32_t index = 0;
  for (const Bytes* key : {&TestKeys().shortKey, &TestKeys().full}) {
    UTXO u;
    u.TxHash = kFunding;
    u.OutputIndex = index++;
    u.Amount = 1000;
    const std::string address = *Address(KeyTypeEd25519, *key);
    u.ScriptPubKey = Bytes(address.begin(), address.end());
    u.KeyType = KeyTypeEd25519;
    set.Add(u);
  }
  return set;
}

// A transfer spending funding output `index` with `key` and the signature
// `sign` makes over the transfer's hash.
Transaction Spend(uint32_t index, const Bytes& key,
                  const std::function<Bytes(const Hash32&)>& sign) {
  TxInput in;
  in.PrevTxHash = kFunding;
  in.OutputIndex = index;
  in.PublicKey = key;
  TxOutput out;
  out.Amount = 900;
  const std::string to = *Address(KeyTypeEd25519, TestKeys().full);
  out.ScriptPubKey = Bytes(to.begin(), to.end());
  out.KeyType = KeyTypeEd25519;
  Transaction tx;
  tx.Version = 1;
  tx.Type = TxTypeTransfer;
  tx.Timestamp = 1764892800;
  tx.Data = Transfer{std::vector<TxInput>{in}, std::vector<TxOutput>{out}, 100};
  tx.TxHash = *MakerHash(tx);
  std::get<Transfer>(tx.Data).Inputs->at(0).Signature = sign(tx.TxHash);
  return tx;
}

Transaction ShortKeySpend() {
  return Spend(0, TestKeys().shortKey, [](const Hash32&) { return Bytes(64, 1); });
}

Transaction ShortSignatureSpend() {
  return Spend(1, TestKeys().full, [](const Hash32& h) {
    const auto sig = crypto::SignEd25519(TestKeys().seed, h);
    return Bytes(sig.begin(), sig.end() - 1);
  });
}

log::RateLimiter::Options Limit(uint32_t burst, std::function<log::RateLimiter::Clock::time_point()> now = {}) {
  log::RateLimiter::Options o;
  o.burst = burst;
  o.window = 60s;
  o.now = std::move(now);
  return o;
}

class SignatureLinesTest : public ::testing::Test {
 protected:
  void SetUp() override { SetSignatureLineLimitForTest(Limit(kSignatureLineBurst)); }
  void TearDown() override { SetSignatureLineLimitForTest(Limit(kSignatureLineBurst)); }
};

// Every road by which outside input reaches a verifier writes the
// verifier's line, word for word, once.
TEST_F(SignatureLinesTest, EachCheckOfOutsideInputWritesTheLine) {
  const UTXOSet utxos = Funding();
  struct Case {
    const char* road;
    std::function<bool()> check;  // true when the check passed
    std::string line;
  };
  const Case cases[] = {
      {"transfer input, key one byte short",
       [&] { return Validate(ShortKeySpend(), utxos).ok(); },
       "Invalid Ed25519 public key size: 31 (expected 32)"},
      {"transfer input, signature one byte short",
       [&] { return Validate(ShortSignatureSpend(), utxos).ok(); },
       "Invalid Ed25519 signature size: 63 (expected 64)"},
      {"a block's transactions",
       [&] { return !ValidateBlockTransactions({ShortKeySpend()}, utxos).has_value(); },
       "Invalid Ed25519 public key size: 31 (expected 32)"},
      {"identity registration under an unknown key type",
       [] {
         IdentityRegister reg;
         reg.DID = "did:vlt:alice";
         reg.PublicKey = TestKeys().full;
         reg.KeyType = 9;
         return VerifyRegistrationSignature(reg, Bytes(64, 1));
       },
       "Unknown signature algorithm: 9"},
      {"proof anchor, Falcon-512 signature too short",
       [] {
         ProofAnchor anchor;
         anchor.IdentityDID = "did:vlt:alice";
         return VerifyAnchorSignature(anchor, KeyTypeFalcon512, Bytes(897, 0x09), Bytes(10, 0x39));
       },
       "Invalid Falcon-512 signature size: 10 (expected 600-700)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    SetSignatureLineLimitForTest(Limit(kSignatureLineBurst));
    testutil::PlainLogCapture log;
    EXPECT_FALSE(c.check());
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
  }
}

TEST_F(SignatureLinesTest, SignatureThatDoesNotVerifyWritesNothing) {
  const UTXOSet utxos = Funding();
  const Transaction wrong =
      Spend(1, TestKeys().full, [](const Hash32&) { return Bytes(64, 1); });
  testutil::PlainLogCapture log;
  const Status st = Validate(wrong, utxos);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "invalid signature on input 0");
  EXPECT_TRUE(log.lines().empty());
}

// A sender that repeats a malformed key gets `burst` lines a window; the
// rest are counted and reported once before the next line that passes. Each
// kind has its own budget.
TEST_F(SignatureLinesTest, LinesAreRateLimitedPerKind) {
  auto now = log::RateLimiter::Clock::time_point{} + 1h;
  SetSignatureLineLimitForTest(Limit(2, [&now] { return now; }));
  const UTXOSet utxos = Funding();
  const Transaction shortKey = ShortKeySpend();
  const std::string keyLine = "Invalid Ed25519 public key size: 31 (expected 32)";
  const std::string sigLine = "Invalid Ed25519 signature size: 63 (expected 64)";

  testutil::PlainLogCapture log;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(Validate(shortKey, utxos).ok());
  EXPECT_FALSE(Validate(ShortSignatureSpend(), utxos).ok());
  EXPECT_EQ(log.Take(), (std::vector<std::string>{keyLine, keyLine, sigLine}));

  now += 61s;
  EXPECT_FALSE(Validate(shortKey, utxos).ok());
  EXPECT_EQ(log.Take(), (std::vector<std::string>{
                            "suppressed 3 similar lines (key type 2 public key size)", keyLine}));
}

}  // namespace
}  // namespace vlt::ledger
