// JSON-RPC against the real vltd over real HTTP, with the miner running:
// identities and proofs go through the mempool into blocks and are found
// afterwards (also after a restart); signed transfers move coins between
// ML-DSA-44 and Ed25519 keys; forged transfers are refused.

#include "common/test_keys.h"
#include "common/test_node.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "rpc/forms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlt {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::RpcReply;
using testutil::TestKey;
using testutil::TestNode;
using testutil::WaitUntil;

// Both tests talk to a node that keeps mining with a block time of 1, so the chain can move
// between two calls. A result that needs a block is therefore polled with WaitUntil, and this
// bound turns a stalled miner into a failure instead of a hang. Values that must belong to one
// height are accepted only when the height reads the same before and after. The helpers build the
// JSON parameters and unpack the replies, and each step spends or looks up what an earlier reply
// returned, so the order of steps matters.
constexpr auto kMiningTimeout = 30s;
// Amounts inside transactions are integers in the smallest unit, while the node reports balances
// as text with eight decimals: 20 * kCoin is 2,000,000,000 and shows as "20.00000000".
constexpr uint64_t kCoin = 100'000'000;

// Adds the quotes but escapes nothing, so it suits only text without quotes, backslashes or
// control characters, such as the hex, addresses and DIDs passed here.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Two lowercase digits per byte, high half first: 0xa7 gives "a7". The case matters, because the
// result is compared as text with what the node returns.
std::string HexOf(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// EXPECT_TRUE records a failure but does not stop the test, so undecodable text still needs a
// value to return: an empty byte string is handed to FillHash32 in that case.
ledger::Hash32 HashFromHex(const std::string& hex) {
  auto bytes = rpc::DecodeHex(hex);
  EXPECT_TRUE(bytes && bytes->size() == 32) << hex;
  return rpc::FillHash32(bytes ? *bytes : ledger::Bytes{});
}

// Makes a repeatable 32-byte value, 64 hex digits long, that is different for each seed. The sum
// wraps at 256: seed 9 starts with 9 * 31 + 1 = 280, stored as 24 (0x18), and the next byte is 31
// (0x1f).
std::string ProofHashHex(uint8_t seed) {
  std::vector<uint8_t> h(32);
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return HexOf(h);
}

// The encoded transaction goes in without Quoted, so the parameter is the JSON value itself and
// not a string that holds it.
RpcReply Submit(const TestNode& node, const ledger::Transaction& tx) {
  return node.Call("chain_submitTransaction", "[" + ledger::Encode(tx) + "]");
}

// The confirmed balance as the node formats it.
std::string Balance(const TestNode& node, const std::string& address) {
  return node.Call("chain_getBalance", "[" + Quoted(address) + "]").Str("confirmed");
}

struct Outpoint {
  ledger::Hash32 txHash;
  uint32_t index = 0;
};

// An error reply or a missing list gives an empty vector, not a failure, so callers assert the
// size before they index into the result.
std::vector<Outpoint> Utxos(const TestNode& node, const std::string& address) {
  std::vector<Outpoint> out;
  RpcReply r = node.Call("chain_getUtxos", "[" + Quoted(address) + "]");
  const json::Value* list = r.result.is_object() ? r.result.Find("utxos") : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& u : list->as_array()) {
    out.push_back({HashFromHex(u.Find("tx_hash")->as_string()),
                   static_cast<uint32_t>(u.Find("output_index")->as_number())});
  }
  return out;
}

