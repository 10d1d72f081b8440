// Block store throughput: saves with synchronous commits (the node's
// setting), side by side with a plain RocksDB write batch of the same bytes;
// point reads with and without decoding; reading a stored chain back in
// height order as start-up does; and the height scan that every save makes
// over the block's JSON text.
//
// Blocks look like mined ones: a coinbase plus N transfers, each with one
// input carrying an ML-DSA-44 signature (2420 bytes) and public key (1312
// bytes) and two outputs. Arguments: the number of transfers.
#include "ledger/codec.h"
#include "storage/db.h"
#include "storage/tx_index.h"

#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vlt::ledger::Block;

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vlt-store-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

vlt::ledger::TxOutput Output(uint64_t amount) {
  vlt::ledger::TxOutput o;
  o.Amount = amount;
  const std::string addr = "vlt1qexampleaddressofaboutfortycharacters00";
  o.ScriptPubKey = vlt::ledger::Bytes(addr.begin(), addr.end());
  o.KeyType = vlt::ledger::KeyTypeMLDSA44;
  return o;
}

Block MakeBlock(uint64_t height, size_t transfers) {
  Block b;
  b.Header.Version = 1;
  b.Header.PrevBlockHash.fill(0xab);
  b.Header.MerkleRoot.fill(0xcd);
  b.Header.Timestamp = 1764900000 + height * 5;
  b.Header.Difficulty = 486604799;
  b.Header.Nonce = 1;
  b.Header.Height = height;
  b.Header.TxCount = static_cast<uint32_t>(transfers + 1);

  std::vector<vlt::ledger::Transaction> txs;
  vlt::ledger::Transaction cb;
  cb.Version = 1;
  cb.Type = vlt::ledger::TxTypeCoinbase;
  cb.Timestamp = b.Header.Timestamp;
  vlt::ledger::Coinbase c;
  c.Outputs = std::vector<vlt::ledger::TxOutput>{Output(5000000000)};
  c.BlockHeight = height;
  cb.Data = c;
  cb.TxHash.fill(0x11);
  txs.push_back(std::move(cb));

  for (size_t i = 0; i < transfers; ++i) {
    vlt::ledger::Transaction t;
    t.Version = 1;
    t.Type = vlt::ledger::TxTypeTransfer;
    t.Timestamp = b.Header.Timestamp - 1;
    vlt::ledger::TxInput in;
    in.PrevTxHash.fill(static_cast<uint8_t>(i));
    in.OutputIndex = 0;
    in.Signature = vlt::ledger::Bytes(2420, static_cast<uint8_t>(i * 7));
    in.PublicKey = vlt::ledger::Bytes(1312, static_cast<uint8_t>(i * 13));
    vlt::ledger::Transfer p;
    p.Inputs = std::vector<vlt::ledger::TxInput>{std::move(in)};
    p.Outputs = std::vector<vlt::ledger::TxOutput>{Output(100000000 + i), Output(42)};
    p.Fee = 1000;
    t.Data = std::move(p);
    t.TxHash.fill(static_cast<uint8_t>(i + 1));
    txs.push_back(std::move(t));
  }
  b.Transactions = std::move(txs);
  return b;
}

std::unique_ptr<vlt::storage::Database> OpenOrDie(const std::string& dir, bool sync) {
  vlt::storage::Config cfg = vlt::storage::DefaultConfig(dir);
  cfg.SyncWrites = sync;
  auto db = vlt::storage::Database::Open(cfg);
  if (!db.ok()) throw std::runtime_error(db.error().message());
  return std::move(*db);
}

