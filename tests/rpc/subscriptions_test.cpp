// The subscription hub fed with chain events by hand: what each kind of
// subscription is told (a branch switch included, which a single node
// cannot make), the pending batch, unsubscribing, the per-connection bound;
// and the table of chain_subscribe's params.

#include "common/test_node.h"
#include "json/reader.h"
#include "ledger/address.h"
#include "ledger/block.h"
#include "ledger/transaction.h"
#include "rpc/subscriptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vlt::rpc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Serves both as the filter of address subscriptions and as the payee in Paying, so the two match.
// It must be a well-formed address, because ParseSubscribeParams refuses others with "invalid
// address".
const std::string kAddress(testutil::kTestMinerAddress);

// What one client was handed, in order.
class Inbox {
 public:
  // The returned callback copies the text under the lock and then wakes any waiter, so the hub may
  // call it from a thread other than the test's.
  SubscriptionHub::Deliver Deliver() {
    return [this](std::shared_ptr<const std::string> text) {
      std::lock_guard lk(mu_);
      texts_.push_back(*text);
      cv_.notify_all();
    };
  }
  // Waits until `n` messages arrived (false after 5 s), then gives them all.
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock lk(mu_);
    // The result of the wait is not checked: after a timeout the caller gets the shorter list, and
    // its own comparison fails. The condition is "at least n", so messages beyond n that have
    // already arrived are returned too.
    cv_.wait_for(lk, 5s, [&] { return texts_.size() >= n; });
    return texts_;
  }
  // Does not wait, so it suits checks that nothing more has come. Callers first wait for some
  // later event, or let time pass, before they trust the count.
  std::vector<std::string> Now() {
    std::lock_guard lk(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

// Builds a transfer of 5 to the address, with no inputs and a fee of 1. The hash is not computed
// from the contents: each of its bytes is set to the tag, so a test can tell transactions apart
// and predict the hash text.
ledger::Transaction Paying(const std::string& address, uint8_t tag) {
  ledger::Transaction tx;
  tx.Type = ledger::TxTypeTransfer;
  ledger::TxOutput out;
  out.Amount = 5;
  out.ScriptPubKey = ledger::Bytes(address.begin(), address.end());
  tx.Data = ledger::Transfer{.Inputs = std::vector<ledger::TxInput>{},
                             .Outputs = std::vector<ledger::TxOutput>{out},
                             .Fee = 1};
  tx.TxHash.fill(tag);
  return tx;
}

// Everything in the header follows from the height and the transactions: height 4 gives time 1004
// and nonce 4. Two calls with the same arguments therefore give equal headers, and a test that
// needs rival blocks at one height must change one of them.
std::shared_ptr<const ledger::Block> BlockAt(uint64_t height,
                                             std::vector<ledger::Transaction> txs = {}) {
  auto b = std::make_shared<ledger::Block>();
  b->Header.Height = height;
  b->Header.Timestamp = 1000 + height;
  b->Header.Nonce = height;
  // The count has to be taken before the next line moves the transactions away.
  b->Header.TxCount = static_cast<uint32_t>(txs.size());
  b->Transactions = std::move(txs);
  return b;
}

// For params that are expected to be valid. ASSERT macros cannot be used in a function that
// returns a value, so the checks here are EXPECTs; refused params are tested through
// ParseSubscribeParams directly.
SubscriptionFilter Filter(const std::string& paramsJSON) {
  auto params = json::Parse(paramsJSON);
  EXPECT_TRUE(params.ok());
  auto f = ParseSubscribeParams(*params);
  EXPECT_TRUE(f.ok()) << f.error().message();
  return *f;
}

std::string Notification(const std::string& id, const std::string& result) {
  return NotificationText(id, result);
}

TEST(SubscribeParams, KindsAndFiltersTable) {
  struct Case {
    std::string params;
    std::string error;  // "" when accepted
  };
  // The rows cover a wrong outer shape, an unknown or wrongly cased kind, a filter where none is
  // allowed, and a missing or malformed filter. An explicit null filter counts as no filter. The
  // last DID has 1025 bytes, one more than the limit.
  const Case cases[] = {
      {R"(["newHeads"])", ""},
      {R"(["newHeads", null])", ""},
      {R"(["pendingTransactions"])", ""},
      {R"(["address", ")" + kAddress + R"("])", ""},
      {R"(["did", "did:vlt:alice"])", ""},
      {R"([])", "invalid params: expected [kind, filter?]"},
      {R"(null)", "invalid params: expected [kind, filter?]"},
      {R"({"kind":"newHeads"})", "invalid params: expected [kind, filter?]"},
      {R"([7])", "invalid params: kind must be one of newHeads, address, did, pendingTransactions"},
      {R"(["heads"])", "invalid params: unknown subscription kind \"heads\" (one of newHeads, "
                       "address, did, pendingTransactions)"},
      {R"(["NewHeads"])", "invalid params: unknown subscription kind \"NewHeads\" (one of "
                          "newHeads, address, did, pendingTransactions)"},
      {R"(["newHeads", "x"])", "invalid params: newHeads takes no filter"},
      {R"(["pendingTransactions", {}])", "invalid params: pendingTransactions takes no filter"},
      {R"(["address"])", "invalid params: address needs an address as its filter"},
      {R"(["address", 5])", "invalid params: address needs an address as its filter"},
      {R"(["address", "vlt1nope"])", "invalid params: invalid address: "},
      {R"(["did"])", "invalid params: did needs a DID as its filter"},
      {R"(["did", ""])", "invalid params: did needs a DID as its filter"},
      {R"(["did", ")" + std::string(1025, 'd') + R"("])",
       "invalid params: DID longer than 1024 bytes"},
  };
  for (const Case& c : cases) {
    // The label is cut to 80 characters so that the row with the 1025-byte DID does not flood the
    // failure output.
    SCOPED_TRACE(c.params.substr(0, 80));
    auto params = json::Parse(c.params);
    ASSERT_TRUE(params.ok());
    auto f = ParseSubscribeParams(*params);
    if (c.error.empty()) {
      EXPECT_TRUE(f.ok()) << f.error().message();
    } else {
      ASSERT_FALSE(f.ok());
      // Only the start is compared, because the message for a malformed address continues with a
      // detail that the table leaves out.
      EXPECT_THAT(f.error().message(), testing::StartsWith(c.error));
    }
  }
  auto addr = Filter(R"(["address", ")" + kAddress + R"("])");
  EXPECT_EQ(addr.kind, SubscriptionKind::Address);
  EXPECT_EQ(addr.address, kAddress);
  // The filter carries the address in two forms, the text as given and the program decoded from
  // it, and both must describe the same address.
  EXPECT_EQ(addr.keyHash, ledger::ParseAddress(kAddress)->Program);

  for (const char* bad : {"[]", "[1]", "null", "[null]"}) {
    auto u = ParseUnsubscribeParams(*json::Parse(bad));
    ASSERT_FALSE(u.ok()) << bad;
    EXPECT_EQ(u.error().message(), "invalid params: expected [subscription id]");
  }
  EXPECT_EQ(*ParseUnsubscribeParams(*json::Parse(R"(["0x1"])")), "0x1");
}

TEST(SubscriptionHub, HeadsAndAddressThroughABranchSwitch) {
  SubscriptionHub hub;
  Inbox heads, payee;
  // The hub tells clients apart by pointer, not by value. Both variables hold 0, but they are
  // separate objects with separate addresses, so they stand for two connections.
  const int client1 = 0, client2 = 0;
  auto h = hub.Subscribe(&client1, heads.Deliver(), Filter(R"(["newHeads"])"), 64);
  auto a = hub.Subscribe(&client2, payee.Deliver(), Filter(R"(["address", ")" + kAddress + R"("])"), 64);
  ASSERT_TRUE(h.ok() && a.ok());
  EXPECT_NE(*h, *a);

  const ledger::Transaction pay = Paying(kAddress, 0xab);
  const std::string txHash = ledger::HexHash(pay.TxHash);
  hub.TransactionAdmitted(std::make_shared<const ledger::Transaction>(pay));
  auto b1 = BlockAt(1);
  auto b2 = BlockAt(2, {pay});
  hub.BlockAppended(b1);
  hub.BlockAppended(b2);
  // The switch: 2 then 1 taken off, a branch of 1' and 2' applied.
  hub.BlocksRolledBack({b2, b1});
  // BlockAt would give these the same headers as the first branch's empty blocks, so the nonces
  // are changed to give the new branch its own hashes. The change comes before BlockAppended,
  // since from then on the hub shares the block. The const cast is allowed because BlockAt creates
  // the block as a non-const object.
  auto c1 = BlockAt(1);
  auto c2 = BlockAt(2);
  std::const_pointer_cast<ledger::Block>(c1)->Header.Nonce = 77;
  std::const_pointer_cast<ledger::Block>(c2)->Header.Nonce = 78;
  hub.BlockAppended(c1);
  hub.BlockAppended(c2);

  // Builds the exact text expected for an unsealed block. The comparison is on strings, so the
  // order of the keys matters, and there is no producer key.
  auto head = [&](const std::shared_ptr<const ledger::Block>& b) {
    return Notification(*h, R"({"hash":")" + ledger::HashString(*b) + R"(","height":)" +
                                std::to_string(b->Header.Height) + R"(,"time":)" +
                                std::to_string(b->Header.Timestamp) + R"(,"tx_count":)" +
                                std::to_string(b->Transactions->size()) + "}");
  };
  // The rollback is one message for the whole switch, not one per block. The blocks were handed
  // over from the tip down, 2 then 1, yet the heights are reported in ascending order as [1,2].
  EXPECT_EQ(heads.Wait(5), (std::vector<std::string>{
                               head(b1), head(b2), Notification(*h, R"({"rolled_back":[1,2]})"),
                               head(c1), head(c2)}));
  const std::string tx = R"({"tx":")" + txHash + R"(","status":)";
  // The payment was in b2 but is in neither block of the new branch, so the payee hears pending,
  // confirmed and rolled back, and no second confirmation.
  EXPECT_EQ(payee.Wait(3),
            (std::vector<std::string>{
                Notification(*a, tx + R"("pending"})"),
                Notification(*a, tx + R"("confirmed","height":2,"block":")" +
                                     ledger::HashString(*b2) + R"("})"),
                Notification(*a, tx + R"("rolled_back","height":2})")}));
  // Nothing for a transaction that pays someone else.
  hub.TransactionAdmitted(std::make_shared<const ledger::Transaction>(Paying("vlt1other", 1)));
  hub.BlockAppended(BlockAt(3));
  // Block 3 causes the sixth head. Waiting for it gives the hub time to deal with the earlier
  // payment to the other address before the payee's messages are counted.
  heads.Wait(6);
  EXPECT_EQ(payee.Now().size(), 3u);
}

