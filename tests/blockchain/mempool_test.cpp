#include "blockchain/mempool.h"

#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace vlt::blockchain {
namespace {

using ledger::Hash32;
using ledger::Transaction;

Hash32 H(uint64_t n) {
  Hash32 h{};
  for (int i = 0; i < 8; ++i) h[i] = static_cast<uint8_t>(n >> (8 * i));
  return h;
}

uint64_t N(const Hash32& h) {
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(h[i]) << (8 * i);
  return n;
}

// A transaction whose Timestamp tells copies of different versions apart.
Transaction Tx(uint64_t n, uint64_t version = 1) {
  Transaction tx;
  tx.Type = ledger::TxTypeTransfer;
  tx.Timestamp = version;
  tx.TxHash = H(n);
  return tx;
}

void Fill(Mempool& pool, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) ASSERT_TRUE(pool.Add(Tx(i)));
}

// With every fee 0, a full pool keeps what it has: a newcomer's rate does
// not beat the lowest kept. A replacement is judged as if the entry it
// replaces were gone, so it fits in that entry's place.
TEST(Mempool, AFullPoolOfEqualRatesKeepsWhatItHas) {
  Mempool pool(MempoolLimits{.maxCount = 10000});
  Fill(pool, 10000 - 1);
  ASSERT_EQ(pool.Size(), 9999);

  EXPECT_TRUE(pool.Add(Tx(20000)));  // the 10000th
  EXPECT_EQ(pool.Size(), 10000);

  const Status refused = pool.Admit(Tx(30000));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "mempool full: fee rate 0 below the lowest kept 0");
  EXPECT_TRUE(Mempool::IsFull(refused));
  EXPECT_EQ(pool.Size(), 10000);
  EXPECT_FALSE(pool.Find(H(30000)));

  EXPECT_TRUE(pool.Add(Tx(5, 2)));  // a replacement of a pending hash
  EXPECT_EQ(pool.Size(), 10000);
  EXPECT_EQ(pool.Find(H(5))->Timestamp, 2u);
  EXPECT_EQ(pool.Evictions(), 0u);

  pool.Remove(H(7));
  EXPECT_TRUE(pool.Add(Tx(30000)));
  EXPECT_EQ(pool.Size(), 10000);
}

TEST(Mempool, SameHashReplacesWhenNotFull) {
  Mempool pool;
  Fill(pool, 3);
  EXPECT_TRUE(pool.Add(Tx(1, 2)));
  EXPECT_EQ(pool.Size(), 3);
  auto all = pool.GetTransactions(10);
  ASSERT_EQ(all.size(), 3u);
  for (const Transaction& tx : all) EXPECT_EQ(tx.Timestamp, N(tx.TxHash) == 1 ? 2u : 1u);
}

TEST(Mempool, RemoveOnlyTheGivenHash) {
  Mempool pool;
  Fill(pool, 3);
  pool.Remove(H(99));
  EXPECT_EQ(pool.Size(), 3);
  pool.Remove(H(1));
  pool.Remove(H(1));
  EXPECT_EQ(pool.Size(), 2);
  for (const Transaction& tx : pool.GetTransactions(10)) EXPECT_NE(N(tx.TxHash), 1u);
}

TEST(Mempool, GetTransactionsBounds) {
  struct Case {
    uint64_t pending;
    int n;
    size_t want;
  };
  const Case cases[] = {
      {0, 5, 0},       {5, -1, 0},   {5, 0, 0},        {5, 1, 1},   {5, 5, 5},
      {5, 1000, 5},    {1500, 1000, 1000}, {1500, 1500, 1500}, {1500, 2000, 1500},
  };
  for (const Case& c : cases) {
    Mempool pool;
    Fill(pool, c.pending);
    auto got = pool.GetTransactions(c.n);
    EXPECT_EQ(got.size(), c.want) << c.pending << " pending, n=" << c.n;
    std::set<uint64_t> distinct;
    for (const Transaction& tx : got) {
      EXPECT_LT(N(tx.TxHash), c.pending);
      distinct.insert(N(tx.TxHash));
    }
    EXPECT_EQ(distinct.size(), got.size()) << c.pending << " pending, n=" << c.n;
    EXPECT_EQ(pool.Size(), static_cast<int>(c.pending)) << "nothing is removed";
  }
}

