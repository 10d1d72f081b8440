// The ledger's plain records.
//
// Fields are in declaration order, which is also their order in the JSON form
// (see codec.h). "Absent" and "empty" are different values for byte lists and
// lists of records, so both are std::optional.
//
// Records are plain values with no locks; whoever shares them says who guards
// them. Records that are shared between tasks after creation (the tip, UTXO
// entries, DID documents, proofs) are handed out as shared_ptr<const T> and
// never changed.
#pragma once

#include "json/value.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vlt::ledger {

using Hash32 = std::array<uint8_t, 32>;
using Bytes = std::vector<uint8_t>;
// A byte list that may be absent (JSON null) or present and possibly empty.
using ByteList = std::optional<Bytes>;

// Transaction type codes.
inline constexpr uint8_t TxTypeTransfer = 0;
inline constexpr uint8_t TxTypeCoinbase = 1;
inline constexpr uint8_t TxTypeProofAnchor = 2;
inline constexpr uint8_t TxTypeIdentityRegister = 3;
inline constexpr uint8_t TxTypeMultiSig = 4;

// Key type codes (the same constants exist in crypto/signatures.h).
inline constexpr uint8_t KeyTypeMLDSA44 = 0;
inline constexpr uint8_t KeyTypeFalcon512 = 1;
inline constexpr uint8_t KeyTypeEd25519 = 2;

// Named proof type codes; every value 0..255 is accepted.
inline constexpr uint8_t ProofTypeKYCLevel1 = 0;
inline constexpr uint8_t ProofTypeKYCLevel2 = 1;
inline constexpr uint8_t ProofTypeKYCLevel3 = 2;
inline constexpr uint8_t ProofTypeKYCLevel4 = 3;
inline constexpr uint8_t ProofTypeAccredited = 4;
inline constexpr uint8_t ProofTypeCustom = 255;

// Deepest nesting of arrays and objects a generic payload may have. A block's
// text nests a payload a few levels down and the JSON reader refuses texts
// deeper than json::Reader::kMaxDepth (512); a transaction near that limit
// would make every block carrying it unreadable, so admission refuses it and
// the store relies on it.
inline constexpr int kMaxPayloadDepth = 500;

struct TxInput {
  Hash32 PrevTxHash{};
  uint32_t OutputIndex = 0;
  ByteList Signature;
  ByteList PublicKey;
  friend bool operator==(const TxInput&, const TxInput&) = default;
};

struct TxOutput {
  uint64_t Amount = 0;
  ByteList ScriptPubKey;
  uint8_t KeyType = 0;
  friend bool operator==(const TxOutput&, const TxOutput&) = default;
};

using InputList = std::optional<std::vector<TxInput>>;
using OutputList = std::optional<std::vector<TxOutput>>;

// Payload of type 0.
struct Transfer {
  InputList Inputs;
  OutputList Outputs;
  uint64_t Fee = 0;
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// Payload of type 1.
struct Coinbase {
  OutputList Outputs;
  uint64_t BlockHeight = 0;
  ByteList ExtraData;
  friend bool operator==(const Coinbase&, const Coinbase&) = default;
};

// Payload of type 2.
struct ProofAnchor {
  InputList Inputs;
  OutputList Outputs;
  Hash32 ProofHash{};
  uint8_t ProofType = 0;
  std::string IdentityDID;
  ByteList Metadata;
  uint64_t Fee = 0;
  friend bool operator==(const ProofAnchor&, const ProofAnchor&) = default;
};

// Payload of type 3.
struct IdentityRegister {
  InputList Inputs;
  OutputList Outputs;
  std::string DID;
  ByteList PublicKey;
  uint8_t KeyType = 0;
  Hash32 DocumentHash{};
  uint64_t Fee = 0;
  friend bool operator==(const IdentityRegister&, const IdentityRegister&) = default;
};

// `Data` of a transaction: absent (monostate), one of the four typed records
// (transactions the node makes itself), or a generic payload (every
// transaction decoded from JSON). A transaction keeps the form it was made or
// decoded with; readers of payload fields go through TypedPayload().
using Payload = std::variant<std::monostate, Transfer, Coinbase, ProofAnchor,
                             IdentityRegister, json::Value>;

// The typed record TypedPayload() gives.
using TypedRecord = std::variant<Transfer, Coinbase, ProofAnchor, IdentityRegister>;

struct Transaction {
  uint8_t Version = 0;
  uint8_t Type = 0;
  uint64_t Timestamp = 0;
  Payload Data;
  ByteList Signature;
  Hash32 TxHash{};
  friend bool operator==(const Transaction&, const Transaction&) = default;
};

struct BlockHeader {
  uint32_t Version = 0;
  Hash32 PrevBlockHash{};
  Hash32 MerkleRoot{};
  uint64_t Timestamp = 0;
  uint32_t Difficulty = 0;
  uint64_t Nonce = 0;
  uint64_t Height = 0;
  uint32_t TxCount = 0;
  friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

// A named producer's signature over the block hash (HeaderBytes), made with
// the key at position Producer of the configured producer list.
struct BlockSeal {
  uint32_t Producer = 0;
  Bytes Signature;
  friend bool operator==(const BlockSeal&, const BlockSeal&) = default;
};

struct Block {
  BlockHeader Header;
  std::optional<std::vector<Transaction>> Transactions;
  // Only on blocks of a network with named producers; an absent seal is
  // not written at all, so unsealed blocks keep their bytes.
  std::optional<BlockSeal> Seal = {};
  friend bool operator==(const Block&, const Block&) = default;
};

struct UTXO {
  Hash32 TxHash{};
  uint32_t OutputIndex = 0;
  uint64_t Amount = 0;
  ByteList ScriptPubKey;
  uint8_t KeyType = 0;
  uint64_t BlockHeight = 0;
  bool IsSpent = false;
  friend bool operator==(const UTXO&, const UTXO&) = default;
};

struct DIDDocument {
  std::string DID;
  ByteList PublicKey;
  uint8_t KeyType = 0;
  Hash32 DocumentHash{};
  Hash32 RegistrationTxID{};
  uint64_t BlockHeight = 0;
  uint64_t Timestamp = 0;
  friend bool operator==(const DIDDocument&, const DIDDocument&) = default;
};

struct Proof {
  Hash32 ProofHash{};
  uint8_t ProofType = 0;
  std::string IdentityDID;
  ByteList Metadata;
  Hash32 AnchorTxID{};
  uint64_t BlockHeight = 0;
  uint64_t Timestamp = 0;
  uint64_t ExpiresAt = 0;
  friend bool operator==(const Proof&, const Proof&) = default;
};

}  // namespace vlt::ledger
