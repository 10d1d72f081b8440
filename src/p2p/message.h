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
#include <string>
#include <string_view>

namespace vlt::p2p {

using MessageType = std::string;

inline constexpr std::string_view kMsgHandshake = "handshake";
inline constexpr std::string_view kMsgPing = "ping";
inline constexpr std::string_view kMsgPong = "pong";
inline constexpr std::string_view kMsgBlock = "block";
inline constexpr std::string_view kMsgTransaction = "transaction";
inline constexpr std::string_view kMsgGetBlocks = "get_blocks";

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
};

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

}  // namespace vlt::p2p
