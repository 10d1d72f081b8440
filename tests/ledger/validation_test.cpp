/*
 * Checks the verdicts of Validate, of the validators for the single payload types and of
 * ValidateBlockTransactions down to the exact message text, and checks MakerHash against stored
 * digests. Builders make a typed transaction, fill its inputs from a spend list and pass it
 * through Seal, which sets the hash before signing over it; a case then breaks a rule, sealing
 * again when a check behind the hash check is to be reached. Check judges the result as typed and
 * again after a trip through JSON. The fixture's tests share one UTXO set, built once for the
 * suite and handed out const, so no test depends on what another did. Fixed seeds keep the keys
 * and the random lists the same on each run.
 */
#include "ledger/validation.h"

#include "common/test_paths.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "crypto/mldsa44.h"
#include "json/reader.h"
#include "json/value.h"
#include "ledger/address.h"
#include "ledger/admission.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vlt::ledger {
namespace {

// Nonzero, because a timestamp of 0 is refused before the type or the payload is looked at. Being
// fixed, it also keeps the hash of a built transaction the same from run to run.
constexpr uint64_t kTime = 1764892800;
// The largest amount a 64-bit field holds. Adding 1 to it is the smallest possible overflow, which
// is what the cases named "overflows by one" rely on.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// 10^19: a large amount that survives the JSON round trip, where payload
// numbers are doubles written in shortest form (kMax and 2^63 do not).
constexpr uint64_t kBig = 10'000'000'000'000'000'000u;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Takes the digits two at a time, so "0aff" gives 0x0a, 0xff. A trailing odd digit is dropped,
// because the loop needs i + 1 to be in range, and a pair such as "zz" makes std::stoi throw.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Gives recognisable, nonzero hashes. Different fill bytes also serve as "some other message" when
// a case needs a signature that is well formed but covers the wrong bytes.
Hash32 Filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// Binary mode keeps the bytes as stored, without newline translation. A file that cannot be opened
// yields an empty string instead of an error, so the failure first shows when the caller parses
// the text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A key that can spend what is paid to its address.
struct Key {
  uint8_t keyType = 0;
  Bytes publicKey;
  // The secret lives inside this closure, so code that signs treats an Ed25519 key and an ML-DSA
  // key alike and needs no switch on keyType.
  std::function<Bytes(std::span<const uint8_t>)> sign;
  // Derived on each call from the two fields above. The result is dereferenced directly, so
  // publicKey must be one that Address accepts for keyType.
  std::string address() const { return *Address(keyType, publicKey); }
};

Key MakeMLDSAKey(uint8_t seedByte) {
  std::array<uint8_t, crypto::kMLDSA44SeedSize> seed;
  seed.fill(seedByte);
  // Held by shared_ptr because the signing closure outlives this function and std::function needs
  // a callable it can copy. Copies of the Key then share one key pair.
  auto pair = std::make_shared<crypto::MLDSA44KeyPair>(crypto::MLDSA44KeyGen(seed));
  Key k;
  k.keyType = KeyTypeMLDSA44;
  k.publicKey.assign(pair->publicKey.begin(), pair->publicKey.end());
  k.sign = [pair](std::span<const uint8_t> message) {
    // Deterministic signing makes the same seed and message give the same signature, so a
    // transaction built twice is identical.
    auto sig = crypto::MLDSA44Sign(pair->secretKey.bytes(), message, /*deterministic=*/true);
    return *sig;
  };
  return k;
}

Key MakeEdKey(uint8_t seedByte) {
  std::array<uint8_t, crypto::kEd25519SeedSize> seed;
  seed.fill(seedByte);
  const auto pub = crypto::Ed25519PublicKeyFromSeed(seed);
  Key k;
  k.keyType = KeyTypeEd25519;
  k.publicKey.assign(pub.begin(), pub.end());
  // The seed is captured by value, since the local array is gone once the Key is returned.
  k.sign = [seed](std::span<const uint8_t> message) {
    const auto sig = crypto::SignEd25519(seed, message);
    return Bytes(sig.begin(), sig.end());
  };
  return k;
}

// Built on first use and kept for the rest of the run, because key generation need not be repeated
// for each case. The returned reference stays valid, which lets Spend hold a plain pointer to it.
// The three accessors below work the same way, and their differing seeds give each scheme a holder
// and a stranger.
const Key& MLDSA() {
  static const Key k = MakeMLDSAKey(0x11);
  return k;
}
const Key& OtherMLDSA() {
  static const Key k = MakeMLDSAKey(0x12);
  return k;
}
const Key& Ed() {
  static const Key k = MakeEdKey(0x21);
  return k;
}
const Key& OtherEd() {
  static const Key k = MakeEdKey(0x22);
  return k;
}

// A transfer spending a Falcon-512 output, signed by an independent signer
// (the project has no Falcon signer), with the output it spends.
struct FalconFixture {
  std::string transactionJson;
  Hash32 txHash{};
  UTXO spent;
  Bytes publicKey;
};

const FalconFixture& Falcon() {
  // Loaded once, on first call. SetUpTestSuite makes that call when it adds the spent output, so
  // the set and the later Falcon test see the same fixture.
  static const FalconFixture f = [] {
    FalconFixture f;
    auto doc = json::Parse(ReadFile(vlt::testutil::TestDataDir() + "/validation-falcon512.json"));
    EXPECT_TRUE(doc.ok());
    const json::Value& v = *doc;
    f.transactionJson = v.Find("transaction")->as_string();
    const Bytes hash = FromHex(v.Find("tx_hash")->as_string());
    // Copies as many bytes as the hex text held, so the text must not exceed the 32 bytes of the
    // hash.
    std::copy(hash.begin(), hash.end(), f.txHash.begin());
    const json::Value& spent = *v.Find("spent");
    const Bytes prev = FromHex(spent.Find("tx_hash")->as_string());
    std::copy(prev.begin(), prev.end(), f.spent.TxHash.begin());
    // JSON numbers are read as doubles here, so each is cast back to the width of its field. That
    // is exact for integers up to 2^53.
    f.spent.OutputIndex = static_cast<uint32_t>(spent.Find("output_index")->as_number());
    f.spent.Amount = static_cast<uint64_t>(spent.Find("amount")->as_number());
    f.spent.KeyType = static_cast<uint8_t>(spent.Find("key_type")->as_number());
    f.spent.ScriptPubKey = B(spent.Find("script_pubkey")->as_string());
    f.publicKey = FromHex(v.Find("public_key")->as_string());
    return f;
  }();
  return f;
}

// The funding outputs every test spends; they all belong to one
// transaction, so an outpoint is (kFunding, index).
const Hash32 kFunding = Filled(0xaa);
// Each value is used twice: as a position in the funding outputs and as the OutputIndex of an
// input that spends it. Keep the values dense from 0, and keep kFundingCount one past the last,
// because cases use it as an outpoint that does not exist.
enum FundingIndex : uint32_t {
  kMLDSA1000 = 0,
  kEd1000 = 1,
  kEd100 = 2,
  kEdMax = 3,
  kEd1 = 4,
  kToPlainText = 5,    // paid to "alice": nobody's key
  kUnknownKeyType = 6, // Ed25519 address, key type 7
  kKeyTypeDisagrees = 7,  // ML-DSA address, key type 2 (Ed25519)
  kMLDSA1000b = 8,
  kEdBig = 9,
  kEdBig2 = 10,
  kFundingCount = 11,
};

// Address and key type are separate arguments, so an output can be built whose two parts disagree,
// as kKeyTypeDisagrees needs.
TxOutput Pay(uint64_t amount, std::string_view address, uint8_t keyType) {
  TxOutput o;
  o.Amount = amount;
  o.ScriptPubKey = B(address);
  o.KeyType = keyType;
  return o;
}

// Takes address and key type from the same key, so the output is one that this key can spend.
TxOutput Pay(uint64_t amount, const Key& to) { return Pay(amount, to.address(), to.keyType); }

class ValidationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    utxos_ = std::make_unique<UTXOSet>();
    // Sized up front and filled by enum name, so each output lands at the index that its name
    // promises, whatever the order of the lines below.
    std::vector<TxOutput> outs(kFundingCount);
    outs[kMLDSA1000] = Pay(1000, MLDSA());
    outs[kEd1000] = Pay(1000, Ed());
    outs[kEd100] = Pay(100, Ed());
    outs[kEdMax] = Pay(kMax, Ed());
    outs[kEd1] = Pay(1, Ed());
    outs[kToPlainText] = Pay(1000, "alice", KeyTypeEd25519);
    outs[kUnknownKeyType] = Pay(1000, Ed().address(), 7);
    outs[kKeyTypeDisagrees] = Pay(1000, MLDSA().address(), KeyTypeEd25519);
    outs[kMLDSA1000b] = Pay(1000, MLDSA());
    outs[kEdBig] = Pay(kBig, Ed());
    outs[kEdBig2] = Pay(kBig, Ed());
    Transaction funding;
    funding.Version = 1;
    funding.Type = TxTypeCoinbase;
    funding.Timestamp = kTime;
    funding.Data = Coinbase{outs, 0, Bytes{}};
    // Set by hand instead of by MakerHash, so that tests can name the outpoints with a constant.
    // This transaction is applied to the set and never passed to Validate, where such a hash would
    // be compared with the contents.
    funding.TxHash = kFunding;
    Block block;
    block.Transactions = std::vector<Transaction>{funding};
    // ApplyBlock turns output i of the coinbase into the entry (kFunding, i). The ASSERT stops the
    // setup here, since the cases would otherwise fail for want of outputs and not for the rule
    // they test.
    ASSERT_TRUE(utxos_->ApplyBlock(block).ok());
    // The Falcon output belongs to another transaction, so it is added by itself. That is the
    // extra 1 in the count: 11 funding outputs plus this one make 12.
    utxos_->Add(Falcon().spent);
    ASSERT_EQ(utxos_->Count(), kFundingCount + 1);
  }
  static void TearDownTestSuite() { utxos_.reset(); }

  // Hands the set out as const, so a test cannot change what the tests after it see.
  static const UTXOSet& utxos() { return *utxos_; }
  static std::unique_ptr<UTXOSet> utxos_;
};

