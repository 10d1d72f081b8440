#include "p2p/message.h"

#include "json/fields.h"
#include "json/reader.h"
#include "json/writer.h"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace vlt::p2p {
namespace {

using json::Kind;
using json::Reader;

// Runs `member(index)` for each member of the object that comes next; the
// callback reads exactly one value. Unknown members are skipped.
template <size_t N, typename F>
Status ReadObject(std::string_view text, const std::array<std::string_view, N>& names,
                  F&& member) {
  Reader r(text);
  Kind k;
  if (!r.Peek(&k)) return r.status();
  if (k == Kind::Null) {
    // A null record reads as one without members: every field keeps its
    // default.
    r.ReadNull();
  } else if (k != Kind::Object) {
    json::FailWrongKind(r, k, "record");
  } else if (r.BeginObject()) {
    std::string_view key;
    while (r.NextMember(&key)) {
      const int i = json::FieldIndex(key, names);
      if (!(i < 0 ? r.SkipValue() : member(r, i))) break;
    }
  }
  if (!r.ok() || !r.Finish()) return r.status();
  return Ok();
}

constexpr std::array<std::string_view, 4> kEnvelopeKeys = {"type", "from", "timestamp", "payload"};
constexpr std::array<std::string_view, 5> kHandshakeKeys = {
    "node_id", "version", "chain_height", "genesis_hash", "producers_hash"};
constexpr std::array<std::string_view, 2> kGetBlocksKeys = {"from_height", "to_height"};

}  // namespace

Status AppendMessage(std::string& out, const Message& msg) {
  const size_t start = out.size();
  out += "{\"type\":";
  json::AppendString(out, msg.Type);
  out += ",\"from\":";
  json::AppendString(out, msg.From);
  out += ",\"timestamp\":";
  json::AppendInt(out, msg.Timestamp);
  out += ",\"payload\":";
  if (msg.Payload.empty()) {
    out += "null";
  } else if (Status s = json::AppendCompact(out, msg.Payload); !s.ok()) {
    out.resize(start);
    return s;
  }
  out += '}';
  return Ok();
}

Result<std::string> EncodeMessage(const Message& msg) {
  std::string out;
  if (Status s = AppendMessage(out, msg); !s.ok()) return s.error();
  return out;
}

Result<Message> DecodeMessage(std::string_view text) {
  Message m;
  Status s = ReadObject(text, kEnvelopeKeys, [&m](Reader& r, int i) {
    switch (i) {
      case 0: return json::ReadTextField(r, "type", &m.Type);
      case 1: return json::ReadTextField(r, "from", &m.From);
      case 2: return json::ReadIntField(r, "timestamp", &m.Timestamp);
      default: {
        std::string_view raw;
        if (!r.SkipValue(&raw)) return false;
        m.Payload.assign(raw);
        return true;
      }
    }
  });
  if (!s.ok()) return s.error();
  return m;
}

std::string EncodeHandshake(const HandshakePayload& p) {
  std::string out = "{\"node_id\":";
  json::AppendString(out, p.NodeID);
  out += ",\"version\":";
  json::AppendString(out, p.Version);
  out += ",\"chain_height\":";
  json::AppendUint(out, p.ChainHeight);
  out += ",\"genesis_hash\":";
  json::AppendString(out, p.GenesisHash);
  if (!p.ProducersHash.empty()) {
    out += ",\"producers_hash\":";
    json::AppendString(out, p.ProducersHash);
  }
  out += '}';
  return out;
}

Result<HandshakePayload> DecodeHandshake(std::string_view text) {
  HandshakePayload p;
  Status s = ReadObject(text, kHandshakeKeys, [&p](Reader& r, int i) {
    switch (i) {
      case 0: return json::ReadTextField(r, "node_id", &p.NodeID);
      case 1: return json::ReadTextField(r, "version", &p.Version);
      case 2: return json::ReadUintField(r, "chain_height", &p.ChainHeight);
      case 3: return json::ReadTextField(r, "genesis_hash", &p.GenesisHash);
      default: return json::ReadTextField(r, "producers_hash", &p.ProducersHash);
    }
  });
  if (!s.ok()) return s.error();
  return p;
}

std::string EncodeGetBlocks(const GetBlocksPayload& p) {
  std::string out = "{\"from_height\":";
  json::AppendUint(out, p.FromHeight);
  out += ",\"to_height\":";
  json::AppendUint(out, p.ToHeight);
  out += '}';
  return out;
}

Result<GetBlocksPayload> DecodeGetBlocks(std::string_view text) {
  GetBlocksPayload p;
  Status s = ReadObject(text, kGetBlocksKeys, [&p](Reader& r, int i) {
    return i == 0 ? json::ReadUintField(r, "from_height", &p.FromHeight) : json::ReadUintField(r, "to_height", &p.ToHeight);
  });
  if (!s.ok()) return s.error();
  return p;
}

}  // namespace vlt::p2p
