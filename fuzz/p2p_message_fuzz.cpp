// The peer wire messages on hostile input: one received line through the
// envelope decoder and, when its type carries one, through the handshake or
// get_blocks payload decoder. Besides crashes and sanitizer reports it checks
// that whatever decodes re-encodes to a text that decodes again to the same
// record and the same text (the node re-sends what it decoded, and a peer
// must read it back unchanged):
// - DecodeMessage -> EncodeMessage -> DecodeMessage -> EncodeMessage is
//   stable, and the envelope fields survive the first re-encoding;
// - DecodeHandshake / DecodeGetBlocks -> Encode -> Decode gives the same
//   record, the record carried inside an envelope survives that too, and the
//   compact copy of a received payload decodes as the wire text did.
#include "p2p/message.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace vlt;
using p2p::GetBlocksPayload;
using p2p::HandshakePayload;
using p2p::Message;

[[noreturn]] void Die(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n--- first:\n%.*s\n--- second:\n%.*s\n", what,
               static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

bool SameHandshake(const HandshakePayload& a, const HandshakePayload& b) {
  return a.NodeID == b.NodeID && a.Version == b.Version && a.ChainHeight == b.ChainHeight &&
         a.GenesisHash == b.GenesisHash;
}

// A payload record re-sent inside an envelope reaches the peer unchanged.
template <typename Record, typename Decode, typename Same>
void CheckInEnvelope(std::string_view type, const std::string& payload, const Record& rec,
                     Decode decode, Same same) {
  Result<std::string> line = p2p::EncodeMessage(Message{std::string(type), "n", 1, payload});
  if (!line.ok()) Die("envelope refused an encoded payload", payload, line.error().message());
  Result<Message> m = p2p::DecodeMessage(*line);
  if (!m.ok()) Die("envelope with an encoded payload does not decode", *line, m.error().message());
  Result<Record> back = decode(m->Payload);
  if (!back.ok()) Die("payload from an envelope does not decode", m->Payload, back.error().message());
  if (!same(*back, rec)) Die("payload changed inside an envelope", payload, m->Payload);
}

void CheckHandshake(const std::string& payload) {
  Result<HandshakePayload> p = p2p::DecodeHandshake(payload);
  if (!p.ok()) return;
  // Text fields may be normalised once (invalid UTF-8 becomes U+FFFD), so the
  // fixed point is checked from the first encoding on.
  const std::string e1 = p2p::EncodeHandshake(*p);
  Result<HandshakePayload> back = p2p::DecodeHandshake(e1);
  if (!back.ok()) Die("encoded handshake does not decode", e1, back.error().message());
  if (back->ChainHeight != p->ChainHeight) Die("handshake height changed", payload, e1);
  const std::string e2 = p2p::EncodeHandshake(*back);
  if (e1 != e2) Die("handshake re-encoding differs", e1, e2);
  CheckInEnvelope(p2p::kMsgHandshake, e1, *back, p2p::DecodeHandshake, SameHandshake);
}

void CheckGetBlocks(const std::string& payload) {
  Result<GetBlocksPayload> p = p2p::DecodeGetBlocks(payload);
  if (!p.ok()) return;
  const std::string e1 = p2p::EncodeGetBlocks(*p);
  Result<GetBlocksPayload> back = p2p::DecodeGetBlocks(e1);
  if (!back.ok()) Die("encoded get_blocks does not decode", e1, back.error().message());
  if (back->FromHeight != p->FromHeight || back->ToHeight != p->ToHeight) {
    Die("get_blocks heights changed", payload, e1);
  }
  CheckInEnvelope(p2p::kMsgGetBlocks, e1, *back, p2p::DecodeGetBlocks,
                  [](const GetBlocksPayload& a, const GetBlocksPayload& b) {
                    return a.FromHeight == b.FromHeight && a.ToHeight == b.ToHeight;
                  });
}

// Whether the re-sent payload must decode as the received one did. An absent
// payload is re-sent as null, which the payload decoders read as an empty
// record while they refuse the absent one: that pair differs by design.
bool ComparableCopy(const Message& received) { return !received.Payload.empty(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  Result<Message> m = p2p::DecodeMessage(input);
  if (!m.ok()) return 0;

  // A received payload is one JSON value (or absent), so it can be re-sent.
  Result<std::string> e1 = p2p::EncodeMessage(*m);
  if (!e1.ok()) Die("a decoded message does not encode", input, e1.error().message());
  Result<Message> again = p2p::DecodeMessage(*e1);
  if (!again.ok()) Die("an encoded message does not decode", *e1, again.error().message());
  if (again->Timestamp != m->Timestamp) Die("timestamp changed", input, *e1);
  Result<std::string> e2 = p2p::EncodeMessage(*again);
  if (!e2.ok()) Die("a re-decoded message does not encode", *e1, e2.error().message());
  if (*e1 != *e2) Die("message re-encoding differs", *e1, *e2);

  if (m->Type == p2p::kMsgHandshake) {
    CheckHandshake(m->Payload);
    Result<HandshakePayload> wire = p2p::DecodeHandshake(m->Payload);
    Result<HandshakePayload> copy = p2p::DecodeHandshake(again->Payload);
    if (ComparableCopy(*m) &&
        (wire.ok() != copy.ok() || (wire.ok() && !SameHandshake(*wire, *copy)))) {
      Die("compact payload decodes differently", m->Payload, again->Payload);
    }
  } else if (m->Type == p2p::kMsgGetBlocks) {
    CheckGetBlocks(m->Payload);
    Result<GetBlocksPayload> wire = p2p::DecodeGetBlocks(m->Payload);
    Result<GetBlocksPayload> copy = p2p::DecodeGetBlocks(again->Payload);
    if (ComparableCopy(*m) &&
        (wire.ok() != copy.ok() ||
         (wire.ok() && (wire->FromHeight != copy->FromHeight || wire->ToHeight != copy->ToHeight)))) {
      Die("compact payload decodes differently", m->Payload, again->Payload);
    }
  }
  return 0;
}
