/*
 * Supplies the numbers that metrics and system RPC queries report, as callbacks that read the
 * chain, the peer server and the data directory when called rather than when installed. The
 * registry gets its fixed label sets first, then its gauge callbacks; the RPC view is built
 * separately. The callbacks hold plain pointers to the chain and the peer server but copies of the
 * configuration values they use, so the objects must outlive them while later configuration
 * changes go unseen.
 */
#include "cmd/vltd/observability.h"

#include "blockchain/chain.h"
#include "blockchain/mempool.h"
#include "config/config.h"
#include "ledger/block.h"
#include "p2p/message.h"
#include "p2p/server.h"
#include "rpc/system.h"
#include "storage/db.h"

#include <filesystem>
#include <system_error>

namespace vlt::node {
namespace {

// Bytes of the regular files under `dir`; files that vanish or cannot be read
// while walking count as 0.
uint64_t DirectoryBytes(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  uint64_t total = 0;
  // An error from the walk itself, such as a missing `dir`, ends the loop, and the bytes counted
  // so far are returned. Errors on a single file go to `fileEc` instead, so they skip that file
  // and the walk goes on.
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code fileEc;
    if (it->is_regular_file(fileEc)) {
      const uintmax_t size = it->file_size(fileEc);
      if (!fileEc) total += size;
    }
  }
  return total;
}

// Returns inbound peers first, outbound second; the gauges pick their half by position. A null
// server counts as no peers.
std::pair<uint64_t, uint64_t> PeerCounts(const p2p::Server* peers) {
  if (peers == nullptr) return {0, 0};
  uint64_t in = 0, out = 0;
  for (const auto& p : peers->GetPeers()) (p->Outbound() ? out : in)++;
  return {in, out};
}

}  // namespace

std::unique_ptr<metrics::Metrics> NewNodeMetrics() {
  metrics::Options options;
  for (std::string_view type : {p2p::kMsgHandshake, p2p::kMsgPing, p2p::kMsgPong, p2p::kMsgBlock,
                                p2p::kMsgTransaction, p2p::kMsgGetBlocks, p2p::kMsgGetAddr,
                                p2p::kMsgAddr}) {
    options.peerMessageTypes.emplace_back(type);
  }
  options.rpcMethods = rpc::MethodNames();
  return std::make_unique<metrics::Metrics>(std::move(options));
}

void SetMetricSources(metrics::Metrics& m, const config::Config& cfg,
                      const blockchain::Chain& chain, const p2p::Server* peers) {
  const blockchain::Chain* c = &chain;
  metrics::Sources s;
  // /metrics is answered on an RPC I/O thread: the tip comes from the
  // snapshot, which never waits behind a block being saved.
  s.height = [c] { return c->Tip()->height; };
  s.tipAgeSeconds = [c]() -> double {
    // `best` refers into this snapshot, so the null check and the timestamp read see the same
    // block even if the tip moves meanwhile.
    const auto tip = c->Tip();
    const auto& best = tip->block;
    if (!best) return 0;
    const auto now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const double age = now - static_cast<double>(best->Header.Timestamp);
    // A block stamped ahead of the local clock gives a negative age, reported as 0: with a
    // timestamp of 1000, a clock at 1012.5 gives 12.5 and a clock at 998 gives 0.
    return age > 0 ? age : 0;
  };
  s.mempoolTransactions = [c] { return static_cast<uint64_t>(c->GetMempool().Size()); };
  // The pool keeps the encoded size of what it holds (its byte bound).
  s.mempoolBytes = [c] { return static_cast<uint64_t>(c->GetMempool().Bytes()); };
  s.mempoolEvictions = [c] { return c->GetMempool().Evictions(); };
  s.peersIn = [peers] { return PeerCounts(peers).first; };
  s.peersOut = [peers] { return PeerCounts(peers).second; };
  // Walks the whole tree on each call, so the cost grows with the number of files in the data
  // directory.
  s.storeBytes = [dir = cfg.DataDir] { return DirectoryBytes(dir); };
  s.diskFreeBytes = [c] { return c->GetStore().FreeBytes(); };
  m.SetSources(std::move(s));
}

uint64_t SecondsToNextTick(std::chrono::steady_clock::time_point start,
                           std::chrono::steady_clock::time_point now,
                           std::chrono::seconds period) {
  using namespace std::chrono;
  const auto elapsed = now > start ? now - start : steady_clock::duration::zero();
  // With a period of 5 s and 12.3 s elapsed, the remainder is 2.3 s, 2.7 s are left and the result
  // is 3. Exactly on a tick the remainder is 0 and a full period is returned, so the result is
  // never 0. A zero period would divide by zero here.
  const auto left = period - elapsed % period;
  return static_cast<uint64_t>(ceil<seconds>(left).count());
}

rpc::SystemInfo MakeSystemInfo(const config::Config& cfg, const p2p::Server* peers,
                               std::chrono::steady_clock::time_point minerStart) {
  rpc::SystemInfo info;
  // Without a peer server both callbacks stay unset, rather than returning empty lists.
  if (peers != nullptr) {
    info.peers = [peers] {
      std::vector<rpc::PeerSummary> out;
      for (const auto& p : peers->GetPeers()) {
        const auto [nodeID, height, genesis] = p->GetInfo();
        out.push_back(rpc::PeerSummary{
            .address = p->Address(),
            .outbound = p->Outbound(),
            .nodeID = nodeID,
            .height = height,
            .genesisHash = genesis,
            .lastSeen = std::chrono::duration_cast<std::chrono::seconds>(
                            p->LastSeen().time_since_epoch())
                            .count(),
            .bytesIn = p->BytesIn(),
            .bytesOut = p->BytesOut(),
        });
      }
      return out;
    };
    info.bans = [peers] {
      std::vector<rpc::BanSummary> out;
      for (const p2p::BanEntry& b : peers->Bans()) {
        out.push_back(rpc::BanSummary{
            .address = b.host,
            .reason = b.reason,
            .expires = std::chrono::duration_cast<std::chrono::seconds>(b.until.time_since_epoch())
                           .count(),
            .offences = b.offences,
        });
      }
      return out;
    };
  }
  // The BlockTime test also guarantees the positive period that SecondsToNextTick needs.
  if (cfg.AutoMine && cfg.BlockTime > 0) {
    const std::chrono::seconds period(cfg.BlockTime);
    info.nextBlockIn = [minerStart, period]() -> std::optional<uint64_t> {
      return SecondsToNextTick(minerStart, std::chrono::steady_clock::now(), period);
    };
  }
  return info;
}

}  // namespace vlt::node
