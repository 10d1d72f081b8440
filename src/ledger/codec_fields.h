// The ledger codec's field tables: the one list of every record's members,
// in JSON order, that the encoder, the decoder, the reader of generic values
// and the height scan all walk. Internal to the codec's own files (encode.cpp,
// decode.cpp, from_value.cpp, height_scan.cpp); callers use ledger/codec.h.
//
// Thread-safety: compile-time tables and pure functions.
#pragma once

#include "ledger/records.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vlt::ledger::codec {

// ---------------------------------------------------------------------------
// Field tables
//
// Every record lists its members once, in JSON order, as
// Field<"json_key", &Record::Member>. Encoding, decoding from text, reading
// from a generic value, the maker's hash form and the size estimate all walk
// that one list, so a new member is added in one place. A member's C++ type
// is its kind, and each kind is written and read by one branch of Put and
// MemberSizeHint (encode.cpp), Read (decode.cpp) and From (from_value.cpp):
//
//   unsigned integer  plain decimal; read as a plain integer that fits the width
//   bool              true / false
//   Hash32            array of 32 numbers; shorter arrays fill with zero,
//                     surplus elements are ignored
//   ByteList          padded base64 or null; read from base64 or an array of
//                     numbers
//   std::string       escaped text
//   list of records   null / [] / [...], elements decoded over those there
//   Payload           null, the typed record, or the generic value as it is
//   optional seal     the block's seal: the member is left out when absent
//                     (so unsealed blocks keep their bytes), null reads as
//                     absent, a seal without a signature is refused
//   anything else     a nested record with a table of its own

// The text written before a member's value: `,"key":` (the first member of
// a record writes `{` in place of the comma). A structural type, so a key
// can be a template argument and all of this is built at compile time.
template <size_t N>
struct Key {
  char text[N + 3]{};
  constexpr Key(const char (&name)[N]) {
    text[0] = ',';
    text[1] = '"';
    for (size_t i = 0; i + 1 < N; ++i) text[2 + i] = name[i];
    text[N + 1] = '"';
    text[N + 2] = ':';
  }
  constexpr std::string_view Written() const { return {text, N + 3}; }
  constexpr std::string_view Name() const { return {text + 2, N - 1}; }
};

// Field flag: the member is written blank (null, or a zero hash) in the
// maker's hash form, because it is filled in after that hash is taken (the
// hash itself, and the signatures over it).
inline constexpr unsigned kBlankInMakerForm = 1;

template <Key K, auto Member, unsigned Flags = 0>
struct Field {
  static constexpr std::string_view kName = K.Name();
  static constexpr std::string_view kWritten = K.Written();
  static constexpr bool kMakerBlank = (Flags & kBlankInMakerForm) != 0;

  template <typename R>
  static auto& Of(R& rec) {
    return rec.*Member;
  }
};

template <typename... Fs>
struct Table {
  static constexpr size_t kSize = sizeof...(Fs);
  static constexpr std::array<std::string_view, kSize> kNames{Fs::kName...};

  // Position of the member with JSON key `name`.
  static constexpr size_t IndexOf(std::string_view name) {
    for (size_t i = 0; i < kSize; ++i) {
      if (kNames[i] == name) return i;
    }
    return kSize;
  }

  // fn.template operator()<Field, Index>() for every field, in order.
  template <typename Fn>
  static void ForEach(Fn&& fn) {
    [&]<size_t... I>(std::index_sequence<I...>) { (fn.template operator()<Fs, I>(), ...); }(
        std::index_sequence_for<Fs...>{});
  }

  // fn.template operator()<Field>() for the field at position i (< kSize).
  template <typename Fn>
  static bool Visit(size_t i, Fn&& fn) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      bool ok = false;
      (void)((i == I ? (ok = fn.template operator()<Fs>(), true) : false) || ...);
      return ok;
    }(std::index_sequence_for<Fs...>{});
  }
};

// Fields<Record>: kWhat names the record in "cannot decode <kind> into field
// <what>" errors; Members is its table.
template <typename R>
struct Fields;

template <>
struct Fields<TxInput> {
  static constexpr std::string_view kWhat = "inputs";
  using Members = Table<Field<"prev_tx_hash", &TxInput::PrevTxHash>,
                        Field<"output_index", &TxInput::OutputIndex>,
                        Field<"signature", &TxInput::Signature, kBlankInMakerForm>,
                        Field<"public_key", &TxInput::PublicKey>>;
};

template <>
struct Fields<TxOutput> {
  static constexpr std::string_view kWhat = "outputs";
  using Members = Table<Field<"amount", &TxOutput::Amount>,
                        Field<"script_pubkey", &TxOutput::ScriptPubKey>,
                        Field<"key_type", &TxOutput::KeyType>>;
};

template <>
struct Fields<Transfer> {
  static constexpr std::string_view kWhat = "data";
  using Members = Table<Field<"inputs", &Transfer::Inputs>, Field<"outputs", &Transfer::Outputs>,
                        Field<"fee", &Transfer::Fee>>;
};

