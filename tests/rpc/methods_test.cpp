// The JSON-RPC methods against a real chain over a temporary store:
// every parameter check in order with its exact text, the result forms, and
// what the submitting methods put into the mempool.

#include "blockchain/chain.h"
#include "blockchain/miner.h"
#include "blockchain/identity.h"
#include "blockchain/mempool.h"
#include "common/chain_setup.h"
#include "common/process.h"
#include "common/test_keys.h"
#include "json/reader.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/identity_message.h"
#include "json/writer.h"
#include "rpc/forms.h"
#include "ledger/transaction.h"
#include "log/plain.h"
#include "rpc/methods.h"
#include "storage/db.h"
#include "wallet/receipt.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vlt::rpc {
namespace {

using testutil::MakeEd25519Key;
using testutil::MakeTransfer;
using testutil::PayTo;
using testutil::TestKey;

// Start of the test clock, 7200 seconds after the genesis timestamp 1764892800 that ChainQueries
// expects. Methods read the time from now_, which begins at this value, so timestamps and
// transaction hashes come out the same on every run.
constexpr uint64_t kNow = 1764900000;
// Base units in one coin. Amounts are printed with eight decimals, so 40 * kCoin in a transaction
// reads as "40.00000000" in a reply.
constexpr uint64_t kCoin = 100000000;

// gtest builds a new fixture object for each test, so the chain, the pool, the config and the
// clock start over each time. A test may change cfg_ or now_ without putting them back.
class MethodsTest : public ::testing::Test {
 protected:
  // The miner's address goes into cfg_ before the chain is opened. The tests rely on the genesis
  // coinbase paying 50 coins to miner_, and they spend that output with its key.
  void SetUp() override {
    log::SetPlainHookForTest([](std::string_view) {});  // the chain's own lines
    cfg_.Network = "development";
    cfg_.BlockTime = 5;
    cfg_.MinerAddress = miner_.address;
    // A fatal failure inside a helper ends just the helper. The macro carries it up and stops
    // SetUp here, before *chain_ is dereferenced for the method table.
    ASSERT_NO_FATAL_FAILURE(
        testutil::OpenChain(storage::DefaultConfig(dir_.path().string()), cfg_, &db_, &chain_));
    // The table is built once but sees later changes. The clock is a lambda over now_, and
    // SignedIdentityActions and EstimateFee change cfg_ after this point and expect the methods to
    // follow. The context refers to the chain, so it must not be used once chain_ is reset.
    methods_ = MakeMethodTable(
        std::make_shared<MethodContext>(MethodContext{*chain_, cfg_, [this] { return now_; }}));
  }

  // The chain goes first because it was opened over the database. db_ can still be null if SetUp
  // stopped early, hence the check. The plain log hook is removed last, so lines written while
  // closing are still swallowed.
  void TearDown() override {
    chain_.reset();
    if (db_) (void)db_->Close();
    log::SetPlainHookForTest(nullptr);
  }

  // Runs a method with params given as JSON text: the result's JSON text, or
  // "error: " and the error's text.
  std::string Call(std::string_view method, std::string_view paramsJSON) {
    // Parsed just to check the test's own input. The text is pasted unchanged into the request
    // below, where a typo would otherwise show up as an envelope error and hide the real cause.
    Result<json::Value> params = json::Parse(paramsJSON);
    EXPECT_TRUE(params.ok()) << paramsJSON;
    if (!params.ok()) return "bad test params";
    // Through the envelope, so each method gets its params in the form it
    // takes (a value, or the text of the first one).
    const std::string body = R"({"jsonrpc":"2.0","method":")" + std::string(method) +
                             R"(","params":)" + std::string(paramsJSON) + R"(,"id":1})";
    // A reply that is already set means the request was answered without reaching a method, for
    // example for an unknown method name. That is a mistake in the test, so it is reported here
    // and not returned as a method's error.
    PreparedCall call = Prepare(methods_, body, nullptr);
    EXPECT_FALSE(call.reply) << method << ": " << (call.reply ? call.reply->body : "");
    if (call.reply) return "no such method";
    // Success and failure are folded into one string so that a table can compare either with a
    // plain equality. The encoded result is compared byte for byte, which also pins the order of
    // the keys.
    Result<ResultValue> r = CallMethod(*call.method, call.request);
    return r.ok() ? r->Encode() : "error: " + r.error().message();
  }

  // The limit is far above the handful of entries the calling tests queue. The vector is returned
  // by value, so a caller that holds a reference to a transaction must keep the vector in a
  // variable of its own.
  std::vector<ledger::Transaction> Pending() { return chain_->GetMempool().GetTransactions(100000); }

  // Declared first and so destroyed last: the directory outlives the database and the chain that
  // use it.
  testutil::TempDir dir_;
  // Owner of the genesis output. The tests make their other keys from different numbers (21, 22,
  // 31 to 33).
  TestKey miner_ = MakeEd25519Key(7);
  config::Config cfg_;
  std::unique_ptr<storage::Database> db_;
  std::unique_ptr<blockchain::Chain> chain_;
  MethodTable methods_;
  // What the methods take as the current time, in seconds. Tests move it forward by hand to give
  // later transactions a timestamp of their own.
  uint64_t now_ = kNow;
};

// Zero digits for padding short hashes in expected text: a hash given as "aa" is shown as "aa"
// followed by Zeros(62), 64 digits for 32 bytes.
std::string Zeros(size_t n) { return std::string(n, '0'); }

