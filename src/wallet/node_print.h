// The screens of `vlt status` and `vlt peers`, printed from what the node
// answered (commands_node.cpp asks it):
//
//   status  network, height, tip hash and age, mempool, peers, mining (with
//           the block time and the seconds to the next block), uptime and
//           version; as JSON, chain_getNetworkInfo's answer with the tip
//           hash and the health and mining members added.
//   peers   one line per peer: address, direction, height, last seen, bytes
//           in and out; as JSON, the node's system_peers answer unchanged.
//
// Thread-safety: pure functions apart from writing to `out`.
#pragma once

#include "json/value.h"

#include <cstdint>
#include <iosfwd>
#include <string>

namespace vlt::wallet::cli {

// The answers `vlt status` is printed from.
struct NodeStatusAnswers {
  json::Value info;    // chain_getNetworkInfo
  json::Value health;  // system_health
  json::Value mining;  // system_mining
  std::string tip;     // the tip block's hash, "-" when the node named no height
};

void PrintNodeStatus(const NodeStatusAnswers& status, bool json, std::ostream& out);
// `answer` is system_peers' result; `now` (Unix seconds) turns each peer's
// last-seen time into an age.
void PrintPeers(const json::Value& answer, bool json, uint64_t now, std::ostream& out);

}  // namespace vlt::wallet::cli
