/*
 * Keeps the peer addresses this node knows, with the time each was last seen and the host that
 * told us of it. An empty source means the node saw the peer itself (MarkSeen); a non-empty one
 * means it was learned (AddLearned) and counts against that host's share. perSource_ must match
 * entries_, so whoever inserts, erases or clears a source adjusts both. Candidates and Shareable
 * pick addresses to dial and to pass on. Load and Save move the book to and from disk, taking
 * saveMu_ before mu_.
 */
#include "p2p/address_book.h"

#include "base/write_all.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "p2p/ban_list.h"
#include "p2p/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace vlt::p2p {
namespace {

// A file larger than any book this node writes is damaged, not read.
constexpr size_t kMaxFileBytes = size_t{8} << 20;
// Seconds a seen entry's time must move on before it alone makes the book
// worth saving again.
constexpr int64_t kSeenGranularity = 600;

// Writes `text` to `path` through `path`.tmp: written, synced, renamed, and
// the directory synced so the rename itself survives a power cut.
Status WriteFileAtomically(const std::string& path, std::string_view text) {
  // The temporary file sits beside the target, so the rename stays within one file system and
  // replaces the old book in one step.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoError(errno);
  int err = WriteAllAndClose(fd, text);
  // Skipped after a failed write, which leaves the previous file in place.
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return ErrnoError(err);
  }
  const size_t slash = path.rfind('/');
  // "data/book" gives "data", "/book" gives "/" and a bare "book" gives ".".
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  // Best effort: the new file is already in place, so a directory that cannot be opened or synced
  // does not fail the save.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

// The entries of a stored book, or why the text is not one.
Result<std::vector<KnownAddress>> ParseBook(std::string_view text) {
  json::Reader r(text);
  json::Value v;
  if (!r.ReadValue(&v) || !r.Finish()) return r.status().error();
  const json::Value* list = v.is_object() ? v.Find("addresses") : nullptr;
  if (list == nullptr || !list->is_array()) return Error("no \"addresses\" list");
  std::vector<KnownAddress> out;
  for (const json::Value& e : list->as_array()) {
    // One bad record rejects the whole text. A missing "source" is valid and reads as empty, which
    // is how encodeLocked writes a seen entry.
    const json::Value* address = e.is_object() ? e.Find("address") : nullptr;
    const json::Value* lastSeen = e.is_object() ? e.Find("last_seen") : nullptr;
    const json::Value* source = e.is_object() ? e.Find("source") : nullptr;
    if (address == nullptr || !address->is_string() || lastSeen == nullptr ||
        !lastSeen->is_number() || (source != nullptr && !source->is_string())) {
      return Error(fmt::format("entry {} is not an address record", out.size()));
    }
    out.push_back(KnownAddress{address->as_string(), static_cast<int64_t>(lastSeen->as_number()),
                               source != nullptr ? source->as_string() : std::string()});
  }
  return out;
}

// Whether the host of `address` (or `address` itself, a bare host) is on
// the loopback network: 127.0.0.0/8 or ::1.
bool IsLoopback(std::string_view address) {
  // Returns whether `host` parsed as a numeric address; the loopback answer goes out through the
  // pointer and is set only then.
  auto check = [](const std::string& host, bool* loopback) {
    if (in_addr a{}; ::inet_pton(AF_INET, host.c_str(), &a) == 1) {
      *loopback = (ntohl(a.s_addr) >> 24) == 127;
      return true;
    }
    if (in6_addr a6{}; ::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
      *loopback = IN6_IS_ADDR_LOOPBACK(&a6);
      return true;
    }
    return false;
  };
  bool loopback = false;
  // A bare host (a source), else "host:port".
  if (check(std::string(address), &loopback)) return loopback;
  return check(HostOf(address), &loopback) && loopback;
}

}  // namespace

