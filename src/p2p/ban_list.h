// BanList: the hosts the node refuses to talk to for a while, because a
// peer from there broke a rule (an invalid block, an oversize message, a
// stream of invalid transactions).
//
// Keyed by host (the address without its port): a banned peer cannot come
// back from a fresh port. A ban lasts `banTime`, doubled for every earlier
// offence of the same host that the list still remembers, up to `maxBanTime`.
// An offence is remembered for `maxBanTime` after its ban ended, so a host
// that offends again soon after pays more. Bounded: at most `maxEntries`
// hosts, the one whose record ends first forgotten first.
//
// Thread-safety: safe for concurrent use; mu_ is a leaf (nothing is called
// out while it is held).
#pragma once

#include "base/thread_annotations.h"
#include "p2p/peer.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::p2p {

struct BanListOptions {
  std::chrono::seconds banTime{600};
  std::chrono::seconds maxBanTime{24 * 3600};
  size_t maxEntries = 4096;
  ClockFn now;  // the system clock when empty
};

struct BanEntry {
  std::string host;
  std::string reason;          // of the last offence
  WallClock::time_point until;
  uint32_t offences = 0;
};

class BanList {
 public:
  explicit BanList(BanListOptions options = {}) : options_(std::move(options)) {}

  // Bans `host` for `reason`. True when the host was not banned already (a
  // new ban, to be logged and counted); an offence of a host already banned
  // changes nothing.
  bool Ban(const std::string& host, std::string_view reason) EXCLUDES(mu_);
  bool IsBanned(std::string_view host) const EXCLUDES(mu_);
  // The bans in force, by host.
  std::vector<BanEntry> Active() const EXCLUDES(mu_);

 private:
  WallClock::time_point now() const { return options_.now ? options_.now() : WallClock::now(); }

  const BanListOptions options_;
  mutable Mutex mu_;
  std::map<std::string, BanEntry, std::less<>> entries_ GUARDED_BY(mu_);
};

// The host of "host:port" or "[v6]:port" (brackets dropped); the text
// itself when it has no port.
std::string HostOf(std::string_view address);

}  // namespace vlt::p2p