// A static data member that is only declared in the class needs this definition outside it.
std::unique_ptr<UTXOSet> ValidationTest::utxos_;

struct Spend {
  // An index of kFundingCount or above names an output that is not in the set.
  uint32_t index;     // funding output
  // Need not be the owner of the output. Naming another key gives an input that is properly signed
  // but fails the address comparison.
  const Key* signer;  // whose public key the input carries and who signs
};

// Returns a reference into the transaction, so a test can alter an input in place. It works on
// typed payloads: std::get throws for a coinbase, an absent payload or the generic JSON form, so
// make such changes before AsReceived.
InputList& InputsOf(Transaction& tx) {
  if (auto* p = std::get_if<Transfer>(&tx.Data)) return p->Inputs;
  if (auto* p = std::get_if<ProofAnchor>(&tx.Data)) return p->Inputs;
  return std::get<IdentityRegister>(tx.Data).Inputs;
}

// An empty spend list gives a list that is present but has no entries, which is distinct from an
// absent one. Signatures stay unset, because the hash they cover is not known until Seal.
InputList Inputs(const std::vector<Spend>& spends) {
  std::vector<TxInput> ins;
  for (const Spend& s : spends) {
    TxInput in;
    in.PrevTxHash = kFunding;
    in.OutputIndex = s.index;
    in.PublicKey = s.signer->publicKey;
    ins.push_back(in);
  }
  return ins;
}

// Sets TxHash as the maker does and signs every input over it with the key
// whose public key the input carries (looked up among the test keys).
void Seal(Transaction& tx) {
  auto hash = MakerHash(tx);
  ASSERT_TRUE(hash.has_value());
  // The hash has to be stored before the loop below, which signs it. Filling in the signatures
  // afterwards does not make it stale, because MakerHash leaves input signatures out.
  tx.TxHash = *hash;
  // A coinbase has no inputs to sign, and InputsOf would throw on its payload.
  if (tx.Type == TxTypeCoinbase) return;
  InputList& ins = InputsOf(tx);
  // The list is optional. The absent-list cases come through here and need nothing but the new
  // hash.
  if (!ins) return;
  for (TxInput& in : *ins) {
    for (const Key* k : {&MLDSA(), &OtherMLDSA(), &Ed(), &OtherEd()}) {
      // An input whose public key is absent or belongs to none of these four keys keeps the
      // signature it had, if any. Sealing again after an edit replaces the signatures of the
      // others, so a deliberately bad signature must be set after the last Seal.
      if (in.PublicKey == k->publicKey) in.Signature = k->sign(tx.TxHash);
    }
  }
}

// The type and the payload are not compared, so a case can pair a type with an absent payload or
// with another type's record. TxHash is left unset too, and a case meant to pass the hash check
// has to go through Seal.
Transaction Typed(uint8_t type, Payload data) {
  Transaction tx;
  tx.Version = 1;
  tx.Type = type;
  tx.Timestamp = kTime;
  tx.Data = std::move(data);
  return tx;
}

Transaction MakeTransfer(const std::vector<Spend>& spends, std::vector<TxOutput> outputs,
                         uint64_t fee) {
  Transaction tx = Typed(TxTypeTransfer, Transfer{Inputs(spends), std::move(outputs), fee});
  Seal(tx);
  return tx;
}

Transaction MakeAnchor(const std::vector<Spend>& spends, std::vector<TxOutput> outputs,
                       uint64_t fee) {
  ProofAnchor p;
  p.Inputs = Inputs(spends);
  p.Outputs = std::move(outputs);
  // Nonzero, as a zero proof hash is refused. The other fields are valid as well, so a case that
  // edits one of them fails for that edit alone.
  p.ProofHash = Filled(0x5e);
  p.ProofType = ProofTypeCustom;
  p.IdentityDID = "did:vlt:alice";
  p.Metadata = B("{\"level\":2}");
  p.Fee = fee;
  Transaction tx = Typed(TxTypeProofAnchor, std::move(p));
  Seal(tx);
  return tx;
}