// Many rows break several parameters at once, and the expected text shows which check comes first.
// For identity_registerDID the order is count, DID, public key, key type, document hash; within
// one parameter the JSON type is checked before the hex format.
TEST_F(MethodsTest, ParameterChecksRunInOrderWithTheirTexts) {
  // Heights are cut toward zero, but a negative one is refused first: -0.5 is not found, though
  // 0.9 finds genesis in ChainQueries. 1.7 means block 1, which a fresh chain does not have. A
  // string of 64 digits is looked up as a block hash, while 62 digits or "0" give the height
  // error. Shorter hex is accepted for a transaction hash, so "00FF" passes the format check and
  // is simply not found, whereas "abc" has an odd number of digits and "zz" is not hex.
  const struct {
    std::string_view method, params, want;
  } cases[] = {
      {"chain_getBlock", "null", "error: invalid params"},
      {"chain_getBlock", "[]", "error: invalid params"},
      {"chain_getBlock", R"({"height":0})", "error: invalid params"},
      {"chain_getBlock", R"(["0"])", "error: invalid block height"},
      {"chain_getBlock", "[null]", "error: invalid block height"},
      {"chain_getBlock", "[-1]", "error: not found"},
      {"chain_getBlock", "[-0.5]", "error: not found"},
      {"chain_getBlock", "[1.7]", "error: not found"},
      {"chain_getBlock", "[9.3e18]", "error: not found"},
      {"chain_getBlock", "[1e300]", "error: not found"},
      {"chain_getBlock", R"(["0000000000000000000000000000000000000000000000000000000000000000"])",
       "error: not found"},
      {"chain_getBlockByHash", R"(["00000000000000000000000000000000000000000000000000000000000000"])",
       "error: invalid block height"},
      {"chain_getTransactionHistory", "[]", "error: invalid params"},
      {"chain_getTransactionHistory", "[5]", "error: invalid address"},
      {"chain_getTransactionHistory", R"(["a",{"limit":0}])", "error: invalid limit"},
      {"chain_getTransactionHistory", R"(["a",{"limit":"5"}])", "error: invalid limit"},
      {"chain_getTransactionHistory", R"(["a",{"cursor":"zz"}])", "error: invalid cursor"},
      {"chain_getTransactionHistory", R"(["a",{"cursor":"00ff"}])", "error: invalid cursor"},
      {"chain_getTransactionHistory", R"(["a",10,-1])", "error: invalid offset"},
      {"chain_getBalance", "[]", "error: invalid params"},
      {"chain_getBalance", R"("addr")", "error: invalid params"},
      {"chain_getBalance", "[5]", "error: invalid address"},
      {"chain_getUtxos", "{}", "error: invalid params"},
      {"chain_getUtxos", "[[]]", "error: invalid address"},
      {"chain_getTransaction", "[]", "error: invalid params"},
      {"chain_getTransaction", "[5]", "error: invalid tx hash"},
      {"chain_getTransaction", R"(["abc"])", "error: invalid tx hash format"},
      {"chain_getTransaction", R"(["zz"])", "error: invalid tx hash format"},
      {"chain_getTransaction", R"([""])", "error: not found"},
      {"chain_getTransaction", R"(["00FF"])", "error: not found"},
      {"chain_submitTransaction", "null", "error: invalid params"},
      {"chain_submitTransaction", "[]", "error: invalid params"},
      {"chain_submitTransaction", R"({"tx":{}})", "error: invalid params"},
      {"identity_registerDID", R"(["did:a","",0])",
       "error: invalid params: expected [did, public_key, key_type, document_hash]"},
      {"identity_registerDID", "null",
       "error: invalid params: expected [did, public_key, key_type, document_hash]"},
      {"identity_registerDID", R"(["",5,"x",5])", "error: invalid DID"},
      {"identity_registerDID", R"([7,"",0,""])", "error: invalid DID"},
      {"identity_registerDID", R"(["did:a",5,"x",5])", "error: invalid public_key"},
      {"identity_registerDID", R"(["did:a","0g","x",5])", "error: invalid public_key format"},
      {"identity_registerDID", R"(["did:a","abc",0,""])", "error: invalid public_key format"},
      {"identity_registerDID", R"(["did:a","","0",5])", "error: invalid key_type"},
      {"identity_registerDID", R"(["did:a","",0,5])", "error: invalid document_hash"},
      {"identity_registerDID", R"(["did:a","",0,"abc"])", "error: invalid document_hash format"},
      {"chain_anchorProof", R"(["00",1])",
       "error: invalid params: expected [proof_hash, proof_type, identity_did, metadata?]"},
      {"chain_anchorProof", R"([5,"1",5])", "error: invalid proof_hash"},
      {"chain_anchorProof", R"(["0","1",5])", "error: invalid proof_hash format"},
      {"chain_anchorProof", R"(["00","1",5])", "error: invalid proof_type"},
      {"chain_anchorProof", R"(["00",1,5])", "error: invalid identity_did"},
      {"chain_anchorProof", R"(["00",1,"did:nobody"])", "error: DID not registered: did:nobody"},
      {"chain_anchorProof", R"(["",1,""])", "error: DID not registered: "},
      {"chain_verifyProof", "[]", "error: invalid params: expected [proof_hash]"},
      {"chain_verifyProof", "[5]", "error: invalid proof_hash"},
      {"chain_verifyProof", R"(["xyz"])", "error: invalid proof_hash format"},
      {"identity_getDID", "[]", "error: invalid params: expected [did]"},
      {"identity_getDID", "[null]", "error: invalid DID"},
      {"identity_getProofs", R"("did:a")", "error: invalid params: expected [did]"},
      {"identity_getProofs", "[1]", "error: invalid DID"},
  };
  // The method and its params are added to the message because the expected texts repeat across
  // rows.
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.method, c.params), c.want) << c.method << " " << c.params;
  }
  EXPECT_EQ(chain_->GetMempool().Size(), 0);  // refused calls change nothing
}

