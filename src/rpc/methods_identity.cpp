// The identity side of the JSON-RPC methods: registering DIDs and anchoring
// proofs through the mempool, and reading the identity registry.

#include "blockchain/chain.h"
#include "blockchain/identity.h"
#include "blockchain/mempool.h"
#include "config/config.h"
#include "crypto/signatures.h"
#include "keys/hex.h"
#include "keys/producer_list.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/identity_message.h"
#include "ledger/transaction.h"
#include "rpc/forms.h"
#include "rpc/methods.h"

namespace vlt::rpc {

namespace {

using Object = ResultValue::Object;
using List = ResultValue::List;


const json::Array* ParamList(const json::Value& params, size_t minSize) {
  if (!params.is_array() || params.as_array().size() < minSize) return nullptr;
  return &params.as_array();
}

// A transaction the node makes for a client: version 1, no signature, the
// hash computed while TxHash is still zero and then stored.
ledger::Transaction MakeTransaction(uint8_t type, ledger::Payload data, uint64_t now) {
  ledger::Transaction tx;
  tx.Version = 1;
  tx.Type = type;
  tx.Timestamp = now;
  tx.Data = std::move(data);
  tx.TxHash = ledger::Hash(tx);
  return tx;
}

// A proof's metadata as text (the bytes as sent; the JSON writer replaces
// what is not UTF-8).
std::string MetadataText(const ledger::Proof& proof) {
  if (!proof.Metadata) return {};
  return std::string(proof.Metadata->begin(), proof.Metadata->end());
}

// The optional trailing signature param at `index`: absent or null gives
// nothing; a node that requires signatures refuses that.
Result<std::optional<ledger::Bytes>> SignatureParam(const json::Array& p, size_t index,
                                                    const MethodContext& ctx) {
  if (p.size() <= index || p[index].is_null()) {
    if (ctx.config.RequireIdentitySignatures) {
      return Error("signature required: this node refuses unsigned identity actions");
    }
    return std::optional<ledger::Bytes>();
  }
  if (!p[index].is_string()) return Error("invalid signature");
  std::optional<ledger::Bytes> sig = DecodeHex(p[index].as_string());
  if (!sig || sig->empty()) return Error("invalid signature format");
  return sig;
}

// Whether the stored identity transaction `txHash` carries a signature that
// verifies: by the registered key for a registration, by the DID's key for
// an anchor. Checked on every answer, so a record whose signature does not
// verify (a peer may relay anything in that member) reads as unsigned.
bool SignedOnChain(const MethodContext& ctx, const ledger::Hash32& txHash) {
  auto found = ctx.chain.GetTransaction(txHash);
  if (!found.ok() || !found->first.Signature) return false;
  const ledger::Transaction& tx = found->first;
  std::optional<ledger::TypedRecord> record = ledger::TypedPayload(tx);
  if (!record) return false;
  if (const auto* reg = std::get_if<ledger::IdentityRegister>(&*record)) {
    return ledger::VerifyRegistrationSignature(*reg, tx.Signature);
  }
  if (const auto* anchor = std::get_if<ledger::ProofAnchor>(&*record)) {
    auto doc = ctx.chain.GetIdentityRegistry().GetDID(anchor->IdentityDID);
    if (!doc.ok()) return false;
    static const ledger::Bytes kNoKey;
    return ledger::VerifyAnchorSignature(*anchor, (*doc)->KeyType,
                                         (*doc)->PublicKey.value_or(kNoKey), tx.Signature);
  }
  return false;
}

// The [proof_hash] params of the proof queries: the text as sent and the
// hash it fills.
struct ProofHashParam {
  std::string text;
  ledger::Hash32 hash{};
};

Result<ProofHashParam> ReadProofHashParam(const json::Value& params) {
  const json::Array* p = ParamList(params, 1);
  if (p == nullptr) return Error("invalid params: expected [proof_hash]");
  if (!(*p)[0].is_string()) return Error("invalid proof_hash");
  const std::string& text = (*p)[0].as_string();
  const std::optional<ledger::Bytes> hash = DecodeHex(text);
  if (!hash) return Error("invalid proof_hash format");
  return ProofHashParam{text, FillHash32(*hash)};
}

}  // namespace

Result<ResultValue> handleRegisterDID(const json::Value& params, MethodContext& ctx) {
  const json::Array* p = ParamList(params, 4);
  if (p == nullptr) {
    return Error("invalid params: expected [did, public_key, key_type, document_hash]");
  }
  const json::Value& did = (*p)[0];
  if (!did.is_string() || did.as_string().empty()) return Error("invalid DID");
  if (!(*p)[1].is_string()) return Error("invalid public_key");
  std::optional<ledger::Bytes> publicKey = DecodeHex((*p)[1].as_string());
  if (!publicKey) return Error("invalid public_key format");
  if (!(*p)[2].is_number()) return Error("invalid key_type");
  const uint8_t keyType = CodeParam((*p)[2].as_number());
  if (!(*p)[3].is_string()) return Error("invalid document_hash");
  const std::optional<ledger::Bytes> documentHash = DecodeHex((*p)[3].as_string());
  if (!documentHash) return Error("invalid document_hash format");
  auto signature = SignatureParam(*p, 4, ctx);
  if (!signature.ok()) return signature.error();

  ledger::IdentityRegister record;
  record.Inputs.emplace();   // present and empty: written []
  record.Outputs.emplace();
  record.DID = did.as_string();
  record.PublicKey = std::move(*publicKey);  // present even when empty
  record.KeyType = keyType;
  record.DocumentHash = FillHash32(*documentHash);
  record.Fee = 0;
  const bool isSigned = signature->has_value();
  if (isSigned && !ledger::VerifyRegistrationSignature(record, *signature)) {
    return Error(
        "invalid signature: it is not a signature of this DID, public key and document hash by "
        "the key being registered");
  }
  ledger::Transaction tx =
      MakeTransaction(ledger::TxTypeIdentityRegister, std::move(record), ctx.now());
  // Attached after hashing: the hash never covers the signature member.
  tx.Signature = std::move(*signature);
  const std::string txHash = ledger::HexHash(tx.TxHash);
  // Admitted like any other pending transaction, so peers learn of it and
  // a follower's registration reaches the network's miner.
  if (Status st = ctx.chain.AdmitOwnTransaction(tx); !st) return st.error();

  return ResultValue(Object{
      {"did", did.as_string()},
      {"key_type", keyTypeName(keyType)},
      {"message", "DID registration transaction submitted successfully"},
      {"signed", isSigned},
      {"status", "pending_confirmation"},
      {"tx_hash", txHash},
  });
}

Result<ResultValue> handleAnchorProof(const json::Value& params, MethodContext& ctx) {
  const json::Array* p = ParamList(params, 3);
  if (p == nullptr) {
    return Error("invalid params: expected [proof_hash, proof_type, identity_did, metadata?]");
  }
  if (!(*p)[0].is_string()) return Error("invalid proof_hash");
  const std::string& proofHashText = (*p)[0].as_string();
  const std::optional<ledger::Bytes> proofHash = DecodeHex(proofHashText);
  if (!proofHash) return Error("invalid proof_hash format");
  if (!(*p)[1].is_number()) return Error("invalid proof_type");
  const uint8_t proofType = CodeParam((*p)[1].as_number());
  if (!(*p)[2].is_string()) return Error("invalid identity_did");
  const std::string& did = (*p)[2].as_string();
  ledger::Bytes metadata;
  if (p->size() > 3 && (*p)[3].is_string()) {
    const std::string& m = (*p)[3].as_string();
    metadata.assign(m.begin(), m.end());
  }
  auto signature = SignatureParam(*p, 4, ctx);
  if (!signature.ok()) return signature.error();
  // The registry's own error text is not passed on.
  auto doc = ctx.chain.GetIdentityRegistry().GetDID(did);
  if (!doc.ok()) return Error("DID not registered: " + did);

  ledger::ProofAnchor record;
  record.Inputs.emplace();
  record.Outputs.emplace();
  record.ProofHash = FillHash32(*proofHash);
  record.ProofType = proofType;
  record.IdentityDID = did;
  record.Metadata = std::move(metadata);  // present even when empty: written ""
  record.Fee = 0;
  const bool isSigned = signature->has_value();
  static const ledger::Bytes kNoKey;
  if (isSigned && !ledger::VerifyAnchorSignature(record, (*doc)->KeyType,
                                                 (*doc)->PublicKey.value_or(kNoKey), *signature)) {
    return Error(
        "invalid signature: it is not a signature of this proof hash, type and DID by the DID's "
        "registered key");
  }
  ledger::Transaction tx = MakeTransaction(ledger::TxTypeProofAnchor, std::move(record), ctx.now());
  // Attached after hashing: the hash never covers the signature member.
  tx.Signature = std::move(*signature);
  const std::string txHash = ledger::HexHash(tx.TxHash);
  // Admitted like any other pending transaction, so peers learn of it and
  // a follower's registration reaches the network's miner.
  if (Status st = ctx.chain.AdmitOwnTransaction(tx); !st) return st.error();

  return ResultValue(Object{
      {"identity_did", did},
      {"message", "Proof anchor transaction submitted successfully"},
      {"proof_hash", proofHashText},  // as sent, not re-encoded
      {"proof_type", proofType},
      {"signed", isSigned},
      {"status", "pending_confirmation"},
      {"tx_hash", txHash},
  });
}

Result<ResultValue> handleVerifyProof(const json::Value& params, MethodContext& ctx) {
  Result<ProofHashParam> param = ReadProofHashParam(params);
  if (!param.ok()) return param.error();
  const std::string& proofHashText = param->text;

  const auto proof = ctx.chain.GetIdentityRegistry().GetProofByHash(param->hash);
  if (!proof) {
    return ResultValue(Object{
        {"block_height", nullptr},
        {"message", "Proof not found on blockchain"},
        {"proof_hash", proofHashText},
        {"tx_hash", nullptr},
        {"valid", false},
    });
  }
  return ResultValue(Object{
      {"block_height", proof->BlockHeight},
      {"identity_did", proof->IdentityDID},
      {"message", "Proof found and verified on blockchain"},
      {"metadata", MetadataText(*proof)},
      {"proof_hash", proofHashText},
      {"proof_type", proof->ProofType},
      {"signed", SignedOnChain(ctx, proof->AnchorTxID)},
      {"timestamp", proof->Timestamp},
      {"tx_hash", ledger::HexHash(proof->AnchorTxID)},
      {"valid", true},
  });
}

Result<ResultValue> handleGetProofReceipt(const json::Value& params, MethodContext& ctx) {
  Result<ProofHashParam> param = ReadProofHashParam(params);
  if (!param.ok()) return param.error();

  const blockchain::IdentityRegistry& registry = ctx.chain.GetIdentityRegistry();
  const auto proof = registry.GetProofByHash(param->hash);
  if (!proof) return Error("Proof not found on blockchain");
  // The anchor's block as the chain holds it now; a roll-back between the
  // registry read and this one leaves the proof's transaction out of it.
  Result<ledger::Block> block = ctx.chain.GetBlock(proof->BlockHeight);
  if (!block.ok()) return Wrap("read the anchor's block", block.error());
  const std::vector<ledger::Transaction>* txs =
      block->Transactions ? &*block->Transactions : nullptr;
  size_t position = 0;
  while (txs != nullptr && position < txs->size() && (*txs)[position].TxHash != proof->AnchorTxID) {
    ++position;
  }
  if (txs == nullptr || position == txs->size()) {
    return Error("Proof not found on blockchain: its anchor is no longer in block " +
                 std::to_string(proof->BlockHeight));
  }
  auto doc = registry.GetDID(proof->IdentityDID);
  if (!doc.ok()) return Error("DID not registered: " + proof->IdentityDID);
  const ledger::DIDDocument& d = **doc;

  List branch;
  for (const ledger::Hash32& step : ledger::MerkleBranch(*block, position)) {
    branch.emplace_back(ledger::HexHash(step));
  }
  // The keys in their "type:hex" entry form, which the checker parses with
  // the producer list's own parser.
  static const ledger::Bytes kNoKey;
  const keys::ProducerKey didKey{d.KeyType, d.PublicKey.value_or(kNoKey)};
  // Key versions count from 1, the registered key; the shape leaves room
  // for later versions of a DID's key.
  Object identity{
      {"did", d.DID},
      {"key", keys::KeyEntry(didKey)},
      {"key_from_height", d.BlockHeight},
      {"key_tx", ledger::HexHash(d.RegistrationTxID)},
      {"key_version", 1},
  };
  ResultValue seal;
  ResultValue producers;
  const blockchain::ProducerSet& set = ctx.chain.GetProducers();
  if (block->Seal) {
    seal = Object{{"producer", block->Seal->Producer},
                  {"signature", keys::ToHex(block->Seal->Signature)}};
  }
  if (!set.empty()) {
    List entries;
    for (size_t i = 0; i < set.size(); ++i) entries.emplace_back(set.Entry(i));
    producers = Object{{"hash", set.Hash()}, {"list", std::move(entries)}};
  }
  return ResultValue(Object{
      {"block_hash", ledger::HashString(*block)},
      {"block_height", proof->BlockHeight},
      // The ledger's JSON texts as strings: a client's JSON reader keeps
      // them byte for byte, where a 64-bit nonce read as a number would not.
      {"header", ledger::Encode(block->Header)},
      {"identity", std::move(identity)},
      {"merkle_branch", std::move(branch)},
      {"position", position},
      {"producers", std::move(producers)},
      {"proof_hash", ledger::HexHash(proof->ProofHash)},
      {"seal", std::move(seal)},
      {"transaction", ledger::Encode((*txs)[position])},
      {"tx_hash", ledger::HexHash(proof->AnchorTxID)},
  });
}

Result<ResultValue> handleGetDID(const json::Value& params, MethodContext& ctx) {
  const json::Array* p = ParamList(params, 1);
  if (p == nullptr) return Error("invalid params: expected [did]");
  if (!(*p)[0].is_string()) return Error("invalid DID");
  const std::string& did = (*p)[0].as_string();

  const auto doc = ctx.chain.GetIdentityRegistry().GetDID(did);
  if (!doc.ok()) {
    return ResultValue(Object{
        {"did", did},
        {"found", false},
        {"message", "DID not found"},
    });
  }
  const ledger::DIDDocument& d = **doc;
  static const ledger::Bytes kNoKey;
  return ResultValue(Object{
      {"block_height", d.BlockHeight},
      {"did", d.DID},
      {"document_hash", ledger::HexHash(d.DocumentHash)},
      {"found", true},
      {"key_type", keyTypeName(d.KeyType)},
      {"public_key", HexLower(d.PublicKey.value_or(kNoKey))},
      {"registration_tx", ledger::HexHash(d.RegistrationTxID)},
      {"signed", SignedOnChain(ctx, d.RegistrationTxID)},
      {"timestamp", d.Timestamp},
  });
}

Result<ResultValue> handleGetProofs(const json::Value& params, MethodContext& ctx) {
  const json::Array* p = ParamList(params, 1);
  if (p == nullptr) return Error("invalid params: expected [did]");
  if (!(*p)[0].is_string()) return Error("invalid DID");
  const std::string& did = (*p)[0].as_string();

  List entries;  // [] (not null) when there are none
  for (const auto& proof : ctx.chain.GetIdentityRegistry().GetProofs(did)) {
    entries.emplace_back(Object{
        {"anchor_tx", ledger::HexHash(proof->AnchorTxID)},
        {"block_height", proof->BlockHeight},
        {"metadata", MetadataText(*proof)},
        {"proof_hash", ledger::HexHash(proof->ProofHash)},
        {"proof_type", proof->ProofType},
        {"signed", SignedOnChain(ctx, proof->AnchorTxID)},
        {"timestamp", proof->Timestamp},
        {"tx_hash", ledger::HexHash(proof->AnchorTxID)},
    });
  }
  const int64_t count = static_cast<int64_t>(entries.size());
  return ResultValue(Object{
      {"did", did},
      {"proof_count", count},
      {"proofs", std::move(entries)},
  });
}

}  // namespace vlt::rpc