Transaction MakeRegistration(const std::vector<Spend>& spends, std::vector<TxOutput> outputs,
                             uint64_t fee) {
  IdentityRegister p;
  p.Inputs = Inputs(spends);
  p.Outputs = std::move(outputs);
  p.DID = "did:vlt:alice";
  // The key being registered has no tie to the keys that sign the inputs: the base case of the
  // registration test registers this Ed25519 key while spending an ML-DSA-44 output.
  p.PublicKey = Ed().publicKey;
  p.KeyType = KeyTypeEd25519;
  p.DocumentHash = Filled(0xd0);
  p.Fee = fee;
  Transaction tx = Typed(TxTypeIdentityRegister, std::move(p));
  Seal(tx);
  return tx;
}

Transaction MakeCoinbase(std::optional<Bytes> extra) {
  // `extra` is passed on as an optional, so that absent and empty extra data remain different
  // inputs.
  Transaction tx = Typed(TxTypeCoinbase, Coinbase{std::vector<TxOutput>{Pay(50, Ed())}, 3, extra});
  Seal(tx);
  return tx;
}

// `tx` as a peer would send it: encoded and decoded, so the payload is the
// generic JSON form.
Transaction AsReceived(const Transaction& tx) {
  // Call this after sealing. The signatures and the hash travel with the encoding, and a generic
  // payload can no longer be reached through InputsOf or Edited.
  auto decoded = DecodeTransaction(Encode(tx));
  EXPECT_TRUE(decoded.ok());
  EXPECT_TRUE(std::holds_alternative<json::Value>(decoded->Data) ||
              std::holds_alternative<std::monostate>(decoded->Data));
  return *decoded;
}

// Applies `edit` to the payload record of type R, then re-seals when asked
// (so the hash check passes and later checks are reached).
template <typename R>
Transaction Edited(Transaction tx, const std::function<void(R&)>& edit, bool reseal = true) {
  // std::get throws when the payload is not an R, so this works on typed transactions. `tx` is a
  // by-value copy, and the caller's transaction stays as it was.
  edit(std::get<R>(tx.Data));
  // With `reseal` false the carried hash still belongs to the contents before the edit, which is
  // how a case shows that tampering is caught by the hash check.
  if (reseal) Seal(tx);
  return tx;
}

struct Case {
  std::string name;
  // A function and not a finished transaction, so building happens inside the trace scope in Check
  // and a failure while sealing is reported under the case's name.
  std::function<Transaction()> make;
  std::string error;        // empty: valid
  // Set where an amount would be rounded on the way through JSON, or where the typed record does
  // not belong to the transaction's type.
  bool typedOnly = false;   // the JSON round trip would change the case
};

// Every case is judged twice: as made here (typed payload) and as received
// from a peer (generic payload); both must give the same answer.
void Check(const std::vector<Case>& cases, const UTXOSet& utxos) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Transaction tx = c.make();
    // The typed form comes first, so when both forms fail, the first report concerns the one
    // without the JSON step.
    std::vector<Transaction> forms = {tx};
    if (!c.typedOnly) forms.push_back(AsReceived(tx));
    for (const Transaction& form : forms) {
      Status s = Validate(form, utxos);
      if (c.error.empty()) {
        EXPECT_TRUE(s.ok()) << s.error().message();
      } else {
        // An ASSERT, because the next line reads the error, which a valid result does not have. It
        // leaves Check at once, so the cases after it are not judged in that run.
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), c.error);
      }
      // Admission validates with the payload it read once: same answer.
      Status typed = Validate(TypedTransaction{form, TypedPayload(form)}, utxos);
      EXPECT_EQ(typed.ok(), s.ok());
      // The messages are compared only when both calls failed. A difference in the verdict itself
      // has already been reported by the line above.
      if (!s.ok() && !typed.ok()) {
        EXPECT_EQ(typed.error().message(), s.error().message());
      }
    }
  }
}

TEST_F(ValidationTest, ValidateChecksTimestampThenType) {
  // The last three cases are never sealed, yet they get the message about their type. So the type
  // is judged before the carried hash, and the second case shows that the timestamp is judged
  // before the type.
  const std::vector<Case> cases = {
      {"timestamp 0 transfer",
       [] {
         Transaction tx = MakeTransfer({{kEd1000, &Ed()}}, {Pay(900, OtherEd())}, 100);
         tx.Timestamp = 0;
         return tx;
       },
       "invalid transaction timestamp"},
      {"timestamp 0 unknown type",
       [] {
         Transaction tx = Typed(9, {});
         tx.Timestamp = 0;
         return tx;
       },
       "invalid transaction timestamp"},
      {"multisig", [] { return Typed(TxTypeMultiSig, json::Value(json::Object{})); },
       "multisig transactions not yet implemented"},
      {"type 9", [] { return Typed(9, {}); }, "unknown transaction type: 9"},
      {"type 255", [] { return Typed(255, {}); }, "unknown transaction type: 255"},
  };
  Check(cases, utxos());
}