TEST_F(MethodsTest, ChainQueries) {
  // Nothing has been mined yet, so the best block is genesis.
  const auto genesis = chain_->GetBestBlock();
  // Hashes and the nonce are taken from the block itself, the rest is spelled out. Keys must stand
  // in alphabetical order, as the reply is compared as text.
  const std::string genesisJSON =
      R"({"difficulty":486604799,"hash":")" + ledger::HashString(*genesis) +
      R"(","height":0,"merkle_root":")" + ledger::HexHash(genesis->Header.MerkleRoot) +
      R"(","nonce":)" + std::to_string(genesis->Header.Nonce) + R"(,"prev_hash":")" + Zeros(64) +
      R"(","timestamp":1764892800,"tx_count":1,"tx_hashes":[")" +
      ledger::HexHash((*genesis->Transactions)[0].TxHash) + R"("]})";
  // The same hash is expected in the miner's output list and is used below for the lookup by
  // transaction hash.
  const std::string coinbase = ledger::HexHash((*genesis->Transactions)[0].TxHash);
  const std::string& m = miner_.address;

  // Forms that are easy to break: an unknown address is no error but a zero balance, and its
  // output list is null, while an empty history is []. An output in the tip block already has one
  // confirmation (0 - 0 + 1). Extra params are ignored, as in [0.9, "extra"], which still returns
  // block 0.
  const struct {
    std::string_view method;
    std::string params, want;
  } cases[] = {
      {"chain_getBlockHeight", "null", R"({"height":0})"},
      {"chain_getBlockHeight", R"({"any":"thing"})", R"({"height":0})"},
      {"chain_getBlock", "[0]", genesisJSON},
      {"chain_getBlock", "[0.9, \"extra\"]", genesisJSON},
      {"chain_getBalance", R"(["nobody"])",
       R"({"address":"nobody","confirmed":"0.00000000","total":"0.00000000","unconfirmed":"0.00000000"})"},
      {"chain_getBalance", "[\"" + m + "\"]",
       R"({"address":")" + m +
           R"(","confirmed":"50.00000000","total":"50.00000000","unconfirmed":"0.00000000"})"},
      {"chain_getUtxos", R"(["nobody"])",
       R"({"address":"nobody","count":0,"total_amount":"0.00000000","utxos":null})"},
      {"chain_getUtxos", "[\"" + m + "\"]",
       R"({"address":")" + m + R"(","count":1,"total_amount":"50.00000000","utxos":[)" +
           R"({"amount":"50.00000000","confirmations":1,"key_type":"Ed25519","output_index":0,)" +
           R"("spendable":true,"tx_hash":")" + coinbase + R"("}]})"},
      {"chain_getNetworkInfo", "[]",
       R"({"block_time":5,"difficulty":486604799,"height":0,"mempool_size":0,"network":"development","version":"1.0.0-alpha"})"},
      {"chain_getTransactionHistory", R"(["vlt1anything",10,20])",
       R"({"address":"vlt1anything","limit":10,"next_cursor":null,"offset":20,"total":0,"transactions":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.method, c.params), c.want) << c.method << " " << c.params;
  }
  // The genesis coinbase is found through the transaction index.
  EXPECT_NE(Call("chain_getTransaction", "[\"" + coinbase + "\"]")
                .find(R"("block_height":0,"block_time":1764892800,"confirmations":1,)"),
            std::string::npos);

  // One block later: block 1 by a fractional height, two outputs whose
  // confirmations count from their own block.
  blockchain::Miner(*chain_).MineBlock();
  // Read again after mining, since the genesis pointer above stays on block 0.
  const auto tip = chain_->GetBestBlock();
  EXPECT_EQ(Call("chain_getBlockHeight", "[]"), R"({"height":1})");
  // The opening quote in the search text matters: it keeps the match on the block's own "hash"
  // member and off "prev_hash", which ends in the same letters.
  EXPECT_NE(Call("chain_getBlock", "[1.7]").find("\"hash\":\"" + ledger::HashString(*tip) + "\""),
            std::string::npos);
  // Parsed and not compared as text, because the order of the two outputs is not part of what is
  // checked.
  Result<json::Value> utxos = json::Parse(Call("chain_getUtxos", "[\"" + m + "\"]"));
  ASSERT_TRUE(utxos.ok());
  EXPECT_EQ(*utxos->Find("count"), json::Value(2));
  // Two coinbase outputs of 50 coins, one from genesis and one from block 1. No fee is added, as
  // the pool was empty when the block was mined.
  EXPECT_EQ(*utxos->Find("total_amount"), json::Value("100.00000000"));
  // With the tip at height 1, the genesis output has 1 - 0 + 1 = 2 confirmations and the new one 1
  // - 1 + 1 = 1. Sorting makes the comparison independent of the order in the reply.
  std::vector<double> confirmations;
  for (const json::Value& e : utxos->Find("utxos")->as_array()) {
    confirmations.push_back(e.Find("confirmations")->as_number());
    // Holds for the fresh coinbase too: one confirmation is enough for it to be listed as
    // spendable.
    EXPECT_TRUE(e.Find("spendable")->as_bool());
  }
  std::sort(confirmations.begin(), confirmations.end());
  EXPECT_EQ(confirmations, (std::vector<double>{1, 2}));
}

// The refusals come before the accepted call on purpose: the size check between them shows that a
// refused transaction leaves nothing behind in the pool.
TEST_F(MethodsTest, SubmitTransactionDecodesJudgesAndQueues) {
  const TestKey alice = MakeEd25519Key(21);
  // Taken while genesis is still the best block. Its output 0 is the miner's 50 coins, the one
  // output on this chain that can be spent.
  const ledger::Hash32 genesisCoinbase = (*chain_->GetBestBlock()->Transactions)[0].TxHash;
  const ledger::Transaction transfer =
      MakeTransfer({{genesisCoinbase, 0}}, {&miner_}, {PayTo(40 * kCoin, alice)}, kCoin);
  // This exact text is sent further down, with white space around it, and must decode to a
  // transaction with the same hash.
  const std::string transferJSON = ledger::Encode(transfer);

  // Refusals first: nothing reaches the mempool.
  ledger::Transaction tampered = transfer;
  // Changes an amount by one base unit after the hash was computed. TxHash still belongs to the
  // old contents, so the method must notice the mismatch by hashing again.
  std::get<ledger::Transfer>(tampered.Data).Outputs->at(0).Amount += 1;
  const std::string coinbaseJSON = ledger::Encode((*chain_->GetBestBlock()->Transactions)[0]);
  EXPECT_EQ(Call("chain_submitTransaction", "[" + coinbaseJSON + "]"),
            "error: coinbase transactions cannot be submitted");
  EXPECT_EQ(Call("chain_submitTransaction", "[" + ledger::Encode(tampered) + "]"),
            "error: transaction hash does not match its contents");
  // Just the start of the message is compared, using rfind with position 0 as a "starts with"
  // test. The words after the prefix depend on what the decoder tripped over.
  const std::string bad = Call("chain_submitTransaction", R"([{"version":"one"}])");
  EXPECT_EQ(bad.rfind("error: invalid transaction: ", 0), 0U) << bad;
  EXPECT_EQ(Call("chain_submitTransaction", "[5]").rfind("error: invalid transaction: ", 0), 0U);
  // Four refusals so far: a coinbase, a wrong hash, a bad field type and a param that is not an
  // object.
  EXPECT_EQ(chain_->GetMempool().Size(), 0);

  // Accepted, decoded from the params text as sent (white space and all).
  EXPECT_EQ(Call("chain_submitTransaction", "[ \n" + transferJSON + " , \"ignored\"]"),
            R"({"message":"Transaction accepted to mempool","status":"pending","tx_hash":")" +
                ledger::HexHash(transfer.TxHash) + R"("})");
  EXPECT_EQ(Call("chain_getNetworkInfo", "null").find(R"("mempool_size":1)") != std::string::npos,
            true);
  // Mining moves the transfer from the pool into block 1, so alice's 40 coins count as confirmed
  // and nothing is left as unconfirmed.
  blockchain::Miner(*chain_).MineBlock();
  EXPECT_EQ(Call("chain_getBalance", "[\"" + alice.address + "\"]"),
            R"({"address":")" + alice.address +
                R"(","confirmed":"40.00000000","total":"40.00000000","unconfirmed":"0.00000000"})");
}

