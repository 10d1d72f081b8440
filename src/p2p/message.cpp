#include "p2p/message.h"

#include "json/reader.h"
#include "json/writer.h"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace vlt::p2p {
namespace {

using json::Kind;
using json::Reader;

// Index of the field a member key names: an exact match first, otherwise one
// ignoring letter case; -1 for a member the record does not have.
template <size_t N>
int FieldIndex(std::string_view key, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (json::KeyEqualFold(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

bool WrongKind(Reader& r, Kind k, std::string_view field) {
  return r.Fail(fmt::format("cannot decode {} into field {}", KindName(k), field));
}

// null keeps the zero value, as for every field below.
bool ReadText(Reader& r, std::string_view field, std::string* out) {
  Kind k;
  if (!r.Peek(&k)) return false;
  if (k == Kind::Null) return r.ReadNull();
  if (k != Kind::String) return WrongKind(r, k, field);
  return r.ReadString(out);
}

bool ReadU64(Reader& r, std::string_view field, uint64_t* out) {
  Kind k;
  if (!r.Peek(&k)) return false;
  if (k == Kind::Null) return r.ReadNull();
  if (k != Kind::Number) return WrongKind(r, k, field);
  std::string_view raw;
  if (!r.ReadPlainUint(std::numeric_limits<uint64_t>::max(), out, &raw)) {
    if (!r.ok()) return false;
    return r.Fail(fmt::format("cannot decode number {} into 64-bit unsigned field {}", raw, field));
  }
  return true;
}

bool ReadI64(Reader& r, std::string_view field, int64_t* out) {
  Kind k;
  if (!r.Peek(&k)) return false;
  if (k == Kind::Null) return r.ReadNull();
  if (k != Kind::Number) return WrongKind(r, k, field);
  std::string_view raw;
  if (!r.ReadNumber(&raw)) return false;
  if (!json::ParseInt(raw, out)) {
    return r.Fail(fmt::format("cannot decode number {} into 64-bit signed field {}", raw, field));
  }
  return true;
}

// Runs `member(index)` for each member of the object that comes next; the
// callback reads exactly one value. Unknown members are skipped.
template <size_t N, typename F>
Status ReadObject(std::string_view text, const std::array<std::string_view, N>& names,
                  F&& member) {
  Reader r(text);
  Kind k;
  if (!r.Peek(&k)) return r.status();
  if (k == Kind::Null) {
    // A null record decodes to its zero value.
    r.ReadNull();
  } else if (k != Kind::Object) {
    WrongKind(r, k, "record");
  } else if (r.BeginObject()) {
    std::string_view key;
    while (r.NextMember(&key)) {
      const int i = FieldIndex(key, names);
      if (!(i < 0 ? r.SkipValue() : member(r, i))) break;
    }
  }
  if (!r.ok() || !r.Finish()) return r.status();
  return Ok();
}

constexpr std::array<std::string_view, 4> kEnvelopeKeys = {"type", "from", "timestamp", "payload"};
constexpr std::array<std::string_view, 4> kHandshakeKeys = {"node_id", "version", "chain_height",
                                                            "genesis_hash"};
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
      case 0: return ReadText(r, "type", &m.Type);
      case 1: return ReadText(r, "from", &m.From);
      case 2: return ReadI64(r, "timestamp", &m.Timestamp);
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
  out += '}';
  return out;
}

Result<HandshakePayload> DecodeHandshake(std::string_view text) {
  HandshakePayload p;
  Status s = ReadObject(text, kHandshakeKeys, [&p](Reader& r, int i) {
    switch (i) {
      case 0: return ReadText(r, "node_id", &p.NodeID);
      case 1: return ReadText(r, "version", &p.Version);
      case 2: return ReadU64(r, "chain_height", &p.ChainHeight);
      default: return ReadText(r, "genesis_hash", &p.GenesisHash);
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
    return i == 0 ? ReadU64(r, "from_height", &p.FromHeight) : ReadU64(r, "to_height", &p.ToHeight);
  });
  if (!s.ok()) return s.error();
  return p;
}

}  // namespace vlt::p2p
