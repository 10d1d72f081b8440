// `vlt status` and `vlt peers`: what a node says about itself, on one screen.
//
//   vlt status  network, height, tip hash and age, mempool, peers, mining
//               (with the block time and the seconds to the next block),
//               uptime and version; --json gives the same as one object.
//   vlt peers   one line per peer: address, direction, height, last seen,
//               bytes in and out; --json gives the node's system_peers answer.
//
// Both return kExitOk, or kExitFailed with "vlt: <reason>" on `err` when the
// node cannot be reached or refuses. Thread-safety: none needed (no state).
#pragma once

#include "wallet/rpc_client.h"

#include <cstdint>
#include <iosfwd>

namespace vlt::wallet {

int PrintNodeStatus(const RpcClient& client, bool json, std::ostream& out, std::ostream& err);
// `now` (Unix seconds) turns each peer's last-seen time into an age. With
// `banned`, the bans in force instead: address, reason, offences and the
// time left.
int PrintPeers(const RpcClient& client, bool json, uint64_t now, std::ostream& out,
               std::ostream& err, bool banned = false);

}  // namespace vlt::wallet