// Accepts only a numeric host with a port from 1 to 65535; host names fail inet_pton. Splitting at
// the last colon keeps the colons of a bracketed IPv6 host out of the port.
bool DialableAddress(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = address.substr(0, colon);
  const std::string_view portText = address.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first non-digit, so the end check is what rejects "80x". Empty, signed
  // and overflowing ports are reported through ec.
  if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
    return false;
  }
  // "[::1]:5000" is parsed as "::1". Without brackets an IPv6 host goes to the IPv4 parser below
  // and is refused.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string h(host.substr(1, host.size() - 2));
    in6_addr a{};
    if (::inet_pton(AF_INET6, h.c_str(), &a) != 1) return false;
    static const in6_addr kAny{};
    // Refuses the unspecified address "::" and multicast, whose first byte is 0xff.
    return std::memcmp(&a, &kAny, sizeof a) != 0 && a.s6_addr[0] != 0xff;
  }
  const std::string h(host);
  in_addr a{};
  if (::inet_pton(AF_INET, h.c_str(), &a) != 1) return false;
  const uint32_t ip = ntohl(a.s_addr);
  const bool unspecified = ip == 0;
  const bool multicast = (ip >> 28) == 0xe;
  const bool broadcast = ip == 0xffffffffu;
  return !unspecified && !multicast && !broadcast;
}

AddressBook::AddressBook(std::string path, std::shared_ptr<log::Logger> logger,
                         AddressBookOptions options)
    : path_(std::move(path)), logger_(std::move(logger)), options_(options) {}

void AddressBook::Load() {
  // Held for the whole load so that no Save replaces the file or takes its snapshot in the
  // meantime.
  MutexLock saveLock(saveMu_);
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;  // no book yet
  std::string text;
  // One byte more than allowed: a file of exactly 8 MiB still loads, while a larger one fills the
  // extra byte and is refused without being read to its end.
  text.resize(kMaxFileBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  Result<std::vector<KnownAddress>> parsed =
      text.size() > kMaxFileBytes ? Result<std::vector<KnownAddress>>(Error("file too large"))
                                  : ParseBook(text);
  if (!parsed) {
    logger_->Warn("Address book damaged, starting with an empty one",
                  {{"path", path_}, log::Err(parsed.error())});
    return;
  }
  MutexLock lk(mu_);
  entries_.clear();
  perSource_.clear();
  for (KnownAddress& k : *parsed) {
    // Stored addresses pass the same check as those from peers. Of duplicates the first one stays.
    if (!DialableAddress(k.address) || entries_.contains(k.address)) continue;
    // Applies the current limits, so a book saved under larger ones shrinks as it loads.
    if (!makeRoomLocked(k.source, k.lastSeen)) continue;
    // Counted before the next statement moves the source away.
    if (!k.source.empty()) ++perSource_[k.source];
    entries_.emplace(std::move(k.address), Entry{k.lastSeen, std::move(k.source)});
  }
  dirty_ = false;
}

std::string AddressBook::encodeLocked() const {
  std::string out = "{\"addresses\":[";
  bool first = true;
  for (const auto& [address, e] : entries_) {
    if (!first) out += ',';
    first = false;
    out += "\n{\"address\":";
    json::AppendString(out, address);
    out += ",\"last_seen\":";
    json::AppendInt(out, e.lastSeen);
    // Hand-out times are not written; they come from the steady clock, which has no meaning across
    // restarts.
    if (!e.source.empty()) {
      out += ",\"source\":";
      json::AppendString(out, e.source);
    }
    out += '}';
  }
  out += "\n]}\n";
  return out;
}

Status AddressBook::Save() {
  MutexLock saveLock(saveMu_);
  std::string text;
  {
    MutexLock lk(mu_);
    text = encodeLocked();
    // Cleared under the same lock as the snapshot, before the write. A change made while the disk
    // is busy sets it again and reaches the next save.
    dirty_ = false;
  }
  // Written without mu_: the peers that update the book never wait on the
  // disk.
  if (Status st = WriteFileAtomically(path_, text); !st) {
    MutexLock lk(mu_);
    dirty_ = true;  // try again at the next save
    return Wrap(fmt::format("write address book {}", path_), st.error());
  }
  return Ok();
}

Status AddressBook::SaveIfChanged() {
  {
    // Released before Save, which takes saveMu_ first and then mu_ itself; holding mu_ across the
    // call would deadlock.
    MutexLock lk(mu_);
    if (!dirty_) return Ok();
  }
  return Save();
}

size_t AddressBook::countFromLocked(const std::string& source) const {
  const auto it = perSource_.find(source);
  // Counts that reach zero are erased, so a missing source simply has no entries.
  return it == perSource_.end() ? 0 : it->second;
}

// Decides whether a newcomer may enter and evicts to make space for it; callers insert right after
// a true result. The source's own share is checked first, then the total. An empty source, meaning
// a seen address, has no share limit.
bool AddressBook::makeRoomLocked(const std::string& source, int64_t lastSeen) {
  auto erase = [this](Map::iterator it) REQUIRES(mu_) {
    if (!it->second.source.empty()) {
      if (auto s = perSource_.find(it->second.source); s != perSource_.end() && --s->second == 0) {
        perSource_.erase(s);
      }
    }
    entries_.erase(it);
  };
  if (!source.empty() && countFromLocked(source) >= options_.maxPerSource) {
    // The source's share is full: its oldest entry goes, if older.
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.source == source &&
          (oldest == entries_.end() || it->second.lastSeen < oldest->second.lastSeen)) {
        oldest = it;
      }
    }
    // The newcomer must be strictly newer. With a full share holding times 100 and 200, a newcomer
    // at 100 is refused and one at 150 replaces the 100. A limit of 0 finds no oldest entry and
    // refuses too.
    if (oldest == entries_.end() || oldest->second.lastSeen >= lastSeen) return false;
    erase(oldest);
  }
  if (entries_.size() < options_.maxEntries) return true;
  // Full: the learned entry seen longest ago goes; a seen one only when
  // nothing learned is left, and never for a learned newcomer.
  auto victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // A learned entry is preferred as victim over a seen one; within the same kind the smaller
    // time wins. Among seen 50, learned 900 and learned 300, the last is chosen.
    const bool better = victim == entries_.end() ||
                        (it->second.source.empty() != victim->second.source.empty()
                             ? !it->second.source.empty()
                             : it->second.lastSeen < victim->second.lastSeen);
    if (better) victim = it;
  }
  // Only possible when maxEntries is 0.
  if (victim == entries_.end()) return false;
  if (victim->second.source.empty() && !source.empty()) return false;
  erase(victim);
  return true;
}