TEST(SubscriptionHub, SealedHeadNamesItsProducerAndDidSeesAnchors) {
  SubscriptionHub hub;
  Inbox heads, did;
  const int c = 0;
  auto h = hub.Subscribe(&c, heads.Deliver(), Filter(R"(["newHeads"])"), 64);
  ASSERT_TRUE(h.ok());
  const int d = 0;
  auto s = hub.Subscribe(&d, did.Deliver(), Filter(R"(["did", "did:vlt:alice"])"), 64);
  ASSERT_TRUE(s.ok());

  // BlockAt returns a pointer to a const block, so the test copies the block in order to seal it
  // and fill in its transactions.
  auto sealed = std::make_shared<ledger::Block>(*BlockAt(4));
  sealed->Seal = ledger::BlockSeal{.Producer = 2, .Signature = {}};
  ledger::Transaction anchor;
  anchor.Type = ledger::TxTypeProofAnchor;
  ledger::ProofAnchor proof;
  proof.ProofHash = ledger::Hash32{};
  proof.ProofType = 1;
  proof.IdentityDID = "did:vlt:alice";
  anchor.Data = std::move(proof);
  anchor.TxHash.fill(0x11);
  ledger::Transaction reg;
  reg.Type = ledger::TxTypeIdentityRegister;
  ledger::IdentityRegister registration;
  // A second identity in the same block shows that the DID filter selects: this registration
  // counts in the head's tx_count, but the subscriber for alice must get only the anchor's
  // message.
  registration.DID = "did:vlt:bob";
  reg.Data = std::move(registration);
  reg.TxHash.fill(0x22);
  // The header's TxCount stays 0 from BlockAt(4), while the head below must say 2, so the reported
  // count has to come from the transaction list itself.
  sealed->Transactions = {anchor, reg};
  hub.BlockAppended(sealed);

  auto got = heads.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], HasSubstr(R"("height":4,"producer":2,"time":1004,"tx_count":2})"));
  auto d1 = did.Wait(1);
  ASSERT_EQ(d1.size(), 1u);
  EXPECT_THAT(d1[0], HasSubstr(R"("status":"confirmed","height":4,)"));
  // The 32-byte proof hash is written out as 64 hex digits.
  EXPECT_THAT(d1[0], HasSubstr(R"("did":"did:vlt:alice","event":"anchor","proof_hash":")" +
                               std::string(64, '0') + R"("})"));
}

