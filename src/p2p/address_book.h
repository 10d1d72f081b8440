// AddressBook: the listen addresses of other nodes that this node knows, so
// that it can find peers beyond its boot peers and find them again after a
// restart.
//
// Two kinds of entry: addresses of peers this node completed a handshake
// with on its own chain ("seen": only these are passed on to other peers),
// and addresses other peers told it ("learned", each filed under the host
// that sent it). Bounded: at most `maxEntries` in all and `maxPerSource`
// learned from any one source host, so one peer's answers cannot fill the
// book or push out what others said. When the book is full a new entry
// replaces the learned entry seen longest ago (a seen one only when nothing
// learned is left); a source over its share loses its own oldest entry.
//
// Stored as JSON in one file (`path`), written whole through a temporary
// file that is synced and renamed over the old one, so a crash leaves the
// old book or the new one, never half of either. Load reads it at start; a
// missing file is an empty book, a damaged one is logged in one line and
// ignored (the node starts with an empty book and overwrites it later).
//
// Ownership: the node owns the book; the P2P server and the dialer refer to
// it and it outlives both.
//
// Thread-safety: every method may be called from any thread. saveMu_
// serialises saves (held across the file write); mu_ guards the entries and
// is never held while writing the file. Order: saveMu_ before mu_; mu_ is a
// leaf.
#pragma once

#include "base/result.h"
#include "base/thread_annotations.h"
#include "log/logger.h"
#include "p2p/message.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::p2p {

struct AddressBookOptions {
  size_t maxEntries = 4096;
  size_t maxPerSource = 64;
  // An address handed to the dialer is not handed out again before this
  // has passed, so dead addresses cost one dial each per interval.
  std::chrono::seconds retryAfter{600};
};

struct KnownAddress {
  std::string address;   // "host:port"
  int64_t lastSeen = 0;  // Unix seconds
  // Host whose answer named it; empty for an address this node saw itself.
  std::string source;
  bool seen() const { return source.empty(); }
  bool operator==(const KnownAddress&) const = default;
};

// The file name of the book in the data directory.
inline constexpr std::string_view kAddressBookFile = "peers.json";

// Whether `address` is one a node can dial: "host:port" with an IPv4 or
// bracketed IPv6 literal that is not unspecified, multicast or broadcast,
// and a port from 1 to 65535.
bool DialableAddress(std::string_view address);

class AddressBook {
 public:
  AddressBook(std::string path, std::shared_ptr<log::Logger> logger,
              AddressBookOptions options = {});
  AddressBook(const AddressBook&) = delete;
  AddressBook& operator=(const AddressBook&) = delete;

  // Replaces the entries with those of the file (see above); entries that
  // are not dialable, and any beyond the bounds, are dropped.
  void Load() EXCLUDES(saveMu_, mu_);
  // Writes the book to its file. Errors: "write address book <path>: <cause>".
  Status Save() EXCLUDES(saveMu_, mu_);
  // Save, when anything changed since the last one.
  Status SaveIfChanged() EXCLUDES(saveMu_, mu_);

  // A peer listening at `address` completed a handshake on our chain.
  void MarkSeen(const std::string& address, int64_t unixNow) EXCLUDES(mu_);
  // Addresses `sourceHost` sent; the dialable ones are filed under it (a
  // "last seen" in the future counts as now), loopback ones only from a
  // source on loopback itself. Returns how many were new.
  size_t AddLearned(std::span<const AddrEntry> entries, const std::string& sourceHost,
                    int64_t unixNow) EXCLUDES(mu_);
  // Forgets `address`, which turned out to be this node itself, and refuses
  // it from now on (until the process ends).
  void ForgetSelf(const std::string& address) EXCLUDES(mu_);

  // What may be passed on to a peer: seen entries, last seen first, at most
  // `limit`, without `except`.
  std::vector<AddrEntry> Shareable(size_t limit, std::string_view except = {}) const EXCLUDES(mu_);
  // Up to `want` addresses to dial, none of `exclude`, none handed out
  // within retryAfter of `now`; seen entries first, then by last seen. The
  // ones returned count as handed out at `now`.
  std::vector<std::string> Candidates(size_t want, std::span<const std::string> exclude,
                                      std::chrono::steady_clock::time_point now) EXCLUDES(mu_);

  size_t Size() const EXCLUDES(mu_);
  std::vector<KnownAddress> Entries() const EXCLUDES(mu_);  // by address

 private:
  struct Entry {
    int64_t lastSeen = 0;
    std::string source;
    std::chrono::steady_clock::time_point handedOut{};  // not stored
    bool handedOutOnce = false;
  };
  using Map = std::map<std::string, Entry, std::less<>>;

  // Makes room for one more entry from `source` ("" for a seen one); false
  // when none can be made (the source's share is full of newer entries).
  bool makeRoomLocked(const std::string& source, int64_t lastSeen) REQUIRES(mu_);
  size_t countFromLocked(const std::string& source) const REQUIRES(mu_);
  std::string encodeLocked() const REQUIRES(mu_);

  const std::string path_;
  const std::shared_ptr<log::Logger> logger_;
  const AddressBookOptions options_;

  Mutex saveMu_ ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  Map entries_ GUARDED_BY(mu_);
  // Learned entries per source host.
  std::map<std::string, size_t, std::less<>> perSource_ GUARDED_BY(mu_);
  bool dirty_ GUARDED_BY(mu_) = false;
  // This node's own addresses, as links to itself showed them; a few at
  // most (one per address it is reached at).
  std::vector<std::string> self_ GUARDED_BY(mu_);
};

}  // namespace vlt::p2p
