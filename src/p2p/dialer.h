// Dialer: keeps the node's outbound connections up for as long as it runs.
//
// It holds a list of addresses to dial (the boot peers, and addresses
// learned later) and, on a thread of its own, dials those that are not
// connected until `outboundTarget` links are up. An address whose dial
// fails, or whose link drops, is tried again after a back-off that starts at
// `minBackoff` and doubles with each failure up to `maxBackoff`, with a
// random share taken off so that nodes that lost the same peer do not all
// come back in the same instant. A link that stayed up for `healthyAfter`
// was a good one: when it drops, its back-off starts again from the bottom.
// A link that is refused right after its handshake (another chain, a ban)
// therefore backs off like a failed dial instead of being redialled every
// second.
//
// Boot peers are dialled before anything else. When they do not make up the
// target, the dialer asks its candidate source (the address book) for more
// addresses and keeps them like the others, except that a learned address
// that fails `learnedFailures` times in a row is dropped again (the book
// decides when it may be offered next).
//
// The dialer knows no sockets: `DialFn` connects (the server's dial) and
// returns a probe that tells whether that connection is still up.
//
// Ownership: the node owns the Dialer; it owns its thread, joined by Stop or
// the destructor. The dial function and the logger outlive it.
//
// Thread-safety: every public method may be called from any thread. mu_
// guards the targets and is never held while dialling or while calling a
// probe, so a slow dial delays nobody but the dialer's own thread.
#pragma once

#include "base/result.h"
#include "base/thread_annotations.h"
#include "log/logger.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vlt::p2p {

struct DialerOptions {
  // Outbound links the dialer keeps up at once.
  size_t outboundTarget = 8;
  std::chrono::milliseconds minBackoff{1'000};
  std::chrono::milliseconds maxBackoff{300'000};
  std::chrono::milliseconds healthyAfter{60'000};
  // How often links are checked and due dials made when nothing wakes the
  // dialer earlier.
  std::chrono::milliseconds tick{250};
  // Failures in a row after which a learned address is dropped.
  unsigned learnedFailures = 3;
};

// The wait before the next attempt after `failures` failures in a row
// (at least one): minBackoff doubled failures-1 times, capped at
// maxBackoff, less `jitter` (in [0, 1)) times a quarter of it.
std::chrono::milliseconds BackoffDelay(unsigned failures, const DialerOptions& options,
                                       double jitter);

class Dialer {
 public:
  // True while the connection a dial made is up.
  using LinkProbe = std::function<bool()>;
  // Connects to an address ("host:port"): the probe of the new link (or of
  // a link already up to that address), or why it failed.
  using DialFn = std::function<Result<LinkProbe>(const std::string& address)>;
  // Up to `want` more addresses to dial, none of `known` (the dialer's own).
  using CandidateFn = std::function<std::vector<std::string>(
      size_t want, const std::vector<std::string>& known)>;

  Dialer(DialFn dial, std::shared_ptr<log::Logger> logger, DialerOptions options = {});
  ~Dialer();  // Stop
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Adds `address` to the addresses kept dialled (once; a known address is
  // left as it is). Due at once. The first dial of a boot peer is logged
  // ("Connecting to boot peer") and so is its first failure ("Failed to
  // connect to boot peer", an error); later failures of any address are
  // info lines, spaced by the back-off.
  void Add(const std::string& address, bool bootPeer = false) EXCLUDES(mu_);
  // Where addresses come from when the known ones do not make up the
  // target; set before Start. It is called without mu_ held.
  void SetCandidates(CandidateFn candidates) EXCLUDES(mu_);
  // Starts the dialling thread; call at most once.
  void Start() EXCLUDES(mu_);
  // Ends the thread after the dial in progress; idempotent.
  void Stop() EXCLUDES(mu_);

  // Addresses whose link is up, as last checked.
  std::vector<std::string> Connected() const EXCLUDES(mu_);

  // One pass of the thread: checks every link, then dials the due
  // addresses until the target is met. Exposed so that tests can step the
  // dialer with a clock of their own instead of waiting for the thread.
  void RunPass(std::chrono::steady_clock::time_point now) EXCLUDES(mu_);

 private:
  using Steady = std::chrono::steady_clock;
  struct Target {
    std::string address;
    bool bootPeer = false;
    bool learned = false;    // from the candidate source; dropped after failures
    bool dialled = false;    // at least once
    LinkProbe link;          // set while a link is (believed) up
    unsigned failures = 0;   // failed dials or early drops in a row
    Steady::time_point due;  // next attempt, when not linked
    Steady::time_point linkedAt;
  };

  void loop(std::stop_token stop);
  // Counts a failure of `t` and sets when it is due again.
  void recordFailure(Target& t, Steady::time_point now) REQUIRES(mu_);
  // Forgets learned addresses that failed learnedFailures times in a row.
  void dropFailedLearned() REQUIRES(mu_);

  // Learned addresses to fill `want` free slots; takes mu_ itself.
  void addCandidates(size_t want) EXCLUDES(mu_);

  const DialFn dial_;
  const std::shared_ptr<log::Logger> logger_;
  const DialerOptions options_;

  mutable Mutex mu_;
  std::condition_variable_any wake_;  // waited on with mu_: a new address or Stop
  std::vector<Target> targets_ GUARDED_BY(mu_);
  CandidateFn candidates_ GUARDED_BY(mu_);
  std::mt19937_64 rng_ GUARDED_BY(mu_);
  std::jthread thread_ GUARDED_BY(mu_);
};

}  // namespace vlt::p2p
