// Coin selection, and transfers that the ledger's own validator accepts.

#include "wallet/transfer.h"

#include "json/reader.h"
#include "ledger/address.h"
#include "ledger/amount.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"
#include "ledger/validation.h"
#include "wallet/pending.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <numeric>
#include <string>

namespace vlt::wallet {
namespace {

using ::testing::HasSubstr;

ledger::Hash32 H(uint8_t b) {
  ledger::Hash32 h{};
  h.fill(b);
  return h;
}

Coin C(uint8_t hashByte, uint32_t index, uint64_t amount) {
  return Coin{H(hashByte), index, amount, "ML-DSA-44", 1};
}

std::vector<uint64_t> Amounts(const Selection& s) {
  std::vector<uint64_t> out;
  for (const Coin& c : s.coins) out.push_back(c.amount);
  return out;
}

TEST(SelectCoinsTest, PicksFewAndSmallCoins) {
  const std::vector<Coin> coins = {C(1, 0, 50), C(2, 0, 10), C(3, 0, 30), C(4, 0, 5)};
  struct Case {
    uint64_t target;
    std::vector<uint64_t> picked;  // nullopt-like: empty means none
  };
  const Case cases[] = {
      {1, {5}},             // the smallest coin that covers it alone
      {5, {5}},             // exact
      {6, {10}},
      {30, {30}},
      {31, {50}},
      {50, {50}},
      {51, {50, 30}},       // no single coin: largest first
      {90, {50, 30, 10}},
      {95, {50, 30, 10, 5}},
      {96, {}},             // more than everything
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::optional<Selection> s = SelectCoins(coins, c.target);
    if (c.picked.empty()) {
      EXPECT_FALSE(s.has_value());
      continue;
    }
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(Amounts(*s), c.picked);
    EXPECT_EQ(s->total, std::accumulate(c.picked.begin(), c.picked.end(), uint64_t{0}));
  }
  EXPECT_FALSE(SelectCoins({}, 1).has_value());
  // Equal amounts: a repeatable choice, by outpoint.
  std::optional<Selection> tie = SelectCoins({C(9, 1, 7), C(9, 0, 7), C(2, 5, 7)}, 7);
  ASSERT_TRUE(tie.has_value());
  EXPECT_EQ(tie->coins[0], C(2, 5, 7));
  // Coins whose sum would wrap 64 bits are not added up past it.
  EXPECT_FALSE(SelectCoins({C(1, 0, UINT64_MAX - 1), C(2, 0, UINT64_MAX - 1)}, UINT64_MAX)
                   .has_value());
}

// A UTXO set holding `coins` for `key`, as the node holds them.
std::unique_ptr<ledger::UTXOSet> SetFor(const keys::Key& key, const std::vector<Coin>& coins) {
  auto set = std::make_unique<ledger::UTXOSet>();
  for (const Coin& c : coins) {
    ledger::UTXO u;
    u.TxHash = c.txHash;
    u.OutputIndex = c.outputIndex;
    u.Amount = c.amount;
    u.ScriptPubKey = ledger::Bytes(key.address().begin(), key.address().end());
    u.KeyType = key.keyType();
    u.BlockHeight = 1;
    set->Add(std::move(u));
  }
  return set;
}

class BuildTransferTest : public ::testing::TestWithParam<uint8_t> {};

TEST_P(BuildTransferTest, ValidatesAsMadeAndAsANodeDecodesIt) {
  Result<keys::Key> key = keys::Key::Generate(GetParam());
  ASSERT_TRUE(key.ok());
  Result<keys::Key> other = keys::Key::Generate(ledger::KeyTypeEd25519);
  ASSERT_TRUE(other.ok());
  const std::vector<Coin> coins = {C(1, 0, 30 * ledger::kUnitsPerCoin), C(2, 3, 25 * ledger::kUnitsPerCoin)};
  auto set = SetFor(*key, coins);
  Selection sel{coins, 55 * ledger::kUnitsPerCoin};

  Result<ledger::Transaction> tx = BuildTransfer(
      *key, sel, {other->address(), 40 * ledger::kUnitsPerCoin + 1, 1000, 1764892800});
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  const auto& t = std::get<ledger::Transfer>(tx->Data);
  ASSERT_EQ(t.Outputs->size(), 2u);
  // The payment, with the recipient's key type; change back to the sender.
  EXPECT_EQ((*t.Outputs)[0].Amount, 40 * ledger::kUnitsPerCoin + 1);
  EXPECT_EQ((*t.Outputs)[0].KeyType, ledger::KeyTypeEd25519);
  EXPECT_EQ(std::string((*t.Outputs)[0].ScriptPubKey->begin(), (*t.Outputs)[0].ScriptPubKey->end()),
            other->address());
  EXPECT_EQ((*t.Outputs)[1].KeyType, key->keyType());
  EXPECT_EQ(std::string((*t.Outputs)[1].ScriptPubKey->begin(), (*t.Outputs)[1].ScriptPubKey->end()),
            key->address());
  // Inputs are exactly outputs + fee: nothing is left over to be lost.
  EXPECT_EQ((*t.Outputs)[0].Amount + (*t.Outputs)[1].Amount + t.Fee, 55 * ledger::kUnitsPerCoin);
  EXPECT_EQ(t.Fee, 1000u);

  Status local = ledger::Validate(*tx, *set);
  EXPECT_TRUE(local.ok()) << local.error().message();
  // What the node receives: the JSON form, decoded into a generic payload.
  Result<ledger::Transaction> wire = ledger::DecodeTransaction(ledger::Encode(*tx));
  ASSERT_TRUE(wire.ok());
  EXPECT_TRUE(std::holds_alternative<json::Value>(wire->Data));
  Status remote = ledger::Validate(*wire, *set);
  EXPECT_TRUE(remote.ok()) << remote.error().message();
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, BuildTransferTest,
                         ::testing::Values(ledger::KeyTypeMLDSA44, ledger::KeyTypeEd25519));

TEST(BuildTransferTest, NoChangeOutputWhenExact) {
  Result<keys::Key> key = keys::Key::Generate(ledger::KeyTypeEd25519);
  ASSERT_TRUE(key.ok());
  const std::vector<Coin> coins = {C(1, 0, 100)};
  auto set = SetFor(*key, coins);
  // A zero change output would make the transfer invalid.
  Result<ledger::Transaction> tx = BuildTransfer(*key, {coins, 100}, {key->address(), 90, 10, 5});
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  EXPECT_EQ(std::get<ledger::Transfer>(tx->Data).Outputs->size(), 1u);
  EXPECT_TRUE(ledger::Validate(*tx, *set).ok());
}

TEST(BuildTransferTest, RefusesBadRequests) {
  Result<keys::Key> key = keys::Key::Generate(ledger::KeyTypeEd25519);
  ASSERT_TRUE(key.ok());
  std::string badChecksum = key->address();
  badChecksum.back() = badChecksum.back() == 'q' ? 'p' : 'q';
  const Selection sel{{C(1, 0, 100)}, 100};
  // The request's fields rather than a nested TransferRequest: GCC 12 at -O3
  // takes the nested string for uninitialised when the table is destroyed.
  struct Case {
    std::string name;
    std::string to;
    uint64_t amount;
    uint64_t fee;
    std::string error;
  };
  const Case cases[] = {
      {"checksum", badChecksum, 10, 0, "bad address checksum"},
      {"not an address", "alice", 10, 0, "bad recipient address \"alice\""},
      {"zero amount", key->address(), 0, 0, "more than zero"},
      {"short", key->address(), 95, 6, "less than the 0.00000101 needed"},
      {"overflow", key->address(), UINT64_MAX, 1, "too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ledger::Transaction> tx =
        BuildTransfer(*key, sel, {.to = c.to, .amount = c.amount, .fee = c.fee, .timestamp = 5});
    ASSERT_FALSE(tx.ok());
    EXPECT_THAT(tx.error().message(), HasSubstr(c.error));
  }
}

// The fee for a rate, when the size a transaction takes depends on its fee.
TEST(FeeForRateTest, SettlesOnAFeeThatPaysTheRate) {
  const auto digits = [](uint64_t v) { return static_cast<size_t>(std::to_string(v).size()); };
  struct Case {
    std::string name;
    uint64_t rate;
    std::function<size_t(uint64_t)> size;
    uint64_t fee;  // expected; 0 with a non-empty error
    std::string error;
  };
  const Case cases[] = {
      {"rate 0 pays nothing", 0, [](uint64_t) { return size_t{800}; }, 0, ""},
      {"fixed size", 10, [](uint64_t) { return size_t{800}; }, 8000, ""},
      // 801 bytes at fee 0, 804 at 8010: a second round pays for the digits.
      {"the fee's digits grow it", 10, [&](uint64_t f) { return 800 + digits(f); }, 8040, ""},
      // Fewer change digits once a fee is taken: the first fee still pays.
      {"a fee that shrinks it", 3, [](uint64_t f) { return f == 0 ? size_t{900} : size_t{890}; },
       2700, ""},
      // Every 1500 units of fee take one more input of 500 bytes.
      {"more inputs", 2, [](uint64_t f) { return static_cast<size_t>(1000 + 500 * (f / 1500)); },
       4000, ""},
      {"beyond 64 bits", UINT64_MAX / 2, [](uint64_t) { return size_t{3}; }, 0, "does not fit"},
      {"never settles", 1, [](uint64_t f) { return static_cast<size_t>(f + 1); }, 0,
       "did not settle after 8 rounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> asked;
    Result<uint64_t> fee = FeeForRate(c.rate, [&](uint64_t f) -> Result<size_t> {
      asked.push_back(f);
      return c.size(f);
    });
    if (!c.error.empty()) {
      ASSERT_FALSE(fee.ok());
      EXPECT_THAT(fee.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(fee.ok()) << fee.error().message();
    EXPECT_EQ(*fee, c.fee);
    // The rate holds as a node rounds it, for the transaction last built.
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), *fee);
    EXPECT_GE(*fee / c.size(*fee), c.rate);
  }
  Result<uint64_t> failed = FeeForRate(3, [](uint64_t) -> Result<size_t> { return Error("no coins"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no coins");
}

// A real signed transfer: its encoded size at the fee found pays the rate.
TEST(FeeForRateTest, PaysTheRateForASignedTransfer) {
  Result<keys::Key> key = keys::Key::Generate(ledger::KeyTypeMLDSA44);
  ASSERT_TRUE(key.ok());
  const std::vector<Coin> coins = {C(1, 0, ledger::kUnitsPerCoin)};
  for (uint64_t rate : {1u, 7u, 1000u}) {
    SCOPED_TRACE(rate);
    Result<ledger::Transaction> tx = Error("not built");
    Result<uint64_t> fee = FeeForRate(rate, [&](uint64_t f) -> Result<size_t> {
      tx = BuildTransfer(*key, {coins, ledger::kUnitsPerCoin}, {key->address(), 5000, f, 1764892800});
      if (!tx.ok()) return tx.error();
      return ledger::Encode(*tx).size();
    });
    ASSERT_TRUE(fee.ok()) << fee.error().message();
    ASSERT_TRUE(tx.ok());
    const size_t size = ledger::Encode(*tx).size();
    EXPECT_EQ(std::get<ledger::Transfer>(tx->Data).Fee, *fee);
    EXPECT_GE(*fee / size, rate);
    // No more than a few bytes' worth above what the size asks.
    EXPECT_LE(*fee, rate * (size + 16));
  }
}

TEST(FeeForRateTest, AutoByDefaultWhenOverHalfABlockIsPending) {
  struct Case {
    uint64_t pending, capacity;
    bool automatic;
  };
  for (const Case& c : std::vector<Case>{
           {0, 1000, false}, {500, 1000, false}, {501, 1000, true}, {100000, 1000, true},
           {0, 1, false}, {1, 1, true}, {0, 0, false}, {2, 5, false}, {3, 5, true}}) {
    EXPECT_EQ(AutoFeeByDefault(c.pending, c.capacity), c.automatic)
        << c.pending << " pending, capacity " << c.capacity;
  }
}

TEST(BuildPaymentsTest, PaysEveryRecipientInOrderWithChangeLast) {
  Result<keys::Key> key = keys::Key::Generate(ledger::KeyTypeEd25519);
  Result<keys::Key> a = keys::Key::Generate(ledger::KeyTypeMLDSA44);
  Result<keys::Key> b = keys::Key::Generate(ledger::KeyTypeEd25519);
  ASSERT_TRUE(key.ok() && a.ok() && b.ok());
  const std::vector<Coin> coins = {C(1, 0, 1000), C(2, 1, 500)};
  auto set = SetFor(*key, coins);
  const std::vector<Payment> payments = {{a->address(), 300}, {b->address(), 200},
                                         {a->address(), 100}};
  Result<ledger::Transaction> tx = BuildPayments(*key, {coins, 1500}, payments, 50, 7);
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  const auto& outs = *std::get<ledger::Transfer>(tx->Data).Outputs;
  ASSERT_EQ(outs.size(), 4u);
  for (size_t i = 0; i < payments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outs[i].Amount, payments[i].amount);
    EXPECT_EQ(std::string(outs[i].ScriptPubKey->begin(), outs[i].ScriptPubKey->end()),
              payments[i].to);
  }
  // Each output carries its recipient's key type; the change is the rest.
  EXPECT_EQ(outs[0].KeyType, ledger::KeyTypeMLDSA44);
  EXPECT_EQ(outs[1].KeyType, ledger::KeyTypeEd25519);
  EXPECT_EQ(outs[3].Amount, 1500u - 600u - 50u);
  Status valid = ledger::Validate(*tx, *set);
  EXPECT_TRUE(valid.ok()) << valid.error().message();

  // A fault in any one payment is reported as for a single transfer.
  const std::vector<std::pair<std::vector<Payment>, std::string>> bad = {
      {{}, "at least one recipient"},
      {{{a->address(), 10}, {"bob", 10}}, "bad recipient address \"bob\""},
      {{{a->address(), 10}, {b->address(), 0}}, "more than zero"},
      {{{a->address(), 1000}, {b->address(), 501}}, "less than the"},
      {{{a->address(), UINT64_MAX}, {b->address(), 1}}, "too large"},
  };
  for (const auto& [pays, error] : bad) {
    SCOPED_TRACE(error);
    Result<ledger::Transaction> r = BuildPayments(*key, {coins, 1500}, pays, 0, 7);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr(error));
  }
}

TEST(CoinsFromUtxosTest, ReadsTheNodeAnswer) {
  auto result = json::Parse(R"({"address":"x","count":2,"total_amount":"1.50000000","utxos":[
    {"amount":"1.00000000","confirmations":3,"key_type":"ML-DSA-44","output_index":1,"spendable":true,
     "tx_hash":"0101010101010101010101010101010101010101010101010101010101010101"},
    {"amount":"0.50000000","confirmations":1,"key_type":"Ed25519","output_index":0,"spendable":true,
     "tx_hash":"0202020202020202020202020202020202020202020202020202020202020202"}]})");
  ASSERT_TRUE(result.ok());
  Result<std::vector<Coin>> coins = CoinsFromUtxos(*result);
  ASSERT_TRUE(coins.ok()) << coins.error().message();
  ASSERT_EQ(coins->size(), 2u);
  EXPECT_EQ((*coins)[0], (Coin{H(1), 1, 100000000, "ML-DSA-44", 3}));
  EXPECT_EQ((*coins)[1], (Coin{H(2), 0, 50000000, "Ed25519", 1}));

  auto none = json::Parse(R"({"count":0,"total_amount":"0.00000000","utxos":null})");
  EXPECT_TRUE(CoinsFromUtxos(*none)->empty());
  auto broken = json::Parse(R"({"utxos":[{"amount":1,"tx_hash":"01","output_index":0}]})");
  EXPECT_FALSE(CoinsFromUtxos(*broken).ok());
}

TEST(PendingJournalTest, RoundTripAndPruning) {
  const std::vector<PendingSpend> entries = {
      {H(7), {{H(1), 0}, {H(2), 4}}, 1000},
      {H(8), {{H(3), 1}}, 1000},
      {H(9), {{H(4), 0}}, 100},  // old
  };
  Result<std::vector<PendingSpend>> back = DecodePendingJournal(EncodePendingJournal(entries));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, entries);
  EXPECT_FALSE(DecodePendingJournal("{}").ok());

  // H(2):4 is gone (a block spent it), H(3):1 and H(4):0 are still unspent.
  const std::vector<Coin> unspent = {C(1, 0, 5), C(3, 1, 5), C(4, 0, 5)};
  const uint64_t now = 100 + kPendingLifetimeSeconds + 1;
  std::vector<PendingSpend> kept = PrunePending(entries, unspent, now);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].txHash, H(8));
  EXPECT_EQ(PendingOutpoints(kept), (std::set<Outpoint>{{H(3), 1}}));
}

