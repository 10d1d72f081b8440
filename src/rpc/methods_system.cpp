// The system side of the JSON-RPC methods: what the node knows about itself
// (peers, miner, health) rather than about the ledger.

#include "blockchain/chain.h"
#include "blockchain/mempool.h"
#include "config/config.h"
#include "ledger/block.h"
#include "rpc/methods.h"
#include "rpc/system.h"
#include "storage/db.h"

#include <algorithm>

#include <fmt/format.h>

namespace vlt::rpc {
namespace {

using Object = ResultValue::Object;
using List = ResultValue::List;

// A context without system information, or without a peers callback, gives an empty list, so
// callers need no null checks of their own.
std::vector<PeerSummary> Peers(const MethodContext& ctx) {
  if (!ctx.system || !ctx.system->peers) return {};
  return ctx.system->peers();
}

// Judged from the configuration alone: both the switch and a positive block time are needed. It
// does not tell whether a block is being made right now.
bool Mining(const MethodContext& ctx) { return ctx.config.AutoMine && ctx.config.BlockTime > 0; }

// Seconds from the tip's timestamp to now; 0 for a tip stamped in the future.
uint64_t TipAge(const blockchain::TipSnapshot& tip, const MethodContext& ctx) {
  const uint64_t now = ctx.now();
  if (!tip.block) return 0;
  const uint64_t stamped = tip.block->Header.Timestamp;
  // The comparison guards an unsigned subtraction: with now at 100 and a tip stamped 105, the
  // plain difference would wrap to a huge age and raise the stale tip warning.
  return now > stamped ? now - stamped : 0;
}

}  // namespace

Result<ResultValue> handleSystemPeers(const json::Value&, MethodContext& ctx) {
  std::vector<PeerSummary> peers = Peers(ctx);
  // Sorted by address so that repeated calls list the same peers in the same order, whatever order
  // the callback gives.
  std::sort(peers.begin(), peers.end(),
            [](const PeerSummary& a, const PeerSummary& b) { return a.address < b.address; });
  List list;
  list.reserve(peers.size());
  for (const PeerSummary& p : peers) {
    list.push_back(Object{
        {"address", p.address},
        {"bytes_in", p.bytesIn},
        {"bytes_out", p.bytesOut},
        {"direction", p.outbound ? "out" : "in"},
        {"genesis_hash", p.genesisHash},
        {"height", p.height},
        {"last_seen", p.lastSeen},
        {"node_id", p.nodeID},
    });
  }
  std::vector<BanSummary> bans;
  if (ctx.system && ctx.system->bans) bans = ctx.system->bans();
  std::sort(bans.begin(), bans.end(),
            [](const BanSummary& a, const BanSummary& b) { return a.address < b.address; });
  List banned;
  banned.reserve(bans.size());
  for (const BanSummary& b : bans) {
    banned.push_back(Object{
        {"address", b.address},
        {"expires", b.expires},
        {"offences", b.offences},
        {"reason", b.reason},
    });
  }
  // The braces are evaluated from left to right, so the count is read before the list is moved
  // from. Keep "count" ahead of "peers".
  return ResultValue(Object{
      {"banned", std::move(banned)}, {"count", list.size()}, {"peers", std::move(list)}});
}

Result<ResultValue> handleSystemMining(const json::Value&, MethodContext& ctx) {
  const bool mining = Mining(ctx);
  ResultValue next;
  // The callback is asked only while mining, and it may itself have no answer; in either case
  // `next` keeps its default value instead of a misleading 0.
  if (mining && ctx.system && ctx.system->nextBlockIn) {
    if (std::optional<uint64_t> in = ctx.system->nextBlockIn()) next = *in;
  }
  return ResultValue(Object{
      {"block_time", ctx.config.BlockTime},
      {"miner_address", ctx.config.MinerAddress},
      {"mining", mining},
      {"next_block_in", std::move(next)},
  });
}

Result<ResultValue> handleSystemHealth(const json::Value&, MethodContext& ctx) {
  const bool mining = Mining(ctx);
  // Height and tip age both come from this one snapshot, so they describe the same block.
  const std::shared_ptr<const blockchain::TipSnapshot> tip = ctx.chain.Tip();
  const uint64_t tipAge = TipAge(*tip, ctx);
  const size_t peers = Peers(ctx).size();
  List warnings;
  // `mining` implies a positive block time, so the product is not negative when it is cast to
  // unsigned. The test is strict: a tip exactly at the limit does not warn.
  if (mining && tipAge > static_cast<uint64_t>(kStaleTipBlockTimes * ctx.config.BlockTime)) {
    warnings.emplace_back(
        fmt::format("tip older than {} block times while mining", kStaleTipBlockTimes));
  }
  // Having no peers is a warning only for a node that was configured to reach some; one without
  // boot peers may run alone.
  if (ctx.config.P2PEnabled && !ctx.config.BootPeers.empty() && peers == 0) {
    warnings.emplace_back("no peers connected");
  }
  // Without system information the start counts as now, which gives an uptime of 0. The steady
  // clock keeps uptime right when the wall clock is changed.
  const auto started =
      ctx.system ? ctx.system->startedAt : std::chrono::steady_clock::now();
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
  const std::string storeProblem = StoreProblem(ctx.chain);
  // Added before `healthy` is computed, so a store problem also rules out "healthy". Its own
  // status then takes precedence over "degraded".
  if (!storeProblem.empty()) warnings.emplace_back(storeProblem);
  const bool healthy = warnings.empty();
  const std::string_view status =
      !storeProblem.empty() ? StoreProblemStatus(storeProblem) : healthy ? "healthy" : "degraded";
  return ResultValue(Object{
      {"height", tip->height},
      {"mempool_size", static_cast<int64_t>(ctx.chain.GetMempool().Size())},
      {"mining", mining},
      {"peers", peers},
      {"status", status},
      {"tip_age", tipAge},
      {"uptime", static_cast<int64_t>(uptime)},
      {"warnings", std::move(warnings)},
  });
}

// An empty text means the store accepts writes; otherwise it is the store's own error message.
// Callers test for emptiness.
std::string StoreProblem(blockchain::Chain& chain) {
  const Status writable = chain.GetStore().Writable();
  return writable ? std::string() : writable.error().message();
}

// Chosen by the start of the message, so rewording the store's "disk full" error changes the
// status reported here. Call it only with a problem: an empty text would give "store failed".
std::string_view StoreProblemStatus(std::string_view problem) {
  return problem.starts_with("disk full") ? "disk full" : "store failed";
}

std::vector<std::string> MethodNames() {
  std::vector<std::string> names;
  // The table is built over a null context just to read its keys. Its handlers would dereference
  // that context, so none of them may be called.
  for (const auto& [name, method] : MakeMethodTable(nullptr)) names.push_back(name);
  return names;
}

}  // namespace vlt::rpc