// A transfer seen from every side: pending (mempool, balances, the
// transaction itself), then mined (found with its block, in both parties'
// histories, in the block's hash list and in full).
TEST_F(MethodsTest, TransferPendingThenConfirmed) {
  const TestKey alice = MakeEd25519Key(22);
  const ledger::Hash32 genesisCoinbase = (*chain_->GetBestBlock()->Transactions)[0].TxHash;
  // Spends the miner's whole 50-coin output, pays 40 to alice and states a fee of 1 coin. There is
  // no change output, which is why the miner's side below shows the full 50 leaving.
  const ledger::Transaction transfer =
      MakeTransfer({{genesisCoinbase, 0}}, {&miner_}, {PayTo(40 * kCoin, alice)}, kCoin);
  const std::string hash = ledger::HexHash(transfer.TxHash);
  // Submitted straight to the chain, so this test covers the query methods and does not depend on
  // chain_submitTransaction.
  ASSERT_TRUE(chain_->SubmitTransaction(transfer).ok());

  // Returns the parsed reply by value. References taken from it later, such as entry, summary and
  // in, point into that value, so the result has to be kept in a named variable for as long as
  // they are used.
  auto object = [&](std::string_view method, const std::string& params) {
    const std::string text = Call(method, params);
    Result<json::Value> v = json::Parse(text);
    EXPECT_TRUE(v.ok() && v->is_object()) << text;
    return v.ok() ? *v : json::Value();
  };
  const json::Value pending = object("chain_getTransaction", "[\"" + hash + "\"]");
  EXPECT_EQ(*pending.Find("pending"), json::Value(true));
  EXPECT_EQ(*pending.Find("confirmations"), json::Value(0));
  EXPECT_TRUE(pending.Find("block_height")->is_null());
  // Compared as parsed values, so the transaction may be embedded with other spacing or key order
  // and still match.
  EXPECT_EQ(*pending.Find("transaction"), *json::Parse(ledger::Encode(transfer)));
  EXPECT_EQ(Call("chain_getBalance", "[\"" + alice.address + "\"]"),
            R"({"address":")" + alice.address +
                R"(","confirmed":"0.00000000","total":"40.00000000","unconfirmed":"40.00000000"})");
  // A pending spend counts against the owner at once: 50 confirmed plus -50 unconfirmed gives a
  // total of 0. The confirmed figure stays at 50 until a block carries the transfer.
  EXPECT_EQ(Call("chain_getBalance", "[\"" + miner_.address + "\"]"),
            R"({"address":")" + miner_.address +
                R"(","confirmed":"50.00000000","total":"0.00000000","unconfirmed":"-50.00000000"})");
  const json::Value pool = object("chain_getMempool", "[]");
  EXPECT_EQ(*pool.Find("count"), json::Value(1));
  const json::Value& entry = pool.Find("transactions")->as_array().at(0);
  EXPECT_EQ(*entry.Find("tx_hash"), json::Value(hash));
  EXPECT_EQ(*entry.Find("fee"), json::Value("1.00000000"));
  // The pool measures a transaction by the length of its encoded JSON text, so the expected size
  // is computed the same way.
  const size_t size = ledger::Encode(transfer).size();
  EXPECT_EQ(*entry.Find("size"), json::Value(static_cast<double>(size)));
  // The division is done on integers before the cast, so the rate is rounded down to whole base
  // units per byte: a size of 900 would give 111111, not 111111.1.
  const double rate = static_cast<double>(100000000 / size);
  EXPECT_EQ(*entry.Find("fee_rate"), json::Value(rate));
  const json::Value& summary = *pool.Find("summary");
  EXPECT_EQ(*summary.Find("count"), json::Value(1));
  EXPECT_EQ(*summary.Find("bytes"), json::Value(static_cast<double>(size)));
  // With a single entry in the pool, the lowest, median and highest rates are all that entry's
  // rate.
  for (const char* key : {"lowest_fee_rate", "median_fee_rate", "highest_fee_rate"}) {
    EXPECT_EQ(*summary.Find(key), json::Value(rate)) << key;
  }

  blockchain::Miner(*chain_).MineBlock();
  const auto tip = chain_->GetBestBlock();
  const json::Value mined = object("chain_getTransaction", "[\"" + hash + "\"]");
  EXPECT_EQ(*mined.Find("pending"), json::Value(false));
  EXPECT_EQ(*mined.Find("block_height"), json::Value(1));
  EXPECT_EQ(*mined.Find("block_hash"), json::Value(ledger::HashString(*tip)));
  // Position 0 is the block's coinbase, so the first ordinary transaction sits at 1.
  EXPECT_EQ(*mined.Find("position"), json::Value(1));
  EXPECT_EQ(*mined.Find("confirmations"), json::Value(1));
  // An empty pool has no rates to report: the three rate members are null, not 0, while the
  // transaction list is [] and the counts are 0.
  EXPECT_EQ(Call("chain_getMempool", "null"),
            R"({"count":0,"summary":{"bytes":0,"count":0,"highest_fee_rate":null,)"
            R"("lowest_fee_rate":null,"median_fee_rate":null},"transactions":[]})");

  const json::Value aliceHistory =
      object("chain_getTransactionHistory", "[\"" + alice.address + "\"]");
  // Must be fatal, since the next line indexes element 0.
  ASSERT_EQ(aliceHistory.Find("transactions")->as_array().size(), 1U);
  const json::Value& in = aliceHistory.Find("transactions")->as_array()[0];
  EXPECT_EQ(*in.Find("direction"), json::Value("in"));
  EXPECT_EQ(*in.Find("amount"), json::Value("40.00000000"));
  EXPECT_EQ(*in.Find("tx_hash"), json::Value(hash));
  EXPECT_EQ(*in.Find("height"), json::Value(1));
  // The history shows the time of the block that carried the transfer, taken from its header, and
  // not the transaction's own timestamp.
  EXPECT_EQ(*in.Find("time"), json::Value(static_cast<double>(tip->Header.Timestamp)));

  // The miner: the payment (newest first: after the coinbase in block 1),
  // the new reward, the genesis reward; one entry per page, following the
  // cursor.
  std::vector<std::string> seen;
  // Holds JSON text and not a bare cursor: null asks for the first page, and later values are put
  // in quotes before they are pasted into the params.
  std::string cursor = "null";
  // Three entries at one per page need three pages. The fourth round is a margin: if next_cursor
  // never became null, the loop would still end and seen would hold one entry too many.
  for (int page = 0; page < 4; ++page) {
    const json::Value v = object("chain_getTransactionHistory",
                                 "[\"" + miner_.address + "\",{\"limit\":1,\"cursor\":" + cursor + "}]");
    for (const auto& e : v.Find("transactions")->as_array()) {
      seen.push_back(e.Find("direction")->as_string() + " " + e.Find("amount")->as_string());
    }
    // A null cursor marks the last page. Leaving here keeps as_string below from being called on a
    // null.
    if (v.Find("next_cursor")->is_null()) break;
    cursor = "\"" + v.Find("next_cursor")->as_string() + "\"";
  }
  // Block 1's coinbase pays the reward plus the transfer's fee.
  EXPECT_EQ(seen, (std::vector<std::string>{"out 50.00000000", "in 51.00000000", "in 50.00000000"}));

  // Looking up a block by hash and by height must give the same text. By default it lists
  // transaction hashes alone; the full option adds the "transactions" member, checked just below.
  const std::string byHash = Call("chain_getBlockByHash", "[\"" + ledger::HashString(*tip) + "\"]");
  EXPECT_EQ(byHash, Call("chain_getBlock", "[1]"));
  EXPECT_NE(byHash.find(hash), std::string::npos);
  EXPECT_EQ(byHash.find("\"transactions\""), std::string::npos);
  const json::Value full = object("chain_getBlock", "[1,{\"full\":true}]");
  ASSERT_EQ(full.Find("transactions")->as_array().size(), 2U);
  // Index 1 because the coinbase comes first, matching the position reported above.
  EXPECT_EQ(full.Find("transactions")->as_array()[1], *json::Parse(ledger::Encode(transfer)));
}

