#include "p2p/server.h"

#include "ledger/codec.h"
#include "metrics/metrics.h"
#include "p2p/socket.h"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace vlt::p2p {

namespace {
// Range requests refused on one connection (each for blocks still being
// sent to it) before the connection is closed.
constexpr int kMaxRefusedRanges = 10;
}  // namespace

std::string GenerateNodeID() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The system's random source failing is not a condition the node can
    // run on.
    throw std::runtime_error("random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

Server::Server(std::string listenAddr, std::shared_ptr<log::Logger> logger, ServerOptions options)
    : nodeID_(GenerateNodeID()),
      listenAddr_(std::move(listenAddr)),
      logger_(std::move(logger)),
      options_(std::move(options)) {}

Server::~Server() { (void)Stop(); }

std::unique_ptr<Server> NewServer(std::string listenAddr, std::shared_ptr<log::Logger> logger,
                                  ServerOptions options) {
  return std::make_unique<Server>(std::move(listenAddr), std::move(logger), std::move(options));
}

void Server::UpdateChainInfo(uint64_t height, std::string genesisHash) {
  MutexLock lk(infoMu_);
  chainHeight_ = height;
  genesisHash_ = std::move(genesisHash);
}

void Server::AnnounceChainInfo() {
  for (const PeerPtr& p : GetPeers()) {
    if (!p->Handshaked()) continue;
    (void)sendHandshake(p);
    // Our chain changed (a fresh node took its peer's): peers that were on
    // another chain may be on ours now.
    noteSameChain(p);
  }
}

void Server::DisconnectPeer(const PeerPtr& peer) {
  if (!peer) return;
  removePeer(peer);
  // What is already queued (our handshake, above all) still goes out within
  // its deadline, so the other side learns why before the line drops.
  peer->CloseAfterFlush("disconnected by the node");
}

void Server::BanPeer(const PeerPtr& peer, std::string_view reason) {
  if (!peer) return;
  const std::string host = HostOf(peer->Address());
  if (bans_.Ban(host, reason)) {
    WallClock::time_point until{};
    for (const BanEntry& e : bans_.Active()) {
      if (e.host == host) until = e.until;
    }
    // Once per ban, not per offence: a banned host cannot reach us again
    // until the ban ends.
    logger_->Warn("Peer banned",
                  {{"address", peer->Address()},
                   {"reason", std::string(reason)},
                   {"until", std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch())
                                 .count()}});
    if (options_.metrics != nullptr) options_.metrics->PeerBanned(reason);
  }
  DisconnectPeer(peer);
}

int64_t Server::unixNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

PeerOptions Server::peerOptions() const {
  PeerOptions o;
  o.maxLineBytes = options_.maxLineBytes;
  o.maxQueueBytes = options_.maxQueueBytes;
  o.sendTimeout = options_.sendTimeout;
  o.handshakeTimeout = options_.handshakeTimeout;
  o.now = options_.now;
  o.metrics = options_.metrics;
  return o;
}

void Server::peerLog(log::Level level, std::string_view address, std::string_view kind,
                     std::string_view msg, log::Fields fields, log::SourceLocation loc) {
  // Keyed by IP without the port: reconnecting from fresh ports does not
  // buy a fresh budget.
  std::string_view host = address;
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string key;
  key.reserve(host.size() + 1 + kind.size());
  key.append(host).append("/").append(kind);
  peerLogLimit_.Log(*logger_, level, key, msg, std::move(fields), loc);
}

void Server::peerLog(log::Level level, const PeerPtr& peer, std::string_view kind,
                     std::string_view msg, log::Fields fields, log::SourceLocation loc) {
  peerLog(level, peer->Address(), kind, msg, std::move(fields), loc);
}

