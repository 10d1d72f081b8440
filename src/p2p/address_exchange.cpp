// The server's side of the address exchange: which peers are on our chain,
// the "get_addr" request and its "addr" answer, and the book's upkeep.
//
// Only peers whose handshake lists "addr" are ever sent these messages, and
// only when this server has a book; a peer that speaks the original six
// messages sees nothing of them. What is passed on is only what this node
// saw itself: listen addresses of peers that completed a handshake on our
// chain, never what other peers told it.

#include "p2p/server.h"

#include <fmt/format.h>

namespace vlt::p2p {

bool Server::sameChain(const PeerPtr& peer) const {
  if (!peer->Handshaked()) return false;
  const std::string genesis = std::get<2>(peer->GetInfo());
  if (peer->ProducersHash() != options_.producersHash) return false;
  MutexLock lk(infoMu_);
  return !genesis.empty() && genesis == genesisHash_;
}

std::string Server::listenAddressOf(const Peer& peer) {
  const uint16_t port = peer.ListenPort();
  if (port == 0) return peer.Outbound() ? peer.Address() : std::string();
  const std::string host = HostOf(peer.Address());
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

std::vector<std::string> Server::PeerListenAddresses() const {
  std::vector<std::string> out;
  for (const PeerPtr& p : GetPeers()) {
    if (std::string address = listenAddressOf(*p); !address.empty()) out.push_back(std::move(address));
  }
  return out;
}

void Server::noteSameChain(const PeerPtr& peer) {
  AddressBook* book = options_.addressBook;
  if (book == nullptr || !sameChain(peer)) return;
  if (const std::string address = listenAddressOf(*peer); !address.empty()) {
    book->MarkSeen(address, unixNow());
  }
  // Asked once per link, and only a peer we chose to dial: an inbound
  // connection cannot make us request (and then trust) its answer.
  if (peer->Outbound() && peer->Speaks(kCapAddr) && peer->MarkAddrRequested()) {
    peer->SetAddrAnswerDue();
    (void)sendMessage(peer, Message{std::string(kMsgGetAddr), "", 0, ""});
  }
}

void Server::handleGetAddr(const PeerPtr& peer) {
  AddressBook* book = options_.addressBook;
  // A peer that did not list "addr" is never sent one, even when it asks.
  if (book == nullptr || !peer->Speaks(kCapAddr) || !sameChain(peer)) return;
  // One answer per interval: a request costs us a sort of the book.
  const WallClock::time_point t = now();
  if (peer->lastAddrServed != WallClock::time_point{} &&
      t - peer->lastAddrServed < options_.addrInterval) {
    return;
  }
  peer->lastAddrServed = t;
  const std::vector<AddrEntry> entries = book->Shareable(kMaxAddrEntries, listenAddressOf(*peer));
  (void)sendMessage(peer, Message{std::string(kMsgAddr), "", 0, EncodeAddr(entries)});
}

void Server::handleAddr(const Message& msg, const PeerPtr& peer) {
  auto entries = DecodeAddr(msg.Payload);
  if (!entries && entries.error().Is(kTooManyAddresses)) {
    BanPeer(peer, "address_flood");
    return;
  }
  if (!entries) {
    peerLog(log::Level::Warn, peer, "invalid-addr", "Invalid addr", {log::Err(entries.error())});
    return;
  }
  if (!peer->TakeAddrRequest()) {
    const WallClock::time_point t = now();
    if (peer->lastUnsolicitedAddr != WallClock::time_point{} &&
        t - peer->lastUnsolicitedAddr < options_.addrInterval) {
      BanPeer(peer, "address_flood");
      return;
    }
    peer->lastUnsolicitedAddr = t;
  }
  AddressBook* book = options_.addressBook;
  if (book == nullptr || !sameChain(peer)) return;
  const size_t added = book->AddLearned(*entries, HostOf(peer->Address()), unixNow());
  peerLog(log::Level::Debug, peer, "addr", "Addresses received from peer",
          {{"peer", peer->Address()},
           {"received", static_cast<uint64_t>(entries->size())},
           {"new", static_cast<uint64_t>(added)}});
}

void Server::refreshAddressBook() {
  AddressBook* book = options_.addressBook;
  if (book == nullptr) return;
  const int64_t t = unixNow();
  for (const PeerPtr& p : GetPeers()) {
    if (!sameChain(p)) continue;
    if (const std::string address = listenAddressOf(*p); !address.empty()) book->MarkSeen(address, t);
  }
  if (Status st = book->SaveIfChanged(); !st) {
    logger_->Warn("Failed to save the address book", {log::Err(st.error())});
  }
}

}  // namespace vlt::p2p