TEST(RpcRoundTripTest, DIDsAndProofsAreMinedFoundAndSurviveARestart) {
  TestNode node({.extraConfig = "auto_mine: true\nblock_time: 1\nnetwork: testnet\n"});
  ASSERT_TRUE(node.Start()) << node.process()->Stderr();

  const TestKey key = testutil::MakeMLDSAKey(21);
  const std::string did = "did:vlt:e2e-alice";
  const std::string documentHash = ProofHashHex(9);
  // The third parameter selects the key type: the 0 sent here comes back as "ML-DSA-44" in the
  // reply.
  RpcReply reg = node.Call("identity_registerDID", "[" + Quoted(did) + "," +
                                                       Quoted(HexOf(key.publicKey)) + ",0," +
                                                       Quoted(documentHash) + "]");
  ASSERT_TRUE(reg.ok()) << reg.ErrorMessage();
  EXPECT_EQ(reg.Str("status"), "pending_confirmation");
  EXPECT_EQ(reg.Str("key_type"), "ML-DSA-44");
  const std::string regTx = reg.Str("tx_hash");

  RpcReply found;
  // The lambda writes to the outer variable, so once the wait succeeds `found` holds the very
  // reply that satisfied it and the checks below need no further call.
  ASSERT_TRUE(WaitUntil(
      [&] {
        found = node.Call("identity_getDID", "[" + Quoted(did) + "]");
        return found.result.is_object() && found.result.Find("found")->is_bool() &&
               found.result.Find("found")->as_bool();
      },
      kMiningTimeout));
  EXPECT_EQ(found.Str("registration_tx"), regTx);
  EXPECT_EQ(found.Str("public_key"), HexOf(key.publicKey));
  EXPECT_EQ(found.Str("document_hash"), documentHash);
  EXPECT_EQ(found.Str("key_type"), "ML-DSA-44");
  const double didHeight = found.Num("block_height");
  EXPECT_GE(didHeight, 1);
  // The height is read after the lookup and may have grown since, so it can serve only as an upper
  // bound.
  EXPECT_LE(didHeight, static_cast<double>(node.Height()));

  // Anchoring needs a registered DID.
  RpcReply orphan = node.Call("chain_anchorProof",
                              "[" + Quoted(ProofHashHex(1)) + ",1,\"did:vlt:nobody\"]");
  EXPECT_EQ(orphan.ErrorMessage(), "DID not registered: did:vlt:nobody");

  // Before its block the proof is unknown. A block mined between the anchor
  // and the check would make the check meaningless: then try another hash.
  std::string proofHash;
  std::string anchorTx;
  // Ten tries, seeds 2 to 11. Seed 1 already went into the refused anchor above.
  for (uint8_t attempt = 2; attempt < 12 && proofHash.empty(); ++attempt) {
    const std::string candidate = ProofHashHex(attempt);
    const uint64_t before = node.Height();
    RpcReply anchor = node.Call("chain_anchorProof",
                                "[" + Quoted(candidate) + ",1," + Quoted(did) + ",\"e2e\"]");
    ASSERT_TRUE(anchor.ok()) << anchor.ErrorMessage();
    RpcReply early = node.Call("chain_verifyProof", "[" + Quoted(candidate) + "]");
    // Equal heights before the anchor and after the check show that no block came between, so the
    // "not found" answer can be relied on.
    if (node.Height() != before) continue;
    ASSERT_TRUE(early.result.is_object());
    EXPECT_FALSE(early.result.Find("valid")->as_bool());
    EXPECT_EQ(early.Str("message"), "Proof not found on blockchain");
    EXPECT_TRUE(early.result.Find("block_height")->is_null());
    proofHash = candidate;
    anchorTx = anchor.Str("tx_hash");
  }
  ASSERT_FALSE(proofHash.empty()) << "a block was mined during every attempt";

  RpcReply verified;
  ASSERT_TRUE(WaitUntil(
      [&] {
        verified = node.Call("chain_verifyProof", "[" + Quoted(proofHash) + "]");
        return verified.result.is_object() && verified.result.Find("valid")->as_bool();
      },
      kMiningTimeout));
  EXPECT_EQ(verified.Str("tx_hash"), anchorTx);
  EXPECT_EQ(verified.Str("identity_did"), did);
  const double proofHeight = verified.Num("block_height");
  // The DID was already in a block when the anchor was submitted, so the proof cannot sit at a
  // lower height.
  ASSERT_GE(proofHeight, didHeight);
  // The block at that height really carries the anchor next to its coinbase.
  RpcReply block = node.Call("chain_getBlock", "[" + std::to_string(int(proofHeight)) + "]");
  EXPECT_GE(block.Num("tx_count"), 2);

  RpcReply proofs = node.Call("identity_getProofs", "[" + Quoted(did) + "]");
  ASSERT_EQ(proofs.Num("proof_count"), 1);
  const json::Value& entry = proofs.result.Find("proofs")->as_array().at(0);
  EXPECT_EQ(entry.Find("proof_hash")->as_string(), proofHash);
  EXPECT_EQ(entry.Find("anchor_tx")->as_string(), anchorTx);
  EXPECT_EQ(entry.Find("block_height")->as_number(), proofHeight);

  // The registry is rebuilt from the stored blocks on start-up.
  ASSERT_TRUE(node.Stop());
  ASSERT_TRUE(node.Start()) << node.process()->Stderr();
  // Mining resumes after the restart, but an entry stays at the height of the block that carries
  // it, so exact equality holds.
  EXPECT_EQ(node.Call("identity_getDID", "[" + Quoted(did) + "]").Num("block_height"), didHeight);
  EXPECT_EQ(node.Call("chain_verifyProof", "[" + Quoted(proofHash) + "]").Num("block_height"),
            proofHeight);
}