TEST_F(ValidationTest, TransferMessagesInCheckOrder) {
  // Spends 1000 as 900 out plus 100 fee, an exact fit. The cases that start from it therefore fail
  // for the change they make and not for a shortage. Together the cases fix this order: payload
  // format, hash, presence of inputs and outputs, then for each input its existence, its address
  // and its signature.
  auto base = [] { return MakeTransfer({{kEd1000, &Ed()}}, {Pay(900, OtherEd())}, 100); };
  using Edit = std::function<void(Transfer&)>;
  const std::vector<Case> cases = {
      {"Ed25519 spend", base, ""},
      {"ML-DSA-44 spend",
       [] { return MakeTransfer({{kMLDSA1000, &MLDSA()}}, {Pay(990, OtherMLDSA())}, 10); }, ""},
      {"two schemes in one transfer",
       [] {
         // 1000 + 100 goes in and 600 + 500 comes out with no fee, so the totals meet at 1100.
         // Each input is verified under the key type of the output it spends.
         return MakeTransfer({{kMLDSA1000, &MLDSA()}, {kEd100, &Ed()}},
                             {Pay(600, OtherEd()), Pay(500, OtherMLDSA())}, 0);
       },
       ""},
      {"a carried transaction-level signature is not hashed",
       [&] {
         Transaction tx = base();
         tx.Signature = B("anything");
         return tx;
       },
       ""},
      // The same outpoint twice passes here; block acceptance refuses it.
      {"one outpoint listed twice",
       [] { return MakeTransfer({{kEd100, &Ed()}, {kEd100, &Ed()}}, {Pay(200, OtherEd())}, 0); },
       ""},
      {"inputs exactly cover outputs and fee",
       [] { return MakeTransfer({{kEd100, &Ed()}}, {Pay(90, OtherEd())}, 10); }, ""},
      {"absent payload", [] { return Typed(TxTypeTransfer, {}); }, "invalid transfer data format"},
      {"generic payload that is an array",
       [] { return Typed(TxTypeTransfer, json::Value(json::Array{json::Value(1)})); },
       "invalid transfer data format"},
      {"typed record of another type",
       [] { return Typed(TxTypeTransfer, Coinbase{std::vector<TxOutput>{Pay(1, Ed())}, 0, {}}); },
       "invalid transfer data format", /*typedOnly=*/true},
      {"carried hash altered",
       [&] {
         Transaction tx = base();
         // One flipped bit in the last byte is enough, which shows that the comparison covers the
         // end of the hash as well as its start.
         tx.TxHash[31] ^= 1;
         return tx;
       },
       "transaction hash does not match its contents"},
      {"output raised after signing",
       [&] { return Edited<Transfer>(base(), Edit([](Transfer& p) { (*p.Outputs)[0].Amount = 950; }), false); },
       "transaction hash does not match its contents"},
      {"version changed after signing",
       [&] {
         Transaction tx = base();
         // Shows that the hash covers the version field and not the payload alone.
         tx.Version = 2;
         return tx;
       },
       "transaction hash does not match its contents"},
      {"hash check comes before the input check",
       [&] { return Edited<Transfer>(base(), Edit([](Transfer& p) { p.Inputs.reset(); }), false); },
       "transaction hash does not match its contents"},
      {"absent inputs", [&] { return Edited<Transfer>(base(), Edit([](Transfer& p) { p.Inputs.reset(); })); },
       "transfer must have at least one input"},
      {"empty inputs", [&] { return Edited<Transfer>(base(), Edit([](Transfer& p) { p.Inputs->clear(); })); },
       "transfer must have at least one input"},
      {"absent outputs", [&] { return Edited<Transfer>(base(), Edit([](Transfer& p) { p.Outputs.reset(); })); },
       "transfer must have at least one output"},
      {"empty outputs", [&] { return Edited<Transfer>(base(), Edit([](Transfer& p) { p.Outputs->clear(); })); },
       "transfer must have at least one output"},
      {"second input missing",
       [] {
         // Index 11 is one past the last funding output. The first input is good, so the error has
         // to name input 1; inputs are counted from 0.
         return MakeTransfer({{kEd1000, &Ed()}, {kFundingCount, &Ed()}}, {Pay(900, OtherEd())}, 0);
       },
       "input 1 references non-existent UTXO"},
      {"bad first signature wins over a missing second input",
       [] {
         // Both inputs are at fault. The expected message names input 0, so an input is checked
         // completely, signature included, before the next one is looked up.
         Transaction tx =
             MakeTransfer({{kEd1000, &Ed()}, {kFundingCount, &Ed()}}, {Pay(900, OtherEd())}, 0);
         (*InputsOf(tx))[0].Signature = OtherEd().sign(tx.TxHash);
         return tx;
       },
       "invalid signature on input 0"},
      {"public key of another holder",
       [] { return MakeTransfer({{kEd1000, &OtherEd()}}, {Pay(900, OtherEd())}, 0); },
       "input 0 public key does not match the spent output's address"},
      {"mismatch on the second input",
       [] {
         // The first input passes, so the index in the message must come from the input that
         // failed and not be a fixed 0.
         return MakeTransfer({{kEd1000, &Ed()}, {kEd100, &OtherEd()}}, {Pay(900, OtherEd())}, 0);
       },
       "input 1 public key does not match the spent output's address"},
      {"output paid to text that is no address",
       [] { return MakeTransfer({{kToPlainText, &Ed()}}, {Pay(900, OtherEd())}, 0); },
       "input 0 public key does not match the spent output's address"},
      {"output of an unknown key type",
       [] { return MakeTransfer({{kUnknownKeyType, &Ed()}}, {Pay(900, OtherEd())}, 0); },
       "input 0 public key does not match the spent output's address"},
      {"address names another key type than the output",
       [] { return MakeTransfer({{kKeyTypeDisagrees, &MLDSA()}}, {Pay(900, OtherEd())}, 0); },
       "input 0 public key does not match the spent output's address"},
      {"absent public key",
       [] {
         Transaction tx = MakeTransfer({{kEd1000, &Ed()}}, {Pay(900, OtherEd())}, 0);
         (*InputsOf(tx))[0].PublicKey.reset();
         // The hash is renewed for the contents without the key, otherwise the hash check would
         // answer first. With no key to match, Seal keeps the input's old signature, which does
         // not matter because the address is compared before the signature.
         Seal(tx);
         return tx;
       },
       "input 0 public key does not match the spent output's address"},
      {"signature by another key",
       [&] {
         // The public key still matches the output's address, so this case gets past that
         // comparison and fails at the signature.
         Transaction tx = base();
         (*InputsOf(tx))[0].Signature = OtherEd().sign(tx.TxHash);
         return tx;
       },
       "invalid signature on input 0"},
      {"Ed25519 signature over the hex text of the hash",
       [&] {
         // What has to be signed is the 32 raw bytes of the hash. A signature over their printed
         // hex form is made with the right key but covers a different message.
         Transaction tx = base();
         (*InputsOf(tx))[0].Signature = Ed().sign(B(HexHash(tx.TxHash)));
         return tx;
       },
       "invalid signature on input 0"},
      {"ML-DSA-44 signature over another message",
       [] {
         Transaction tx = MakeTransfer({{kMLDSA1000, &MLDSA()}}, {Pay(990, OtherMLDSA())}, 10);
         (*InputsOf(tx))[0].Signature = MLDSA().sign(Filled(1));
         return tx;
       },
       "invalid signature on input 0"},
      {"absent signature",
       [&] {
         // An absent signature is reported with the same message as a wrong one, and so is the
         // truncated one in the next case.
         Transaction tx = base();
         (*InputsOf(tx))[0].Signature.reset();
         return tx;
       },
       "invalid signature on input 0"},
      {"truncated signature",
       [&] {
         Transaction tx = base();
         (*InputsOf(tx))[0].Signature->pop_back();
         return tx;
       },
       "invalid signature on input 0"},
      {"bad signature on the second input",
       [] {
         // The ML-DSA-44 input stays correctly signed and the Ed25519 one is spoiled, so the
         // failure has to be traced to the right input in a list that mixes schemes.
         Transaction tx = MakeTransfer({{kMLDSA1000, &MLDSA()}, {kEd100, &Ed()}},
                                       {Pay(600, OtherEd())}, 0);
         (*InputsOf(tx))[1].Signature = Ed().sign(Filled(2));
         return tx;
       },
       "invalid signature on input 1"},
      {"zero output",
       [] { return MakeTransfer({{kEd1000, &Ed()}}, {Pay(900, OtherEd()), Pay(0, OtherEd())}, 0); },
       "output amount cannot be zero"},
      {"fee one too high",
       [] { return MakeTransfer({{kEd100, &Ed()}}, {Pay(90, OtherEd())}, 11); },
       "insufficient inputs: 100 < 90 + 11"},
      {"input total overflows",
       [] { return MakeTransfer({{kEdBig, &Ed()}, {kEdBig2, &Ed()}}, {Pay(1, OtherEd())}, 0); },
       "input total overflows 64 bits"},
      {"input total overflows by one",
       [] { return MakeTransfer({{kEdMax, &Ed()}, {kEd1, &Ed()}}, {Pay(1, OtherEd())}, 0); },
       "input total overflows 64 bits"},
      {"10^19 + 1 in, 10^19 out, fee 1",
       [] { return MakeTransfer({{kEdBig, &Ed()}, {kEd1, &Ed()}}, {Pay(kBig, OtherEd())}, 1); },
       ""},
      // Above 2^53 a generic payload's numbers are rounded doubles, so these
      // are judged in the typed form only.
      {"the largest total that fits",
       [] { return MakeTransfer({{kEdMax, &Ed()}}, {Pay(kMax - 1, OtherEd())}, 1); }, "",
       /*typedOnly=*/true},
      {"output total overflows by one",
       [] { return MakeTransfer({{kEd1000, &Ed()}}, {Pay(kMax, OtherEd()), Pay(1, OtherEd())}, 0); },
       "output total overflows 64 bits", /*typedOnly=*/true},
      {"output total overflows",
       [] { return MakeTransfer({{kEd1000, &Ed()}}, {Pay(kBig, OtherEd()), Pay(kBig, OtherEd())}, 0); },
       "output total overflows 64 bits"},
      {"output total overflows before a later zero output",
       [] {
         // Outputs are walked once, in order, with the zero test and the running total in the same
         // pass. 10^19 + 10^19 exceeds the 64-bit limit of about 1.84 * 10^19 at the second
         // output, so the zero amount in the third is not reached.
         return MakeTransfer({{kEd1000, &Ed()}},
                             {Pay(kBig, OtherEd()), Pay(kBig, OtherEd()), Pay(0, OtherEd())}, 0);
       },
       "output total overflows 64 bits"},
      {"fee plus outputs overflows",
       [] { return MakeTransfer({{kEdBig, &Ed()}}, {Pay(kBig, OtherEd())}, kBig); },
       "fee plus output total overflows 64 bits"},
  };
  Check(cases, utxos());
}