void AddressBook::MarkSeen(const std::string& address, int64_t unixNow) {
  if (!DialableAddress(address)) return;
  MutexLock lk(mu_);
  if (std::find(self_.begin(), self_.end(), address) != self_.end()) return;
  if (auto it = entries_.find(address); it != entries_.end()) {
    Entry& e = it->second;
    const bool becameSeen = !e.source.empty();
    if (becameSeen) {
      // Seeing a learned address ourselves frees its place in the source's share. This has to come
      // before the clear, as e.source is the key.
      if (auto s = perSource_.find(e.source); s != perSource_.end() && --s->second == 0) {
        perSource_.erase(s);
      }
      e.source.clear();
    }
    // A connected peer is seen again on every maintenance pass; its time
    // moves (and the file is rewritten for it) in steps of
    // kSeenGranularity, not every 30 seconds.
    if (becameSeen || unixNow - e.lastSeen >= kSeenGranularity) {
      e.lastSeen = std::max(e.lastSeen, unixNow);
      dirty_ = true;
    }
    return;
  }
  if (!makeRoomLocked("", unixNow)) return;
  entries_.emplace(address, Entry{unixNow, ""});
  dirty_ = true;
}

size_t AddressBook::AddLearned(std::span<const AddrEntry> entries, const std::string& sourceHost,
                               int64_t unixNow) {
  // An empty source would mark the entries as seen by this node.
  if (sourceHost.empty()) return 0;
  size_t added = 0;
  const bool sourceIsLoopback = IsLoopback(sourceHost);
  MutexLock lk(mu_);
  for (const AddrEntry& a : entries) {
    if (!DialableAddress(a.Address) ||
        std::find(self_.begin(), self_.end(), a.Address) != self_.end()) {
      continue;
    }
    // A remote peer cannot point us at services on our own machine.
    if (!sourceIsLoopback && IsLoopback(a.Address)) continue;
    // A claimed time in the future is cut to now: at unixNow 1000 a claim of 5000 becomes 1000, so
    // it cannot outrank real sightings in the eviction order. unixNow must not be negative, as
    // clamp needs ordered bounds.
    const int64_t lastSeen = std::clamp<int64_t>(a.LastSeen, 0, unixNow);
    if (auto it = entries_.find(a.Address); it != entries_.end()) {
      // Known: only a newer sighting from its own source moves it; another
      // peer cannot refresh (or claim) what it did not tell us.
      if (it->second.source == sourceHost && lastSeen > it->second.lastSeen) {
        it->second.lastSeen = lastSeen;
        dirty_ = true;
      }
      continue;
    }
    if (!makeRoomLocked(sourceHost, lastSeen)) continue;
    entries_.emplace(a.Address, Entry{lastSeen, sourceHost});
    // Counted only after makeRoomLocked, which may itself lower or erase this source's count.
    ++perSource_[sourceHost];
    ++added;
    dirty_ = true;
  }
  return added;
}