Status Server::Start() {
  uint16_t port = 0;
  auto fd = ListenTCP(listenAddr_, &port);
  if (!fd) return Wrap(fmt::format("listen on {}", listenAddr_), fd.error());
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(*fd);
    return Wrap(fmt::format("listen on {}", listenAddr_), ErrnoError(errno));
  }
  listenFd_ = *fd;
  wakeFd_ = wake;
  reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  listenPort_ = port;
  running_ = true;
  logger_->Info("P2P server started", {{"address", listenAddr_}, {"nodeID", nodeID_}});
  MutexLock lk(stopMu_);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  maintenanceThread_ = std::thread([this] { maintenanceLoop(); });
  return Ok();
}

Status Server::Stop() {
  MutexLock stopLock(stopMu_);
  {
    MutexLock lk(maintenanceMu_);
    running_ = false;
  }
  maintenanceCv_.notify_all();

  // Every connection we serve is closed, listed or not, so that every
  // reader wakes from Receive and ends; none can start after stopping_.
  std::vector<PeerPtr> toClose = GetPeers();
  {
    MutexLock lk(threadsMu_);
    stopping_ = true;
    for (const auto& [id, weak] : conns_) {
      if (auto p = weak.lock()) toClose.push_back(std::move(p));
    }
  }
  for (const auto& p : toClose) (void)p->Close();
  toClose.clear();

  Status result = Ok();
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  if (maintenanceThread_.joinable()) maintenanceThread_.join();
  if (reserveFd_ >= 0) {
    ::close(reserveFd_);
    reserveFd_ = -1;
  }
  if (listenFd_ >= 0) {
    if (::close(listenFd_) != 0) result = ErrnoError(errno);
    listenFd_ = -1;
  }
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }

  // Readers end on their own now that their connections are closed; a
  // reader still inside a callback finishes it first.
  for (;;) {
    std::vector<std::thread> joinable;
    {
      MutexLock lk(threadsMu_);
      for (auto& [id, t] : readers_) joinable.push_back(std::move(t));
      readers_.clear();
      for (auto& t : finished_) joinable.push_back(std::move(t));
      finished_.clear();
      // A dial in progress ends within its time limit; its peer, if any, is
      // refused by startReader now that stopping_ is set.
      for (auto& t : dialers_) joinable.push_back(std::move(t));
      dialers_.clear();
    }
    if (joinable.empty()) break;
    for (auto& t : joinable) t.join();
  }
  return result;
}

void Server::acceptLoop() {
  std::array<pollfd, 2> fds{pollfd{listenFd_, POLLIN, 0}, pollfd{wakeFd_, POLLIN, 0}};
  bool exhausted = false;  // inside an episode of running out of descriptors
  while (running_) {
    fds[0].revents = fds[1].revents = 0;
    const int rc = ::poll(fds.data(), fds.size(), -1);
    if (!running_ || fds[1].revents != 0) return;
    if (rc < 0) {
      if (errno == EINTR) continue;
      logger_->Error("Accept connection failed", {log::Err(ErrnoError(errno))});
      continue;
    }
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (!running_) return;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE) {
        if (!exhausted) {
          exhausted = true;
          logger_->Error("Accept connection failed: out of file descriptors, backing off",
                         {log::Err(ErrnoError(err))});
        }
        shedAndBackOff();
        continue;
      }
      // Any other failure concerns that one connection: accept again at once.
      // Connecting peers can provoke these, so the line is rate-limited.
      peerLogLimit_.Log(*logger_, log::Level::Error, "(accept)/failed", "Accept connection failed",
                        {log::Err(ErrnoError(err))});
      continue;
    }
    if (exhausted) {
      exhausted = false;
      logger_->Info("Accepting connections again");
    }
    if (reserveFd_ < 0) reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    SetNoDelay(fd);
    std::string address;
    if (auto a = RemoteAddress(fd); a.ok()) address = *a;
    if (bans_.IsBanned(HostOf(address))) {
      ::close(fd);
      peerLog(log::Level::Info, address, "banned", "Peer connection refused: banned",
              {{"address", address}});
      continue;
    }
    if (fullWithoutRoom()) {
      // Closed before any thread or buffer exists for it.
      ::close(fd);
      peerLog(log::Level::Warn, address, "refused", "Peer connection refused: too many peers",
              {{"address", address}, {"maxPeers", static_cast<uint64_t>(options_.maxPeers)}});
      continue;
    }
    PeerPtr peer = NewPeer(fd, logger_, peerOptions());
    peerLog(log::Level::Info, peer, "connected", "Peer connected", {{"address", peer->Address()}});
    (void)startReader(peer);  // a refusal closes the peer; nothing more to do
  }
}

