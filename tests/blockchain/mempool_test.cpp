#include "blockchain/mempool.h"

#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(Mempool, CapacityIsCheckedBeforeReplacement) {
  Mempool pool(MempoolLimits{.maxCount = 10000});
  Fill(pool, 10000 - 1);
  ASSERT_EQ(pool.Size(), 9999);

  EXPECT_TRUE(pool.Add(Tx(20000)));  // the 10000th
  EXPECT_EQ(pool.Size(), 10000);

  struct Case {
    const char* name;
    Transaction tx;
  };
  for (const Case& c : {Case{"new hash", Tx(30000)}, Case{"pending hash", Tx(5, 2)}}) {
    EXPECT_FALSE(pool.Add(c.tx)) << c.name;
    EXPECT_EQ(pool.Size(), 10000) << c.name;
  }
  // The refused replacement left the pending version in place.
  for (const Transaction& tx : pool.GetTransactions(pool.Size())) {
    if (N(tx.TxHash) == 5) {
      EXPECT_EQ(tx.Timestamp, 1u);
    }
  }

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

// A transfer spending the given outpoints, named by `n`.
ledger::Transaction Spending(uint64_t n, std::vector<std::pair<uint64_t, uint32_t>> outpoints) {
  ledger::Transfer t;
  t.Inputs.emplace();
  for (const auto& [prev, index] : outpoints) {
    ledger::TxInput in;
    in.PrevTxHash = H(prev);
    in.OutputIndex = index;
    t.Inputs->push_back(in);
  }
  t.Outputs.emplace();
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
  EXPECT_EQ(pool.Admit(Tx(4)).error().message(), "failed to add transaction to mempool (mempool full)");
  EXPECT_TRUE(pool.Add(Tx(2, 3)));  // a replacement of the same size fits
  pool.Remove(H(0));
  EXPECT_TRUE(pool.Add(Tx(4)));
  EXPECT_EQ(pool.Size(), 3);
}

}  // namespace
}  // namespace vlt::blockchain