// Drops one of the node's own addresses and remembers it, known or not, so that MarkSeen and
// AddLearned refuse it later. After 16 remembered ones a further address is still erased but no
// longer remembered.
void AddressBook::ForgetSelf(const std::string& address) {
  MutexLock lk(mu_);
  constexpr size_t kMaxSelf = 16;
  if (std::find(self_.begin(), self_.end(), address) == self_.end() && self_.size() < kMaxSelf) {
    self_.push_back(address);
  }
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  if (!it->second.source.empty()) {
    if (auto s = perSource_.find(it->second.source); s != perSource_.end() && --s->second == 0) {
      perSource_.erase(s);
    }
  }
  entries_.erase(it);
  dirty_ = true;
}

std::vector<AddrEntry> AddressBook::Shareable(size_t limit, std::string_view except) const {
  std::vector<AddrEntry> out;
  {
    MutexLock lk(mu_);
    for (const auto& [address, e] : entries_) {
      // Only addresses this node saw itself are passed on, not those it merely heard of.
      if (e.source.empty() && address != except) out.push_back(AddrEntry{address, e.lastSeen});
    }
  }
  // Sorts the copies after mu_ is released; the cut below then keeps the newest.
  std::stable_sort(out.begin(), out.end(),
                   [](const AddrEntry& a, const AddrEntry& b) { return a.LastSeen > b.LastSeen; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::vector<std::string> AddressBook::Candidates(size_t want, std::span<const std::string> exclude,
                                                 std::chrono::steady_clock::time_point now) {
  if (want == 0) return {};
  MutexLock lk(mu_);
  std::vector<Map::iterator> pool;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Entry& e = it->second;
    // The flag is needed because handedOut means nothing before the first hand-out.
    if (e.handedOutOnce && now - e.handedOut < options_.retryAfter) continue;
    if (std::find(exclude.begin(), exclude.end(), it->first) != exclude.end()) continue;
    // The iterators stay valid because mu_ is held to the end and nothing is inserted or erased
    // meanwhile.
    pool.push_back(it);
  }
  // Seen addresses come before learned ones, each group newest first: seen 100 precedes learned
  // 900.
  std::stable_sort(pool.begin(), pool.end(), [](Map::iterator a, Map::iterator b) {
    if (a->second.source.empty() != b->second.source.empty()) return a->second.source.empty();
    return a->second.lastSeen > b->second.lastSeen;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < pool.size() && out.size() < want; ++i) {
    // Only addresses actually returned start their retryAfter wait; the rest of the pool stays
    // available to the next call. The book is not marked dirty, since these fields are not saved.
    pool[i]->second.handedOut = now;
    pool[i]->second.handedOutOnce = true;
    out.push_back(pool[i]->first);
  }
  return out;
}

size_t AddressBook::Size() const {
  MutexLock lk(mu_);
  return entries_.size();
}

// Returns copies, so the caller can go through them without holding mu_.
std::vector<KnownAddress> AddressBook::Entries() const {
  MutexLock lk(mu_);
  std::vector<KnownAddress> out;
  out.reserve(entries_.size());
  for (const auto& [address, e] : entries_) out.push_back(KnownAddress{address, e.lastSeen, e.source});
  return out;
}

}  // namespace vlt::p2p