// What the node holds decides each entry: in a block it leaves, held by
// nothing it is marked dropped (and its outputs freed), pending it stays;
// an unanswered lookup changes nothing.
TEST(PendingJournalTest, RefreshMarksWhatTheNodeDropped) {
  const std::vector<PendingSpend> entries = {
      {H(7), {{H(1), 0}}, 1000, false},  // still pending
      {H(8), {{H(2), 0}}, 1000, false},  // evicted
      {H(9), {{H(3), 0}}, 1000, false},  // in a block
      {H(10), {{H(4), 0}}, 1000, true},  // taken back by the node
      {H(11), {{H(5), 0}}, 1000, true},  // the node did not answer
  };
  const std::map<ledger::Hash32, NodeHolds> node = {{H(7), NodeHolds::kPending},
                                                    {H(8), NodeHolds::kNothing},
                                                    {H(9), NodeHolds::kInBlock},
                                                    {H(10), NodeHolds::kPending}};
  std::vector<PendingSpend> refreshed = entries;
  EXPECT_TRUE(RefreshPending(&refreshed, [&](const ledger::Hash32& h) -> std::optional<NodeHolds> {
    auto it = node.find(h);
    if (it == node.end()) return std::nullopt;
    return it->second;
  }));
  const std::vector<PendingSpend> expected = {
      {H(7), {{H(1), 0}}, 1000, false},
      {H(8), {{H(2), 0}}, 1000, true},
      {H(10), {{H(4), 0}}, 1000, false},
      {H(11), {{H(5), 0}}, 1000, true},
  };
  EXPECT_EQ(refreshed, expected);
  // Dropped entries hold no outputs back, and the mark survives the file.
  EXPECT_EQ(PendingOutpoints(refreshed), (std::set<Outpoint>{{H(1), 0}, {H(4), 0}}));
  Result<std::vector<PendingSpend>> back = DecodePendingJournal(EncodePendingJournal(refreshed));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, refreshed);
  // Asked again with the same answers, nothing changes.
  EXPECT_FALSE(RefreshPending(&refreshed, [&](const ledger::Hash32& h) -> std::optional<NodeHolds> {
    auto it = node.find(h);
    if (it == node.end()) return std::nullopt;
    return it->second;
  }));
}

}  // namespace
}  // namespace vlt::wallet