TEST_F(ValidationTest, CoinbaseMessages) {
  // The limit is inclusive: 100 bytes of extra data pass and 101 do not. No UTXO matters here,
  // since a coinbase spends nothing.
  const std::vector<Case> cases = {
      {"no extra data", [] { return MakeCoinbase(std::nullopt); }, ""},
      {"100 bytes of extra data", [] { return MakeCoinbase(Bytes(100, 'x')); }, ""},
      {"101 bytes of extra data", [] { return MakeCoinbase(Bytes(101, 'x')); },
       "coinbase extra data exceeds 100 bytes: 101"},
      {"absent payload", [] { return Typed(TxTypeCoinbase, {}); }, "invalid coinbase data format"},
      {"carried hash altered",
       [] {
         Transaction tx = MakeCoinbase(Bytes{});
         // Flips the top bit of the first byte, the opposite end of the hash from the altered
         // transfer case.
         tx.TxHash[0] ^= 0x80;
         return tx;
       },
       "transaction hash does not match its contents"},
      {"absent outputs",
       [] {
         // Sealed with its outputs absent, so MakerHash must be able to hash such a payload; the
         // refusal comes from the coinbase rule behind the hash check.
         Transaction tx = Typed(TxTypeCoinbase, Coinbase{std::nullopt, 3, Bytes{}});
         Seal(tx);
         return tx;
       },
       "coinbase must have at least one output"},
      {"empty outputs before long extra data",
       [] {
         // 200 bytes is over the limit as well, so the message shows that the outputs are checked
         // before the length of the extra data.
         Transaction tx = Typed(TxTypeCoinbase, Coinbase{std::vector<TxOutput>{}, 3, Bytes(200, 'x')});
         Seal(tx);
         return tx;
       },
       "coinbase must have at least one output"},
  };
  Check(cases, utxos());
}

// The node's own coinbase maker and MakerHash agree on what is hashed.
TEST_F(ValidationTest, NodeMadeCoinbaseValidates) {
  for (std::string_view extra : {"", "3 Vuzar Ovad - Genesis Block"}) {
    const Transaction tx = NewCoinbaseTransaction(7, Ed().address(), 5000000000, extra);
    // MakerHash gives an optional, and an empty one never equals a hash, so a failure to hash also
    // fails here.
    EXPECT_EQ(MakerHash(tx), tx.TxHash);
    Status s = Validate(tx, utxos());
    EXPECT_TRUE(s.ok()) << s.error().message();
    s = Validate(AsReceived(tx), utxos());
    EXPECT_TRUE(s.ok()) << s.error().message();
    // Takes no UTXO set. It is called directly here to show that the type validator agrees with
    // the answer reached through Validate.
    EXPECT_TRUE(ValidateCoinbase(tx).ok());
  }
}

TEST_F(ValidationTest, ProofAnchorMessagesInCheckOrder) {
  auto base = [] { return MakeAnchor({{kEd1000, &Ed()}}, {Pay(900, OtherEd())}, 100); };
  using Edit = std::function<void(ProofAnchor&)>;
  // Each edit is applied to a freshly made base and then sealed again, so the hash check passes
  // and the edited field is what gets judged. Cases that need a stale hash or a bad signature are
  // written out in full instead.
  auto edited = [&](Edit e) { return [=] { return Edited<ProofAnchor>(base(), e); }; };
  const std::vector<Case> cases = {
      {"with an input", base, ""},
      {"neither inputs nor outputs, fee 0", [] { return MakeAnchor({}, {}, 0); }, ""},
      {"absent lists",
       edited([](ProofAnchor& p) {
         p.Inputs.reset();
         p.Outputs.reset();
         // Without inputs the total is 0, so the base fee of 100 would not be covered. With the
         // fee at 0 the balance is 0 against 0 + 0 and passes.
         p.Fee = 0;
       }),
       ""},
      {"every proof type passes", edited([](ProofAnchor& p) { p.ProofType = 200; }), ""},
      {"absent metadata", edited([](ProofAnchor& p) { p.Metadata.reset(); }), ""},
      {"512 bytes of metadata", edited([](ProofAnchor& p) { p.Metadata = Bytes(512, 'm'); }), ""},
      {"256-byte DID", edited([](ProofAnchor& p) { p.IdentityDID = std::string(256, 'd'); }), ""},
      {"absent payload", [] { return Typed(TxTypeProofAnchor, {}); },
       "invalid proof anchor data format"},
      {"carried hash altered",
       [&] {
         Transaction tx = base();
         tx.TxHash[5] ^= 4;
         return tx;
       },
       "transaction hash does not match its contents"},
      {"zero proof hash", edited([](ProofAnchor& p) { p.ProofHash = Hash32{}; }),
       "proof hash cannot be zero"},
      {"empty DID", edited([](ProofAnchor& p) { p.IdentityDID.clear(); }),
       "invalid identity DID length: 0 (0-256 allowed)"},
      {"257-byte DID", edited([](ProofAnchor& p) { p.IdentityDID = std::string(257, 'd'); }),
       "invalid identity DID length: 257 (0-256 allowed)"},
      {"513 bytes of metadata", edited([](ProofAnchor& p) { p.Metadata = Bytes(513, 'm'); }),
       "metadata exceeds 512 bytes: 513"},
      {"missing input", [] { return MakeAnchor({{kFundingCount + 3, &Ed()}}, {}, 0); },
       "proof input 0 references non-existent UTXO"},
      {"someone else's output", [] { return MakeAnchor({{kEd1000, &OtherEd()}}, {}, 0); },
       "proof input 0 public key does not match the spent output's address"},
      {"bad signature",
       [&] {
         // Signed with the owner's key but over another message, so the address comparison passes
         // and the signature check decides.
         Transaction tx = base();
         (*InputsOf(tx))[0].Signature = Ed().sign(Filled(3));
         return tx;
       },
       "invalid signature on proof input 0"},
      {"zero output", edited([](ProofAnchor& p) { p.Outputs->push_back(Pay(0, OtherEd())); }),
       "proof output amount cannot be zero"},
      {"insufficient inputs", edited([](ProofAnchor& p) { p.Fee = 101; }),
       "proof: insufficient inputs: 1000 < 900 + 101"},
      {"input total overflows",
       [] { return MakeAnchor({{kEdBig2, &Ed()}, {kEdBig, &Ed()}}, {}, 0); },
       "proof: input total overflows 64 bits"},
      {"output total overflows",
       edited([](ProofAnchor& p) {
         // 900 + 10^19 still fits in 64 bits; the second 10^19 pushes the total past the limit.
         // The 1000 going in could not pay for this either, but the overflow is what gets
         // reported.
         p.Outputs->push_back(Pay(kBig, OtherEd()));
         p.Outputs->push_back(Pay(kBig, OtherEd()));
       }),
       "proof: output total overflows 64 bits"},
      {"fee plus outputs overflows",
       [] { return MakeAnchor({{kEdBig, &Ed()}}, {Pay(kBig, OtherEd())}, kBig); },
       "proof: fee plus output total overflows 64 bits"},
  };
  Check(cases, utxos());
}

