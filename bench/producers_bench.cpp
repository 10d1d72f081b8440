// Named producers: judging one block's seal (one signature verification,
// per key type), and rolling 16 blocks of 1000 signed transfers each off
// the chain (store, UTXO set, registry and index).
#include "blockchain/chain.h"
#include "blockchain/mempool.h"
#include "blockchain/miner.h"
#include "blockchain/producers.h"
#include "blockchain/seal.h"
#include "common/test_keys.h"
#include "config/config.h"
#include "keys/hex.h"
#include "keys/key.h"
#include "ledger/block.h"
#include "ledger/transaction.h"
#include "log/plain.h"
#include "storage/db.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using vlt::blockchain::Chain;
using vlt::blockchain::Miner;
using vlt::blockchain::ProducerSet;
using vlt::blockchain::Sealer;

// mkdtemp overwrites the six X's in place, so the template string itself ends up holding the path
// of the directory just created and is what gets returned.
std::string MakeTempDir() {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "vlt-producers-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// The key depends only on its type and seed byte, so calling again with the same arguments gives
// the same key; the benchmarks below rely on this instead of copying keys.
vlt::keys::Key KeyOf(uint8_t type, uint8_t seedByte) {
  std::array<uint8_t, vlt::keys::kSeedSize> seed;
  seed.fill(seedByte);
  return std::move(*vlt::keys::Key::FromSeed(type, seed));
}

// Builds the "type:hex public key" text that ProducerSet::Parse and the config's Producers list
// take.
std::string EntryOf(const vlt::keys::Key& k) {
  return std::string(vlt::blockchain::ProducerKeyTypeName(k.keyType())) + ":" +
         vlt::keys::ToHex(k.publicKey());
}

// CheckSeal on a block sealed in turn: range(0) is the key type.
void BM_SealVerification(benchmark::State& state) {
  const auto type = static_cast<uint8_t>(state.range(0));
  auto set = ProducerSet::Parse({EntryOf(KeyOf(type, 1)), EntryOf(KeyOf(type, 2))});
  // Seals with the second entry's key, so that has to be the producer whose turn height 5 is.
  auto sealer = Sealer::FromKey(KeyOf(type, 2), *set);
  vlt::ledger::BlockHeader parent;
  parent.Height = 4;
  parent.Timestamp = 1000;
  vlt::ledger::Block block;
  block.Header.Version = 1;
  block.Header.Height = 5;
  block.Header.Timestamp = 1001;
  // Sealed last, once the header is filled in: a header field changed after this would no longer
  // match the signature.
  block.Seal = *(*sealer)->Seal(block);
  for (auto _ : state) {
    auto st = vlt::blockchain::CheckSeal(*set, block, parent, 30, 1001);
    if (!st) state.SkipWithError(st.error().message().c_str());
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_SealVerification)
    ->Arg(vlt::ledger::KeyTypeMLDSA44)
    ->Arg(vlt::ledger::KeyTypeEd25519)
    ->Unit(benchmark::kMicrosecond);

// RollBack of the 16 newest blocks, each carrying 1000 signed transfers;
// the blocks are appended again (untimed) between iterations.
void BM_Rollback16Blocks(benchmark::State& state) {
  vlt::log::SetPlainHookForTest([](std::string_view) {});
  constexpr int kBlocks = 16;
  constexpr int kTxs = 1000;
  const vlt::testutil::TestKey payer = vlt::testutil::MakeEd25519Key(9);
  const vlt::keys::Key producer = KeyOf(vlt::ledger::KeyTypeEd25519, 5);
  vlt::config::Config cfg;
  // The payer is also the miner address, which is what lets its key spend the genesis output
  // below.
  cfg.MinerAddress = payer.address;
  cfg.BlockTime = 0;
  cfg.Producers = {EntryOf(producer)};
  const std::string dir = MakeTempDir();
  auto opts = vlt::storage::DefaultConfig(dir);
  // This holds for the timed rollbacks too, so their figures leave out the cost of synchronous
  // commits.
  opts.SyncWrites = false;
  auto db = vlt::storage::Database::Open(opts);
  auto chain = std::move(*Chain::New(**db, cfg));
  // Seed byte 5 again, so the sealer's key is the one behind the only entry in cfg.Producers.
  chain->SetSealer(std::move(*Sealer::FromKey(KeyOf(vlt::ledger::KeyTypeEd25519, 5),
                                              chain->GetProducers())));
  // Block 1 splits the genesis output into one output per later transfer.
  const auto genesisOut = (*chain->GetBlock(0)->Transactions)[0].TxHash;
  std::vector<vlt::ledger::TxOutput> outs;
  // 16 * 1000 = 16000 outputs of 1000 units, each spent once by a transfer below.
  for (int i = 0; i < kBlocks * kTxs; ++i) outs.push_back(vlt::testutil::PayTo(1000, payer));
  auto split = vlt::testutil::MakeTransfer({{genesisOut, 0}}, {&payer}, std::move(outs), 0);
  if (!chain->SubmitTransaction(split).ok()) return state.SkipWithError("split refused");
  // Mined before any transfer is submitted, so the transfers spend outputs already on the chain.
  Miner(*chain).MineBlock();
  for (int b = 0; b < kBlocks; ++b) {
    for (int i = 0; i < kTxs; ++i) {
      // Gives every transfer its own output: b = 2, i = 5 spends output 2005, and the last one
      // spends 15999. Each takes in 1000, pays 900 and leaves 100 as the fee.
      const auto index = static_cast<uint32_t>(b * kTxs + i);
      auto tx = vlt::testutil::MakeTransfer({{split.TxHash, index}}, {&payer},
                                            {vlt::testutil::PayTo(900, payer)}, 100);
      if (!chain->SubmitTransaction(tx).ok()) return state.SkipWithError("transfer refused");
    }
    Miner(*chain).MineBlock();
  }
  const uint64_t tip = chain->GetHeight();
  // Genesis is block 0, the split block 1 and the transfers blocks 2 to 17, so the tip must be 17.
  if (tip != kBlocks + 1) return state.SkipWithError("fixture chain incomplete");
  std::vector<std::shared_ptr<const vlt::ledger::Block>> blocks;
  // Copies are kept because the rollback takes these blocks off the chain; they are stored in
  // ascending height, the order in which they must be appended again.
  for (uint64_t h = 2; h <= tip; ++h) {
    blocks.push_back(std::make_shared<const vlt::ledger::Block>(*chain->GetBlock(h)));
  }
  for (auto _ : state) {
    // The argument is the height that stays: going from 17 to 1 removes the 16 transfer blocks and
    // keeps the split they spend from.
    auto st = chain->RollBack(1);
    if (!st) return state.SkipWithError(st.error().message().c_str());
    state.PauseTiming();
    // The status is dropped here because the height check that follows catches a block that was
    // not appended.
    for (const auto& b : blocks) (void)chain->AddBlock(b, false);
    if (chain->GetHeight() != tip) state.SkipWithError("re-append failed");
    state.ResumeTiming();
  }
  // 16000 transfers per iteration; the counter flag multiplies by the iterations and divides by
  // the measured time.
  state.counters["tx/s"] = benchmark::Counter(kBlocks * kTxs, benchmark::Counter::kIsIterationInvariantRate);
  // The chain was built on the database, so it goes first, then the store is closed and its
  // directory removed.
  chain.reset();
  (void)(*db)->Close();
  std::filesystem::remove_all(dir);
}
// With a fixed count the library does not rerun the function to find one, so the costly fixture is
// built only once.
BENCHMARK(BM_Rollback16Blocks)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
