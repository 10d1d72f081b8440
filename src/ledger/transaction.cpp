/*
 * Gives transactions a uniform typed view and handles their hashes. Payload readers go through
 * TypedPayload, which picks the record type from Type and then takes it from Data directly or
 * converts a generic JSON object. Hashing works on the encoded transaction, so it reflects
 * whatever the fields hold at the moment of the call.
 */
#include "ledger/transaction.h"

#include "crypto/hash.h"
#include "ledger/admission.h"
#include "ledger/codec.h"

#include <chrono>
#include <type_traits>

namespace vlt::ledger {
namespace {

// The typed record of type T: Data itself when it holds a T; a generic JSON
// object read as a fresh T (as its encoding would decode); otherwise nothing.
template <typename T>
std::optional<TypedRecord> Typed(const Payload& data) {
  if (const T* rec = std::get_if<T>(&data)) return TypedRecord(*rec);
  const json::Value* generic = std::get_if<json::Value>(&data);
  // The pointer is null when Data is absent or holds a different typed record, so Type 0 with a
  // Coinbase in Data gives nothing rather than a converted record.
  if (generic == nullptr || !generic->is_object()) return std::nullopt;
  std::optional<T> decoded = RecordFromValue<T>(*generic);
  if (!decoded) return std::nullopt;
  return TypedRecord(std::move(*decoded));
}

}  // namespace

std::optional<TypedRecord> TypedPayload(const Transaction& tx) {
  switch (tx.Type) {
    case TxTypeTransfer: return Typed<Transfer>(tx.Data);
    case TxTypeCoinbase: return Typed<Coinbase>(tx.Data);
    case TxTypeProofAnchor: return Typed<ProofAnchor>(tx.Data);
    case TxTypeIdentityRegister: return Typed<IdentityRegister>(tx.Data);
    // Includes TxTypeMultiSig, which has no typed record.
    default: return std::nullopt;
  }
}

Result<TypedTransaction> DecodeTypedTransaction(std::string_view json) {
  Result<Transaction> tx = DecodeTransaction(json);
  if (!tx.ok()) return tx.error();
  Result<TypedTransaction> out{TypedTransaction{std::move(*tx), std::nullopt}};
  // Reads from out->tx because tx was moved from above. A payload that cannot be read is not an
  // error here: the result is still ok, with an empty payload.
  out->payload = TypedPayload(out->tx);
  return out;
}

Hash32 Hash(const Transaction& tx) { return crypto::HashSHA3_256(Encode(tx)); }

std::string HashString(const Transaction& tx) { return HexHash(tx.TxHash); }

uint64_t GetOutputAmount(const Transaction& tx) {
  const std::optional<TypedRecord> payload = TypedPayload(tx);
  if (!payload) return 0;
  return std::visit(
      [](const auto& rec) {
        uint64_t sum = 0;
        if (rec.Outputs) {
          // Unsigned addition wraps: amounts 2^64-1 and 2 give 1.
          for (const TxOutput& o : *rec.Outputs) sum += o.Amount;
        }
        return sum;
      },
      *payload);
}

Transaction NewCoinbaseTransaction(uint64_t blockHeight, std::string_view minerAddress,
                                   uint64_t reward, std::string_view extraData) {
  TxOutput out;
  out.Amount = reward;
  // The address characters are stored byte for byte, with no decoding, so lookups by the same text
  // match.
  out.ScriptPubKey = Bytes(minerAddress.begin(), minerAddress.end());
  out.KeyType = KeyTypeMLDSA44;

  Coinbase cb;
  cb.Outputs = std::vector<TxOutput>{std::move(out)};
  cb.BlockHeight = blockHeight;
  cb.ExtraData = Bytes(extraData.begin(), extraData.end());

  Transaction tx;
  tx.Version = 1;
  tx.Type = TxTypeCoinbase;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  tx.Timestamp = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  tx.Data = std::move(cb);
  // Must stay the last assignment: the hash covers the fields set above, while TxHash is still
  // zero and Signature absent.
  tx.TxHash = Hash(tx);
  return tx;
}

std::string HexHash(const Hash32& h) { return crypto::HexString(h); }

}  // namespace vlt::ledger