TEST_F(ValidationTest, IdentityRegisterMessagesInCheckOrder) {
  // 1000 in against 999 + 1 is an exact fit, so raising the fee to 2 leaves the inputs short by
  // one: 999 + 2 = 1001.
  auto base = [] { return MakeRegistration({{kMLDSA1000, &MLDSA()}}, {Pay(999, OtherEd())}, 1); };
  using Edit = std::function<void(IdentityRegister&)>;
  auto edited = [&](Edit e) { return [=] { return Edited<IdentityRegister>(base(), e); }; };
  const std::vector<Case> cases = {
      {"with an ML-DSA-44 input", base, ""},
      {"no inputs, no outputs", [] { return MakeRegistration({}, {}, 0); }, ""},
      {"256-byte DID", edited([](IdentityRegister& p) { p.DID = std::string(256, 'd'); }), ""},
      {"absent payload", [] { return Typed(TxTypeIdentityRegister, {}); },
       "invalid identity register data format"},
      {"carried hash altered",
       [&] {
         Transaction tx = base();
         tx.TxHash[9] ^= 2;
         return tx;
       },
       "transaction hash does not match its contents"},
      {"empty DID", edited([](IdentityRegister& p) { p.DID.clear(); }),
       "invalid DID length: 0 (0-256 allowed)"},
      {"257-byte DID before an absent key",
       edited([](IdentityRegister& p) {
         // Two faults in one payload fix the order: the DID length is reported, so it is checked
         // before the key.
         p.DID = std::string(257, 'd');
         p.PublicKey.reset();
       }),
       "invalid DID length: 257 (0-256 allowed)"},
      {"absent public key", edited([](IdentityRegister& p) { p.PublicKey.reset(); }),
       "public key required for identity registration"},
      {"empty public key", edited([](IdentityRegister& p) { p.PublicKey = Bytes{}; }),
       "public key required for identity registration"},
      {"key type 3 after the DID and key checks",
       edited([](IdentityRegister& p) {
         // Again two faults. The key type is reported, so it is checked before the document hash.
         // 3 is a key type that registration does not accept.
         p.KeyType = 3;
         p.DocumentHash = Hash32{};
       }),
       "invalid key type: 3"},
      {"zero document hash", edited([](IdentityRegister& p) { p.DocumentHash = Hash32{}; }),
       "document hash cannot be zero"},
      {"missing input", [] { return MakeRegistration({{kFundingCount, &Ed()}}, {}, 0); },
       "identity input 0 references non-existent UTXO"},
      {"someone else's output", [] { return MakeRegistration({{kMLDSA1000, &OtherMLDSA()}}, {}, 0); },
       "identity input 0 public key does not match the spent output's address"},
      {"bad signature",
       [&] {
         // The spent output belongs to the first ML-DSA-44 key, whose public key the input still
         // carries, but the signature comes from the second one.
         Transaction tx = base();
         (*InputsOf(tx))[0].Signature = OtherMLDSA().sign(tx.TxHash);
         return tx;
       },
       "invalid signature on identity input 0"},
      {"zero output", edited([](IdentityRegister& p) { (*p.Outputs)[0].Amount = 0; }),
       "identity output amount cannot be zero"},
      {"insufficient inputs", edited([](IdentityRegister& p) { p.Fee = 2; }),
       "identity: insufficient inputs: 1000 < 999 + 2"},
      {"input total overflows",
       [] { return MakeRegistration({{kEdBig, &Ed()}, {kEdBig2, &Ed()}}, {}, 0); },
       "identity: input total overflows 64 bits"},
      {"output total overflows",
       edited([](IdentityRegister& p) {
         p.Outputs->push_back(Pay(kBig, OtherEd()));
         p.Outputs->push_back(Pay(kBig, OtherEd()));
       }),
       "identity: output total overflows 64 bits"},
      {"fee plus outputs overflows",
       [] { return MakeRegistration({{kEdBig, &Ed()}}, {Pay(kBig, OtherEd())}, kBig); },
       "identity: fee plus output total overflows 64 bits"},
  };
  Check(cases, utxos());
}

// Called alone, a type validator reads the payload as its own record.
TEST_F(ValidationTest, TypeValidatorsCalledDirectly) {
  const Transaction transfer = MakeTransfer({{kEd1000, &Ed()}}, {Pay(900, OtherEd())}, 100);
  // The transfer is valid in itself, so the three refusals below come from the record type alone.
  // Each must be a clean error and not an exception from reading the wrong alternative.
  EXPECT_TRUE(ValidateTransfer(transfer, utxos()).ok());
  EXPECT_EQ(ValidateProofAnchor(transfer, utxos()).error().message(),
            "invalid proof anchor data format");
  EXPECT_EQ(ValidateIdentityRegister(transfer, utxos()).error().message(),
            "invalid identity register data format");
  EXPECT_EQ(ValidateCoinbase(transfer).error().message(), "invalid coinbase data format");
  const Transaction coinbase = MakeCoinbase(Bytes{});
  EXPECT_EQ(ValidateTransfer(coinbase, utxos()).error().message(), "invalid transfer data format");
}