TEST(RpcRoundTripTest, SignedTransfersMoveCoinsAndForgeriesAreRefused) {
  const TestKey miner = testutil::MakeMLDSAKey(31);
  const TestKey ed = testutil::MakeEd25519Key(32);
  const TestKey third = testutil::MakeMLDSAKey(33);
  TestNode node({.minerAddress = miner.address,
                 .extraConfig = "auto_mine: true\nblock_time: 1\nnetwork: testnet\n"});
  ASSERT_TRUE(node.Start()) << node.process()->Stderr();
  // Genesis plus two blocks give the miner at least three outputs, which the size check on `mined`
  // below relies on.
  ASSERT_TRUE(node.WaitForHeight(2, kMiningTimeout));

  // The queries agree with each other at one height (mining goes on, so
  // read until two height readings enclose the others).
  ASSERT_TRUE(WaitUntil(
      [&] {
        const uint64_t h = node.Height();
        RpcReply info = node.Call("chain_getNetworkInfo");
        RpcReply tip = node.Call("chain_getBlock", "[" + std::to_string(h) + "]");
        RpcReply utxos = node.Call("chain_getUtxos", "[" + Quoted(miner.address) + "]");
        const std::string balance = Balance(node, miner.address);
        // This must come before the expectations: a failed EXPECT inside the lambda would fail the
        // test for good, even if a later poll succeeded.
        if (node.Height() != h) return false;
        EXPECT_EQ(info.Num("height"), static_cast<double>(h));
        EXPECT_EQ(info.Num("difficulty"), tip.Num("difficulty"));
        EXPECT_EQ(info.Str("network"), "testnet");
        EXPECT_EQ(tip.Num("height"), static_cast<double>(h));
        // Genesis and every mined block pay the miner 50 coins.
        EXPECT_EQ(utxos.Num("count"), static_cast<double>(h + 1));
        EXPECT_EQ(utxos.Str("total_amount"), balance);
        // At height 2 this is 50 * 3, so "150.00000000".
        EXPECT_EQ(balance, std::to_string(50 * (h + 1)) + ".00000000");
        return true;
      },
      kMiningTimeout));

  // Spend a mined ML-DSA-44 output to the Ed25519 key, change back.
  const std::vector<Outpoint> mined = Utxos(node, miner.address);
  ASSERT_GE(mined.size(), 3u);
  // The 50-coin input splits into 20 for the Ed25519 key, 29 in change and 1 left over, which is
  // the last argument.
  const ledger::Transaction pay = testutil::MakeTransfer(
      {{mined[0].txHash, mined[0].index}}, {&miner},
      {testutil::PayTo(20 * kCoin, ed), testutil::PayTo(29 * kCoin, miner)}, kCoin);
  RpcReply sent = Submit(node, pay);
  ASSERT_TRUE(sent.ok()) << sent.ErrorMessage();
  EXPECT_EQ(sent.Str("tx_hash"), ledger::HashString(pay));
  EXPECT_EQ(sent.Str("status"), "pending");
  EXPECT_EQ(sent.Str("message"), "Transaction accepted to mempool");
  ASSERT_TRUE(WaitUntil([&] { return Balance(node, ed.address) == "20.00000000"; },
                        kMiningTimeout));

  // The Ed25519 key spends what it received.
  const std::vector<Outpoint> edOwned = Utxos(node, ed.address);
  // One payment has reached this address, so exactly one output is expected, worth 20 coins. The
  // next transfer spends it as 15 + 4 + 1.
  ASSERT_EQ(edOwned.size(), 1u);
  const ledger::Transaction onward = testutil::MakeTransfer(
      {{edOwned[0].txHash, edOwned[0].index}}, {&ed},
      {testutil::PayTo(15 * kCoin, third), testutil::PayTo(4 * kCoin, ed)}, kCoin);
  RpcReply sent2 = Submit(node, onward);
  ASSERT_TRUE(sent2.ok()) << sent2.ErrorMessage();
  ASSERT_TRUE(WaitUntil([&] { return Balance(node, third.address) == "15.00000000"; },
                        kMiningTimeout));
  // No second wait is needed: the change is an output of the same transaction that just raised the
  // third key's balance.
  EXPECT_EQ(Balance(node, ed.address), "4.00000000");
  // Spent outputs are gone; a second spend of one is refused.
  RpcReply again = Submit(node, onward);
  EXPECT_THAT(again.ErrorMessage(), HasSubstr("references non-existent UTXO"));

  // Forgeries, each over an unspent mined output.
  struct Forgery {
    std::string name;
    // Called once, inside the loop below, and returns a freshly built transaction, so one case's
    // changes cannot leak into another.
    std::function<ledger::Transaction()> make;
    std::string message;
  };
  // The first payment spent mined[0], so this output is still the miner's and a refusal cannot be
  // put down to a spent input.
  const Outpoint victim = mined[1];
  auto honest = [&] {
    return testutil::MakeTransfer({{victim.txHash, victim.index}}, {&miner},
                                  {testutil::PayTo(10 * kCoin, ed)}, kCoin);
  };
  const std::vector<Forgery> forgeries = {
      {"outputs rewritten after signing",
       [&] {
         ledger::Transaction tx = honest();
         // The hash was fixed when the transfer was made, so changing an output now leaves the
         // stored hash stale.
         std::get<ledger::Transfer>(tx.Data).Outputs->at(0) = testutil::PayTo(40 * kCoin, third);
         return tx;
       },
       "transaction hash does not match its contents"},
      {"outputs rewritten and the hash recomputed",
       [&] {
         ledger::Transaction tx = honest();
         auto& transfer = std::get<ledger::Transfer>(tx.Data);
         transfer.Outputs->at(0) = testutil::PayTo(40 * kCoin, third);
         // The maker hash leaves the input signatures out: recompute it with
         // the old signature kept in place.
         auto sigs = *transfer.Inputs;
         // Seal also signs as the third key, but only its new hash is wanted. Putting the saved
         // inputs back restores the owner's signature, which was made over the old outputs, so the
         // hash check passes and the signature check fails.
         testutil::Seal(tx, {&third});
         *transfer.Inputs = sigs;
         return tx;
       },
       "invalid signature on input 0"},
      {"signed by a key that does not own the output",
       [&] {
         // Here hash and signature agree with each other; what gives it away is the public key,
         // which belongs to another address than the one the output pays.
         return testutil::MakeTransfer({{victim.txHash, victim.index}}, {&third},
                                       {testutil::PayTo(10 * kCoin, third)}, kCoin);
       },
       "input 0 public key does not match the spent output's address"},
  };
  for (const auto& f : forgeries) {
    SCOPED_TRACE(f.name);
    RpcReply r = Submit(node, f.make());
    // Falls back to 0 when the reply has no error object, so a forgery that was accepted shows up
    // as a failed comparison.
    EXPECT_EQ(r.error.is_object() ? r.error.Find("code")->as_number() : 0, -32603);
    EXPECT_EQ(r.ErrorMessage(), f.message);
  }
  // Nothing forged reached the mempool: the victim output is still unspent
  // after the next block.
  const uint64_t h = node.Height();
  ASSERT_TRUE(node.WaitForHeight(h + 1, kMiningTimeout));
  bool stillThere = false;
  for (const auto& u : Utxos(node, miner.address)) {
    stillThere |= u.txHash == victim.txHash && u.index == victim.index;
  }
  EXPECT_TRUE(stillThere);
  // Still only the 15 coins from the honest transfer; a forgery that got through would have added
  // 40 or 10.
  EXPECT_EQ(Balance(node, third.address), "15.00000000");
}

}  // namespace
}  // namespace vlt
