#include "ledger/validation.h"

#include "base/parallel.h"
#include "crypto/hash.h"
#include "ledger/address.h"
#include "ledger/admission.h"
#include "ledger/amount.h"
#include "ledger/codec.h"
#include "ledger/signature_check.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vlt::ledger {
namespace {

// The words that tell the three validators' messages apart.
struct Words {
  std::string_view input;         // "input", "proof input", "identity input"
  std::string_view outputPrefix;  // before "output amount cannot be zero"
  std::string_view totalsPrefix;  // before "insufficient inputs: ..."
};

constexpr Words kTransferWords{"input", "", ""};
constexpr Words kProofWords{"proof input", "proof ", "proof: "};
constexpr Words kIdentityWords{"identity input", "identity ", "identity: "};

std::span<const uint8_t> bytes(const ByteList& list) {
  return list ? std::span<const uint8_t>(*list) : std::span<const uint8_t>();
}

const InputList& inputsOf(const TypedRecord& record) {
  static const InputList kNone;
  if (const auto* p = std::get_if<Transfer>(&record)) return p->Inputs;
  if (const auto* p = std::get_if<ProofAnchor>(&record)) return p->Inputs;
  if (const auto* p = std::get_if<IdentityRegister>(&record)) return p->Inputs;
  return kNone;
}

bool isZero(const Hash32& h) {
  return std::all_of(h.begin(), h.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

std::optional<Hash32> MakerHash(const Transaction& tx) {
  if (tx.Type > TxTypeIdentityRegister) return std::nullopt;
  std::optional<TypedRecord> record = TypedPayload(tx);
  if (!record) return std::nullopt;
  return MakerHash(tx, *record);
}

Hash32 MakerHash(const Transaction& tx, const TypedRecord& payload) {
  return crypto::HashSHA3_256(EncodeMakerForm(tx, payload));
}

// Builds a DeferredValidation; the type validators share the steps after
// their own field checks.
class DeferredBuilder {
 public:
  DeferredBuilder(DeferredValidation& out, const UTXOSet& utxos) : out_(out), utxos_(utxos) {}

  // Payload and hash checks. On success the typed payload of type `Record`
  // is kept in out_ and returned; on failure out_.rest_ holds the error.
  // `known`: the typed payload when the caller read it already; with
  // `borrow`, it outlives out_ and is read in place rather than copied.
  // `makerHash`: MakerHash(tx, payload) when the caller computed it already.
  template <typename Record>
  const Record* payload(const Transaction& tx, const std::optional<TypedRecord>* known,
                        bool borrow, std::string_view formatMessage, const Hash32* makerHash) {
    std::optional<TypedRecord> read;
    if (known == nullptr) read = TypedPayload(tx);
    const std::optional<TypedRecord>& record = known != nullptr ? *known : read;
    if (!record || !std::holds_alternative<Record>(*record)) {
      out_.rest_ = Error(std::string(formatMessage));
      return nullptr;
    }
    // The one hash of this validation: the maker's, over the typed payload.
    if ((makerHash != nullptr ? *makerHash : MakerHash(tx, *record)) != tx.TxHash) {
      out_.rest_ = Error("transaction hash does not match its contents");
      return nullptr;
    }
    // From here on the signed message is the carried hash, which is now
    // known to equal the maker's.
    out_.txHash_ = tx.TxHash;
    if (known != nullptr && borrow) {
      out_.borrowed_ = &*record;
    } else if (known != nullptr) {
      out_.owned_ = *record;
    } else {
      out_.owned_ = std::move(read);
    }
    return &std::get<Record>(out_.payload());
  }

  void fail(Error e) { out_.rest_ = std::move(e); }
  void kind(DeferredValidation::Kind k) { out_.kind_ = k; }

  // The input, output and totals checks shared by the validators with
  // inputs. Signature checks are collected, not run. `keyHashes`: the
  // SHA3-256 of each input's public key, in input order, when the caller
  // computed them already (else empty).
  void spends(const InputList& inputs, const OutputList& outputs, uint64_t fee, const Words& w,
              std::span<const Hash32> keyHashes) {
    uint64_t inputTotal = 0;
    if (inputs) {
      for (size_t i = 0; i < inputs->size(); ++i) {
        const TxInput& in = (*inputs)[i];
        Result<std::shared_ptr<const UTXO>> utxo = utxos_.Get(in.PrevTxHash, in.OutputIndex);
        if (!utxo.ok()) {
          return fail(Errorf("{} {} references non-existent UTXO", w.input, i));
        }
        const UTXO& spent = **utxo;
        // Only the holder of the key the output was paid to may spend it.
        Result<std::string> owner = i < keyHashes.size()
                                        ? AddressOfKeyHash(spent.KeyType, keyHashes[i])
                                        : Address(spent.KeyType, bytes(in.PublicKey));
        const std::span<const uint8_t> script = bytes(spent.ScriptPubKey);
        if (!owner.ok() ||
            !std::equal(script.begin(), script.end(), owner->begin(), owner->end())) {
          return fail(Errorf("{} {} public key does not match the spent output's address", w.input, i));
        }
        out_.checks_.push_back({static_cast<uint32_t>(i), spent.KeyType});
        if (!AddUnits(inputTotal, spent.Amount, &inputTotal)) {
          return fail(Errorf("{}input total overflows 64 bits", w.totalsPrefix));
        }
      }
    }
    uint64_t outputTotal = 0;
    if (outputs) {
      for (const TxOutput& out : *outputs) {
        if (!AddUnits(outputTotal, out.Amount, &outputTotal)) {
          return fail(Errorf("{}output total overflows 64 bits", w.totalsPrefix));
        }
        if (out.Amount == 0) return fail(Errorf("{}output amount cannot be zero", w.outputPrefix));
      }
    }
    uint64_t needed = outputTotal;
    if (!AddUnits(needed, fee, &needed)) {
      return fail(Errorf("{}fee plus output total overflows 64 bits", w.totalsPrefix));
    }
    if (inputTotal < needed) {
      return fail(Errorf("{}insufficient inputs: {} < {} + {}", w.totalsPrefix, inputTotal,
                         outputTotal, fee));
    }
  }

 private:
  DeferredValidation& out_;
  const UTXOSet& utxos_;
};

namespace {

bool hasItems(const auto& list) { return list && !list->empty(); }

// The hashes a judgement needs, when they were computed ahead (for a block,
// many at a time): the maker hash, when the payload reads as a typed record,
// and the SHA3-256 of each of that record's input public keys, in order
// (held by the caller, for as long as the judgement runs).
struct Prehashed {
  std::optional<Hash32> maker;
  std::span<const Hash32> keys;
};

// The type validators without Validate's timestamp check. `known`: the
// typed payload when the caller read it already (else it is read here).
// `pre`: its hashes, when the caller computed them (else they are computed
// here).
DeferredValidation judgeByType(const Transaction& tx, const std::optional<TypedRecord>* known,
                               bool borrow, const UTXOSet& utxos, const Prehashed* pre) {
  DeferredValidation v;
  DeferredBuilder b(v, utxos);
  const Hash32* maker = pre != nullptr && pre->maker ? &*pre->maker : nullptr;
  const std::span<const Hash32> keys = pre != nullptr ? pre->keys : std::span<const Hash32>();
  switch (tx.Type) {
    case TxTypeTransfer: {
      b.kind(DeferredValidation::Kind::Transfer);
      const Transfer* p = b.payload<Transfer>(tx, known, borrow, "invalid transfer data format", maker);
      if (p == nullptr) break;
      if (!hasItems(p->Inputs)) {
        b.fail(Error("transfer must have at least one input"));
        break;
      }
      if (!hasItems(p->Outputs)) {
        b.fail(Error("transfer must have at least one output"));
        break;
      }
      b.spends(p->Inputs, p->Outputs, p->Fee, kTransferWords, keys);
      break;
    }
    case TxTypeCoinbase: {
      const Coinbase* p = b.payload<Coinbase>(tx, known, borrow, "invalid coinbase data format", maker);
      if (p == nullptr) break;
      if (!hasItems(p->Outputs)) {
        b.fail(Error("coinbase must have at least one output"));
      } else if (p->ExtraData && p->ExtraData->size() > 100) {
        b.fail(Errorf("coinbase extra data exceeds 100 bytes: {}", p->ExtraData->size()));
      }
      break;
    }
    case TxTypeProofAnchor: {
      b.kind(DeferredValidation::Kind::ProofAnchor);
      const ProofAnchor* p =
          b.payload<ProofAnchor>(tx, known, borrow, "invalid proof anchor data format", maker);
      if (p == nullptr) break;
      if (isZero(p->ProofHash)) {
        b.fail(Error("proof hash cannot be zero"));
      } else if (p->IdentityDID.empty() || p->IdentityDID.size() > 256) {
        b.fail(Errorf("invalid identity DID length: {} (0-256 allowed)", p->IdentityDID.size()));
      } else if (p->Metadata && p->Metadata->size() > 512) {
        b.fail(Errorf("metadata exceeds 512 bytes: {}", p->Metadata->size()));
      } else {
        b.spends(p->Inputs, p->Outputs, p->Fee, kProofWords, keys);
      }
      break;
    }
    case TxTypeIdentityRegister: {
      b.kind(DeferredValidation::Kind::IdentityRegister);
      const IdentityRegister* p =
          b.payload<IdentityRegister>(tx, known, borrow, "invalid identity register data format", maker);
      if (p == nullptr) break;
      if (p->DID.empty() || p->DID.size() > 256) {
        b.fail(Errorf("invalid DID length: {} (0-256 allowed)", p->DID.size()));
      } else if (!hasItems(p->PublicKey)) {
        b.fail(Error("public key required for identity registration"));
      } else if (p->KeyType > KeyTypeEd25519) {
        b.fail(Errorf("invalid key type: {}", p->KeyType));
      } else if (isZero(p->DocumentHash)) {
        b.fail(Error("document hash cannot be zero"));
      } else {
        b.spends(p->Inputs, p->Outputs, p->Fee, kIdentityWords, keys);
      }
      break;
    }
    case TxTypeMultiSig:
      b.fail(Error("multisig transactions not yet implemented"));
      break;
    default:
      b.fail(Errorf("unknown transaction type: {}", tx.Type));
      break;
  }
  return v;
}

}  // namespace

namespace {

DeferredValidation judge(const Transaction& tx, const std::optional<TypedRecord>* known,
                         bool borrow, const UTXOSet& utxos, const Prehashed* pre = nullptr) {
  if (tx.Timestamp == 0) {
    DeferredValidation v;
    DeferredBuilder(v, utxos).fail(Error("invalid transaction timestamp"));
    return v;
  }
  return judgeByType(tx, known, borrow, utxos, pre);
}

}  // namespace

DeferredValidation ValidateDeferringSignatures(const Transaction& tx, const UTXOSet& utxos) {
  return judge(tx, nullptr, false, utxos);
}

DeferredValidation ValidateDeferringSignatures(const TypedTransaction& t, const UTXOSet& utxos) {
  return judge(t.tx, &t.payload, false, utxos);
}

bool DeferredValidation::VerifySignature(size_t i) const {
  const Check& c = checks_.at(i);
  const TxInput& in = inputsOf(payload())->at(c.input);
  return CheckSignature(c.keyType, bytes(in.PublicKey), txHash_, bytes(in.Signature));
}

Error DeferredValidation::SignatureError(size_t i) const {
  const uint32_t input = checks_.at(i).input;
  switch (kind_) {
    case Kind::Transfer:
      return Errorf("invalid signature on input {}", input);
    case Kind::ProofAnchor:
      return Errorf("invalid signature on proof input {}", input);
    case Kind::IdentityRegister:
      break;
  }
  return Errorf("invalid signature on identity input {}", input);
}

Status DeferredValidation::Finish() const {
  for (size_t i = 0; i < checks_.size(); ++i) {
    if (!VerifySignature(i)) return SignatureError(i);
  }
  return rest_;
}

Status Validate(const Transaction& tx, const UTXOSet& utxos) {
  return ValidateDeferringSignatures(tx, utxos).Finish();
}

Status Validate(const TypedTransaction& t, const UTXOSet& utxos) {
  return ValidateDeferringSignatures(t, utxos).Finish();
}

namespace {

// Runs one validator alone: a transaction of another type gives that
// validator's data-format message, since its payload cannot be read as the
// validator's record.
Status validateAs(uint8_t type, std::string_view formatMessage, const Transaction& tx,
                  const UTXOSet& utxos) {
  if (tx.Type != type) return Error(std::string(formatMessage));
  return judgeByType(tx, nullptr, false, utxos, nullptr).Finish();
}

}  // namespace

Status ValidateTransfer(const Transaction& tx, const UTXOSet& utxos) {
  return validateAs(TxTypeTransfer, "invalid transfer data format", tx, utxos);
}

Status ValidateCoinbase(const Transaction& tx) {
  static const UTXOSet kEmpty;  // a coinbase spends nothing
  return validateAs(TxTypeCoinbase, "invalid coinbase data format", tx, kEmpty);
}

Status ValidateProofAnchor(const Transaction& tx, const UTXOSet& utxos) {
  return validateAs(TxTypeProofAnchor, "invalid proof anchor data format", tx, utxos);
}

Status ValidateIdentityRegister(const Transaction& tx, const UTXOSet& utxos) {
  return validateAs(TxTypeIdentityRegister, "invalid identity register data format", tx, utxos);
}

std::optional<BlockTxFailure> ValidateBlockTransactions(
    const std::vector<Transaction>& txs, const UTXOSet& utxos,
    const std::function<Status(size_t, const Transaction&)>& afterEach) {
  return ValidateBlockTransactions(txs, {}, utxos, afterEach);
}

std::optional<BlockTxFailure> ValidateBlockTransactions(
    const std::vector<Transaction>& txs, std::span<const std::optional<TypedRecord>> payloads,
    const UTXOSet& utxos, const std::function<Status(size_t, const Transaction&)>& afterEach) {
  // Payloads the caller did not read are read here, once for the hashing
  // and the judgement both; like the caller's, they outlive `judged` and
  // are read in place.
  std::vector<std::optional<TypedRecord>> read;
  if (payloads.size() != txs.size()) {
    read.resize(txs.size());
    payloads = read;
  }
  // Pass 1: every check but the signatures. Each transaction is judged
  // against the same set (a block cannot spend what it creates), so the
  // judgements are independent and run on every core; the scan after them,
  // in order, stops at the first failure exactly as a loop judging one
  // transaction after the other would. Only signature checks collected
  // before that failure can precede it.
  //
  // The transactions go in groups of kHashGroup: the maker hashes of a
  // group, then its input keys' hashes, are computed by one
  // HashSHA3_256Many call (eight at once where the CPU can), which the
  // judgements then use instead of hashing one message at a time. A hash
  // that a judgement never reaches (it fails earlier) is computed for
  // nothing, which does not change any result.
  constexpr size_t kHashGroup = 8;
  std::vector<DeferredValidation> judged(txs.size());
  ParallelFor((txs.size() + kHashGroup - 1) / kHashGroup, [&](size_t group) {
    const size_t first = group * kHashGroup;
    const size_t end = std::min(first + kHashGroup, txs.size());
    Prehashed pre[kHashGroup];
    std::string forms[kHashGroup];
    std::vector<std::span<const uint8_t>> messages;
    messages.reserve(2 * kHashGroup);
    for (size_t k = first; k < end; ++k) {
      // Only types 0..3 have a payload record and a maker hash.
      if (txs[k].Type > TxTypeIdentityRegister) continue;
      if (!read.empty()) read[k] = TypedPayload(txs[k]);
      if (!payloads[k]) continue;
      forms[k - first] = EncodeMakerForm(txs[k], *payloads[k]);
      messages.push_back(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(forms[k - first].data()), forms[k - first].size()));
    }
    // Keys after the maker forms: messages of similar lengths share lanes.
    for (size_t k = first; k < end; ++k) {
      if (txs[k].Type > TxTypeIdentityRegister || !payloads[k]) continue;
      if (const InputList& inputs = inputsOf(*payloads[k])) {
        for (const TxInput& in : *inputs) messages.push_back(bytes(in.PublicKey));
      }
    }
    std::vector<Hash32> digests(messages.size());
    crypto::HashSHA3_256Many(messages, digests);
    size_t next = 0;
    for (size_t k = first; k < end; ++k) {
      if (txs[k].Type <= TxTypeIdentityRegister && payloads[k]) pre[k - first].maker = digests[next++];
    }
    for (size_t k = first; k < end; ++k) {
      if (txs[k].Type > TxTypeIdentityRegister || !payloads[k]) continue;
      if (const InputList& inputs = inputsOf(*payloads[k])) {
        pre[k - first].keys = std::span<const Hash32>(digests).subspan(next, inputs->size());
        next += inputs->size();
      }
    }
    for (size_t k = first; k < end; ++k) {
      judged[k] = judge(txs[k], &payloads[k], true, utxos, &pre[k - first]);
    }
  });
  std::optional<BlockTxFailure> stop;
  for (size_t k = 0; k < txs.size() && !stop; ++k) {
    if (!judged[k].Rest().ok()) {
      stop = BlockTxFailure{k, judged[k].Rest().error(), true};
    } else if (afterEach) {
      Status s = afterEach(k, txs[k]);
      if (!s.ok()) stop = BlockTxFailure{k, s.error(), false};
    }
    if (stop) judged.resize(k + 1);
  }

  // Pass 2: the collected signature checks, on all cores, numbered in loop
  // order. The lowest failing number decides; numbers above a known failure
  // are skipped, since they cannot change the answer.
  struct Ref {
    uint32_t tx;
    uint32_t check;
  };
  std::vector<Ref> refs;
  for (size_t k = 0; k < judged.size(); ++k) {
    for (size_t j = 0; j < judged[k].SignatureCount(); ++j) {
      refs.push_back({static_cast<uint32_t>(k), static_cast<uint32_t>(j)});
    }
  }
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  std::atomic<size_t> firstFailure{kNone};
  ParallelFor(refs.size(), [&](size_t n) {
    if (n > firstFailure.load(std::memory_order_relaxed)) return;
    if (!judged[refs[n].tx].VerifySignature(refs[n].check)) {
      size_t seen = firstFailure.load();
      while (n < seen && !firstFailure.compare_exchange_weak(seen, n)) {
      }
    }
  });

  if (const size_t n = firstFailure.load(); n != kNone) {
    const Ref& r = refs[n];
    return BlockTxFailure{r.tx, judged[r.tx].SignatureError(r.check), true};
  }
  return stop;
}

}  // namespace vlt::ledger
