// A store the node must not start on: what is wrong, where, and what the
// operator can do. Found by Database::Open (a damaged write-ahead log, a
// table file that does not read, a missing CURRENT) and by CheckChain (a
// chain that does not hold together); the node refuses to start with
// Line() as its one line.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <string>

namespace vlt::storage {

struct StoreDamage {
  enum class Remedy {
    Restore,  // nothing in the store can be trusted to keep
    Resync,   // blocks 0..keep are sound: keep them, fetch the rest
    Reindex,  // the blocks are sound, the transaction index is not
  };
  std::string what;   // e.g. "block 27 does not link to block 26"
  std::string where;  // e.g. "height 27" or "file /data/000012.log at offset 4096"
  Remedy remedy = Remedy::Restore;
  uint64_t keep = 0;  // Resync: the highest height known sound

  // "Store damaged: <what> (<where>); <what to do>", one line.
  std::string Line() const;
};

}  // namespace vlt::storage
