/*
 * Writes the peer message envelope and its payload records as compact JSON and reads them back.
 * The encoders append members in a fixed order to a string. The decoders make one forward pass:
 * ReadObject starts a json::Reader, ReadRecord turns each member name into its position in a key
 * table, and a callback stores the value in a struct whose defaults stand for absent members.
 * DecodeMessage only captures the payload's raw text, so a second decoder, chosen by message type,
 * has to run on it.
 */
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

// Reads the record that comes next in `r`, running `member(r, index)` for
// each of its members; the callback reads exactly one value. Unknown members
// are skipped; a null record reads as one without members (every field
// keeps its default).
template <size_t N, typename F>
bool ReadRecord(Reader& r, const std::array<std::string_view, N>& names, F&& member) {
  Kind k;
  if (!r.Peek(&k)) return false;
  if (k == Kind::Null) return r.ReadNull();
  if (k != Kind::Object) return json::FailWrongKind(r, k, "record");
  if (!r.BeginObject()) return false;
  std::string_view key;
  while (r.NextMember(&key)) {
    // A negative index means the name is not in the table. A repeated member runs the callback
    // again, so in ReadCapabilities and DecodeAddr a second list is appended to the first, under
    // the same bound.
    const int i = json::FieldIndex(key, names);
    if (!(i < 0 ? r.SkipValue() : member(r, i))) return false;
  }
  return r.ok();
}

// The whole of `text` as one record (see ReadRecord).
template <size_t N, typename F>
Status ReadObject(std::string_view text, const std::array<std::string_view, N>& names,
                  F&& member) {
  Reader r(text);
  // A callback that returns false must have put its error into the reader first, since the status
  // returned here is the reader's own.
  if (!ReadRecord(r, names, std::forward<F>(member)) || !r.Finish()) return r.status();
  return Ok();
}

// A name's position is the index its decoder's callback branches on, with the last name taking the
// default or else branch, so reordering or extending a table means changing that callback too.
constexpr std::array<std::string_view, 4> kEnvelopeKeys = {"type", "from", "timestamp", "payload"};
constexpr std::array<std::string_view, 7> kHandshakeKeys = {
    "node_id", "version", "chain_height", "genesis_hash", "producers_hash", "capabilities",
    "listen_port"};
constexpr std::array<std::string_view, 2> kGetBlocksKeys = {"from_height", "to_height"};
constexpr std::array<std::string_view, 1> kAddrKeys = {"addresses"};
constexpr std::array<std::string_view, 2> kAddrEntryKeys = {"address", "last_seen"};

// Reads an array (null: none) element by element with `element`, which
// reads exactly one value.
template <typename F>
bool ReadArray(Reader& r, std::string_view field, F&& element) {
  if (r.TryNull()) return true;
  Kind k;
  if (!r.Peek(&k)) return false;
  if (k != Kind::Array) return json::FailWrongKind(r, k, field);
  if (!r.BeginArray()) return false;
  while (r.NextElement()) {
    if (!element()) return false;
  }
  return r.ok();
}

// The capability names, bounded in count and length; the rest is skipped.
bool ReadCapabilities(Reader& r, std::vector<std::string>* out) {
  return ReadArray(r, "capabilities", [&] {
    std::string name;
    if (!json::ReadTextField(r, "capabilities", &name)) return false;
    // A name is read in full before this test, so one that is not kept has still been consumed. A
    // 17th name, or one of 33 bytes, is dropped without failing the handshake.
    if (out->size() < kMaxCapabilities && name.size() <= kMaxCapabilityBytes) {
      out->push_back(std::move(name));
    }
    return true;
  });
}

}  // namespace

const Error kTooManyAddresses =
    Error::Sentinel(fmt::format("more than {} addresses", kMaxAddrEntries));

bool HasCapability(const HandshakePayload& hs, std::string_view capability) {
  for (const std::string& c : hs.Capabilities) {
    if (c == capability) return true;
  }
  return false;
}

Status AppendMessage(std::string& out, const Message& msg) {
  const size_t start = out.size();
  out += "{\"type\":";
  json::AppendString(out, msg.Type);
  out += ",\"from\":";
  json::AppendString(out, msg.From);
  out += ",\"timestamp\":";
  json::AppendInt(out, msg.Timestamp);
  out += ",\"payload\":";
  // An empty payload would leave nothing after the colon, which is not valid JSON, so null stands
  // in for it.
  if (msg.Payload.empty()) {
    out += "null";
  } else if (Status s = json::AppendCompact(out, msg.Payload); !s.ok()) {
    // The envelope's first members are already in `out` by now; cutting back to `start` removes
    // them and keeps what the caller had there before.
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
        // Copies the text, so the message does not depend on the input buffer. A payload sent as
        // null is held as the four characters "null", not as an empty string; the payload decoders
        // accept that and return their defaults.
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
  if (!p.Capabilities.empty()) {
    out += ",\"capabilities\":[";
    for (size_t i = 0; i < p.Capabilities.size(); ++i) {
      if (i > 0) out += ',';
      json::AppendString(out, p.Capabilities[i]);
    }
    out += ']';
  }
  // Port 0 means none was announced. The decoder's default is also 0, so leaving the member out
  // reads back as the same value.
  if (p.ListenPort != 0) {
    out += ",\"listen_port\":";
    json::AppendUint(out, p.ListenPort);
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
      case 4: return json::ReadTextField(r, "producers_hash", &p.ProducersHash);
      case 5: return ReadCapabilities(r, &p.Capabilities);
      default: return json::ReadUintField(r, "listen_port", &p.ListenPort);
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

// Entries are written as given, without a count check. DecodeAddr refuses more than
// kMaxAddrEntries, so the caller has to keep the list within that bound.
std::string EncodeAddr(std::span<const AddrEntry> entries) {
  std::string out = "{\"addresses\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"address\":";
    json::AppendString(out, entries[i].Address);
    out += ",\"last_seen\":";
    json::AppendInt(out, entries[i].LastSeen);
    out += '}';
  }
  out += "]}";
  return out;
}

Result<std::vector<AddrEntry>> DecodeAddr(std::string_view text) {
  std::vector<AddrEntry> entries;
  bool tooMany = false;
  Status s = ReadObject(text, kAddrKeys, [&](Reader& r, int) {
    return ReadArray(r, "addresses", [&] {
      // Tested before the element is read: exactly 1000 entries decode, and the 1001st stops the
      // pass.
      if (entries.size() == kMaxAddrEntries) {
        // Stop reading at once: the rest of an oversize answer costs nothing.
        tooMany = true;
        return r.Fail("too many addresses");
      }
      AddrEntry e;
      if (!ReadRecord(r, kAddrEntryKeys, [&e](Reader& er, int i) {
            return i == 0 ? json::ReadTextField(er, "address", &e.Address)
                          : json::ReadIntField(er, "last_seen", &e.LastSeen);
          })) {
        return false;
      }
      entries.push_back(std::move(e));
      return true;
    });
  });
  // Comes before the status test because r.Fail has made `s` fail as well; the other way round,
  // callers would get the reader's error instead of kTooManyAddresses.
  if (tooMany) return kTooManyAddresses;
  if (!s.ok()) return s.error();
  return entries;
}

}  // namespace vlt::p2p
