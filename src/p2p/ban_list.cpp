/*
 * Reduces peer addresses to bare hosts and keeps timed bans in a map keyed by host. Ban writes the
 * end time, and IsBanned and Active compare it with the clock on each call, so a ban lapses
 * without a timer. Lapsed records stay until a full map evicts them, because their offence count
 * sets the length of the next ban.
 */
#include "p2p/ban_list.h"

#include <algorithm>

namespace vlt::p2p {

std::string HostOf(std::string_view address) {
  // An opening bracket without a closing one falls through to the colon rules.
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close != std::string_view::npos) return std::string(address.substr(1, close - 1));
  }
  const size_t colon = address.rfind(':');
  // More than one colon without brackets: a bare IPv6 address.
  if (colon == std::string_view::npos || address.find(':') != colon) return std::string(address);
  return std::string(address.substr(0, colon));
}

bool BanList::Ban(const std::string& host, std::string_view reason) {
  const WallClock::time_point t = now();
  MutexLock lk(mu_);
  auto it = entries_.find(host);
  if (it != entries_.end() && it->second.until > t) return false;
  if (it == entries_.end()) {
    if (entries_.size() >= options_.maxEntries) {
      // The record that ends first goes: an expired one before any ban in force.
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.until < b.second.until;
      });
      entries_.erase(oldest);
    }
    it = entries_.emplace(host, BanEntry{.host = host, .reason = {}, .until = {}, .offences = 0}).first;
  } else if (t - it->second.until > options_.maxBanTime) {
    it->second.offences = 0;  // long forgiven
  }
  BanEntry& e = it->second;
  ++e.offences;
  e.reason = std::string(reason);
  std::chrono::seconds length = options_.banTime;
  // With the default options the first offence gives 600 s, the second 1200 s and the eighth 76800
  // s; the ninth doubles to 153600 s and is cut to 86400 s. Stopping at the cap also keeps a large
  // offence count from overflowing the length.
  for (uint32_t i = 1; i < e.offences && length < options_.maxBanTime; ++i) length *= 2;
  e.until = t + std::min(length, options_.maxBanTime);
  return true;
}

bool BanList::IsBanned(std::string_view host) const {
  const WallClock::time_point t = now();
  MutexLock lk(mu_);
  auto it = entries_.find(host);
  return it != entries_.end() && it->second.until > t;
}

std::vector<BanEntry> BanList::Active() const {
  const WallClock::time_point t = now();
  MutexLock lk(mu_);
  std::vector<BanEntry> out;
  for (const auto& [host, e] : entries_) {
    if (e.until > t) out.push_back(e);
  }
  return out;
}

}  // namespace vlt::p2p