template <>
struct Fields<Coinbase> {
  static constexpr std::string_view kWhat = "data";
  using Members = Table<Field<"outputs", &Coinbase::Outputs>,
                        Field<"block_height", &Coinbase::BlockHeight>,
                        Field<"extra_data", &Coinbase::ExtraData>>;
};

template <>
struct Fields<ProofAnchor> {
  static constexpr std::string_view kWhat = "data";
  using Members = Table<Field<"inputs", &ProofAnchor::Inputs>, Field<"outputs", &ProofAnchor::Outputs>,
                        Field<"proof_hash", &ProofAnchor::ProofHash>,
                        Field<"proof_type", &ProofAnchor::ProofType>,
                        Field<"identity_did", &ProofAnchor::IdentityDID>,
                        Field<"metadata", &ProofAnchor::Metadata>, Field<"fee", &ProofAnchor::Fee>>;
};

template <>
struct Fields<IdentityRegister> {
  static constexpr std::string_view kWhat = "data";
  using Members =
      Table<Field<"inputs", &IdentityRegister::Inputs>, Field<"outputs", &IdentityRegister::Outputs>,
            Field<"did", &IdentityRegister::DID>, Field<"public_key", &IdentityRegister::PublicKey>,
            Field<"key_type", &IdentityRegister::KeyType>,
            Field<"document_hash", &IdentityRegister::DocumentHash>,
            Field<"fee", &IdentityRegister::Fee>>;
};

template <>
struct Fields<Transaction> {
  static constexpr std::string_view kWhat = "transaction";
  using Members = Table<Field<"version", &Transaction::Version>, Field<"type", &Transaction::Type>,
                        Field<"timestamp", &Transaction::Timestamp>, Field<"data", &Transaction::Data>,
                        Field<"signature", &Transaction::Signature, kBlankInMakerForm>,
                        Field<"tx_hash", &Transaction::TxHash, kBlankInMakerForm>>;
};

template <>
struct Fields<BlockHeader> {
  static constexpr std::string_view kWhat = "Header";
  using Members =
      Table<Field<"Version", &BlockHeader::Version>, Field<"PrevBlockHash", &BlockHeader::PrevBlockHash>,
            Field<"MerkleRoot", &BlockHeader::MerkleRoot>, Field<"Timestamp", &BlockHeader::Timestamp>,
            Field<"Difficulty", &BlockHeader::Difficulty>, Field<"Nonce", &BlockHeader::Nonce>,
            Field<"Height", &BlockHeader::Height>, Field<"TxCount", &BlockHeader::TxCount>>;
};

template <>
struct Fields<BlockSeal> {
  static constexpr std::string_view kWhat = "Seal";
  using Members = Table<Field<"Producer", &BlockSeal::Producer>, Field<"Signature", &BlockSeal::Signature>>;
};

template <>
struct Fields<Block> {
  static constexpr std::string_view kWhat = "block";
  using Members = Table<Field<"Header", &Block::Header>, Field<"Transactions", &Block::Transactions>,
                        Field<"Seal", &Block::Seal>>;
};

template <>
struct Fields<UTXO> {
  static constexpr std::string_view kWhat = "utxo";
  using Members = Table<Field<"tx_hash", &UTXO::TxHash>, Field<"output_index", &UTXO::OutputIndex>,
                        Field<"amount", &UTXO::Amount>, Field<"script_pubkey", &UTXO::ScriptPubKey>,
                        Field<"key_type", &UTXO::KeyType>, Field<"block_height", &UTXO::BlockHeight>,
                        Field<"is_spent", &UTXO::IsSpent>>;
};

template <>
struct Fields<DIDDocument> {
  static constexpr std::string_view kWhat = "did document";
  using Members =
      Table<Field<"did", &DIDDocument::DID>, Field<"public_key", &DIDDocument::PublicKey>,
            Field<"key_type", &DIDDocument::KeyType>, Field<"document_hash", &DIDDocument::DocumentHash>,
            Field<"registration_tx_id", &DIDDocument::RegistrationTxID>,
            Field<"block_height", &DIDDocument::BlockHeight>, Field<"timestamp", &DIDDocument::Timestamp>>;
};

template <>
struct Fields<Proof> {
  static constexpr std::string_view kWhat = "proof";
  using Members = Table<Field<"proof_hash", &Proof::ProofHash>, Field<"proof_type", &Proof::ProofType>,
                        Field<"identity_did", &Proof::IdentityDID>, Field<"metadata", &Proof::Metadata>,
                        Field<"anchor_tx_id", &Proof::AnchorTxID>,
                        Field<"block_height", &Proof::BlockHeight>,
                        Field<"timestamp", &Proof::Timestamp>, Field<"expires_at", &Proof::ExpiresAt>>;
};

template <typename T>
struct IsRecordList : std::false_type {};
template <typename T>
struct IsRecordList<std::optional<std::vector<T>>> : std::bool_constant<!std::is_same_v<T, uint8_t>> {
};

template <typename M>
inline constexpr bool kIsUint = std::is_unsigned_v<M> && !std::is_same_v<M, bool>;

// A member left out of the encoding when it has no value.
template <typename M>
inline constexpr bool kIsOptionalSeal = std::is_same_v<M, std::optional<BlockSeal>>;

}  // namespace vlt::ledger::codec
