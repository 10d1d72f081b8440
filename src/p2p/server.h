// Server: the node's presence on the peer network.
//
// It listens for TCP connections, dials the addresses it is asked to,
// exchanges handshakes, keeps the peer table (keyed by the remote address
// the socket reports), reads every connection's messages on a reader thread
// of its own and hands them to the four callbacks, answers pings, pings every
// listed peer itself and drops peers that have gone silent. It knows nothing
// of chains beyond the height and genesis hash it advertises; what to do with
// blocks, transactions and requests is decided by the callbacks.
// With an address book (ServerOptions::addressBook) it also learns and
// passes on the listen addresses of peers on its chain (address_exchange.cpp).
//
// Limits: at most `maxPeers` connections are served at once, inbound and
// outbound together, handshaken or not; an inbound connection past it is
// closed at once. A connection without a completed handshake after
// `handshakeTimeout` is closed. Sends only queue (see peer.h): a peer whose
// queue overflows or whose frame misses its send deadline is closed, and no
// caller ever waits on a peer's socket. When the process runs out of
// descriptors, the accept task sheds the waiting connection with a reserved
// descriptor and backs off until accepting works again (one log line per
// episode). Every log line a peer can cause goes through a RateLimiter keyed
// by the peer's IP address and the kind of line.
//
// Ownership: the node process owns the one Server (std::unique_ptr). The
// server owns its listening socket and every thread it starts (accept,
// maintenance, background dials, one reader per connection, each of which
// joins its peer's writer before it ends); peers are shared
// (std::shared_ptr) between the table, their reader thread and callers about
// to send. Threads per connection: two (reader and writer).
//
// Lifecycle: created, then callbacks and chain info set, then Start once,
// then Stop (idempotent). Stop closes every connection the server serves
// and joins every thread it started, so after Stop returns no server thread
// runs and no callback is running or will run. Stop waits for running
// callbacks, so a callback must never call Stop. The server must not be
// destroyed while another thread is still inside one of its methods.
//
// Thread-safety: after Start every public method may be called from any
// thread, including from inside the callbacks (which run on reader threads).
// The callbacks must be set before Start.
//
// Locks:
//   peerMu_ (reader/writer) guards peers_. Shared for lookups and copies of
//   the table, exclusive for insertion, deletion and the stale sweep. No
//   callback ever runs while peerMu_ is held: the peer list is copied first.
//   Sends only queue under the peer's own short lock, so a peer that stops
//   reading delays nobody: not the sender, not the sweep, not other peers.
//   threadsMu_ guards readers_, finished_, conns_, dialers_ and stopping_;
//   it is never held while joining a thread that may take it.
//   infoMu_ guards the advertised height and genesis hash and is taken alone.
//   stopMu_ serialises Start and Stop and guards the task threads they start
//   and join.
//   Order: stopMu_ before maintenanceMu_, threadsMu_ and peerMu_; peerMu_ and
//   threadsMu_ each before a Peer's own lock and before the log limiter's;
//   threadsMu_ and peerMu_ are never held together.
#pragma once

#include "base/result.h"
#include "base/thread_annotations.h"
#include "ledger/records.h"
#include "log/logger.h"
#include "log/rate_limit.h"
#include "p2p/address_book.h"
#include "p2p/ban_list.h"
#include "p2p/message_budget.h"
#include "p2p/rate_budget.h"
#include "p2p/message.h"
#include "p2p/peer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/version.h"