TEST_F(MethodsTest, RegisterDIDBuildsTheUnsignedTransaction) {
  // Forty bytes, 01 to 40, for a field that holds 32. The text is accepted and the bytes from 33
  // on are dropped, as the loop below confirms.
  const std::string docHash40 = "0102030405060708091011121314151617181920"
                                "2122232425262728293031323334353637383940";
  // Key type 1.9 is cut to 1, which is named Falcon-512, and the mixed-case "AbCd" decodes to the
  // bytes ab cd.
  const std::string result =
      Call("identity_registerDID", R"(["did:vlt:alice","AbCd",1.9,")" + docHash40 + R"("])");
  // Kept in a variable because tx below refers into it.
  const std::vector<ledger::Transaction> pending = Pending();
  ASSERT_EQ(pending.size(), 1U) << result;
  const ledger::Transaction& tx = pending[0];
  EXPECT_EQ(result,
            R"({"did":"did:vlt:alice","key_type":"Falcon-512","message":"DID registration transaction submitted successfully","signed":false,"status":"pending_confirmation","tx_hash":")" +
                ledger::HexHash(tx.TxHash) + R"("})");

  EXPECT_EQ(tx.Version, 1);
  EXPECT_EQ(tx.Type, ledger::TxTypeIdentityRegister);
  // Comes from the fixture's clock, which makes the timestamp, and with it the hash, repeatable.
  EXPECT_EQ(tx.Timestamp, kNow);
  EXPECT_FALSE(tx.Signature.has_value());
  // The hash is computed over the transaction with its TxHash field zeroed, so the field has to be
  // cleared before hashing again.
  ledger::Transaction unhashed = tx;
  unhashed.TxHash = {};
  EXPECT_EQ(tx.TxHash, ledger::Hash(unhashed));
  const auto& reg = std::get<ledger::IdentityRegister>(tx.Data);
  // Inputs and outputs must be present but empty. The encoded text below shows the same thing as
  // [] and not null, and the hash depends on that form.
  EXPECT_EQ(reg.Inputs, std::vector<ledger::TxInput>{});
  EXPECT_EQ(reg.Outputs, std::vector<ledger::TxOutput>{});
  EXPECT_EQ(reg.DID, "did:vlt:alice");
  EXPECT_EQ(reg.PublicKey, (ledger::Bytes{0xab, 0xcd}));
  EXPECT_EQ(reg.KeyType, 1);
  // Example: byte 9 is written "10", so n = 10 and 10 / 10 * 16 + 0 = 0x10. The last byte, 31, is
  // 0x32, which shows that the text was cut after 32 bytes.
  for (size_t i = 0; i < 32; ++i) {
    const size_t n = i + 1;  // byte i is written as the decimal digits of i + 1
    EXPECT_EQ(reg.DocumentHash[i], n / 10 * 16 + n % 10) << i;
  }
  EXPECT_EQ(reg.Fee, 0U);
  const std::string encoded = ledger::Encode(tx);
  EXPECT_NE(encoded.find(R"("inputs":[],"outputs":[])"), std::string::npos) << encoded;
  EXPECT_NE(encoded.find(R"("signature":null)"), std::string::npos) << encoded;

  // The same call in the same second makes the same transaction: one entry.
  EXPECT_EQ(Call("identity_registerDID", R"(["did:vlt:alice","AbCd",1.9,")" + docHash40 + R"("])"),
            result);
  // now_ has not moved, so both calls build the same contents and the same hash. The second call
  // still gets the success reply, but the pool keeps a single entry.
  EXPECT_EQ(chain_->GetMempool().Size(), 1);

  // No range checks here: an unknown key type and an empty key are taken in.
  now_ += 1;
  // Numbers are reduced to a small code before they are named: 257 is named like 1 (257 - 256) and
  // 2.9 like 2. The last row differs: 4294967298 is 2^32 + 2 but is named like code 0, not like 2,
  // so very large numbers do not simply keep their low byte. Changing the conversion would change
  // these results.
  const struct {
    std::string_view keyType, keyName;
  } codes[] = {{"7", "Unknown"}, {"257", "Falcon-512"}, {"-1", "Unknown"}, {"2.9", "Ed25519"},
               {"4294967298", "ML-DSA-44"}};
  for (const auto& c : codes) {
    // The key type text is also part of the DID, so the five registrations are different
    // transactions and can be told apart in the pool.
    const std::string r = Call("identity_registerDID", R"(["did:vlt:k)" + std::string(c.keyType) +
                                                           R"(","",)" + std::string(c.keyType) +
                                                           R"(,""])");
    EXPECT_NE(r.find(R"("key_type":")" + std::string(c.keyName) + "\""), std::string::npos)
        << c.keyType << " " << r;
  }
  // Looks the entry up by its DID, so the order of the pool does not matter. The pool holds
  // registrations alone here, which is what lets std::get succeed for every entry.
  for (const ledger::Transaction& p : Pending()) {
    const auto& rec = std::get<ledger::IdentityRegister>(p.Data);
    if (rec.DID == "did:vlt:k7") {
      // The raw code is stored as given; "Unknown" is just how the reply names it.
      EXPECT_EQ(rec.KeyType, 7);
      EXPECT_EQ(rec.PublicKey, ledger::Bytes{});  // present, empty
      EXPECT_EQ(rec.DocumentHash, ledger::Hash32{});
    }
  }
}