void Server::shedAndBackOff() {
  // The waiting connection cannot be served; accept it with the reserved
  // descriptor and close it at once, so its sender sees a clean close
  // instead of hanging in the backlog.
  if (reserveFd_ >= 0) {
    ::close(reserveFd_);
    reserveFd_ = -1;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  // Wait before trying again, waking early only for Stop.
  pollfd wake{wakeFd_, POLLIN, 0};
  (void)::poll(&wake, 1, static_cast<int>(options_.acceptBackoff.count()));
}

size_t Server::ConnectionCount() {
  MutexLock lk(threadsMu_);
  return conns_.size();
}

bool Server::waitForMaintenance() {
  MutexLock lk(maintenanceMu_);
  return maintenanceCv_.wait_for(maintenanceMu_, options_.maintenanceInterval,
                                 [this] { return !running_; });
}

void Server::maintenanceLoop() {
  while (running_) {
    if (waitForMaintenance()) return;
    RunMaintenancePass();
  }
}

void Server::RunMaintenancePass() {
  peerLogLimit_.Sweep(*logger_);
  refreshAddressBook();
  // Queued only: a peer that does not read cannot hold up the sweep.
  const Message ping{std::string(kMsgPing), nodeID_, unixNow(), ""};
  for (const PeerPtr& p : GetPeers()) {
    if (!p->Send(ping)) {
      peerLog(log::Level::Warn, p, "ping-failed", "Failed to ping peer", {{"peer", p->Address()}});
    }
  }
  const WallClock::time_point cutoff = now() - options_.staleAfter;
  std::vector<PeerPtr> stale;
  {
    WriterLock lk(peerMu_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (it->second->LastSeen() < cutoff) {
        peerLog(log::Level::Warn, it->first, "stale", "Removing stale peer", {{"address", it->first}});
        stale.push_back(std::move(it->second));
        it = peers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The ping queued above still goes out, within its deadline.
  for (const PeerPtr& p : stale) p->CloseAfterFlush("stale");
}

void Server::joinFinishedReaders() {
  std::vector<std::thread> done;
  {
    MutexLock lk(threadsMu_);
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

Server::PeerPtr Server::worstInboundLocked() {
  PeerPtr worst;
  for (const auto& [id, weak] : conns_) {
    PeerPtr p = weak.lock();
    if (p && !p->Outbound() && p->Connected() && p->Misbehaviour() > 0 &&
        (!worst || p->Misbehaviour() > worst->Misbehaviour())) {
      worst = std::move(p);
    }
  }
  return worst;
}

bool Server::fullWithoutRoom() {
  MutexLock lk(threadsMu_);
  return conns_.size() >= options_.maxPeers && !worstInboundLocked();
}

Status Server::startReader(const PeerPtr& peer) {
  joinFinishedReaders();
  MutexLock lk(threadsMu_);
  if (stopping_) {
    (void)peer->Close();
    return Error("server stopped");
  }
  if (!peer->Connected()) return Error("peer not connected");
  // Checked here, where connections are counted, so that an accept and a
  // dial finishing together cannot both take the last slot.
  if (conns_.size() >= options_.maxPeers) {
    // Full: a new inbound connection takes the place of the worst-behaved
    // inbound peer, if any has misbehaved, so that a crowd of slowed or
    // refused peers cannot keep honest ones out. The evicted peer's reader
    // removes its entry when it ends.
    PeerPtr worst = peer->Outbound() ? nullptr : worstInboundLocked();
    if (!worst) {
      (void)peer->Close();
      return Error("too many peers");
    }
    peerLog(log::Level::Info, worst, "evicted", "Peer evicted for a new connection",
            {{"address", worst->Address()},
             {"misbehaviour", static_cast<int64_t>(worst->Misbehaviour())}});
    worst->CloseFor("evicted for a new connection");
  }
  const uint64_t id = nextReaderID_++;
  // The thread's final step takes threadsMu_, so it cannot look for its
  // entry before it is in readers_.
  try {
    readers_.emplace(id, std::thread([this, peer, id] { handlePeer(peer, id); }));
  } catch (const std::system_error& e) {
    // Out of threads: this connection is refused, the server carries on.
    peer->CloseFor("no thread for the reader");
    peerLog(log::Level::Error, peer, "no-thread", "Peer connection refused: cannot start its reader",
            {{"address", peer->Address()}, {"error", e.what()}});
    return Error("cannot start the connection's reader");
  }
  conns_.emplace(id, peer);
  return Ok();
}

void Server::handlePeer(const PeerPtr& peer, uint64_t readerID) {
  // Whatever escapes decoding or a callback ends this connection only.
  MessageBudget budget(options_.budgets);
  try {
    for (;;) {
      auto msg = peer->Receive();
      if (!msg) {
        peerLog(log::Level::Debug, peer, "receive-error", "Peer receive error",
                {{"peer", peer->Address()}, log::Err(msg.error())});
        // Kept as the reason of the disconnect line unless the node closed
        // the connection first (then that reason stands).
        peer->CloseFor(msg.error().message());
        if (peer->LineOverLimit()) BanPeer(peer, "oversize_message");
        break;
      }
      // Over its budget the peer is slowed here, before its message is
      // handled, and let go once it has been slowed too long. Blocks this
      // node asked for are free.
      if (msg->Type != kMsgBlock || !peer->TakeExpectedBlock()) {
        const MessageBudget::Charge charge = budget.Take(msg->Type);
        if (charge.overBudget) {
          peer->AddMisbehaviour(1);
          peerLog(log::Level::Warn, peer, "over-budget", "Peer over its message budget",
                  {{"peer", peer->Address()}, {"type", msg->Type}});
          peer->CloseFor("over its message budget for " + msg->Type);
          break;
        }
        if (charge.wait > MessageBudget::Clock::duration::zero()) {
          peer->AddMisbehaviour(1);
          std::this_thread::sleep_for(charge.wait);
        }
      }
      handleMessage(*msg, peer);
    }
  } catch (const std::exception& e) {
    peer->CloseFor("handler failed");
    peerLog(log::Level::Error, peer, "handler-failed", "Peer message handling failed",
            {{"peer", peer->Address()}, {"error", e.what()}});
  } catch (...) {
    peer->CloseFor("handler failed");
    peerLog(log::Level::Error, peer, "handler-failed", "Peer message handling failed",
            {{"peer", peer->Address()}, {"error", "unknown exception"}});
  }
  removePeer(peer);
  (void)peer->Close();
  peer->JoinWriter();
  if (const std::string reason = peer->CloseReason(); !reason.empty()) {
    peerLog(log::Level::Info, peer, "disconnected", "Peer disconnected",
            {{"address", peer->Address()}, {"reason", reason}});
  } else {
    peerLog(log::Level::Info, peer, "disconnected", "Peer disconnected", {{"address", peer->Address()}});
  }

  // A thread cannot join itself: hand our handle to whoever joins next.
  MutexLock lk(threadsMu_);
  conns_.erase(readerID);
  if (auto it = readers_.find(readerID); it != readers_.end()) {
    finished_.push_back(std::move(it->second));
    readers_.erase(it);
  }
}

void Server::handleMessage(const Message& msg, const PeerPtr& peer) {
  peerLog(log::Level::Debug, peer, "received", "Received message",
          {{"type", msg.Type}, {"from", msg.From}, {"peer", peer->Address()}});
  if (msg.Type == kMsgPing) {
    (void)sendMessage(peer, Message{std::string(kMsgPong), "", 0, ""});
  } else if (msg.Type == kMsgPong) {
    peer->SetLastSeen(now());
  } else if (msg.Type == kMsgBlock) {
    if (OnBlock) OnBlock(msg.Payload, std::get<0>(peer->GetInfo()), peer);
  } else if (msg.Type == kMsgTransaction) {
    if (OnPeerTransaction) OnPeerTransaction(msg.Payload, std::get<0>(peer->GetInfo()), peer);
  } else if (msg.Type == kMsgHandshake) {
    auto hs = DecodeHandshake(msg.Payload);
    if (!hs) {
      peerLog(log::Level::Error, peer, "invalid-handshake", "Invalid handshake", {log::Err(hs.error())});
      return;
    }
    peer->UpdateInfo(hs->NodeID, hs->ChainHeight, hs->GenesisHash);
    peer->SetProducersHash(hs->ProducersHash);
    peer->SetCapabilities(*hs);
    addPeer(peer);
    if (!peer->Handshaked()) {
      peer->SetHandshaked(true);
      (void)sendHandshake(peer);
    }
    if (hs->NodeID != nodeID_) {
      noteSameChain(peer);
    } else if (options_.addressBook != nullptr) {
      // A link to ourselves (a boot peer or a passed-on address naming this
      // node): served as any other, but its address is never kept, passed
      // on or offered to the dialer again.
      if (const std::string address = listenAddressOf(*peer); !address.empty()) {
        options_.addressBook->ForgetSelf(address);
      }
    }
    if (OnHandshake) OnHandshake(peer);
  } else if (msg.Type == kMsgGetBlocks) {
    auto gb = DecodeGetBlocks(msg.Payload);
    if (!gb) {
      peerLog(log::Level::Error, peer, "invalid-get-blocks", "Invalid get_blocks", {log::Err(gb.error())});
      return;
    }
    // One range at a time: the blocks of the last one are served before the
    // next request is read (SendBlockToPeer paces on this thread), and a
    // request for blocks still queued is not served twice.
    if (peer->OverlapsRangeBeingServed(gb->FromHeight, gb->ToHeight)) {
      peerLog(log::Level::Warn, peer, "get-blocks-repeat", "Refused get_blocks",
              {{"peer", peer->Address()},
               {"error", fmt::format("blocks {}-{} overlap the range still being sent",
                                     gb->FromHeight, gb->ToHeight)}});
      // An honest node asks again only after its patience ran out; one that
      // keeps asking for what it does not read is let go.
      peer->AddMisbehaviour(1);
      if (peer->NoteRefusedRange() > kMaxRefusedRanges) {
        peer->CloseFor("get_blocks repeated for blocks still being sent");
      }
      return;
    }
    peer->StartServedRange();
    if (OnGetBlocks) OnGetBlocks(gb->FromHeight, gb->ToHeight, peer);
  } else if (msg.Type == kMsgGetAddr) {
    handleGetAddr(peer);
  } else if (msg.Type == kMsgAddr) {
    handleAddr(msg, peer);
  }
  // Any other type: logged above, otherwise ignored.
}

Status Server::sendHandshake(const PeerPtr& peer) {
  HandshakePayload hs{nodeID_, version_, 0, "", options_.producersHash};
  if (options_.addressBook != nullptr) {
    hs.Capabilities.emplace_back(kCapAddr);
    hs.ListenPort = ListenPort();
  }
  {
    MutexLock lk(infoMu_);
    hs.ChainHeight = chainHeight_;
    hs.GenesisHash = genesisHash_;
  }
  const std::string payload = EncodeHandshake(hs);
  return peer->Send(Message{std::string(kMsgHandshake), nodeID_, unixNow(), payload});
}

Status Server::sendMessage(const PeerPtr& peer, Message msg) {
  msg.From = nodeID_;
  msg.Timestamp = unixNow();
  return peer->Send(msg);
}

void Server::addPeer(const PeerPtr& peer) {
  // Read before taking the table lock, so the two locks are never nested.
  const std::string nodeID = std::get<0>(peer->GetInfo());
  size_t total;
  {
    WriterLock lk(peerMu_);
    peers_[peer->Address()] = peer;
    total = peers_.size();
  }
  peerLog(log::Level::Info, peer, "added", "Peer added",
          {{"address", peer->Address()}, {"nodeID", nodeID}, {"totalPeers", static_cast<int64_t>(total)}});
}

void Server::removePeer(const PeerPtr& peer) {
  size_t total;
  {
    WriterLock lk(peerMu_);
    // Only this peer's own entry: a newer connection that replaced it under
    // the same address stays listed.
    if (auto it = peers_.find(peer->Address()); it != peers_.end() && it->second == peer) {
      peers_.erase(it);
    }
    total = peers_.size();
  }
  peerLog(log::Level::Info, peer, "removed", "Peer removed",
          {{"address", peer->Address()}, {"totalPeers", static_cast<int64_t>(total)}});
}

Status Server::ConnectToPeer(const std::string& address) {
  if (auto peer = DialPeer(address); !peer) return peer.error();
  return Ok();
}

Result<Server::PeerPtr> Server::DialPeer(const std::string& address) {
  PeerPtr listed;
  {
    ReaderLock lk(peerMu_);
    if (auto it = peers_.find(address); it != peers_.end()) listed = it->second;
  }
  if (listed) {
    logger_->Debug("Already connected to peer", {{"address", address}});
    return listed;
  }
  if (ConnectionCount() >= options_.maxPeers) return Error("too many peers");
  if (bans_.IsBanned(HostOf(address))) return Error("peer banned");
  logger_->Info("Connecting to peer", {{"address", address}});
  auto fd = DialTCP(address, options_.dialTimeout);
  if (!fd) return Wrap("dial peer", fd.error());
  PeerOptions dialled = peerOptions();
  dialled.outbound = true;
  PeerPtr peer = NewPeer(*fd, logger_, std::move(dialled));
  if (auto st = sendHandshake(peer); !st) {
    (void)peer->Close();
    return Wrap("send handshake", st.error());
  }
  // Others may have connected during the dial; refuse before listing the
  // peer (startReader has the exact check).
  if (ConnectionCount() >= options_.maxPeers) {
    (void)peer->Close();
    return Error("too many peers");
  }
  addPeer(peer);
  if (Status st = startReader(peer); !st) {
    removePeer(peer);
    return st.error();
  }
  return peer;
}

std::vector<Server::PeerPtr> Server::GetPeers() const {
  ReaderLock lk(peerMu_);
  std::vector<PeerPtr> out;
  out.reserve(peers_.size());
  for (const auto& [addr, p] : peers_) out.push_back(p);
  return out;
}

void Server::broadcast(std::string_view type, std::string payload,
                       std::string_view failureMessage, bool logBroadcast,
                       const PeerPtr& except) {
  const Message msg{std::string(type), nodeID_, unixNow(), std::move(payload)};
  // Encoded once and shared by every peer's queue.
  std::string line;
  if (Status st = AppendMessage(line, msg); !st) {
    logger_->Error(failureMessage, {log::Err(Wrap("marshal message", st.error()))});
    return;
  }
  line += '\n';
  const Peer::Frame frame = std::make_shared<const std::string>(std::move(line));
  // Queued from a copy of the table, never under its lock.
  const std::vector<PeerPtr> peers = GetPeers();
  for (const PeerPtr& p : peers) {
    if (p == except) continue;
    if (auto st = p->SendFrame(frame, type); !st) {
      peerLog(log::Level::Error, p, "send-failed", failureMessage,
              {{"peer", p->Address()}, log::Err(st.error())});
    }
  }
  if (logBroadcast) {
    logger_->Debug("Block broadcasted", {{"peers", static_cast<int64_t>(peers.size())}});
  }
}

void Server::BroadcastBlock(const ledger::Block& block, const PeerPtr& except) {
  broadcast(kMsgBlock, ledger::Encode(block), "Failed to send block to peer", true, except);
}

void Server::BroadcastTransaction(const ledger::Transaction& tx, const PeerPtr& except) {
  // A node with no other peer (alone, or the sender is its only one) skips
  // the encoding: at thousands of submissions a second it is real work.
  const std::vector<PeerPtr> peers = GetPeers();
  if (std::none_of(peers.begin(), peers.end(), [&](const PeerPtr& p) { return p != except; })) {
    return;
  }
  broadcast(kMsgTransaction, ledger::Encode(tx), "Failed to send transaction to peer", false,
            except);
}

bool Server::SendBlockToPeer(const PeerPtr& peer, const ledger::Block& block) {
  if (!peer) {
    logger_->Error("Invalid peer type in SendBlockToPeer");
    return false;
  }
  // What is queued follows what the peer reads: a peer that asks and does
  // not read holds a quarter of its queue bound, not the whole range, and a
  // peer that is gone stops the range before its next block is read from
  // the store or encoded.
  const size_t window = std::max<size_t>(options_.maxQueueBytes / 4, 1);
  if (!peer->WaitQueuedAtMost(window, std::chrono::steady_clock::now() + options_.sendTimeout)) {
    peerLog(log::Level::Error, peer, "send-failed", "Failed to send block to peer",
            {{"peer", peer->Address()},
             {"error", peer->Connected() ? "peer read nothing within the send deadline"
                                         : "peer not connected"}});
    return false;
  }
  Message msg{std::string(kMsgBlock), "", 0, ledger::Encode(block)};
  if (!serveBudget_.Unlimited()) {
    // Charged before the wait, so that peers served at once share the rate;
    // the wait ends early when the peer goes.
    const auto until = std::chrono::steady_clock::now() + serveBudget_.Take(msg.Payload.size());
    while (std::chrono::steady_clock::now() < until) {
      if (!peer->Connected()) return false;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(),
                                                        std::chrono::milliseconds(100)));
    }
  }
  peer->NoteServedBlock(block.Header.Height);
  if (auto st = sendMessage(peer, std::move(msg)); !st) {
    peerLog(log::Level::Error, peer, "send-failed", "Failed to send block to peer",
            {{"peer", peer->Address()}, log::Err(st.error())});
    return false;
  }
  return true;
}

void Server::RequestBlocks(uint64_t fromHeight, uint64_t toHeight, const PeerPtr& peer) {
  if (!peer) {
    logger_->Error("Invalid peer type in RequestBlocks");
    return;
  }
  const std::string payload = EncodeGetBlocks(GetBlocksPayload{fromHeight, toHeight});
  if (toHeight >= fromHeight) peer->ExpectBlocks(toHeight - fromHeight + 1);
  peerLog(log::Level::Info, peer, "request-blocks", "Requesting blocks from peer",
          {{"peer", peer->Address()}, {"from", fromHeight}, {"to", toHeight}});
  if (auto st = sendMessage(peer, Message{std::string(kMsgGetBlocks), "", 0, payload}); !st) {
    peerLog(log::Level::Error, peer, "request-failed", "Failed to request blocks from peer",
            {{"peer", peer->Address()}, log::Err(st.error())});
  }
}

void Server::ConnectInBackground(std::vector<std::string> addresses) {
  MutexLock lk(threadsMu_);
  if (stopping_) return;
  dialers_.emplace_back([this, addresses = std::move(addresses)] {
    for (const std::string& address : addresses) {
      if (!running_) return;
      logger_->Info("Connecting to boot peer", {{"address", address}});
      if (auto st = ConnectToPeer(address); !st) {
        logger_->Error("Failed to connect to boot peer", {{"address", address}, log::Err(st.error())});
      }
    }
  });
}

}  // namespace vlt::p2p
