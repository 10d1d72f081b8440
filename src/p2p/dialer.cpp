/*
 * Keeps a list of targets and steps it with RunPass, which the thread calls once per tick. A pass
 * probes the links, gives dropped ones a back-off, asks the candidate source for addresses if
 * slots would stay free, then dials what is due. Probes, the source and dials run without the
 * lock, so each stage copies addresses out and finds its targets again by address afterwards.
 */
#include "p2p/dialer.h"

#include <algorithm>
#include <utility>

namespace vlt::p2p {
namespace {

int64_t MillisFrom(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

std::chrono::milliseconds BackoffDelay(unsigned failures, const DialerOptions& options,
                                       double jitter) {
  using std::chrono::milliseconds;
  milliseconds delay = options.minBackoff;
  // With the default options 3 failures give 4000 ms, and 10 reach 512000 ms, which is cut to
  // 300000 ms. The loop ends once the cap is reached, so a long run of failures cannot overflow
  // the delay.
  for (unsigned i = 1; i < failures && delay < options.maxBackoff; ++i) delay *= 2;
  delay = std::min(delay, options.maxBackoff);
  jitter = std::clamp(jitter, 0.0, 1.0);
  // At most a quarter comes off: a delay of 4000 ms with jitter 0.5 becomes 3500 ms.
  const auto cut = static_cast<milliseconds::rep>(static_cast<double>(delay.count()) * jitter / 4);
  return delay - milliseconds(cut);
}

Dialer::Dialer(DialFn dial, std::shared_ptr<log::Logger> logger, DialerOptions options)
    : dial_(std::move(dial)),
      logger_(std::move(logger)),
      options_(options),
      rng_(std::random_device{}()) {}

Dialer::~Dialer() { Stop(); }

void Dialer::Add(const std::string& address, bool bootPeer) {
  {
    MutexLock lk(mu_);
    for (const Target& t : targets_) {
      // Addresses must stay unique in the list, since RunPass uses them to find a target again.
      if (t.address == address) return;
    }
    Target t;
    t.address = address;
    t.bootPeer = bootPeer;
    // The earliest possible time is due in any pass and sorts ahead of targets that are waiting
    // for a retry.
    t.due = Steady::time_point::min();
    targets_.push_back(std::move(t));
  }
  wake_.notify_all();
}

void Dialer::SetCandidates(CandidateFn candidates) {
  MutexLock lk(mu_);
  candidates_ = std::move(candidates);
}

void Dialer::addCandidates(size_t want) {
  CandidateFn source;
  std::vector<std::string> known;
  {
    MutexLock lk(mu_);
    if (!candidates_) return;
    // Copied so that SetCandidates may replace the member while the copy is being called.
    source = candidates_;
    known.reserve(targets_.size());
    for (const Target& t : targets_) known.push_back(t.address);
  }
  // Called without mu_: the source takes the book's own lock.
  const std::vector<std::string> fresh = source(want, known);
  MutexLock lk(mu_);
  for (const std::string& address : fresh) {
    // Checked again because Add may have inserted the same address while the lock was released.
    if (std::any_of(targets_.begin(), targets_.end(),
                    [&](const Target& t) { return t.address == address; })) {
      continue;
    }
    Target t;
    t.address = address;
    t.learned = true;
    t.due = Steady::time_point::min();
    targets_.push_back(std::move(t));
  }
}

void Dialer::Start() {
  MutexLock lk(mu_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { loop(std::move(stop)); });
}

void Dialer::Stop() {
  std::jthread t;
  {
    MutexLock lk(mu_);
    // Moved out under the lock but joined without it: the thread takes mu_ in every pass, so
    // joining while holding it would deadlock. A second Stop finds no thread and returns.
    t = std::move(thread_);
  }
  if (!t.joinable()) return;
  t.request_stop();  // wakes the wait below through its stop callback
  t.join();
}

std::vector<std::string> Dialer::Connected() const {
  MutexLock lk(mu_);
  std::vector<std::string> out;
  for (const Target& t : targets_) {
    if (t.link) out.push_back(t.address);
  }
  return out;
}

void Dialer::loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    RunPass(Steady::now());
    MutexLock lk(mu_);
    wake_.wait_for(mu_, stop, options_.tick, [] { return false; });
  }
}

void Dialer::recordFailure(Target& t, Steady::time_point now) {
  // Counted before the delay is computed, so a first failure waits about minBackoff.
  ++t.failures;
  const double jitter = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  t.due = now + BackoffDelay(t.failures, options_, jitter);
}

void Dialer::RunPass(Steady::time_point now) {
  // Probe the links believed up, without the lock (a probe takes the
  // peer's own lock).
  std::vector<std::pair<std::string, LinkProbe>> linked;
  {
    MutexLock lk(mu_);
    for (const Target& t : targets_) {
      if (t.link) linked.emplace_back(t.address, t.link);
    }
  }
  std::vector<std::string> dropped;
  for (const auto& [address, probe] : linked) {
    if (!probe()) dropped.push_back(address);
  }

  size_t up = 0;
  size_t dueNow = 0;
  {
    MutexLock lk(mu_);
    for (Target& t : targets_) {
      if (!t.link) {
        if (t.due <= now) ++dueNow;
        continue;
      }
      if (std::find(dropped.begin(), dropped.end(), t.address) == dropped.end()) {
        ++up;
        continue;
      }
      t.link = nullptr;
      // The reset must precede recordFailure. After 5 earlier failures, a healthy link that drops
      // counts as failure 1 and waits at most 1 s by default; a short-lived one counts as failure
      // 6 and waits up to 32 s.
      if (now - t.linkedAt >= options_.healthyAfter) t.failures = 0;
      recordFailure(t, now);
      logger_->Info("Lost outbound peer, dialling it again",
                    {{"address", t.address},
                     {"retryInMs", MillisFrom(now, t.due)}});
    }
    dropFailedLearned();
  }
  // This return also keeps the unsigned subtraction below from wrapping. With a target of 8, 5
  // links up and 1 address due, the source is asked for 2.
  if (up >= options_.outboundTarget) return;
  // Boot peers and known addresses first; the book fills what they leave.
  if (up + dueNow < options_.outboundTarget) addCandidates(options_.outboundTarget - up - dueNow);

  std::vector<std::string> toDial;
  {
    MutexLock lk(mu_);
    // These pointers hold only while the lock does, as Add may reallocate the vector; toDial
    // therefore takes copies of the addresses.
    std::vector<const Target*> due;
    for (const Target& t : targets_) {
      if (!t.link && t.due <= now) due.push_back(&t);
    }
    std::sort(due.begin(), due.end(), [](const Target* a, const Target* b) {
      if (a->bootPeer != b->bootPeer) return a->bootPeer;
      return a->due < b->due;
    });
    // Attempts are limited to the free slots, so a failed dial leaves its slot to a later pass.
    for (size_t i = 0; i < due.size() && up + i < options_.outboundTarget; ++i) {
      toDial.push_back(due[i]->address);
    }
  }

  for (const std::string& address : toDial) {
    bool firstBootDial = false;
    {
      MutexLock lk(mu_);
      for (Target& t : targets_) {
        if (t.address != address) continue;
        // Read before the flag is set, or no dial would count as the first.
        firstBootDial = t.bootPeer && !t.dialled;
        t.dialled = true;
      }
    }
    if (firstBootDial) logger_->Info("Connecting to boot peer", {{"address", address}});
    Result<LinkProbe> link = dial_(address);
    MutexLock lk(mu_);
    auto it = std::find_if(targets_.begin(), targets_.end(),
                           [&](const Target& t) { return t.address == address; });
    if (it == targets_.end()) continue;
    // An empty probe counts as a failure, since the link could not be checked later. Success
    // leaves the failure count alone; only a link that lasted healthyAfter clears it, when it
    // drops.
    if (link.ok() && *link) {
      it->link = std::move(*link);
      it->linkedAt = now;
      continue;
    }
    recordFailure(*it, now);
    const Error err = link.ok() ? Error("no link") : link.error();
    const bool drop = it->learned && it->failures >= options_.learnedFailures;
    if (firstBootDial) {
      logger_->Error("Failed to connect to boot peer", {{"address", address}, log::Err(err)});
    } else {
      // Failures of one address are spaced by its back-off.
      logger_->Info("Peer dial failed, dialling again later",
                    {{"address", address},
                     log::Err(err),
                     {"failures", static_cast<int64_t>(it->failures)},
                     {"retryInMs", MillisFrom(now, it->due)}});
    }
    // Comes after the logging because erasing invalidates the iterator.
    if (drop) dropFailedLearned();
  }
}

void Dialer::dropFailedLearned() {
  std::erase_if(targets_, [this](const Target& t) {
    // Once erased, an address is no longer among the known ones passed to the candidate source, so
    // it may be offered again with a fresh count.
    return t.learned && !t.link && t.failures >= options_.learnedFailures;
  });
}

}  // namespace vlt::p2p
