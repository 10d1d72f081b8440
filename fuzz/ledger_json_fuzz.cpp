// The JSON reader and the ledger decoder on hostile input. Besides crashes
// and sanitizer reports, it checks that whatever decodes re-encodes to a
// text that decodes again to the same encoding:
// - json::Parse -> Encode -> Parse -> Encode is stable;
// - DecodeTransaction / DecodeBlock -> Encode -> decode -> Encode is stable,
//   DecodeBlockHeight agrees with DecodeBlock, a typed payload's record
//   survives its own encoding, and a payload record read from the generic
//   value equals the one its encoding decodes to;
// - AppendCompact of a valid text parses to the same value;
// - every other record type decoded from the input survives its encoding.
#include "json/reader.h"
#include "json/writer.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace vlt;

[[noreturn]] void Die(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n--- first:\n%.*s\n--- second:\n%.*s\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

void CheckGeneric(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  Result<json::Value> first = json::ParseFirst(text);
  if (v.ok() && !first.ok()) Die("Parse accepted what ParseFirst refused", text, first.error().message());
  if (!v.ok()) return;
  if (!(*first == *v)) Die("ParseFirst and Parse disagree", json::Encode(*first), json::Encode(*v));
  const std::string e1 = json::Encode(*v);
  Result<json::Value> again = json::Parse(e1);
  if (!again.ok()) Die("encoded value does not parse", e1, again.error().message());
  const std::string e2 = json::Encode(*again);
  if (e1 != e2) Die("generic re-encoding differs", e1, e2);

  std::string compact;
  if (!json::AppendCompact(compact, text).ok()) Die("AppendCompact refused a valid text", text, "");
  Result<json::Value> fromCompact = json::Parse(compact);
  if (!fromCompact.ok()) Die("compact text does not parse", compact, fromCompact.error().message());
  if (json::Encode(*fromCompact) != e1) Die("compact text changed the value", compact, e1);
}

template <typename Record>
void CheckTypedRoundTrip(const Record& rec) {
  const std::string e1 = ledger::Encode(rec);
  Result<Record> back = ledger::DecodeRecord<Record>(e1);
  if (!back.ok()) Die("typed record does not decode", e1, back.error().message());
  if (!(*back == rec)) Die("typed record changed", e1, ledger::Encode(*back));
}

// Any record decoded straight from the input survives its own encoding.
template <typename Record>
void CheckRecord(std::string_view text) {
  Result<Record> rec = ledger::DecodeRecord<Record>(text);
  if (rec.ok()) CheckTypedRoundTrip(*rec);
}

// A payload record read from a generic value is the one its encoding
// decodes to.
template <typename Record>
void CheckReadFromValue(const json::Value& v) {
  const std::string text = json::Encode(v);
  Result<Record> viaText = ledger::DecodeRecord<Record>(text, json::Reader::kUnlimited);
  std::optional<Record> direct = ledger::RecordFromValue<Record>(v);
  if (viaText.ok() != direct.has_value()) Die("record from value and from its encoding disagree", text, "");
  if (direct && !(*direct == *viaText)) Die("record from value differs", ledger::Encode(*direct), ledger::Encode(*viaText));
}

void CheckTransaction(std::string_view text) {
  Result<ledger::Transaction> tx = ledger::DecodeTransaction(text);
  if (!tx.ok()) return;
  const std::string e1 = ledger::Encode(*tx);
  Result<ledger::Transaction> again = ledger::DecodeTransaction(e1);
  if (!again.ok()) Die("encoded transaction does not decode", e1, again.error().message());
  const std::string e2 = ledger::Encode(*again);
  if (e1 != e2) Die("transaction re-encoding differs", e1, e2);
  if (std::optional<ledger::TypedRecord> typed = ledger::TypedPayload(*tx)) {
    std::visit([](const auto& rec) { CheckTypedRoundTrip(rec); }, *typed);
  }
  if (const auto* generic = std::get_if<json::Value>(&tx->Data)) {
    CheckReadFromValue<ledger::Transfer>(*generic);
    CheckReadFromValue<ledger::Coinbase>(*generic);
    CheckReadFromValue<ledger::ProofAnchor>(*generic);
    CheckReadFromValue<ledger::IdentityRegister>(*generic);
  }
  (void)ledger::GetOutputAmount(*tx);
}

void CheckBlock(std::string_view text) {
  Result<ledger::Block> b = ledger::DecodeBlock(text);
  if (!b.ok()) return;
  Result<uint64_t> height = ledger::DecodeBlockHeight(text);
  if (!height.ok() || *height != b->Header.Height) Die("block height helper disagrees", text, "");
  const std::string e1 = ledger::Encode(*b);
  Result<ledger::Block> again = ledger::DecodeBlock(e1);
  if (!again.ok()) Die("encoded block does not decode", e1, again.error().message());
  const std::string e2 = ledger::Encode(*again);
  if (e1 != e2) Die("block re-encoding differs", e1, e2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckGeneric(text);
  CheckTransaction(text);
  CheckBlock(text);
  // The first byte picks one more record type, so every type gets fuzzed
  // without running all of them on every input.
  if (!text.empty()) {
    switch (static_cast<unsigned char>(text[0]) % 7) {
      case 0: CheckRecord<ledger::Transfer>(text); break;
      case 1: CheckRecord<ledger::Coinbase>(text); break;
      case 2: CheckRecord<ledger::ProofAnchor>(text); break;
      case 3: CheckRecord<ledger::IdentityRegister>(text); break;
      case 4: CheckRecord<ledger::UTXO>(text); break;
      case 5: CheckRecord<ledger::DIDDocument>(text); break;
      default: CheckRecord<ledger::Proof>(text); break;
    }
  }
  return 0;
}