TEST(Mempool, CopiesInAndOut) {
  Mempool pool;
  Transaction tx = Tx(1);
  ASSERT_TRUE(pool.Add(tx));
  tx.Timestamp = 99;
  auto first = pool.GetTransactions(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Timestamp, 1u);
  first[0].Timestamp = 42;
  EXPECT_EQ(pool.GetTransactions(1)[0].Timestamp, 1u);
}

// Adders, removers and readers at once. Each adder owns a range of hashes
// and removes the even ones again, so the final content is known.
TEST(Mempool, ConcurrentUse) {
  Mempool pool;
  constexpr int kThreads = 4;
  constexpr uint64_t kPerThread = 2000;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> readerErrors{0};

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&pool, t] {
      const uint64_t base = static_cast<uint64_t>(t) * kPerThread;
      for (uint64_t i = 0; i < kPerThread; ++i) {
        pool.Add(Tx(base + i, base + i));
        if (i % 2 == 1) pool.Remove(H(base + i - 1));
      }
    });
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        for (const Transaction& tx : pool.GetTransactions(1000)) {
          if (tx.Timestamp != N(tx.TxHash)) readerErrors.fetch_add(1);
        }
        int size = pool.Size();
        if (size < 0 || size > Mempool::kMaxSize) readerErrors.fetch_add(1);
      }
    });
  }
  for (auto& w : writers) w.join();
  stop.store(true);
  for (auto& r : readers) r.join();

  EXPECT_EQ(readerErrors.load(), 0u);
  EXPECT_EQ(pool.Size(), static_cast<int>(kThreads * kPerThread / 2));
  for (const Transaction& tx : pool.GetTransactions(Mempool::kMaxSize)) {
    EXPECT_EQ(N(tx.TxHash) % 2, 1u);
  }
}

}  // namespace
}  // namespace vlt::blockchain