// Follows one DID from "not found" through registration and anchoring, with a block mined after
// each step, because the lookups answer from mined blocks and not from the pool.
TEST_F(MethodsTest, IdentityLifecycleThroughTheChain) {
  EXPECT_EQ(Call("identity_getDID", R"(["did:vlt:alice"])"),
            R"({"did":"did:vlt:alice","found":false,"message":"DID not found"})");
  const std::string reg = Call("identity_registerDID", R"(["did:vlt:alice","00ff",0,"aa"])");
  // The hash must be read before mining, which takes the transaction out of the pool.
  const std::string regTx = ledger::HexHash(Pending().at(0).TxHash);
  blockchain::Miner(*chain_).MineBlock();  // block 1 carries the registration

  // The short document hash "aa" was filled up to 32 bytes with zeros on the right and is shown at
  // full length. The timestamp is the clock's value when the registration was made.
  EXPECT_EQ(Call("identity_getDID", R"(["did:vlt:alice"])"),
            R"({"block_height":1,"did":"did:vlt:alice","document_hash":"aa)" + Zeros(62) +
                R"(","found":true,"key_type":"ML-DSA-44","public_key":"00ff","registration_tx":")" +
                regTx + R"(","signed":false,"timestamp":)" + std::to_string(kNow) + "}");

  // Anchoring: proof hash echoed as sent, metadata not a string -> empty,
  // no signature (null), elements past it ignored.
  now_ += 10;
  // Proof type 257 is reduced to 1, as with key types. The null in fifth place is the signature
  // and counts as none, so the call is accepted as unsigned.
  const std::string anchor =
      Call("chain_anchorProof", R"(["ABCDEF",257,"did:vlt:alice",5,null,"more"])");
  const std::vector<ledger::Transaction> pending = Pending();
  ASSERT_EQ(pending.size(), 1U) << anchor;
  const std::string anchorTx = ledger::HexHash(pending[0].TxHash);
  EXPECT_EQ(anchor,
            R"({"identity_did":"did:vlt:alice","message":"Proof anchor transaction submitted successfully","proof_hash":"ABCDEF","proof_type":1,"signed":false,"status":"pending_confirmation","tx_hash":")" +
                anchorTx + R"("})");
  const auto& pa = std::get<ledger::ProofAnchor>(pending[0].Data);
  EXPECT_EQ(pa.Metadata, ledger::Bytes{});  // present, empty
  EXPECT_EQ(pa.Inputs, std::vector<ledger::TxInput>{});
  // "ABCDEF" fills bytes 0 to 2; byte 3 is the first of the zero padding.
  EXPECT_EQ(pa.ProofHash[0], 0xab);
  EXPECT_EQ(pa.ProofHash[3], 0x00);
  EXPECT_EQ(pa.ProofType, 1);
  EXPECT_FALSE(pending[0].Signature.has_value());

  // Not on the chain while it waits in the mempool.
  EXPECT_EQ(Call("chain_verifyProof", R"(["abcdef"])"),
            R"({"block_height":null,"message":"Proof not found on blockchain","proof_hash":"abcdef","tx_hash":null,"valid":false})");
  blockchain::Miner(*chain_).MineBlock();  // block 2 carries the anchor

  // The lookup uses the padded 32 bytes, so "ABCDEF00" finds the proof that was anchored as
  // "ABCDEF". The reply repeats the text as the caller wrote it, while identity_getProofs below
  // shows the stored hash in lower case at full length.
  EXPECT_EQ(Call("chain_verifyProof", R"(["ABCDEF00"])"),
            R"({"block_height":2,"identity_did":"did:vlt:alice","message":"Proof found and verified on blockchain","metadata":"","proof_hash":"ABCDEF00","proof_type":1,"signed":false,"timestamp":)" +
                std::to_string(kNow + 10) + R"(,"tx_hash":")" + anchorTx + R"(","valid":true})");
  EXPECT_EQ(Call("identity_getProofs", R"(["did:vlt:alice"])"),
            R"({"did":"did:vlt:alice","proof_count":1,"proofs":[{"anchor_tx":")" + anchorTx +
                R"(","block_height":2,"metadata":"","proof_hash":"abcdef)" + Zeros(58) +
                R"(","proof_type":1,"signed":false,"timestamp":)" + std::to_string(kNow + 10) +
                R"(,"tx_hash":")" + anchorTx + R"("}]})");
  // An unknown DID is not an error here: the list is simply empty.
  EXPECT_EQ(Call("identity_getProofs", R"(["did:vlt:nobody"])"),
            R"({"did":"did:vlt:nobody","proof_count":0,"proofs":[]})");

  // Metadata given as a string is carried byte for byte.
  ASSERT_NE(Call("chain_anchorProof", R"(["01",4,"did:vlt:alice","kyc <ok>"])").find("tx_hash"),
            std::string::npos);
  const std::vector<ledger::Transaction> later = Pending();
  ASSERT_EQ(later.size(), 1U);
  // Eight bytes, with the angle brackets as they were sent.
  EXPECT_EQ(std::get<ledger::ProofAnchor>(later[0].Data).Metadata, (ledger::Bytes{'k', 'y', 'c', ' ', '<', 'o', 'k', '>'}));
}

// Short name for building params: keys, hashes and signatures are sent as hex text.
std::string Hex(std::span<const uint8_t> b) { return HexLower(b); }

// Receipts of anchors at every position of a block whose last level is odd
// pass the offline check; the parameter checks and the missing proof read as
// chain_verifyProof's do.
TEST_F(MethodsTest, ProofReceiptsCheckOfflineAtEveryPosition) {
  EXPECT_EQ(Call("chain_getProofReceipt", "[]"), "error: invalid params: expected [proof_hash]");
  EXPECT_EQ(Call("chain_getProofReceipt", "[5]"), "error: invalid proof_hash");
  EXPECT_EQ(Call("chain_getProofReceipt", R"(["xyz"])"), "error: invalid proof_hash format");
  // chain_verifyProof answers a missing proof with a normal result whose "valid" is false. Here
  // the same words come as an error, since there is no receipt to return.
  EXPECT_EQ(Call("chain_getProofReceipt", R"(["ab"])"), "error: Proof not found on blockchain");

  // A malformed registered key, as the chain takes it: unsigned anchors of
  // that DID still have receipts that check.
  Call("identity_registerDID", R"(["did:vlt:r","00ff",0,"aa"])");
  blockchain::Miner(*chain_).MineBlock();
  // Four anchors plus the coinbase make five leaves. Five is odd, so the leaf at position 4 has no
  // partner on the first level of the tree, the case most easily got wrong.
  const std::vector<std::string> proofs = {"01", "02", "03", "04"};
  for (const std::string& proof : proofs) {
    now_ += 1;
    Call("chain_anchorProof", R"([")" + proof + R"(",0,"did:vlt:r"])");
  }
  blockchain::Miner(*chain_).MineBlock();  // block 2: a coinbase and four anchors
  std::vector<uint64_t> positions;
  for (const std::string& proof : proofs) {
    SCOPED_TRACE(proof);
    const std::string receipt = Call("chain_getProofReceipt", R"([")" + proof + R"("])");
    // The check is given the receipt text and neither the chain nor the database, so whatever it
    // needs to verify must be inside the receipt.
    Result<wallet::ReceiptFacts> facts = wallet::CheckReceipt(receipt, std::nullopt, std::nullopt);
    // Fatal, because facts is dereferenced right after.
    ASSERT_TRUE(facts.ok()) << facts.error().message() << "\n" << receipt;
    EXPECT_EQ(facts->height, 2U);
    EXPECT_EQ(facts->did, "did:vlt:r");
    EXPECT_EQ(facts->keyVersion, 1U);
    EXPECT_FALSE(facts->anchorSigned);
    EXPECT_FALSE(facts->producer);
    EXPECT_EQ(facts->proofHash, proof + Zeros(62));
    Result<json::Value> v = json::Parse(receipt);
    ASSERT_TRUE(v.ok());
    // Collected and not compared with the loop index: the order in which the miner places the
    // anchors is not assumed.
    positions.push_back(static_cast<uint64_t>(v->Find("position")->as_number()));
    EXPECT_EQ(json::Encode(*v->Find("seal")), "null");
    EXPECT_EQ(json::Encode(*v->Find("producers")), "null");
    // The identity part ties the anchor to the key in force: its type and bytes, the height it
    // counts from (block 1) and the transaction that registered it, whose hash is looked up in the
    // chain's registry.
    EXPECT_EQ(json::Encode(*v->Find("identity")),
              R"({"did":"did:vlt:r","key":"ml-dsa-44:00ff","key_from_height":1,"key_tx":")" +
                  ledger::HexHash(chain_->GetIdentityRegistry().GetDID("did:vlt:r").value()->RegistrationTxID) +
                  R"(","key_version":1})");
  }
  std::sort(positions.begin(), positions.end());
  // Position 0 belongs to the coinbase. Together the four values prove that a receipt was checked
  // for each place an anchor can take in this block.
  EXPECT_EQ(positions, (std::vector<uint64_t>{1, 2, 3, 4}));  // 4 is the last of an odd level
}