TEST(SubscriptionHub, PendingHashesAreBatchedAndUnsubscribeStops) {
  SubscriptionHub hub(SubscriptionHub::Options{.pendingBatch = 1s});
  Inbox inbox;
  const int c = 0;
  auto p = hub.Subscribe(&c, inbox.Deliver(), Filter(R"(["pendingTransactions"])"), 64);
  ASSERT_TRUE(p.ok());
  // The first hash goes out at once (no batch was sent for a while); the
  // next ones within the interval wait and go out together.
  hub.TransactionAdmitted(std::make_shared<const ledger::Transaction>(Paying(kAddress, 1)));
  // The first message must have arrived before more hashes are admitted. Otherwise they could join
  // the first batch, and the second message would not hold exactly tags 2, 3 and 4.
  ASSERT_EQ(inbox.Wait(1).size(), 1u);
  for (uint8_t t = 2; t <= 4; ++t) {
    hub.TransactionAdmitted(std::make_shared<const ledger::Transaction>(Paying(kAddress, t)));
  }
  auto got = inbox.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  // The hash depends on the tag alone, so building the transaction again gives the same text as
  // the one that was admitted.
  auto hex = [](uint8_t t) { return std::string(ledger::HexHash(Paying(kAddress, t).TxHash)); };
  EXPECT_EQ(got[1], Notification(*p, R"({"transactions":[")" + hex(2) + R"(",")" + hex(3) +
                                         R"(",")" + hex(4) + R"("]})"));

  // Another client cannot end it; its owner can, once.
  const int stranger = 0;
  // Ending a subscription takes both its id and the client pointer that opened it. A refused
  // attempt leaves it in place, as the owner's success right after shows.
  EXPECT_FALSE(hub.Unsubscribe(&stranger, *p));
  EXPECT_TRUE(hub.Unsubscribe(&c, *p));
  EXPECT_FALSE(hub.Unsubscribe(&c, *p));
  EXPECT_EQ(hub.SubscriptionCount(), 0u);
  hub.TransactionAdmitted(std::make_shared<const ledger::Transaction>(Paying(kAddress, 9)));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(inbox.Now().size(), 2u);
}

