/*
 * Measures how fast a node takes in and confirms a batch of transfers. RunBench starts a node of
 * its own or connects to a given URL, makes keys, has Fund create one output per transfer, and has
 * Prepare sign every transfer before the clock starts. One thread then submits the requests while
 * another polls blocks for their hashes, and the main thread watches for the end, a deadline or an
 * interrupt. Everything is tied together by the transfer index i: fees, spent coins, requests,
 * submit records and confirmation times all use it. The fees must be drawn before funding, because
 * each funded output already contains the fee of the transfer that spends it.
 */
#include "loadgen/bench.h"

#include "ledger/amount.h"
#include "ledger/codec.h"
#include "ledger/records.h"
#include "ledger/transaction.h"
#include "loadgen/load.h"
#include "loadgen/local_node.h"
#include "wallet/cli.h"
#include "wallet/rpc_client.h"
#include "wallet/transfer.h"

#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <ostream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace vlt::loadgen {

namespace {

using keys::Key;
using keys::KeyTypeDisplayName;
using wallet::BuildPayments;
using wallet::BuildTransfer;
using wallet::Coin;
using wallet::CoinsFromUtxos;
using wallet::Payment;
using wallet::RpcClient;
using wallet::SelectCoins;
using wallet::Selection;
using wallet::TransferRequest;
using wallet::cli::gInterrupted;

// Payments per funding transaction: about 75 KB of JSON each.
constexpr uint64_t kOutputsPerFundingTx = 500;
// A confirmation is timed when a poll sees it, so this interval also bounds how finely
// confirmation latency can be resolved.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

double Seconds(int64_t nanos) { return static_cast<double>(nanos) / 1e9; }

// CPU time (user + system) of every thread of this process so far.
double ProcessCpuSeconds() {
  timespec t{};
  // A failed clock read gives 0 instead of an error, so CPU figures never end a run.
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Compares the node's answer with the hash computed here, because callers go on to look for
// exactly that string in blocks. The encoded transaction is already JSON text, so it is placed in
// the parameter array as it is.
Result<std::string> Submit(const RpcClient& client, const ledger::Transaction& tx) {
  const std::string hash = ledger::HexHash(tx.TxHash);
  Result<json::Value> r = client.Call("chain_submitTransaction", "[" + ledger::Encode(tx) + "]");
  if (!r.ok()) return r.error();
  const json::Value* answered = r->Find("tx_hash");
  if (answered == nullptr || !answered->is_string() || answered->as_string() != hash) {
    return Errorf("the node did not take transaction {}", hash);
  }
  return hash;
}

// Waits until blocks above `watcher`'s height carry every hash of `pending`.
Status WaitForBlocks(BlockWatcher& watcher, std::unordered_set<std::string> pending,
                     std::chrono::seconds limit) {
  // An empty set succeeds at once. A failed poll ends this wait with its error, unlike the watcher
  // thread in RunBench, which ignores one and polls again.
  const auto deadline = BenchClock::now() + limit;
  while (!pending.empty()) {
    if (gInterrupted) return Error("interrupted");
    if (BenchClock::now() >= deadline) {
      return Errorf("{} funding transactions were not in a block after {} s", pending.size(),
                    limit.count());
    }
    // Blocks may carry other transactions too; erasing a hash that is not in the set does nothing.
    if (Status st = watcher.Poll([&](const std::string& h) { pending.erase(h); }); !st.ok()) {
      return st;
    }
    if (!pending.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Ok();
}

Result<uint64_t> Height(const RpcClient& client) {
  Result<json::Value> r = client.Call("chain_getBlockHeight");
  if (!r.ok()) return r.error();
  const json::Value* h = r->Find("height");
  // A negative number is refused here because the cast below would not give a meaningful unsigned
  // height.
  if (h == nullptr || !h->is_number() || h->as_number() < 0) {
    return Error("unexpected chain_getBlockHeight answer");
  }
  return static_cast<uint64_t>(h->as_number());
}

// Pays one output of kBenchUnitsPerTransfer + fees[i] to the key of each
// transfer (transfer i belongs to keys[i % keys.size()]) and gives the
// output each transfer spends. With more transfers than one funding transaction pays,
// the funder first splits its coins into one output per funding
// transaction, so that all of them can go into one block.
Result<std::vector<Coin>> Fund(const RpcClient& client, const Key& funder,
                               const std::vector<Key>& keys, const std::vector<uint64_t>& fees,
                               uint64_t blockTime, std::ostream& err) {
  const uint64_t transfers = fees.size();
  // What output i holds; the sum of them, unless it does not fit 64 bits.
  const auto output = [&](uint64_t i) { return kBenchUnitsPerTransfer + fees[i]; };
  // Covers the half-open range from first up to but not including end; nullopt means the sum
  // overflowed.
  const auto sumOf = [&](uint64_t first, uint64_t end) -> std::optional<uint64_t> {
    uint64_t sum = 0;
    for (uint64_t i = first; i < end; ++i) {
      if (!ledger::AddUnits(sum, output(i), &sum)) return std::nullopt;
    }
    return sum;
  };
  // Ten block times plus 30 s, but at least a minute: a block time of 1 s gives 60 s, one of 10 s
  // gives 130 s.
  const std::chrono::seconds waitLimit(std::max<uint64_t>(60, 10 * blockTime + 30));
  Result<json::Value> utxos = client.Call("chain_getUtxos", json::Array{json::Value(funder.address())});
  if (!utxos.ok()) return utxos.error();
  Result<std::vector<Coin>> all = CoinsFromUtxos(*utxos);
  if (!all.ok()) return all.error();
  // Only outputs paid to the address under the funder's key type are its
  // to spend.
  std::vector<Coin> coins;
  uint64_t balance = 0;
  for (const Coin& c : *all) {
    // Coins without a confirmation are left out as well, so the funding rests only on outputs
    // already in a block.
    if (c.keyTypeName != KeyTypeDisplayName(funder.keyType()) || c.confirmations == 0) continue;
    coins.push_back(c);
    // The balance is used only in the error message below; the coin selection works from the list
    // itself.
    ledger::AddUnits(balance, c.amount, &balance);
  }
  const std::optional<uint64_t> need = sumOf(0, transfers);
  if (!need) return Error("the run's outputs and fees together do not fit in 64 bits");
  std::optional<Selection> selection = SelectCoins(coins, *need);
  if (!selection) {
    return Errorf("insufficient funds: {} holds {}, the run needs {}", funder.address(),
                  ledger::FormatAmount(balance), ledger::FormatAmount(*need));
  }

  // Rounds up: 1200 transfers make 3 groups, of 500, 500 and 200 payments.
  const uint64_t groups = (transfers + kOutputsPerFundingTx - 1) / kOutputsPerFundingTx;
  const auto groupSize = [&](uint64_t g) {
    return std::min(kOutputsPerFundingTx, transfers - g * kOutputsPerFundingTx);
  };
  std::vector<Selection> sources;
  // A single funding transaction can spend the selected coins directly, so no split and no extra
  // block are needed.
  if (groups == 1) {
    sources.push_back(*selection);
  } else {
    std::vector<Payment> split;
    for (uint64_t g = 0; g < groups; ++g) {
      const uint64_t first = g * kOutputsPerFundingTx;
      // The sum can be dereferenced unchecked: the total over all transfers was found to fit
      // above, and a part of it cannot be larger.
      split.push_back({funder.address(), *sumOf(first, first + groupSize(g))});
    }
    Result<ledger::Transaction> tx = BuildPayments(funder, *selection, split, 0, UnixNow());
    if (!tx.ok()) return Wrap("funding", tx.error());
    // The height is read before submitting, so a block that takes the transaction right away still
    // lies above the watcher's starting point.
    Result<uint64_t> height = Height(client);
    if (!height.ok()) return height.error();
    BlockWatcher watcher(client, *height);
    Result<std::string> hash = Submit(client, *tx);
    if (!hash.ok()) return Wrap("funding", hash.error());
    err << fmt::format("split the funds into {} outputs; waiting for a block...\n", groups);
    if (Status st = WaitForBlocks(watcher, {*hash}, waitLimit); !st.ok()) return st.error();
    for (uint64_t g = 0; g < groups; ++g) {
      const uint64_t amount = split[g].amount;
      // The coin is put together here instead of being asked for again: output g of the split pays
      // split[g], so the payments must keep their order. One confirmation is right because the
      // wait above saw the transaction in a block.
      Coin c{tx->TxHash, static_cast<uint32_t>(g), amount,
             std::string(KeyTypeDisplayName(funder.keyType())), 1};
      // The amount is exactly what group g pays out, so each funding transaction has its own
      // single input and does not depend on the others.
      sources.push_back(Selection{{c}, amount});
    }
  }

  std::vector<Coin> spend(transfers);
  // Read again after the split was confirmed and before the first funding transaction goes out, so
  // one watcher covers all groups.
  Result<uint64_t> height = Height(client);
  if (!height.ok()) return height.error();
  BlockWatcher watcher(client, *height);
  std::unordered_set<std::string> pending;
  for (uint64_t g = 0; g < groups; ++g) {
    const uint64_t first = g * kOutputsPerFundingTx;
    std::vector<Payment> payments;
    for (uint64_t i = first; i < first + groupSize(g); ++i) {
      // Prepare picks the signing key with the same i % keys.size(); the two must stay in step, or
      // a transfer would be signed by a key that does not own its output.
      payments.push_back({keys[i % keys.size()].address(), output(i)});
    }
    Result<ledger::Transaction> tx = BuildPayments(funder, sources[g], payments, 0, UnixNow());
    if (!tx.ok()) return Wrap("funding", tx.error());
    Result<std::string> hash = Submit(client, *tx);
    if (!hash.ok()) return Wrap("funding", hash.error());
    pending.insert(*hash);
    for (uint64_t i = first; i < first + groupSize(g); ++i) {
      // The output index counts within its own transaction: transfer 1203 is in group 2, which
      // starts at 1000, so it spends output 203. The coins are filled in before their block
      // exists, but are returned only once the wait below succeeds.
      spend[i] = Coin{tx->TxHash, static_cast<uint32_t>(i - first), output(i),
                      std::string(KeyTypeDisplayName(keys[i % keys.size()].keyType())), 1};
    }
  }
  err << fmt::format("funding {} transfers in {} transactions; waiting for a block...\n", transfers,
                     groups);
  if (Status st = WaitForBlocks(watcher, std::move(pending), waitLimit); !st.ok()) {
    return st.error();
  }
  return spend;
}

// Every transfer signed and wrapped in its HTTP request, on all cores:
// transfer i spends spend[i] with keys[i % n], pays keys[(i + 1) % n]
// kBenchUnitsPerTransfer and the rest of spend[i] as its fee. `feeRates`
// gets the rate each fee pays (fee / encoded size, as the node ranks it).
Result<std::vector<PreparedRequest>> Prepare(const RpcClient& endpoint,
                                             const std::vector<Key>& keys,
                                             const std::vector<Coin>& spend,
                                             std::vector<uint64_t>* feeRates) {
  // Both lists get their full size before the threads start, so each thread writes only the
  // elements it claimed and needs no lock for them.
  std::vector<PreparedRequest> requests(spend.size());
  feeRates->assign(spend.size(), 0);
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<Error> failure;  // guarded by mu
  std::atomic<bool> failed{false};
  const uint64_t timestamp = UnixNow();
  const auto work = [&] {
    // The atomic increment gives each index to one thread. After a failure the others finish the
    // transfer in hand and claim no more work.
    for (size_t i = next++; i < spend.size() && !failed.load(); i = next++) {
      const Key& key = keys[i % keys.size()];
      // Fund made the output worth the payment plus the fee, so the subtraction gives back the fee
      // drawn for this transfer.
      const uint64_t fee = spend[i].amount - kBenchUnitsPerTransfer;
      TransferRequest req{keys[(i + 1) % keys.size()].address(), kBenchUnitsPerTransfer, fee,
                          timestamp};
      Result<ledger::Transaction> tx = BuildTransfer(key, Selection{{spend[i]}, spend[i].amount}, req);
      if (!tx.ok()) {
        std::lock_guard lock(mu);
        // Several threads can fail at about the same time; the first to take the lock decides the
        // reported error.
        if (!failure) failure = tx.error();
        failed = true;
        return;
      }
      const std::string encoded = ledger::Encode(*tx);
      (*feeRates)[i] = fee / encoded.size();
      std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                         R"(,"method":"chain_submitTransaction","params":[)" + encoded + "]}";
      // The hash is kept as hex text because the hashes reported from blocks are matched against
      // it.
      requests[i] = PreparedRequest{HttpPost(endpoint, body), ledger::HexHash(tx->TxHash)};
    }
  };
  // hardware_concurrency may return 0 when it cannot tell; the clamp then gives one thread, and
  // never more than eight.
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  {
    // The calling thread works too, so the pool starts one fewer. Leaving this scope joins the
    // threads, which is why the failure can be read afterwards without the lock.
    std::vector<std::jthread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }
  if (failure) return Wrap("signing", *failure);
  return requests;
}

// Confirmed transfers draw as '#', answered but unconfirmed ones as '-'. With 1000 in total, 600
// answered and 250 confirmed, the bar has 7 '#', 11 '-' and 12 blanks. The leading carriage return
// redraws the same line, and a total of 0 shows a full bar.
void DrawProgress(std::ostream& err, uint64_t total, uint64_t answered, uint64_t accepted,
                  uint64_t confirmed) {
  constexpr int kWidth = 30;
  const int done = total == 0 ? kWidth : static_cast<int>(confirmed * kWidth / total);
  const int sent = total == 0 ? kWidth : static_cast<int>(answered * kWidth / total);
  std::string bar;
  for (int i = 0; i < kWidth; ++i) bar += i < done ? '#' : i < sent ? '-' : ' ';
  err << fmt::format("\r[{}] submitted {}/{}  accepted {}  confirmed {} ", bar, answered, total,
                     accepted, confirmed)
      << std::flush;
}

}  // namespace

// Sizes the pool so that the whole run fits even if no block is made meanwhile, never going below
// the two floors. 1000 transfers stay at 50,000 transactions and 64 MiB; 100,000 transfers give
// 100,202 transactions and 845,676,544 bytes.
BenchMempoolBounds MempoolBoundsFor(uint64_t transfers) {
  constexpr uint64_t kNodeDefaultTransactions = 50'000;
  constexpr uint64_t kNodeDefaultBytes = uint64_t{64} << 20;
  constexpr uint64_t kBytesPerTransfer = 8 << 10;
  // The split and the funding transactions: a few, of at most ~75 KB each.
  const uint64_t fundingTxs = transfers / kOutputsPerFundingTx + 2;
  // The 2 added to the count covers a last, partly filled group and the split transaction; each is
  // allowed 128 KiB.
  const uint64_t fundingBytes = fundingTxs * (128 << 10);
  return {std::max(kNodeDefaultTransactions, transfers + fundingTxs),
          std::max(kNodeDefaultBytes, transfers * kBytesPerTransfer + fundingBytes)};
}

// An interrupt or a deadline reached during submission still gives a report, marked as such. An
// interrupt seen earlier, a failed setup step or the end of the run's own node gives an error
// instead. The options must name at least one key and one key type.
Result<BenchReport> RunBench(const BenchOptions& options, std::ostream& err) {
  wallet::cli::InterruptCatcher catcher;
  BenchReport report;
  report.keys = options.keys;
  report.transactions = options.transactions;
  report.connections = options.connections;
  report.ownNode = !options.rpcUrl;
  for (uint8_t t : options.keyTypes) report.keyTypes.emplace_back(KeyTypeDisplayName(t));

  // The node, and the key that pays for the run.
  std::unique_ptr<LocalNode> node;
  // Declared at function level because funder may point into it until funding is done.
  std::optional<Key> miner;
  const Key* funder = options.fundingKey;
  std::string url;
  if (!options.rpcUrl) {
    Result<Key> k = Key::Generate(ledger::KeyTypeEd25519);
    if (!k.ok()) return k.error();
    miner.emplace(std::move(*k));
    // With its own node the run is paid by the mining key, whatever funding key the options hold.
    funder = &*miner;
    err << fmt::format("starting {} (block time {} s)...\n", options.vltd, options.blockTime);
    const BenchMempoolBounds pool = MempoolBoundsFor(options.transactions);
    Result<std::unique_ptr<LocalNode>> started = LocalNode::Start(
        {.vltd = options.vltd,
         .minerAddress = miner->address(),
         .blockTime = options.blockTime,
         .blockTransactions = options.blockTransactions,
         .mempoolTransactions = pool.transactions,
         .mempoolBytes = pool.bytes});
    if (!started.ok()) return started.error();
    node = std::move(*started);
    url = node->rpcUrl();
    report.blockTime = options.blockTime;
    report.blockTransactions = options.blockTransactions;
    report.mempoolTransactions = pool.transactions;
    report.mempoolBytes = pool.bytes;
  } else {
    url = *options.rpcUrl;
  }
  // Reached only with a given URL and no funding key, since the other path always sets one.
  if (funder == nullptr) return Error("no key to fund the run");
  Result<RpcClient> client = RpcClient::Create(url, options.rpcTimeout);
  if (!client.ok()) return client.error();
  if (options.rpcUrl) {
    Result<json::Value> info = client->Call("chain_getNetworkInfo");
    if (!info.ok()) return info.error();
    const json::Value* bt = info->Find("block_time");
    // A missing or unusable block time is not an error; the report then keeps the value it had.
    if (bt != nullptr && bt->is_number() && bt->as_number() >= 0) {
      report.blockTime = static_cast<uint64_t>(bt->as_number());
    }
  }

  err << fmt::format("making {} keys...\n", options.keys);
  std::vector<Key> keys;
  keys.reserve(options.keys);
  for (uint64_t i = 0; i < options.keys; ++i) {
    // The key types take turns: with two types, keys 0, 2, 4 get the first and keys 1, 3, 5 the
    // second.
    Result<Key> k = Key::Generate(options.keyTypes[i % options.keyTypes.size()]);
    if (!k.ok()) return k.error();
    keys.push_back(std::move(*k));
  }
  // The fees, drawn before funding: each transfer's output carries its own.
  std::vector<uint64_t> fees(options.transactions, 0);
  if (options.feeSpread) {
    report.feeSpread = options.feeSpread;
    std::mt19937_64 random{std::random_device{}()};
    // Both ends of the range can be drawn, and the first must not exceed the second.
    std::uniform_int_distribution<uint64_t> draw(options.feeSpread->first, options.feeSpread->second);
    for (uint64_t& f : fees) f = draw(random);
  }
  // The wait limit is computed from a block time of at least 1 s, also when the node reports 0.
  Result<std::vector<Coin>> spend =
      Fund(*client, *funder, keys, fees, std::max<uint64_t>(report.blockTime, 1), err);
  if (!spend.ok()) return spend.error();
  err << fmt::format("signing {} transfers...\n", options.transactions);
  const auto signStart = BenchClock::now();
  std::vector<uint64_t> feeRates;
  Result<std::vector<PreparedRequest>> requests = Prepare(*client, keys, *spend, &feeRates);
  if (!requests.ok()) return requests.error();
  err << fmt::format("signed in {:.1f} s\n",
                     std::chrono::duration<double>(BenchClock::now() - signStart).count());
  if (gInterrupted) return Error("interrupted");

  std::unordered_map<std::string, size_t> byHash;
  byHash.reserve(requests->size());
  for (size_t i = 0; i < requests->size(); ++i) byHash.emplace((*requests)[i].txHash, i);
  // Read after funding and before the first submission, so the watcher starts below every block
  // that can hold a transfer.
  Result<uint64_t> startHeight = Height(*client);
  if (!startHeight.ok()) return startHeight.error();

  err << fmt::format("submitting over {} connections...\n", options.connections);
  std::vector<SubmitRecord> records;
  // Nanoseconds since epoch, with 0 meaning not confirmed. It is read below only after the watcher
  // thread was joined.
  std::vector<int64_t> confirmedNs(requests->size(), 0);  // written by the watcher thread only
  SubmitProgress progress;
  std::atomic<uint64_t> confirmed{0};
  std::atomic<bool> submitDone{false};
  std::atomic<bool> watchStop{false};
  BlockWatcher watcher(*client, *startHeight);
  bool nodeEnded = false;  // the node we started stopped during the run
  const std::optional<double> cpuBefore = node ? node->CpuSeconds() : std::nullopt;
  const double ownCpuBefore = ProcessCpuSeconds();
  // The common zero point of the confirmation times and, being passed to SubmitAll, of the submit
  // records they are compared with.
  const auto epoch = BenchClock::now();
  {
    std::jthread submitter([&] {
      SubmitAll(*client, options.connections, *requests, epoch, records, progress);
      submitDone = true;
    });
    std::jthread watching([&] {
      // One more look after the stop, so a block made just before it counts.
      for (bool last = false; !last;) {
        // The flag is read before the poll, so a stop that arrives during a poll leads to one more
        // complete round. A failed poll is dropped and the next round looks again.
        last = watchStop.load();
        (void)watcher.Poll([&](const std::string& hash) {
          auto it = byHash.find(hash);
          // Skips transactions that are not part of the run and hashes already seen, so each
          // transfer is counted and timed once.
          if (it == byHash.end() || confirmedNs[it->second] != 0) return;
          // At least 1, because 0 is the mark for unconfirmed.
          confirmedNs[it->second] = std::max<int64_t>(
              1, std::chrono::duration_cast<std::chrono::nanoseconds>(BenchClock::now() - epoch)
                     .count());
          confirmed.fetch_add(1);
        });
        if (!last) std::this_thread::sleep_for(kPollInterval);
      }
    });
    const auto deadline = epoch + options.duration;
    auto nextDraw = BenchClock::now();
    for (;;) {
      // The submitter must be done first: until then the accepted count can still grow, and a
      // brief tie with the confirmed count would end the run early.
      if (submitDone && confirmed.load() >= progress.accepted.load()) break;
      if (node && !node->Running()) {
        nodeEnded = true;
        break;
      }
      if (gInterrupted) {
        report.interrupted = true;
        break;
      }
      if (BenchClock::now() >= deadline) {
        report.timedOut = true;
        break;
      }
      if (options.progress && BenchClock::now() >= nextDraw) {
        DrawProgress(err, requests->size(), progress.answered, progress.accepted, confirmed);
        nextDraw = BenchClock::now() + std::chrono::milliseconds(200);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Taken before the threads are stopped, so the time spent joining them is not part of the
    // measured run.
    const double measured = std::chrono::duration<double>(BenchClock::now() - epoch).count();
    // The order matters: the watcher is told to stop only after the submitter has ended, so its
    // last poll comes after the last submission.
    progress.stop = true;
    submitter.join();
    watchStop = true;
    watching.join();
    report.measuredSeconds = measured;
    // Read after both joins, so it includes the last poll and the work of both threads.
    report.clientCpuSeconds = ProcessCpuSeconds() - ownCpuBefore;
    if (node) {
      const std::optional<double> cpuAfter = node->CpuSeconds();
      // Reported only when both readings worked, since one alone gives no difference.
      if (cpuBefore && cpuAfter) report.nodeCpuSeconds = *cpuAfter - *cpuBefore;
      report.nodePeakRssBytes = node->PeakRssBytes();
    }
  }
  if (options.progress) {
    // The last periodic drawing may be out of date, so the final counts are drawn once more.
    DrawProgress(err, requests->size(), progress.answered, progress.accepted, confirmed);
    err << "\n";
  }
  if (nodeEnded) {
    return Errorf("vltd ended during the run; the end of its log:\n{}", node->LogTail());
  }

  int64_t lastAnswer = 0;
  int64_t lastConfirm = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    // Element i of records and of confirmedNs must describe the same transfer, the one in
    // requests[i].
    const SubmitRecord& r = records[i];
    switch (r.outcome) {
      case SubmitOutcome::Accepted:
        ++report.accepted;
        ++report.submitted;
        break;
      case SubmitOutcome::Refused:
        ++report.refused[r.refusal];
        // A transport failure is listed among the refusals but not counted as submitted.
        if (!r.refusal.starts_with("transport")) ++report.submitted;
        break;
      case SubmitOutcome::NotSent:
        // Unsent transfers share the refusal table under their own text, so the table also
        // explains why the accepted count falls short.
        ++report.refused["not sent (the run ended first)"];
        break;
    }
    lastAnswer = std::max(lastAnswer, r.answeredNs);
    std::optional<double> latencyMs;
    // Checked whatever the outcome was: a transfer whose answer got lost but which appears in a
    // block still counts as confirmed.
    if (confirmedNs[i] != 0) {
      ++report.confirmed;
      lastConfirm = std::max(lastConfirm, confirmedNs[i]);
      if (r.sentNs != 0) {
        // Sent at 2,000,000,000 ns and confirmed at 5,500,000,000 ns gives 3500 ms; a negative
        // difference becomes 0.
        latencyMs = static_cast<double>(std::max<int64_t>(0, confirmedNs[i] - r.sentNs)) / 1e6;
        report.confirmLatencyMs.push_back(*latencyMs);
      }
    }
    if (options.feeSpread && r.outcome == SubmitOutcome::Accepted) {
      // An accepted transfer that was not confirmed in time is kept with an empty latency, so slow
      // fee rates do not vanish from the samples.
      report.feeSamples.push_back(FeeSample{feeRates[i], latencyMs});
    }
  }
  // Both durations run from epoch to the last such event, and are 0 when there was none.
  report.submitSeconds = Seconds(lastAnswer);
  report.confirmSeconds = Seconds(lastConfirm);
  report.blocks = watcher.blocks();
  report.largestBlock = watcher.largestBlock();
  if (node) node->Stop();
  return report;
}

}  // namespace vlt::loadgen