// Signed registrations and anchors: a valid signature (ML-DSA-44 and
// Ed25519 signers) is carried and shown as signed once mined; a signature by
// another key, or one that does not verify under the stated scheme
// (Falcon-512 included), is refused; a node that requires signatures refuses
// unsigned actions; a signature that does not verify inside a mined block
// reads as unsigned.
TEST_F(MethodsTest, SignedIdentityActions) {
  const TestKey ed = testutil::MakeEd25519Key(31);
  const TestKey ml = testutil::MakeMLDSAKey(32);
  const TestKey other = testutil::MakeEd25519Key(33);
  ledger::Hash32 doc{};
  doc.fill(0xd0);
  // Builds the five params of a signed registration. The key that is registered and the key that
  // signs are separate arguments, so passing two different ones makes a well-formed request with
  // the wrong signature.
  auto registration = [&](const std::string& did, const TestKey& key, const TestKey& signer) {
    const auto msg = ledger::RegistrationMessage(did, key.publicKey, doc);
    return "[\"" + did + "\",\"" + Hex(key.publicKey) + "\"," + std::to_string(key.keyType) +
           ",\"" + Hex(doc) + "\",\"" + Hex(signer.sign(msg)) + "\"]";
  };
  // Returns the member as JSON text, so a boolean reads as "true" or "false". When the member is
  // missing it returns the whole reply, which makes the failed comparison show what was actually
  // answered.
  auto field = [&](const std::string& text, std::string_view key) {
    Result<json::Value> v = json::Parse(text);
    EXPECT_TRUE(v.ok()) << text;
    const json::Value* f = v.ok() ? v->Find(key) : nullptr;
    return f != nullptr ? json::Encode(*f) : text;
  };

  EXPECT_EQ(field(Call("identity_registerDID", registration("did:vlt:ed", ed, ed)), "signed"),
            "true");
  EXPECT_EQ(field(Call("identity_registerDID", registration("did:vlt:ml", ml, ml)), "signed"),
            "true");
  ASSERT_EQ(Pending().size(), 2U);
  EXPECT_TRUE(Pending()[0].Signature.has_value());
  for (const auto& tx : Pending()) {
    // Both fields are cleared before hashing: TxHash because the hash is computed with it zeroed,
    // Signature because it is not covered. A signed and an unsigned copy of the same action
    // therefore share one hash.
    ledger::Transaction unsigned_ = tx;
    unsigned_.Signature.reset();
    unsigned_.TxHash = {};
    EXPECT_EQ(tx.TxHash, ledger::Hash(unsigned_)) << "the hash leaves the signature out";
  }
  // Registers one key with a signature made by another. The text after the prefix is left open and
  // shown on failure.
  const std::string forged = Call("identity_registerDID", registration("did:vlt:x", ed, other));
  EXPECT_EQ(forged.rfind("error: invalid signature: ", 0), 0U) << forged;
  // 1794 and 1332 hex digits are 897 and 666 bytes, the sizes of a Falcon-512 public key and
  // padded signature. The input passes the format checks and is refused when the signature itself
  // is judged.
  const std::string falcon =
      Call("identity_registerDID", R"(["did:vlt:f",")" + std::string(1794, 'a') + R"(",1,"00",")" +
                                       std::string(1332, 'b') + R"("])");
  EXPECT_EQ(falcon.rfind("error: invalid signature: ", 0), 0U) << falcon;
  // Three different texts for three stages: a signature that is not a string, one that is not hex,
  // and, above, one that does not verify.
  EXPECT_EQ(Call("identity_registerDID", R"(["did:vlt:x","00",2,"00",5])"),
            "error: invalid signature");
  EXPECT_EQ(Call("identity_registerDID", R"(["did:vlt:x","00",2,"00","xyz"])"),
            "error: invalid signature format");
  EXPECT_EQ(Pending().size(), 2U);
  // The anchors below are checked against the keys registered here, so the registrations have to
  // be in a block first.
  blockchain::Miner(*chain_).MineBlock();

  EXPECT_EQ(field(Call("identity_getDID", R"(["did:vlt:ed"])"), "signed"), "true");
  EXPECT_EQ(field(Call("identity_getDID", R"(["did:vlt:ml"])"), "signed"), "true");

  // Anchors signed by the DID's registered key.
  ledger::Hash32 proof{};
  proof.fill(0x77);
  // The proof type 3 appears both in the signed message and in the params. The two must stay
  // equal, or the signature would not match what the method checks.
  auto anchor = [&](const std::string& did, const TestKey& signer) {
    const auto msg = ledger::AnchorMessage(proof, 3, did);
    return "[\"" + Hex(proof) + "\",3,\"" + did + "\",\"audit 2026\",\"" + Hex(signer.sign(msg)) +
           "\"]";
  };
  EXPECT_EQ(field(Call("chain_anchorProof", anchor("did:vlt:ml", ml)), "signed"), "true");
  // did:vlt:ed is registered with the key of ed, so a signature by any other key must fail even
  // though that key is itself valid.
  const std::string wrongKey = Call("chain_anchorProof", anchor("did:vlt:ed", other));
  EXPECT_EQ(wrongKey.rfind("error: invalid signature: ", 0), 0U) << wrongKey;
  blockchain::Miner(*chain_).MineBlock();
  const std::string proofs = Call("identity_getProofs", R"(["did:vlt:ml"])");
  EXPECT_NE(proofs.find(R"("metadata":"audit 2026")"), std::string::npos) << proofs;
  EXPECT_NE(proofs.find(R"("signed":true)"), std::string::npos) << proofs;
  EXPECT_EQ(field(Call("chain_verifyProof", "[\"" + Hex(proof) + "\"]"), "signed"), "true");

  // A registration whose signature member does not verify, carried by a
  // block anyway (as a peer could send it): shown unsigned.
  ledger::Transaction bogus;
  bogus.Version = 1;
  bogus.Type = ledger::TxTypeIdentityRegister;
  bogus.Timestamp = kNow;
  // Filled by hand in the order of the struct's fields; the final 0 is the fee. Inputs and outputs
  // are given as present and empty, the same form the RPC method builds.
  bogus.Data = ledger::IdentityRegister{std::vector<ledger::TxInput>{},
                                        std::vector<ledger::TxOutput>{}, "did:vlt:bogus",
                                        ed.publicKey, ed.keyType, doc, 0};
  // Taken while TxHash is still zero, as hashing requires. Adding the signature afterwards does
  // not change it, since the hash leaves the signature out.
  bogus.TxHash = ledger::Hash(bogus);
  // 64 bytes is the length of an Ed25519 signature, so it has the right shape and fails on its
  // contents.
  bogus.Signature = ledger::Bytes(64, 1);
  // Added to the pool directly, because identity_registerDID would refuse this signature.
  ASSERT_TRUE(chain_->GetMempool().Add(bogus));
  blockchain::Miner(*chain_).MineBlock();
  // The registration still takes effect; what the bad signature costs it is the "signed" mark.
  EXPECT_EQ(field(Call("identity_getDID", R"(["did:vlt:bogus"])"), "found"), "true");
  EXPECT_EQ(field(Call("identity_getDID", R"(["did:vlt:bogus"])"), "signed"), "false");

  // A node that requires signatures.
  cfg_.RequireIdentitySignatures = true;
  EXPECT_EQ(Call("identity_registerDID", R"(["did:vlt:u","00",2,"00"])"),
            "error: signature required: this node refuses unsigned identity actions");
  // An explicit null is treated like a missing signature. The DID is a registered one, so the
  // refusal cannot come from the DID lookup.
  EXPECT_EQ(Call("chain_anchorProof", R"(["01",0,"did:vlt:ml","x",null])"),
            "error: signature required: this node refuses unsigned identity actions");
  // Signed actions still pass under this setting. The key already belongs to did:vlt:ed, and a
  // second DID may use it too.
  EXPECT_EQ(field(Call("identity_registerDID", registration("did:vlt:ed2", ed, ed)), "signed"),
            "true");
}