namespace vlt::blockchain {
namespace {

// A transfer spending the given outpoints, named by `n`, declaring `fee`.
ledger::Transaction Spending(uint64_t n, std::vector<std::pair<uint64_t, uint32_t>> outpoints,
                             uint64_t fee = 0) {
  ledger::Transfer t;
  t.Inputs.emplace();
  for (const auto& [prev, index] : outpoints) {
    ledger::TxInput in;
    in.PrevTxHash = H(prev);
    in.OutputIndex = index;
    t.Inputs->push_back(in);
  }
  t.Outputs.emplace();
  t.Fee = fee;
  ledger::Transaction tx;
  tx.Version = 1;
  tx.Type = ledger::TxTypeTransfer;
  tx.Timestamp = 1;
  tx.Data = std::move(t);
  tx.TxHash = H(n);
  return tx;
}

TEST(Mempool, AnOutputIsSpentByOnePendingTransactionOnly) {
  Mempool pool;
  ASSERT_TRUE(pool.Admit(Spending(1, {{100, 0}, {100, 1}})).ok());
  struct Case {
    const char* name;
    ledger::Transaction tx;
    std::string error;  // empty: admitted
  };
  const Case cases[] = {
      {"same output", Spending(2, {{100, 1}}), "input already spent by pending transaction " + ledger::HexHash(H(1))},
      {"one of several inputs", Spending(3, {{200, 0}, {100, 0}}),
       "input already spent by pending transaction " + ledger::HexHash(H(1))},
      {"other index of the same transaction", Spending(4, {{100, 2}}), ""},
      {"the pending one again (replacement)", Spending(1, {{100, 0}}), ""},
  };
  for (const Case& c : cases) {
    Status st = pool.Admit(c.tx);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
  EXPECT_EQ(pool.Size(), 2);
  // The replacement released {100,1}: it can be spent now.
  EXPECT_TRUE(pool.Admit(Spending(5, {{100, 1}})).ok());
  pool.Remove(H(5));
  EXPECT_TRUE(pool.Admit(Spending(6, {{100, 1}})).ok());
}

// The same with the block's payloads read by the pool itself, handed over
// as the chain read them, and handed over as a list of the wrong length
// (ignored).
TEST(Mempool, ABlockTakesWhatItCarriesAndWhatItMadeUnspendable) {
  enum class Given { None, Payloads, WrongLength };
  for (Given given : {Given::None, Given::Payloads, Given::WrongLength}) {
    SCOPED_TRACE(static_cast<int>(given));
    Mempool pool;
    ASSERT_TRUE(pool.Admit(Spending(1, {{100, 0}})).ok());
    ASSERT_TRUE(pool.Admit(Spending(2, {{100, 1}})).ok());
    ASSERT_TRUE(pool.Admit(Spending(3, {{300, 0}})).ok());
    ledger::Block block;
    // Carries 1 itself and another transaction spending 2's input.
    block.Transactions =
        std::vector<ledger::Transaction>{Spending(1, {{100, 0}}), Spending(9, {{100, 1}})};
    std::vector<std::optional<ledger::TypedRecord>> payloads = ledger::TypedPayloads(block);
    if (given == Given::WrongLength) payloads.pop_back();
    const auto evicted =
        given == Given::None ? pool.RemoveForBlock(block) : pool.RemoveForBlock(block, nullptr, payloads);
    EXPECT_EQ(evicted, std::vector<Hash32>{H(2)});
    EXPECT_EQ(pool.Size(), 1);
    EXPECT_EQ(N(pool.GetTransactions(5).at(0).TxHash), 3u);
    // Their outputs are free in the pool again (the ledger decides the rest).
    EXPECT_TRUE(pool.Admit(Spending(7, {{100, 1}})).ok());
  }
}

// Pending transactions come out oldest first, whatever their hashes: a
// replacement goes to the back, a removal leaves the others in order.
TEST(Mempool, HandsOutTheOldestFirst) {
  Mempool pool;
  const uint64_t admitted[] = {900, 3, 77, 12, 500, 1};
  for (uint64_t n : admitted) ASSERT_TRUE(pool.Add(Tx(n)));
  ASSERT_TRUE(pool.Add(Tx(77, 2)));  // replaced: now the newest
  pool.Remove(H(12));
  const std::vector<uint64_t> want = {900, 3, 500, 1, 77};

  std::vector<uint64_t> copied;
  for (const Transaction& tx : pool.GetTransactions(10)) copied.push_back(N(tx.TxHash));
  EXPECT_EQ(copied, want);
  std::vector<uint64_t> pending;
  for (const auto& p : pool.GetPending(10)) pending.push_back(N(p.tx->TxHash));
  EXPECT_EQ(pending, want);
  std::vector<uint64_t> visited;
  pool.Visit([&](const Transaction& tx) { visited.push_back(N(tx.TxHash)); });
  EXPECT_EQ(visited, want);
  // A bound takes the oldest ones.
  std::vector<uint64_t> firstTwo;
  for (const auto& p : pool.GetPending(2)) firstTwo.push_back(N(p.tx->TxHash));
  EXPECT_EQ(firstTwo, (std::vector<uint64_t>{900, 3}));
}

// A block carrying pending and unknown transactions: the pending ones leave
// by hash, an unknown one evicts the pending transaction that spends the
// same output, every removed entry is handed over, the order of what stays
// is kept, and the bytes add up.
TEST(Mempool, ABlockOfPendingAndUnknownTransactions) {
  Mempool pool;
  for (uint64_t n = 1; n <= 6; ++n) ASSERT_TRUE(pool.Admit(Spending(n, {{100 + n, 0}})).ok());
  ledger::Block block;
  block.Transactions = std::vector<ledger::Transaction>{
      Tx(50),                                // no payload: a coinbase-like stranger
      Spending(2, {{102, 0}}),               // pending
      Spending(60, {{104, 0}, {999, 1}}),    // unknown, spends 4's input
      Spending(5, {{105, 0}}),               // pending
  };
  // The removed entries handed over, for the caller to free.
  std::vector<std::shared_ptr<const Transaction>> released;
  EXPECT_EQ(pool.RemoveForBlock(block, &released), std::vector<Hash32>{H(4)});
  std::set<uint64_t> handed;
  for (const auto& tx : released) handed.insert(N(tx->TxHash));
  EXPECT_EQ(handed, (std::set<uint64_t>{2, 4, 5}));
  std::vector<uint64_t> left;
  for (const auto& p : pool.GetPending(10)) left.push_back(N(p.tx->TxHash));
  EXPECT_EQ(left, (std::vector<uint64_t>{1, 3, 6}));
  size_t bytes = 0;
  for (uint64_t n : {1, 3, 6}) bytes += ledger::Encode(Spending(n, {{100 + n, 0}})).size();
  EXPECT_EQ(pool.Bytes(), bytes);
  // The outputs the removed transactions spent are free in the pool again.
  for (uint64_t n : {2, 4, 5}) EXPECT_TRUE(pool.Admit(Spending(70 + n, {{100 + n, 0}})).ok()) << n;
}

TEST(Mempool, TheByteBoundRefusesWhatWouldPassIt) {
  const size_t one = ledger::Encode(Tx(1)).size();
  Mempool pool(MempoolLimits{.maxCount = 100, .maxBytes = 3 * one});
  Fill(pool, 3);
  EXPECT_EQ(pool.Bytes(), 3 * one);
  EXPECT_EQ(pool.Admit(Tx(4)).error().message(), "mempool full: fee rate 0 below the lowest kept 0");
  EXPECT_TRUE(pool.Add(Tx(2, 3)));  // a replacement of the same size fits
  pool.Remove(H(0));
  EXPECT_TRUE(pool.Add(Tx(4)));
  EXPECT_EQ(pool.Size(), 3);
}

}  // namespace
}  // namespace vlt::blockchain

// Ranking by fee rate.
namespace vlt::blockchain {
namespace {

// A transfer named `n` spending outputs 0.. of transaction 1000 + n (one
// per input), whose declared fee gives exactly `rate` base units per encoded
// byte.
ledger::Transaction Paying(uint64_t n, uint64_t rate, uint32_t inputs = 1) {
  std::vector<std::pair<uint64_t, uint32_t>> outpoints;
  for (uint32_t i = 0; i < inputs; ++i) outpoints.emplace_back(1000 + n, i);
  ledger::Transaction tx = Spending(n, outpoints);
  for (size_t bytes = ledger::Encode(tx).size();;) {
    std::get<ledger::Transfer>(tx.Data).Fee = rate * bytes;
    const size_t now = ledger::Encode(tx).size();
    if (now == bytes) return tx;
    bytes = now;
  }
}

size_t BytesOf(uint64_t n, uint64_t rate, uint32_t inputs = 1) {
  return ledger::Encode(Paying(n, rate, inputs)).size();
}

std::vector<uint64_t> Ranked(const Mempool& pool) {
  std::vector<uint64_t> out;
  for (const auto& p : pool.GetPending(1000)) out.push_back(N(p.tx->TxHash));
  return out;
}

TEST(MempoolFees, Cases) {
  struct Admission {
    uint64_t n;
    uint64_t rate;
    uint32_t inputs = 1;
  };
  struct Case {
    const char* name;
    MempoolLimits limits;
    std::vector<Admission> before;  // each admitted
    Admission last;
    std::string error;              // empty: admitted
    std::vector<uint64_t> ranked;   // what GetPending gives afterwards
    std::vector<uint64_t> evicted;  // by the last admission
  };
  // Room for three transfers paying up to 99 per byte (sizes differ by the
  // digits of their fees); exactly the room of 1, 2 and 3 at rates 2, 3
  // and 99, where a transfer of two inputs needs the room of the lowest two.
  const size_t three = 3 * BytesOf(1, 99);
  const size_t exact = BytesOf(1, 2) + BytesOf(2, 3) + BytesOf(3, 99);
  ASSERT_GT(BytesOf(4, 50, 2), BytesOf(1, 2));
  ASSERT_LE(BytesOf(4, 50, 2), BytesOf(1, 2) + BytesOf(2, 3));
  const size_t exactWith60 = BytesOf(1, 2) + BytesOf(2, 60) + BytesOf(3, 99);
  const Case cases[] = {
      {"rank: highest rate first, equal rates by admission", {},
       {{1, 5}, {2, 9}, {3, 5}, {4, 0}, {5, 9}}, {6, 7}, "", {2, 5, 6, 1, 3, 4}, {}},
      {"a full pool evicts the lowest for a better rate", {.maxCount = 3},
       {{1, 5}, {2, 9}, {3, 4}}, {4, 6}, "", {2, 4, 1}, {3}},
      {"of equal lowest rates the newest goes first", {.maxCount = 3},
       {{1, 4}, {2, 9}, {3, 4}}, {4, 6}, "", {2, 4, 1}, {3}},
      {"an equal rate does not beat the lowest", {.maxCount = 3},
       {{1, 5}, {2, 9}, {3, 4}}, {4, 4}, "mempool full: fee rate 4 below the lowest kept 4",
       {2, 1, 3}, {}},
      {"a lower rate is refused", {.maxCount = 3},
       {{1, 5}, {2, 9}, {3, 4}}, {4, 1}, "mempool full: fee rate 1 below the lowest kept 4",
       {2, 1, 3}, {}},
      {"the byte bound evicts the lowest", {.maxCount = 10, .maxBytes = three},
       {{1, 2}, {2, 3}, {3, 99}}, {4, 50}, "", {3, 4, 2}, {1}},
      {"the byte bound evicts as many as it takes", {.maxCount = 10, .maxBytes = exact},
       {{1, 2}, {2, 3}, {3, 99}}, {4, 50, 2}, "", {3, 4}, {1, 2}},
      {"refused, evicting nothing, when one it needs gone pays as much",
       {.maxCount = 10, .maxBytes = exactWith60},
       {{1, 2}, {2, 60}, {3, 99}}, {4, 50, 2}, "mempool full: fee rate 50 below the lowest kept 60",
       {3, 2, 1}, {}},
      {"below the relay floor", {.minFeeRate = 3},
       {{1, 3}}, {2, 2}, "fee rate 2 below the minimum relay fee rate 3", {1}, {}},
      {"at the relay floor", {.minFeeRate = 3}, {{1, 3}}, {2, 3}, "", {1, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mempool pool(c.limits);
    for (const Admission& a : c.before) {
      ASSERT_TRUE(pool.Admit(Paying(a.n, a.rate, a.inputs)).ok()) << a.n;
    }
    Mempool::Admission admission;
    const Status st = pool.Admit(Paying(c.last.n, c.last.rate, c.last.inputs), false, &admission);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(Ranked(pool), c.ranked);
    std::vector<uint64_t> evicted;
    for (const auto& h : admission.evicted) evicted.push_back(N(h));
    EXPECT_EQ(evicted, c.evicted);
    EXPECT_EQ(pool.Evictions(), c.evicted.size());
    // The rates come out in rank order too.
    std::vector<uint64_t> rates = pool.Rates(100);
    EXPECT_TRUE(std::is_sorted(rates.rbegin(), rates.rend()));
    EXPECT_EQ(rates.size(), c.ranked.size());
  }
}

// The pool's fee total stays within 64 bits: a fee that would take it past
// is refused, whatever the room, and nothing wraps.
TEST(MempoolFees, AFeeTotalPast64BitsIsRefused) {
  Mempool pool;
  ASSERT_TRUE(pool.Admit(Spending(1, {{100, 0}}, UINT64_MAX - 5)).ok());
  const Status st = pool.Admit(Spending(2, {{101, 0}}, 6));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "fee 6 would take the mempool's fee total past 64 bits");
  EXPECT_EQ(pool.Size(), 1);
  EXPECT_TRUE(pool.Admit(Spending(3, {{102, 0}}, 5)).ok());
  // Replacing the big one frees its share of the total.
  EXPECT_TRUE(pool.Admit(Spending(1, {{100, 0}}, 7)).ok());
  EXPECT_TRUE(pool.Admit(Spending(2, {{101, 0}}, 6)).ok());
  uint64_t total = 0;
  for (const auto& p : pool.GetPending(10)) total += p.fee;
  EXPECT_EQ(total, 18u);
}

// What a block carried, as the estimate reads it back: how many
// transactions besides the coinbase and the lowest rate among the pending
// ones, for the last Mempool::kRecentBlocks blocks.
TEST(MempoolFees, RemembersTheLowestRateOfRecentBlocks) {
  Mempool pool;
  for (uint64_t n = 1; n <= 4; ++n) ASSERT_TRUE(pool.Admit(Paying(n, 10 * n)).ok());
  ledger::Block block;
  block.Transactions = std::vector<ledger::Transaction>{Tx(50), Paying(3, 30), Paying(2, 20),
                                                        Spending(99, {{7, 7}})};
  block.Transactions->front().Type = ledger::TxTypeCoinbase;
  pool.RemoveForBlock(block);
  ledger::Block strangers;
  strangers.Transactions = std::vector<ledger::Transaction>{Spending(98, {{8, 8}})};
  for (size_t i = 0; i < Mempool::kRecentBlocks; ++i) pool.RemoveForBlock(strangers);
  std::vector<Mempool::CarriedBlock> recent = pool.RecentBlocks();
  ASSERT_EQ(recent.size(), Mempool::kRecentBlocks);
  EXPECT_EQ(recent.back().transactions, 1u);
  EXPECT_FALSE(recent.back().lowestRate);

  Mempool fresh;
  for (uint64_t n = 1; n <= 4; ++n) ASSERT_TRUE(fresh.Admit(Paying(n, 10 * n)).ok());
  fresh.RemoveForBlock(block);
  recent = fresh.RecentBlocks();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].transactions, 3u);
  EXPECT_EQ(recent[0].lowestRate, 20u);
}

// The pool against a plain model: random admissions (some conflicting,
// some replacing, rates from a small range so ties are common) and
// removals under tight bounds. After each step the outcome, the rank order,
// the byte count and the eviction count must match the model's.
TEST(MempoolFees, MatchesAModel) {
  struct Item {
    uint64_t n;
    uint64_t rate;
    uint64_t seq;
    size_t bytes;
    uint64_t outpoint;
  };
  std::mt19937_64 rng(30);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const MempoolLimits limits{.maxCount = 2 + rng() % 8, .maxBytes = 3 * BytesOf(1, 9) + rng() % 400};
    Mempool pool(limits);
    std::vector<Item> model;
    uint64_t seq = 0;
    uint64_t evictions = 0;
    auto rank = [](const Item& a, const Item& b) {
      return a.rate != b.rate ? a.rate > b.rate : a.seq < b.seq;
    };
    for (int step = 0; step < 300; ++step) {
      SCOPED_TRACE(step);
      if (rng() % 5 == 0 && !model.empty()) {
        const uint64_t n = model[rng() % model.size()].n;
        pool.Remove(H(n));
        std::erase_if(model, [n](const Item& i) { return i.n == n; });
        continue;
      }
      const uint64_t n = rng() % 30;
      const uint64_t rate = rng() % 10;
      // An outpoint shared by some names, so that conflicts happen.
      const uint64_t outpoint = n % 20;
      ledger::Transaction tx = Paying(n, rate);
      std::get<ledger::Transfer>(tx.Data).Inputs->front().PrevTxHash = H(5000 + outpoint);
      const size_t bytes = ledger::Encode(tx).size();
      const uint64_t exactRate = std::get<ledger::Transfer>(tx.Data).Fee / bytes;

      // The model's judgement.
      std::string want;
      std::vector<Item> next = model;
      std::erase_if(next, [n](const Item& i) { return i.n == n; });
      for (const Item& i : next) {
        if (i.outpoint == outpoint) want = "input already spent by pending transaction " + ledger::HexHash(H(i.n));
      }
      std::sort(next.begin(), next.end(), rank);
      uint64_t evicted = 0;
      auto used = [&next] {
        size_t b = 0;
        for (const Item& i : next) b += i.bytes;
        return b;
      };
      while (want.empty() && (next.size() + 1 > limits.maxCount || used() + bytes > limits.maxBytes)) {
        if (next.back().rate >= exactRate) {
          want = fmt::format("mempool full: fee rate {} below the lowest kept {}", exactRate, next.back().rate);
        } else {
          next.pop_back();
          ++evicted;
        }
      }
      const Status st = pool.Admit(tx);
      if (want.empty()) {
        ASSERT_TRUE(st.ok()) << st.error().message();
        next.push_back(Item{n, exactRate, seq++, bytes, outpoint});
        model = next;
        evictions += evicted;
      } else {
        ASSERT_FALSE(st.ok());
        ASSERT_EQ(st.error().message(), want);
      }
      std::sort(model.begin(), model.end(), rank);
      std::vector<uint64_t> wantRanked;
      size_t wantBytes = 0;
      for (const Item& i : model) {
        wantRanked.push_back(i.n);
        wantBytes += i.bytes;
      }
      ASSERT_EQ(Ranked(pool), wantRanked);
      ASSERT_EQ(pool.Bytes(), wantBytes);
      ASSERT_EQ(pool.Evictions(), evictions);
    }
  }
}

}  // namespace
}  // namespace vlt::blockchain