TEST_F(ValidationTest, FalconSpendSignedByAnIndependentSigner) {
  auto decoded = DecodeTransaction(Falcon().transactionJson);
  ASSERT_TRUE(decoded.ok());
  const Transaction& tx = *decoded;
  // Three sources have to agree: the hash carried in the transaction, the hash stored beside it in
  // the fixture, and the one MakerHash computes from the decoded contents.
  EXPECT_EQ(tx.TxHash, Falcon().txHash);
  EXPECT_EQ(MakerHash(tx), Falcon().txHash);
  // Confirms that the public key yields the address the spent output was paid to. If this fails,
  // the validation below would fail with an address mismatch for the same reason.
  EXPECT_EQ(*Address(KeyTypeFalcon512, Falcon().publicKey),
            std::string(Falcon().spent.ScriptPubKey->begin(), Falcon().spent.ScriptPubKey->end()));
  Status s = Validate(tx, utxos());
  EXPECT_TRUE(s.ok()) << s.error().message();

  // The typed form of the same transaction is judged the same.
  Transaction typed = tx;
  // Swaps the JSON payload for the record read from it and keeps the carried hash and signature.
  // That the result validates shows that both forms hash alike.
  typed.Data = std::get<Transfer>(*TypedPayload(tx));
  s = Validate(typed, utxos());
  EXPECT_TRUE(s.ok()) << s.error().message();

  // Any change to the content needs a new hash, which the signature does not
  // cover.
  std::get<Transfer>(typed.Data).Fee = 99;
  (*std::get<Transfer>(typed.Data).Outputs)[0].Amount = 901;
  // The hash is still the old one here, so the change is noticed before the signature is looked
  // at.
  EXPECT_EQ(Validate(typed, utxos()).error().message(),
            "transaction hash does not match its contents");
  // With the hash renewed, the hash check passes. The signature still covers the old hash, and
  // since no Falcon signer is at hand it cannot be renewed, so the signature check must refuse it.
  typed.TxHash = *MakerHash(typed);
  EXPECT_EQ(Validate(typed, utxos()).error().message(), "invalid signature on input 0");

  // The Falcon key cannot spend an output paid to an Ed25519 address.
  Transaction elsewhere = typed;
  (*std::get<Transfer>(elsewhere.Data).Inputs)[0].PrevTxHash = kFunding;
  (*std::get<Transfer>(elsewhere.Data).Inputs)[0].OutputIndex = kEd1000;
  // Renewed once more because the input now points at another output. The signature is stale as
  // well, but the address is compared first, so the mismatch is what gets reported.
  elsewhere.TxHash = *MakerHash(elsewhere);
  EXPECT_EQ(Validate(elsewhere, utxos()).error().message(),
            "input 0 public key does not match the spent output's address");
}

// A received payload holds its numbers as doubles, written back in shortest
// form: 2^63 comes back as 9223372036854776000, so the typed record no
// longer matches what the maker hashed.
TEST_F(ValidationTest, ReceivedAmountThatDoesNotSurviveAsADoubleFailsTheHashCheck) {
  // The input holds 10^19, more than 2^63, which is about 9.22 * 10^18. The amounts therefore
  // balance in both forms, and the hash is what decides.
  const Transaction tx =
      MakeTransfer({{kEdBig, &Ed()}}, {Pay(uint64_t{1} << 63, OtherEd())}, 0);
  // The typed payload keeps 2^63 as an integer, so hashing it again gives what was signed.
  EXPECT_TRUE(Validate(tx, utxos()).ok());
  EXPECT_EQ(Validate(AsReceived(tx), utxos()).error().message(),
            "transaction hash does not match its contents");
}

TEST_F(ValidationTest, ValidationLeavesTheSetUnchanged) {
  // The counts are compared and not a fixed number, so this test holds if funding outputs are
  // added.
  const size_t before = utxos().Count();
  const Transaction tx = MakeTransfer({{kEd1000, &Ed()}}, {Pay(900, OtherEd())}, 100);
  ASSERT_TRUE(Validate(tx, utxos()).ok());
  EXPECT_EQ(utxos().Count(), before);
  // A count alone would miss an entry swapped for another, so the spent outpoint is looked up as
  // well.
  EXPECT_TRUE(utxos().Exists(kFunding, kEd1000));
}

// `json` with every "signature" member that holds a base64 string written as
// null instead.
std::string WithoutSignatures(std::string json) {
  // The key ends with the opening quote of the value, so a member that is already null does not
  // match.
  const std::string key = "\"signature\":\"";
  for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at)) {
    // Points at the opening quote. In {"signature":"QUJD"} the key is found at 1 and has 13
    // characters, so the value starts at 13 and its closing quote is at 18. Six characters are
    // replaced, giving {"signature":null}.
    const size_t valueStart = at + key.size() - 1;
    const size_t valueEnd = json.find('"', valueStart + 1);
    // The next search starts from the same `at`. It cannot match there again, because null has no
    // opening quote, so the loop moves forward and ends.
    json.replace(valueStart, valueEnd + 1 - valueStart, "null");
  }
  return json;
}