// The estimate from the pool: a rate that beats what fills the next blocks,
// nothing while they are not filled, and never below the relay floor.
TEST_F(MethodsTest, EstimateFee) {
  // Without a param the estimate is for one block, and an empty pool gives a rate of 0.
  EXPECT_EQ(Call("chain_estimateFee", "[]"),
            R"({"block_capacity":1000,"blocks":1,"fee_rate":0,"mempool_transactions":0})");
  const std::string invalid = "error: invalid blocks: expected a whole number from 1 to 20";
  // The number is cut before the range check: 0.5 becomes 0 and is refused, while 1.9 counts as 1
  // in the table below.
  for (const char* params : {R"(["1"])", "[0]", "[21]", "[-1]", "[0.5]", "[true]"}) {
    EXPECT_EQ(Call("chain_estimateFee", params), invalid) << params;
  }
  // With room for one transaction per block, a single pending transfer is enough to fill the next
  // block.
  cfg_.MaxBlockTransactions = 1;
  const ledger::Hash32 genesisCoinbase = (*chain_->GetBestBlock()->Transactions)[0].TxHash;
  const TestKey alice = MakeEd25519Key(22);
  const ledger::Transaction transfer =
      MakeTransfer({{genesisCoinbase, 0}}, {&miner_}, {PayTo(40 * kCoin, alice)}, kCoin);
  ASSERT_TRUE(chain_->SubmitTransaction(transfer).ok());
  // Same whole-number rate as chain_getMempool reports: the 1-coin fee divided by the encoded
  // size, rounded down.
  const uint64_t rate = kCoin / ledger::Encode(transfer).size();
  // One block holds one transaction and the pool has one, so a newcomer must beat it: rate + 1.
  // Two blocks hold two, which leaves a free place, so 0 is enough; the same goes for twenty.
  const struct {
    const char* params;
    uint64_t blocks;
    uint64_t feeRate;
  } cases[] = {{"null", 1, rate + 1}, {"[1]", 1, rate + 1}, {"[1.9]", 1, rate + 1},
               {"[2]", 2, 0}, {"[20]", 20, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(Call("chain_estimateFee", c.params),
              fmt::format(R"({{"block_capacity":1,"blocks":{},"fee_rate":{},"mempool_transactions":1}})",
                          c.blocks, c.feeRate))
        << c.params;
  }
  // The same question gave 0 a moment ago. The relay floor now lifts the answer to 7.
  cfg_.MinRelayFeeRate = 7;
  EXPECT_EQ(Call("chain_estimateFee", "[2]"),
            R"({"block_capacity":1,"blocks":2,"fee_rate":7,"mempool_transactions":1})");
}

TEST_F(MethodsTest, FullMempoolRefusesAndStaysUnchanged) {
  // Put straight into the registry so that chain_anchorProof gets past its DID check and reaches
  // the full pool. Otherwise it would stop at "DID not registered".
  ledger::DIDDocument doc;
  doc.DID = "did:vlt:bob";
  ASSERT_TRUE(chain_->GetIdentityRegistry().RegisterDID(doc).ok());
  // Fills the pool with bare entries that pay no fee. The index is spread over two bytes to give
  // each a hash of its own: i = 300 becomes 0x2c and 0x01. This stays unique for up to 65536
  // entries; a larger kMaxSize would need a third byte.
  for (int i = 0; i < blockchain::Mempool::kMaxSize; ++i) {
    ledger::Transaction tx;
    tx.Type = ledger::TxTypeIdentityRegister;
    tx.TxHash[0] = static_cast<uint8_t>(i);
    tx.TxHash[1] = static_cast<uint8_t>(i >> 8);
    ASSERT_TRUE(chain_->GetMempool().Add(tx));
  }
  // The refusal's words, then on a line of their own the pool's.
  const std::string full =
      "error: failed to add transaction to mempool (mempool full)\n"
      "mempool full: fee rate 0 below the lowest kept 0";
  // Equal is not enough: the new transaction's rate of 0 does not beat the lowest kept rate of 0,
  // so nothing is pushed out to make room.
  EXPECT_EQ(Call("identity_registerDID", R"(["did:vlt:late","",0,""])"), full);
  EXPECT_EQ(Call("chain_anchorProof", R"(["00",0,"did:vlt:bob"])"), full);
  EXPECT_EQ(chain_->GetMempool().Size(), blockchain::Mempool::kMaxSize);
}

}  // namespace
}  // namespace vlt::rpc
