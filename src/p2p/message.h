// Wire messages exchanged between peers: the envelope `Message`, its type
// names and the payload records, with their JSON encoding.
//
// Each message travels as one compact JSON object followed by a line feed.
// The payload is kept as raw JSON text: a received payload is held byte for
// byte as it stood on the wire and decoded later by whoever handles its type;
// an outgoing payload is re-emitted compactly with <, > and & escaped.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::p2p {

using MessageType = std::string;

inline constexpr std::string_view kMsgHandshake = "handshake";
inline constexpr std::string_view kMsgPing = "ping";
inline constexpr std::string_view kMsgPong = "pong";
inline constexpr std::string_view kMsgBlock = "block";
inline constexpr std::string_view kMsgTransaction = "transaction";
inline constexpr std::string_view kMsgGetBlocks = "get_blocks";
// Address exchange, sent only to peers whose handshake lists kCapAddr: a
// request (no payload) and its answer.
inline constexpr std::string_view kMsgGetAddr = "get_addr";
inline constexpr std::string_view kMsgAddr = "addr";

// Capabilities a handshake may list: the names of message groups beyond
// the original six that the sender speaks.
inline constexpr std::string_view kCapAddr = "addr";
// A handshake's capability list is read up to this many names of at most
// kMaxCapabilityBytes each; the rest are skipped.
inline constexpr size_t kMaxCapabilities = 16;
inline constexpr size_t kMaxCapabilityBytes = 32;

struct Message {
  MessageType Type;
  std::string From;
  int64_t Timestamp = 0;
  // Raw JSON text of the payload; empty means none (written as null).
  std::string Payload;
};

struct HandshakePayload {
  std::string NodeID;
  std::string Version;
  uint64_t ChainHeight = 0;
  std::string GenesisHash;
  // Hash of the sender's named producer list ("producers_hash"); written
  // only when not empty, so a node without producers sends the same bytes
  // as before, and a peer that does not know the member ignores it.
  std::string ProducersHash = {};
  // Message groups the sender speaks beyond the original six
  // ("capabilities"), and the port it listens on for peers ("listen_port");
  // like "producers_hash", each written only when set, so a node that
  // offers neither sends the original bytes.
  std::vector<std::string> Capabilities = {};
  uint16_t ListenPort = 0;
};

// Whether `hs` lists `capability`.
bool HasCapability(const HandshakePayload& hs, std::string_view capability);

// One entry of an "addr" answer: a peer's listen address ("host:port",
// "[v6]:port") and when it was last seen (Unix seconds).
struct AddrEntry {
  std::string Address;
  int64_t LastSeen = 0;
  bool operator==(const AddrEntry&) const = default;
};

// Most entries one "addr" answer may carry.
inline constexpr size_t kMaxAddrEntries = 1000;
// DecodeAddr's error for an answer with more than kMaxAddrEntries entries;
// decoding stops at the first entry past the bound.
extern const Error kTooManyAddresses;

struct GetBlocksPayload {
  uint64_t FromHeight = 0;
  uint64_t ToHeight = 0;
};

// Appends the compact JSON of `msg` (no line feed). Fails when the payload
// is not exactly one JSON value; `out` is then left as it was.
Status AppendMessage(std::string& out, const Message& msg);
Result<std::string> EncodeMessage(const Message& msg);
// Decodes one envelope; white space around the object is ignored.
Result<Message> DecodeMessage(std::string_view text);

std::string EncodeHandshake(const HandshakePayload& p);
Result<HandshakePayload> DecodeHandshake(std::string_view text);
std::string EncodeGetBlocks(const GetBlocksPayload& p);
Result<GetBlocksPayload> DecodeGetBlocks(std::string_view text);
// {"addresses":[{"address":"host:port","last_seen":unix},...]}
std::string EncodeAddr(std::span<const AddrEntry> entries);
Result<std::vector<AddrEntry>> DecodeAddr(std::string_view text);

}  // namespace vlt::p2p