// MakerHash against the shared maker-hash cases: the exact JSON a maker
// hashed and its digest. Input signatures are left out of the hash (they
// sign it), so where a case's input carries one, the expected digest is
// that of its JSON with the signature null; elsewhere the case's digest
// holds as given.
TEST(MakerHash, SharedCases) {
  auto doc = json::Parse(ReadFile(vlt::testutil::TestDataDir() + "/ledger-json.json"));
  ASSERT_TRUE(doc.ok());
  const json::Value* cases = doc->Find("maker_hash");
  ASSERT_NE(cases, nullptr);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(cases->as_array().empty());
  for (const json::Value& c : cases->as_array()) {
    const std::string& input = c.Find("input")->as_string();
    SCOPED_TRACE(input);
    auto tx = DecodeTransaction(input);
    ASSERT_TRUE(tx.ok());
    const std::optional<Hash32> got = MakerHash(*tx);
    // Such a case has to decode and then be refused by MakerHash, which answers with no value.
    if (!c.Find("ok")->as_bool()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    const std::string& hashed = c.Find("hashed_json")->as_string();
    const std::string blanked = WithoutSignatures(hashed);
    // Compares against a digest of the JSON text itself, so field order, number format and the
    // treatment of absent fields must all match what the maker wrote.
    EXPECT_EQ(*got, crypto::HashSHA3_256(blanked));
    // When something was blanked, the stored digest belongs to the text with its signature and
    // would not match. It is compared only where the text was left as it is.
    if (blanked == hashed) {
      EXPECT_EQ(HexHash(*got), c.Find("sha3_256")->as_string());
    }
  }
}

// The block helper reports exactly what a loop of Validate and the
// after-each step would, whatever mix of failures the list holds.
TEST_F(ValidationTest, BlockHelperAgreesWithASequentialLoop) {
  // The first four entries have to stay valid, because the random pick below draws most
  // transactions from indices 0 to 3. Entries may be appended freely after them.
  std::vector<Transaction> pool;
  pool.push_back(MakeCoinbase(Bytes{}));                                              // 0 valid
  pool.push_back(MakeTransfer({{kEd1000, &Ed()}}, {Pay(900, OtherEd())}, 100));       // 1 valid
  pool.push_back(MakeTransfer({{kEd100, &Ed()}}, {Pay(90, OtherEd())}, 10));          // 2 valid
  pool.push_back(MakeTransfer({{kMLDSA1000, &MLDSA()}}, {Pay(10, OtherEd())}, 0));    // 3 valid
  {
    // Spends its own ML-DSA-44 output, separate from entry 3, so the two do not collide in the
    // double-spend scan.
    Transaction bad = MakeTransfer({{kMLDSA1000b, &MLDSA()}}, {Pay(10, OtherEd())}, 0);
    (*InputsOf(bad))[0].Signature = MLDSA().sign(Filled(7));
    pool.push_back(bad);                                                              // 4 bad sig
  }
  {
    Transaction bad = MakeTransfer({{kEd1, &Ed()}, {kFundingCount, &Ed()}}, {Pay(1, OtherEd())}, 0);
    (*InputsOf(bad))[0].Signature = OtherEd().sign(bad.TxHash);
    pool.push_back(bad);                                   // 5 bad sig before a missing input
  }
  pool.push_back(MakeTransfer({{kEd1, &Ed()}, {kFundingCount, &Ed()}}, {Pay(1, OtherEd())}, 0));  // 6
  pool.push_back(MakeTransfer({{kEd1000, &Ed()}}, {Pay(0, OtherEd())}, 0));           // 7 zero out
  {
    Transaction bad = MakeTransfer({{kEd100, &Ed()}}, {Pay(90, OtherEd())}, 10);
    bad.TxHash[3] ^= 1;
    pool.push_back(bad);                                                              // 8 hash
  }
  pool.push_back(MakeTransfer({{kEd1000, &OtherEd()}}, {Pay(1, OtherEd())}, 0));      // 9 address
  // Block validation hashes the maker forms and input keys of several
  // transactions together: every kind of payload, keys at other input
  // positions, and transactions with nothing to hash sit among them.
  pool.push_back(MakeTransfer({{kEd1000, &Ed()}, {kEd100, &OtherEd()}}, {Pay(1, OtherEd())},
                              0));                                                    // 10 address 1
  pool.push_back(MakeAnchor({{kMLDSA1000, &MLDSA()}}, {Pay(900, OtherEd())}, 100));    // 11 valid
  pool.push_back(MakeAnchor({{kEd1000, &OtherEd()}}, {}, 0));                          // 12 address
  pool.push_back(MakeRegistration({{kEd100, &Ed()}}, {Pay(99, OtherEd())}, 1));        // 13 valid
  // The one entry with a generic payload, so lists can mix both forms and a typed neighbour must
  // not affect how it is read.
  pool.push_back(AsReceived(MakeTransfer({{kEd1, &Ed()}}, {Pay(1, OtherEd())}, 0)));   // 14 valid
  {
    Transaction bad = MakeRegistration({{kMLDSA1000b, &MLDSA()}}, {}, 0);
    bad.TxHash[0] ^= 1;
    pool.push_back(bad);                                                              // 15 hash
  }
  pool.push_back(Typed(TxTypeTransfer, {}));                                          // 16 format
  pool.push_back(Typed(TxTypeMultiSig, {}));                                          // 17 type
  {
    Transaction bad = MakeTransfer({{kEd100, &Ed()}}, {Pay(90, OtherEd())}, 10);
    bad.Timestamp = 0;
    pool.push_back(bad);                                                              // 18 time
  }

  // After each: refuse a transaction spending an outpoint seen earlier in the
  // list (a double-spend scan, as block acceptance runs it).
  struct Scan {
    // Outpoints gathered over the whole list, so each run over a list needs a fresh Scan.
    std::set<UTXOKey> seen;
    Status operator()(size_t, const Transaction& tx) {
      for (const TxInput& in : getTransactionInputs(tx)) {
        // insert reports false in `second` when the outpoint is already present. A list holding
        // entry 1 twice is refused at the second copy, with FromValidate false, although Validate
        // accepts both.
        if (!seen.insert(makeUTXOKey(in.PrevTxHash, in.OutputIndex)).second) {
          return Error("double-spend");
        }
      }
      return Ok();
    }
  };

  // The reference the helper is measured against. Validate and the scan alternate for each
  // transaction, so the lowest failing index wins, and at one index a Validate failure comes
  // before a scan failure. The bool records which of the two spoke.
  auto sequential = [&](const std::vector<Transaction>& txs) -> std::optional<BlockTxFailure> {
    Scan scan;
    for (size_t k = 0; k < txs.size(); ++k) {
      Status s = Validate(txs[k], utxos());
      if (!s.ok()) return BlockTxFailure{k, s.error(), true};
      s = scan(k, txs[k]);
      if (!s.ok()) return BlockTxFailure{k, s.error(), false};
    }
    return std::nullopt;
  };

  // The standard fixes the sequence of mt19937 for a given seed, and taking remainders instead of
  // using a distribution keeps the lists the same on each platform. A failing round can thus be
  // repeated.
  std::mt19937 rng(20251205);
  int failures = 0;
  for (int round = 0; round < 150; ++round) {
    std::vector<Transaction> txs;
    const size_t n = 1 + rng() % 12;
    // Mostly valid transactions, so that failures land at every position.
    for (size_t k = 0; k < n; ++k) {
      // About one pick in three draws from the whole pool and the rest from the four valid
      // entries. Repeats are common, and for entries that spend something they are what sets off
      // the double-spend scan.
      const size_t pick = (rng() % 3 == 0) ? rng() % pool.size() : rng() % 4;
      txs.push_back(pool[pick]);
    }
    auto want = sequential(txs);
    SCOPED_TRACE(round);
    if (want) ++failures;
    // Reading each payload here or handing the payloads in gives the same.
    std::vector<std::optional<TypedRecord>> payloads;
    // The payload at position k must belong to transaction k, so they are read in list order. One
    // that cannot be read still takes up a place.
    for (const Transaction& tx : txs) payloads.push_back(TypedPayload(tx));
    for (bool known : {false, true}) {
      SCOPED_TRACE(known ? "payloads handed in" : "payloads read");
      // Created anew for each of the two calls, otherwise the second would find every outpoint
      // already seen. std::ref hands over this object instead of a copy, so what it gathers stays
      // in one place.
      Scan scan;
      auto got = known ? ValidateBlockTransactions(txs, payloads, utxos(), std::ref(scan))
                       : ValidateBlockTransactions(txs, utxos(), std::ref(scan));
      // An ASSERT, because the comparisons below read both results and need both to be present.
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!want) continue;
      EXPECT_EQ(got->Index, want->Index);
      EXPECT_EQ(got->Cause.message(), want->Cause.message());
      EXPECT_EQ(got->FromValidate, want->FromValidate);
    }
  }
  // Guards the test itself: if a change to the pool or the picks made nearly all lists valid, the
  // comparison would prove little.
  EXPECT_GT(failures, 20);  // the rounds exercised the failure paths
}

TEST_F(ValidationTest, BlockHelperWithoutAfterStep) {
  std::vector<Transaction> txs;
  // All six spend the same outpoint. The list still passes, because spotting repeats is the job of
  // the after step, which is left out here.
  for (int i = 0; i < 6; ++i) txs.push_back(MakeTransfer({{kEd1000, &Ed()}}, {Pay(900, OtherEd())}, 100));
  EXPECT_FALSE(ValidateBlockTransactions(txs, utxos()).has_value());
  // An empty list has nothing to refuse and reports no failure.
  EXPECT_FALSE(ValidateBlockTransactions({}, utxos()).has_value());
  (*InputsOf(txs[4]))[0].Signature = OtherEd().sign(txs[4].TxHash);
  (*InputsOf(txs[2]))[0].Signature->at(0) ^= 1;
  // Transactions 2 and 4 are both spoiled, the later one first. The helper must report index 2,
  // the first failure in list order, whichever signature it happens to verify first.
  auto failure = ValidateBlockTransactions(txs, utxos());
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->Index, 2u);
  EXPECT_EQ(failure->Cause.message(), "invalid signature on input 0");
  EXPECT_TRUE(failure->FromValidate);
}

}  // namespace
}  // namespace vlt::ledger