void SaveBlocks(benchmark::State& state, bool sync) {
  const size_t transfers = static_cast<size_t>(state.range(0));
  TempDir tmp;
  auto db = OpenOrDie(tmp.path() + "/data", sync);
  // One template block; only the header height changes between saves.
  Block b = MakeBlock(0, transfers);
  const size_t bytes = vlt::ledger::Encode(b).size();
  uint64_t height = 0;
  for (auto _ : state) {
    b.Header.Height = height++;
    if (auto st = db->Write({.block = &b}); !st.ok()) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["json_bytes"] = static_cast<double>(bytes);
  // What the transaction index adds per transaction (keys plus values, before
  // compression), for a block whose spent outputs are all known.
  auto writes = vlt::storage::index::ForBlock(
      b, [](std::string_view) -> vlt::Result<std::optional<std::string>> {
        return std::optional<std::string>(std::string(8, '\0') + "vlt1spentfromaddress");
      });
  if (writes.ok() && b.Transactions && !b.Transactions->empty()) {
    size_t indexBytes = 0;
    for (const auto& [k, v] : writes->puts) indexBytes += k.size() + v.size();
    for (const auto& k : writes->deletes) indexBytes += k.size();
    state.counters["index_bytes_per_tx"] =
        static_cast<double>(indexBytes) / static_cast<double>(b.Transactions->size());
  }
}

void BM_SaveBlockSync(benchmark::State& state) { SaveBlocks(state, true); }
void BM_SaveBlockNoSync(benchmark::State& state) { SaveBlocks(state, false); }

std::string HeightKey(std::string_view prefix, uint64_t height) {
  std::string key(prefix);
  for (int shift = 56; shift >= 0; shift -= 8) key.push_back(static_cast<char>(height >> shift));
  return key;
}

// The floor of a save: a plain RocksDB database opened with the store's own
// options, written one synced batch per block holding exactly what the store
// writes for it (block text, best-block pointer, index entries). Each
// iteration saves the next block through the store, then writes the same
// bytes to the plain database; the reported time is the store's, and the
// counters give both means and their ratio. Second argument: 0 saves the
// block (the store encodes it), 1 hands the store the encoding as well.
void BM_SaveBlockVsPlainBatch(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const size_t transfers = static_cast<size_t>(state.range(0));
  const bool preEncoded = state.range(1) != 0;
  TempDir tmp;
  auto db = OpenOrDie(tmp.path() + "/store", true);
  const vlt::storage::Config cfg = vlt::storage::DefaultConfig(tmp.path() + "/plain");
  rocksdb::DB* rawPlain = nullptr;
  if (auto s = rocksdb::DB::Open(vlt::storage::RocksOptions(cfg), cfg.DataDir, &rawPlain);
      !s.ok()) {
    throw std::runtime_error(s.ToString());
  }
  const std::unique_ptr<rocksdb::DB> plain(rawPlain);
  rocksdb::WriteOptions synced;
  synced.sync = true;
  const auto lookup = [&](std::string_view key) -> vlt::Result<std::optional<std::string>> {
    std::string v;
    const auto s = plain->Get(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()), &v);
    if (s.IsNotFound()) return std::optional<std::string>();
    if (!s.ok()) return vlt::Error(s.ToString());
    return std::optional<std::string>(std::move(v));
  };

  Block b = MakeBlock(0, transfers);
  Clock::duration storeTime{}, plainTime{};
  uint64_t height = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    b.Header.Height = height;
    // The plain batch's bytes, made untimed: the block text, the pointer
    // and the index entries as the store makes them (same layout version).
    const std::string json = vlt::ledger::Encode(b);
    bytes = json.size();
    auto writes = vlt::storage::index::ForBlock(b, lookup);
    if (!writes.ok()) {
      state.SkipWithError(writes.error().message().c_str());
      break;
    }
    const std::string blockKey = HeightKey("b:", height);
    const std::string pointer = HeightKey("", height);
    const std::string meta = pointer + static_cast<char>(vlt::storage::index::kLayoutVersion);

    std::string copy = preEncoded ? json : std::string();
    vlt::Status st = vlt::Ok();
    rocksdb::Status s;
    Clock::duration storeOne{}, plainOne{};
    const auto save = [&] {
      const auto t0 = Clock::now();
      const std::string_view text[] = {copy};
      st = preEncoded ? db->Write({.block = &b, .text = text}) : db->Write({.block = &b});
      storeOne = Clock::now() - t0;
    };
    // Timed from the bytes to the synced commit: filling the batch is part
    // of writing it.
    const auto write = [&] {
      const auto t0 = Clock::now();
      rocksdb::WriteBatch batch;
      (void)batch.Put(blockKey, json);
      (void)batch.Put("m:bestblock", pointer);
      for (const auto& k : writes->deletes) (void)batch.Delete(k);
      for (const auto& [k, v] : writes->puts) (void)batch.Put(k, v);
      (void)batch.Put(std::string(vlt::storage::index::kMetaKey), meta);
      s = plain->Write(synced, &batch);
      plainOne = Clock::now() - t0;
    };
    // Alternating which goes first, so that neither always meets the
    // other's background flush.
    if (height % 2 == 0) {
      save();
      write();
    } else {
      write();
      save();
    }
    if (!st.ok() || !s.ok()) {
      state.SkipWithError(st.ok() ? s.ToString().c_str() : st.error().message().c_str());
      break;
    }
    storeTime += storeOne;
    plainTime += plainOne;
    state.SetIterationTime(std::chrono::duration<double>(storeOne).count());
    ++height;
  }
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(height);
  };
  if (height > 0) {
    state.counters["store_ms"] = ms(storeTime);
    state.counters["plain_ms"] = ms(plainTime);
    state.counters["ratio"] = ms(storeTime) / ms(plainTime);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

// A store holding a chain of `blocks` small blocks (a coinbase each), closed
// and opened again so that the reads come from its files, as at start-up.
std::unique_ptr<vlt::storage::Database> SmallBlockChain(const std::string& dir, uint64_t blocks) {
  {
    auto db = OpenOrDie(dir, false);
    Block b = MakeBlock(0, 0);
    for (uint64_t h = 0; h < blocks; ++h) {
      b.Header.Height = h;
      (*b.Transactions)[0].TxHash.fill(static_cast<uint8_t>(h));
      if (!db->Write({.block = &b}).ok()) throw std::runtime_error("fill failed");
    }
    if (!db->Close().ok()) throw std::runtime_error("close failed");
  }
  return OpenOrDie(dir, true);
}

// Reading the stored chain back in height order and decoding every block, as
// the chain does at start-up; `Read` opens one pass over the store and gives
// a function that yields the next block.
template <typename Read>
void Replay(benchmark::State& state, Read read) {
  const uint64_t blocks = static_cast<uint64_t>(state.range(0));
  TempDir tmp;
  auto db = SmallBlockChain(tmp.path() + "/data", blocks);
  for (auto _ : state) {
    auto next = read(*db);
    for (uint64_t h = 0; h < blocks; ++h) {
      vlt::Result<Block> block = next(h);
      if (!block.ok()) {
        state.SkipWithError(block.error().message().c_str());
        return;
      }
      benchmark::DoNotOptimize(block);
    }
  }
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(blocks),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// One point lookup per height.
void BM_ReplayByLookup(benchmark::State& state) {
  Replay(state, [](vlt::storage::Database& db) {
    return [&db](uint64_t h) { return db.GetBlockByHeight(h); };
  });
}

// The store's forward iterator.
void BM_ReplayByIterator(benchmark::State& state) {
  Replay(state, [](vlt::storage::Database& db) {
    return [it = db.Blocks(0)](uint64_t) mutable { return it.Next(); };
  });
}

// Reads rotate over a filled store so that they are not all one cached key.
template <bool Decode>
void ReadBlocks(benchmark::State& state) {
  const size_t transfers = static_cast<size_t>(state.range(0));
  const uint64_t count = transfers >= 1000 ? 16 : 256;
  TempDir tmp;
  auto db = OpenOrDie(tmp.path() + "/data", false);
  Block b = MakeBlock(0, transfers);
  for (uint64_t h = 0; h < count; ++h) {
    b.Header.Height = h;
    if (!db->Write({.block = &b}).ok()) throw std::runtime_error("fill failed");
  }
  const size_t bytes = vlt::ledger::Encode(b).size();
  uint64_t h = 0;
  for (auto _ : state) {
    if constexpr (Decode) {
      auto got = db->GetBlockByHeight(h++ % count);
      if (!got.ok()) {
        state.SkipWithError(got.error().message().c_str());
        break;
      }
      benchmark::DoNotOptimize(got);
    } else {
      auto got = db->GetBlockJSON(h++ % count);
      if (!got.ok()) {
        state.SkipWithError(got.error().message().c_str());
        break;
      }
      benchmark::DoNotOptimize(got);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void BM_GetBlockByHeight(benchmark::State& state) { ReadBlocks<true>(state); }
void BM_GetBlockJSON(benchmark::State& state) { ReadBlocks<false>(state); }

void BM_DecodeBlockHeight(benchmark::State& state) {
  const std::string json = vlt::ledger::Encode(MakeBlock(123, static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto h = vlt::ledger::DecodeBlockHeight(json);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json.size()));
}

// Rebuilding the index of a stored chain of state.range(0) blocks of ten
// transfers each, as Open does for a directory without one.
void BM_RebuildIndex(benchmark::State& state) {
  const uint64_t blocks = static_cast<uint64_t>(state.range(0));
  TempDir tmp;
  auto db = OpenOrDie(tmp.path() + "/data", false);
  Block b = MakeBlock(0, 10);
  for (uint64_t h = 0; h < blocks; ++h) {
    b.Header.Height = h;
    if (!db->Write({.block = &b}).ok()) throw std::runtime_error("fill failed");
  }
  for (auto _ : state) {
    if (auto st = db->RebuildIndex(); !st.ok()) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(blocks),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// Building the index writes of a block alone, every spent output known.
void BM_IndexForBlock(benchmark::State& state) {
  const Block b = MakeBlock(7, static_cast<size_t>(state.range(0)));
  const auto lookup = [](std::string_view) -> vlt::Result<std::optional<std::string>> {
    return std::optional<std::string>(std::string(8, '\0') + "vlt1spentfromaddress");
  };
  for (auto _ : state) {
    auto writes = vlt::storage::index::ForBlock(b, lookup);
    benchmark::DoNotOptimize(writes);
  }
}

BENCHMARK(BM_IndexForBlock)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildIndex)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveBlockSync)->Arg(0)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveBlockVsPlainBatch)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(40);
BENCHMARK(BM_ReplayByLookup)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReplayByIterator)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveBlockNoSync)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetBlockByHeight)->Arg(0)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetBlockJSON)->Arg(0)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeBlockHeight)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