TEST(SubscriptionHub, BoundPerClientAndDropClient) {
  SubscriptionHub hub;
  Inbox a, b;
  const int ca = 0, cb = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(hub.Subscribe(&ca, a.Deliver(), Filter(R"(["newHeads"])"), 3).ok());
  }
  // Three equal subscriptions already fill the limit of 3, since duplicates are counted separately
  // and not merged. The fourth is refused with an error that states the limit.
  auto over = hub.Subscribe(&ca, a.Deliver(), Filter(R"(["newHeads"])"), 3);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "too many subscriptions on this connection (at most 3)");
  // The bound is per client.
  ASSERT_TRUE(hub.Subscribe(&cb, b.Deliver(), Filter(R"(["newHeads"])"), 3).ok());
  // Removes all three of this client's subscriptions in one call, without their ids, and leaves
  // the other client's single one.
  hub.DropClient(&ca);
  EXPECT_EQ(hub.SubscriptionCount(), 1u);
  hub.BlockAppended(BlockAt(1));
  // Waiting for the remaining client first shows that the block was delivered, which gives meaning
  // to the empty inbox checked next.
  EXPECT_EQ(b.Wait(1).size(), 1u);
  EXPECT_TRUE(a.Now().empty());
  // A dropped client may subscribe again from zero.
  EXPECT_TRUE(hub.Subscribe(&ca, a.Deliver(), Filter(R"(["newHeads"])"), 3).ok());
}

}  // namespace
}  // namespace vlt::rpc