namespace vlt::p2p {

// The protocol version sent in handshakes: the release version.
inline constexpr std::string_view kProtocolVersion = kVersion;

struct ServerOptions {
  // Wall clock for message timestamps, LastSeen and the stale rule; the
  // system clock when empty. Tests inject one to step over the stale limit.
  ClockFn now;
  // Interval of the maintenance task (ping sweep and stale check).
  std::chrono::milliseconds maintenanceInterval{30'000};
  // A peer whose LastSeen lies more than this before now is stale; exactly
  // this long is not.
  std::chrono::seconds staleAfter{120};
  // Time limit of a dial.
  std::chrono::milliseconds dialTimeout{10'000};
  // Limits of every connection (see PeerOptions; its clock is the
  // server's).
  size_t maxLineBytes = size_t{16} << 20;
  size_t maxQueueBytes = size_t{32} << 20;
  std::chrono::milliseconds sendTimeout{30'000};
  std::chrono::milliseconds handshakeTimeout{10'000};
  // Connections served at once, inbound plus outbound.
  size_t maxPeers = 25;
  // Pause of the accept task after running out of descriptors.
  std::chrono::milliseconds acceptBackoff{500};
  // Where every connection counts its messages (null: nowhere); outlives the
  // server.
  metrics::Metrics* metrics = nullptr;
  // Hash of the node's named producer list, sent in every handshake; empty
  // when it has none.
  std::string producersHash;
  // How long a peer's host is refused after it broke a rule (see
  // ban_list.h); the ban list's clock is the server's.
  BanListOptions bans;
  // What each peer may make the node do per second (message_budget.h).
  MessageBudgetOptions budgets;
  // Bytes per second for serving blocks to all peers together (range
  // requests; 0: unlimited). See rate_budget.h.
  uint64_t serveBytesPerSecond = 0;
  // Where addresses of peers are kept and learned (null: none). With a
  // book the server lists the "addr" capability and its listen port in its
  // handshakes, records the listen address of every peer that completes a
  // handshake on our chain, asks each such outbound peer that speaks "addr"
  // once for the addresses it knows, answers such requests, and saves the
  // book on its maintenance pass when it changed. Without one its
  // handshakes are the original ones and "get_addr"/"addr" are ignored.
  // Outlives the server.
  AddressBook* addressBook = nullptr;
  // Unsolicited "addr" answers a peer may send: one per this interval; a
  // second within it, or an answer of more than kMaxAddrEntries entries,
  // bans the peer ("address_flood"). "get_addr" requests of one peer are
  // answered at most once per interval.
  std::chrono::seconds addrInterval{60};
  // Budget of peer-triggered log lines per IP address and kind.
  log::RateLimiter::Options logLimit{
      .burst = 20, .window = std::chrono::seconds(60), .maxKeys = 4096, .now = {}};
};

class Server {
 public:
  using PeerPtr = std::shared_ptr<Peer>;
  // Raw payload as received and the node ID from the peer's handshake (empty
  // before one), plus the connection it came on.
  using BlockCallback =
      std::function<void(std::string_view payload, const std::string& sender, const PeerPtr& peer)>;
  using PeerTransactionCallback =
      std::function<void(std::string_view payload, const std::string& sender, const PeerPtr& peer)>;
  using GetBlocksCallback = std::function<void(uint64_t from, uint64_t to, const PeerPtr& peer)>;
  using HandshakeCallback = std::function<void(const PeerPtr& peer)>;

  Server(std::string listenAddr, std::shared_ptr<log::Logger> logger, ServerOptions options);
  ~Server();  // Stops the server if it still runs.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set before Start; each may stay empty (the message is then dropped).
  BlockCallback OnBlock;
  PeerTransactionCallback OnPeerTransaction;
  GetBlocksCallback OnGetBlocks;
  HandshakeCallback OnHandshake;

  // The height and genesis hash sent in handshakes from now on; may be
  // called at any time.
  void UpdateChainInfo(uint64_t height, std::string genesisHash) EXCLUDES(infoMu_);
  // Sends our handshake again to every handshaken peer (after the genesis
  // block changed), so that they compare the chains anew.
  void AnnounceChainInfo() EXCLUDES(peerMu_, infoMu_);
  // Drops `peer` from the table and refuses further sends to it; the
  // connection closes once what is queued has been written (each message
  // within its send deadline), and its reader ends.
  void DisconnectPeer(const PeerPtr& peer) EXCLUDES(peerMu_);
  const std::string& GetNodeID() const { return nodeID_; }
  // Bans the host of `peer` for `reason` (one of metrics::kBanReasons) and
  // disconnects it. A new ban is logged once ("Peer banned") and counted;
  // while it lasts, connections from that host are closed before their
  // handshake and dials to it are refused ("peer banned").
  void BanPeer(const PeerPtr& peer, std::string_view reason) EXCLUDES(peerMu_);
  // The bans in force.
  std::vector<BanEntry> Bans() const { return bans_.Active(); }

  // Binds the listen address and starts the accept and maintenance tasks.
  // Errors: "listen on <address>: <cause>". Call at most once.
  Status Start() EXCLUDES(stopMu_);
  // Closes the listener and every connection, and joins every thread the
  // server started. Safe to call twice and without Start; returns the result
  // of closing the listener.
  Status Stop() EXCLUDES(stopMu_, maintenanceMu_, threadsMu_, peerMu_);
  // Dials `address` ("host:port") unless a listed peer has exactly that
  // address, sends our handshake and starts reading from it.
  // Errors: "dial peer: <cause>", "send handshake: <cause>",
  // "server stopped", and "too many peers" when maxPeers connections are
  // served.
  Status ConnectToPeer(const std::string& address) EXCLUDES(peerMu_, threadsMu_, infoMu_);
  // ConnectToPeer that gives the connection: the new peer, or the listed
  // one with exactly that address. Errors as ConnectToPeer.
  Result<PeerPtr> DialPeer(const std::string& address) EXCLUDES(peerMu_, threadsMu_, infoMu_);
  // ConnectToPeer for each address on one background thread the server owns
  // (joined by Stop); failures are logged.
  void ConnectInBackground(std::vector<std::string> addresses) EXCLUDES(threadsMu_);
  // Connections served now, listed or not (tests, metrics).
  size_t ConnectionCount() EXCLUDES(threadsMu_);

  // The listen addresses of the listed peers that stated one (see the
  // address book): the nodes this one is already linked to, either way.
  std::vector<std::string> PeerListenAddresses() const EXCLUDES(peerMu_);
  // Every listed peer (shared, not copied), in no particular order.
  std::vector<PeerPtr> GetPeers() const EXCLUDES(peerMu_);
  // Sends a "block" message to every listed peer except `except` (when
  // set: the peer the block came from); failures are logged.
  void BroadcastBlock(const ledger::Block& block, const PeerPtr& except = nullptr)
      EXCLUDES(peerMu_);
  // Sends one "block" of a range the peer asked for to `peer`, listed or
  // not, paced: it waits (on the caller's thread, the peer's reader) until
  // the peer's queue holds at most a quarter of its bound and the upload
  // budget allows the bytes. False when the peer is gone or did not read
  // within the send deadline: the caller stops serving the range.
  bool SendBlockToPeer(const PeerPtr& peer, const ledger::Block& block);
  // Sends "get_blocks" with the range unchanged.
  void RequestBlocks(uint64_t fromHeight, uint64_t toHeight, const PeerPtr& peer);
  // Sends a "transaction" message to every listed peer except `except`.
  void BroadcastTransaction(const ledger::Transaction& tx, const PeerPtr& except = nullptr)
      EXCLUDES(peerMu_);

  // The port the listener is bound to (0 before Start); for listen
  // addresses with port 0.
  uint16_t ListenPort() const { return listenPort_.load(); }
  // One maintenance pass (ping sweep, then stale check), as the timer runs
  // it; exposed so tests need not wait for the timer.
  void RunMaintenancePass() EXCLUDES(peerMu_);

 private:
  WallClock::time_point now() const { return options_.now ? options_.now() : WallClock::now(); }
  int64_t unixNow() const;
  PeerOptions peerOptions() const;
  BanListOptions banListOptions() const {
    BanListOptions o = options_.bans;
    if (!o.now) o.now = options_.now;
    return o;
  }

  void acceptLoop() EXCLUDES(threadsMu_);
  // Accept failed with EMFILE/ENFILE: shed one waiting connection with the
  // reserved descriptor and wait `acceptBackoff` (or until Stop).
  void shedAndBackOff();
  void maintenanceLoop() EXCLUDES(maintenanceMu_, peerMu_);
  // Waits out the maintenance interval; true when Stop ended the task.
  bool waitForMaintenance() EXCLUDES(maintenanceMu_);
  // Starts the reader task of `peer` and counts its connection. Errors (the
  // peer is then closed): "server stopped", "too many peers", "peer not
  // connected", "cannot start the connection's reader".
  Status startReader(const PeerPtr& peer) EXCLUDES(threadsMu_);
  // The inbound peer that has misbehaved most (null when none has): the one
  // a new inbound connection replaces when the node is full.
  PeerPtr worstInboundLocked() REQUIRES(threadsMu_);
  // Whether the node is full and no inbound peer can make room.
  bool fullWithoutRoom() EXCLUDES(threadsMu_);
  void handlePeer(const PeerPtr& peer, uint64_t readerID) EXCLUDES(threadsMu_, peerMu_);
  void handleMessage(const Message& msg, const PeerPtr& peer) EXCLUDES(peerMu_, infoMu_);
  Status sendHandshake(const PeerPtr& peer) EXCLUDES(infoMu_);
  Status sendMessage(const PeerPtr& peer, Message msg);
  void addPeer(const PeerPtr& peer) EXCLUDES(peerMu_);
  void removePeer(const PeerPtr& peer) EXCLUDES(peerMu_);
  void broadcast(std::string_view type, std::string payload, std::string_view failureMessage,
                 bool logBroadcast, const PeerPtr& except) EXCLUDES(peerMu_);
  void joinFinishedReaders() EXCLUDES(threadsMu_);
  // Address exchange (address_exchange.cpp). Whether `peer` completed a
  // handshake on our chain: same genesis (not empty) and producer list.
  bool sameChain(const PeerPtr& peer) const EXCLUDES(infoMu_);
  // The address `peer` listens on: its host and the port its handshake
  // stated (for a dialled peer without one, the address dialled); "" when
  // unknown.
  static std::string listenAddressOf(const Peer& peer);
  // The peer is on our chain: its address goes in the book and, when we
  // dialled it and it speaks "addr", it is asked for its addresses (once).
  void noteSameChain(const PeerPtr& peer) EXCLUDES(infoMu_);
  void handleGetAddr(const PeerPtr& peer) EXCLUDES(infoMu_);
  void handleAddr(const Message& msg, const PeerPtr& peer) EXCLUDES(infoMu_, peerMu_);
  // Maintenance: connected peers on our chain count as seen now; the book
  // is saved when it changed.
  void refreshAddressBook() EXCLUDES(peerMu_, infoMu_);
  // Rate-limited log line a peer caused; `kind` groups it with its like.
  void peerLog(log::Level level, const PeerPtr& peer, std::string_view kind, std::string_view msg,
               log::Fields fields, log::SourceLocation loc = log::SourceLocation::current());
  void peerLog(log::Level level, std::string_view address, std::string_view kind,
               std::string_view msg, log::Fields fields,
               log::SourceLocation loc = log::SourceLocation::current());

  const std::string nodeID_;
  const std::string listenAddr_;
  const std::shared_ptr<log::Logger> logger_;
  const ServerOptions options_;
  const std::string version_{kProtocolVersion};
  mutable Mutex infoMu_;
  uint64_t chainHeight_ GUARDED_BY(infoMu_) = 0;
  std::string genesisHash_ GUARDED_BY(infoMu_);

  mutable SharedMutex peerMu_;
  std::unordered_map<std::string, PeerPtr> peers_ GUARDED_BY(peerMu_);

  int listenFd_ = -1;       // set by Start, closed by Stop
  int wakeFd_ = -1;         // eventfd that wakes the accept task for Stop
  int reserveFd_ = -1;      // kept open to shed a connection when descriptors run out
  log::RateLimiter peerLogLimit_{options_.logLimit};
  BanList bans_{banListOptions()};
  RateBudget serveBudget_{options_.serveBytesPerSecond};
  std::atomic<uint16_t> listenPort_{0};
  std::atomic<bool> running_{false};
  Mutex stopMu_ ACQUIRED_BEFORE(maintenanceMu_, threadsMu_, peerMu_);
  std::thread acceptThread_ GUARDED_BY(stopMu_);
  std::thread maintenanceThread_ GUARDED_BY(stopMu_);
  // Stop clears running_ under it, so the maintenance task cannot miss the
  // wake-up between checking running_ and waiting.
  Mutex maintenanceMu_;
  std::condition_variable_any maintenanceCv_;  // waited on with maintenanceMu_; woken by Stop

  Mutex threadsMu_;
  bool stopping_ GUARDED_BY(threadsMu_) = false;
  uint64_t nextReaderID_ GUARDED_BY(threadsMu_) = 0;
  std::map<uint64_t, std::thread> readers_ GUARDED_BY(threadsMu_);
  std::vector<std::thread> finished_ GUARDED_BY(threadsMu_);  // ended, not yet joined
  // Every served connection, listed or not.
  std::map<uint64_t, std::weak_ptr<Peer>> conns_ GUARDED_BY(threadsMu_);
  std::vector<std::thread> dialers_ GUARDED_BY(threadsMu_);
};

// The server for `listenAddr` with a fresh node ID, no callbacks, chain
// height 0 and an empty genesis hash.
std::unique_ptr<Server> NewServer(std::string listenAddr, std::shared_ptr<log::Logger> logger,
                                  ServerOptions options = {});

// 16 bytes from the operating system's random source as 32 lowercase hex
// digits.
std::string GenerateNodeID();

}  // namespace vlt::p2p
