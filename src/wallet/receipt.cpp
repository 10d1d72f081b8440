/*
 * Checks a receipt for an anchored proof hash using only the texts it is given, without asking a
 * node. The receipt is first decoded in full, then followed link by link: document to proof hash,
 * proof hash to transaction, transaction to Merkle root, root to block header, header to the
 * producer's seal, and last the anchor's own signature. Each link relies on values the earlier
 * ones established, so the order matters. The first failure ends the check with the name of the
 * link that broke; success yields the facts that are then worded as one line.
 */
#include "wallet/receipt.h"

#include "crypto/hash.h"
#include "json/reader.h"
#include "keys/hex.h"
#include "keys/io.h"
#include "keys/producer_list.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/identity_message.h"
#include "ledger/transaction.h"
#include "ledger/validation.h"
#include "wallet/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace vlt::wallet {
namespace {

// Puts the name of the failed check in front of the reason, as in "merkle branch: ...", so the
// user can tell which link broke.
Error Check(std::string_view name, std::string_view why) {
  return Error(fmt::format("{}: {}", name, why));
}

// The receipt's members, read and decoded; nothing checked yet.
struct Receipt {
  ledger::Hash32 proofHash{};
  std::string proofHashText;
  ledger::Transaction tx;
  // The hash the receipt states for the transaction, kept apart from the one inside `tx` so that
  // the two can be compared. `blockHash` and `height` are likewise statements to be tested against
  // `header`.
  ledger::Hash32 txHash{};
  uint64_t position = 0;
  std::vector<ledger::Hash32> branch;
  ledger::BlockHeader header;
  ledger::Hash32 blockHash{};
  uint64_t height = 0;
  std::string did;
  uint32_t keyVersion = 0;
  std::string keyEntry;  // "type:hex", parsed only to check a signature
  // Null in an unsealed network's receipt.
  std::optional<ledger::BlockSeal> seal;
  // Unset when the receipt has no producers or a null; a list that is present but empty is set,
  // and is refused later.
  std::optional<std::vector<std::string>> producers;
  std::string producersHash;
};

// A member of the wrong type is reported as missing, just like an absent one; only a string that
// fails to decode gets the message about digits.
Result<ledger::Hash32> HashMember(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.Find(name);
  if (v == nullptr || !v->is_string()) return Errorf("{} is missing", name);
  auto h = keys::HashFromHex(v->as_string());
  if (!h) return Errorf("{} is not 64 hex digits", name);
  return *h;
}

Result<std::string> TextMember(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.Find(name);
  if (v == nullptr || !v->is_string()) return Errorf("{} is missing", name);
  return v->as_string();
}

// `max` is the largest value the caller can store, which is what makes the later casts to 32 bits
// lossless.
Result<uint64_t> NumberMember(const json::Value& obj, std::string_view name, uint64_t max) {
  auto n = keys::WholeNumber(obj.Find(name), max);
  if (!n) return Errorf("{} is not a whole number", name);
  return *n;
}

// Stops at the first member that is absent or malformed. Success means only that the members have
// the right form: whether they agree with each other is for CheckReceipt to find out.
Result<Receipt> ReadReceipt(std::string_view text) {
  Result<json::Value> root = json::Parse(text);
  if (!root.ok()) return root.error();
  if (!root->is_object()) return Error("not a JSON object");
  const json::Value& r = *root;
  Receipt out;
  constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

  auto proofHash = HashMember(r, "proof_hash");
  if (!proofHash.ok()) return proofHash.error();
  out.proofHash = *proofHash;
  // Made from the decoded bytes rather than copied from the input, so messages show this hash in
  // the same spelling as the others they print beside it.
  out.proofHashText = keys::ToHex(*proofHash);
  // The ledger texts, decoded by the node's own decoders.
  auto txText = TextMember(r, "transaction");
  if (!txText.ok()) return txText.error();
  auto tx = ledger::DecodeTransaction(*txText);
  if (!tx.ok()) return Wrap("transaction", tx.error());
  out.tx = std::move(*tx);
  auto headerText = TextMember(r, "header");
  if (!headerText.ok()) return headerText.error();
  auto header = ledger::DecodeRecord<ledger::BlockHeader>(*headerText);
  if (!header.ok()) return Wrap("header", header.error());
  out.header = *header;
  // Both members are read the same way, so the loop pairs each name with the field it fills.
  for (auto [name, field] : {std::pair{"tx_hash", &out.txHash}, {"block_hash", &out.blockHash}}) {
    auto h = HashMember(r, name);
    if (!h.ok()) return h.error();
    *field = *h;
  }
  auto position = NumberMember(r, "position", kMaxU32);
  if (!position.ok()) return position.error();
  out.position = *position;
  auto height = NumberMember(r, "block_height", kMaxU64);
  if (!height.ok()) return height.error();
  out.height = *height;
  const json::Value* branch = r.Find("merkle_branch");
  if (branch == nullptr || !branch->is_array()) return Error("merkle_branch is missing");
  // One bad step rejects the branch, since leaving it out would shift the later steps and lead to
  // another root. An empty array passes here; the fold in CheckReceipt shows whether it reaches
  // the header's root.
  for (const json::Value& step : branch->as_array()) {
    auto h = step.is_string() ? keys::HashFromHex(step.as_string()) : std::nullopt;
    if (!h) return Error("merkle_branch holds a step that is not 64 hex digits");
    out.branch.push_back(*h);
  }

  const json::Value* identity = r.Find("identity");
  if (identity == nullptr || !identity->is_object()) return Error("identity is missing");
  auto did = TextMember(*identity, "did");
  if (!did.ok()) return Wrap("identity", did.error());
  out.did = *did;
  auto version = NumberMember(*identity, "key_version", kMaxU32);
  if (!version.ok()) return Wrap("identity", version.error());
  out.keyVersion = static_cast<uint32_t>(*version);
  auto keyText = TextMember(*identity, "key");
  if (!keyText.ok()) return Wrap("identity", keyText.error());
  // Kept as text, so a key that does not parse is an error only when there is a signature to check
  // with it.
  out.keyEntry = *keyText;

  const json::Value* seal = r.Find("seal");
  // An absent seal and a null one mean the same: `out.seal` stays unset. Whether that is
  // acceptable depends on the producers, which are read next.
  if (seal != nullptr && !seal->is_null()) {
    if (!seal->is_object()) return Error("seal is not an object");
    auto producer = NumberMember(*seal, "producer", kMaxU32);
    if (!producer.ok()) return Wrap("seal", producer.error());
    auto sigText = TextMember(*seal, "signature");
    if (!sigText.ok()) return Wrap("seal", sigText.error());
    // Only the hex form is tested here; whether the bytes are a valid signature is settled when
    // the seal is verified.
    auto sig = keys::FromHex(*sigText);
    if (!sig) return Error("seal: signature is not hex");
    out.seal = ledger::BlockSeal{static_cast<uint32_t>(*producer), std::move(*sig)};
  }
  const json::Value* producers = r.Find("producers");
  if (producers != nullptr && !producers->is_null()) {
    if (!producers->is_object()) return Error("producers is not an object");
    auto hash = TextMember(*producers, "hash");
    if (!hash.ok()) return Wrap("producers", hash.error());
    out.producersHash = *hash;
    const json::Value* list = producers->Find("list");
    if (list == nullptr || !list->is_array()) return Error("producers: list is missing");
    // Sets the optional before any entry is added, so that an empty list still counts as present
    // and gets its own error instead of passing for a network without producers.
    out.producers.emplace();
    for (const json::Value& entry : list->as_array()) {
      if (!entry.is_string()) return Error("producers: an entry is not a text");
      out.producers->push_back(entry.as_string());
    }
  }
  return out;
}

// The entries of a list file: one a line, blank lines and # comments left out.
std::vector<std::string> ListEntries(std::string_view text) {
  std::vector<std::string> entries;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The case without a newline must be handled apart: npos + 1 wraps to 0, so the substr would
    // return the same text again and the loop would not end.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Tested after trimming, so an indented # line is a comment too. A # further along stays part
    // of the entry: "a\r\n  # b\n\n c" gives "a" and "c", while "a # b" is kept whole.
    if (line.empty() || line.front() == '#') continue;
    entries.emplace_back(line);
  }
  return entries;
}

}  // namespace

// `document` and `producerList` are optional extras: without the first the hash of the file is not
// compared, and without the second the producers are those the receipt itself names. Facts are
// returned only when every check that applies has passed.
Result<ReceiptFacts> CheckReceipt(std::string_view receiptText,
                                  const std::optional<std::string>& document,
                                  const std::optional<std::string>& producerList) {
  Result<Receipt> read = ReadReceipt(receiptText);
  if (!read.ok()) return Check("receipt", read.error().message());
  const Receipt& r = *read;

  if (document) {
    // The digest covers the exact bytes of the document, so a changed line ending is enough to
    // fail here.
    const ledger::Hash32 digest = crypto::HashSHA3_256(*document);
    if (digest != r.proofHash) {
      return Check("document", fmt::format("its SHA3-256 is {}, not the proof hash {}",
                                           keys::ToHex(digest), r.proofHashText));
    }
  }

  std::optional<ledger::TypedRecord> payload = ledger::TypedPayload(r.tx);
  // `anchor` points into `payload`, which must stay alive and unchanged until the signature check
  // at the end has used it.
  const auto* anchor = payload ? std::get_if<ledger::ProofAnchor>(&*payload) : nullptr;
  if (r.tx.Type != ledger::TxTypeProofAnchor || anchor == nullptr) {
    return Check("proof hash", "the transaction is not a proof anchor");
  }
  if (anchor->ProofHash != r.proofHash) {
    return Check("proof hash", fmt::format("the transaction anchors {}, not {}",
                                           keys::ToHex(anchor->ProofHash), r.proofHashText));
  }
  // The DID beside the proof is compared with the anchored one, because the facts and the final
  // line repeat the receipt's DID.
  if (anchor->IdentityDID != r.did) {
    return Check("proof hash", fmt::format("the transaction anchors it for DID {}, not {}",
                                           anchor->IdentityDID, r.did));
  }

  // The hash stored in the transaction is computed afresh from its contents before anything builds
  // on it. Otherwise the Merkle step could prove that some hash is in the block without tying it
  // to this payload.
  const std::optional<ledger::Hash32> maker = ledger::MakerHash(r.tx);
  if (!maker || *maker != r.tx.TxHash) {
    return Check("transaction", "transaction hash does not match its contents");
  }
  if (r.tx.TxHash != r.txHash) {
    return Check("transaction", fmt::format("the transaction's hash is {}, the receipt says {}",
                                            ledger::HexHash(r.tx.TxHash), keys::ToHex(r.txHash)));
  }

  // Starts from the transaction hash just confirmed and combines it with the branch. The position
  // and the header's transaction count go in as well, so they have to fit the branch for the
  // result to equal the header's root.
  Result<ledger::Hash32> root =
      ledger::FoldMerkleBranch(r.tx.TxHash, r.position, r.header.TxCount, r.branch);
  if (!root.ok()) return Check("merkle branch", root.error().message());
  if (*root != r.header.MerkleRoot) {
    return Check("merkle branch",
                 fmt::format("the branch from position {} leads to {}, the header's root is {}",
                             r.position, ledger::HexHash(*root),
                             ledger::HexHash(r.header.MerkleRoot)));
  }

  // Hashing the header gives the block's identity, which is then compared with the block the
  // receipt names.
  const ledger::Hash32 blockHash = ledger::Hash(r.header);
  if (blockHash != r.blockHash) {
    return Check("header", fmt::format("the header hashes to {}, the receipt says block {}",
                                       ledger::HexHash(blockHash), keys::ToHex(r.blockHash)));
  }
  if (r.header.Height != r.height) {
    return Check("header", fmt::format("the header is at height {}, the receipt says {}",
                                       r.header.Height, r.height));
  }

  // Filled from values the checks above have matched, with the time taken from the header.
  // `keyVersion` is the exception: it is the receipt's own statement, and ReceiptLine prints it
  // only when the anchor is signed. The producer fields and `anchorSigned` are set further down,
  // after their own checks.
  ReceiptFacts facts;
  facts.proofHash = r.proofHashText;
  facts.height = r.height;
  facts.timestamp = r.header.Timestamp;
  facts.did = r.did;
  facts.keyVersion = r.keyVersion;
  facts.blockHash = ledger::HexHash(blockHash);

  // Producers and seal must be present together or absent together. Neither is the unsealed
  // network and passes, unless the caller gave a list; a seal without producers fails here, and
  // producers without a seal fail below.
  if (!r.producers) {
    if (producerList) {
      return Check("producer list", "the receipt names no producers, but a list was given");
    }
    if (r.seal) return Check("producer list", "the block is sealed, but the receipt lists no producers");
  } else {
    Result<keys::ProducerSet> set = keys::ProducerSet::Parse(*r.producers);
    if (!set.ok()) return Check("producer list", set.error().message());
    if (set->empty()) return Check("producer list", "the receipt's list is empty");
    // Ties the entries to the hash stated next to them, so a list with an entry altered or removed
    // does not pass under the old hash.
    if (set->Hash() != r.producersHash) {
      return Check("producer list", fmt::format("the list hashes to {}, the receipt says {}",
                                                set->Hash(), r.producersHash));
    }
    if (producerList) {
      // The given text goes through the same parser as the receipt's list and the two are compared
      // by hash, so comments and blank lines in the file make no difference.
      Result<keys::ProducerSet> given = keys::ProducerSet::Parse(ListEntries(*producerList));
      if (!given.ok()) return Check("producer list", "the given list: " + given.error().message());
      if (given->Hash() != set->Hash()) {
        // A file holding nothing but comments parses to an empty set, which is shown as "none" in
        // place of a hash.
        return Check("producer list",
                     fmt::format("the receipt's list (hash {}) is not the given one (hash {})",
                                 set->Hash(), given->empty() ? "none" : given->Hash()));
      }
    }
    if (!r.seal) return Check("seal", "the network names producers, but the block has no seal");
    // Runs only after the set has been accepted, since the key that verifies the seal is taken
    // from it. The header passed in is the one whose hash was matched above.
    if (Status st = keys::VerifySealSignature(*set, r.header, *r.seal); !st.ok()) {
      return Check("seal", st.error().message());
    }
    facts.producer = r.seal->Producer;
    facts.producerEntry = set->Entry(r.seal->Producer);
  }

  // The signature sits outside the transaction hash (identity_message.h), so
  // it is checked on its own: one that is there must verify.
  if (r.tx.Signature && !r.tx.Signature->empty()) {
    Result<keys::ProducerKey> key = keys::ParseKeyEntry(r.keyEntry);
    if (!key.ok()) return Check("DID signature", "the DID's key: " + key.error().message());
    if (!ledger::VerifyAnchorSignature(*anchor, key->keyType, key->publicKey, r.tx.Signature)) {
      return Check("DID signature",
                   fmt::format("the anchor's signature does not verify under key version {} of {}",
                               r.keyVersion, r.did));
    }
    facts.anchorSigned = true;
  }
  return facts;
}

// The wording follows what was proved: "by DID" with a key version when the signature verified,
// "for DID" when the anchor only names it. Meant for facts CheckReceipt returned, as nothing is
// tested again here.
std::string ReceiptLine(const ReceiptFacts& f) {
  std::string line = fmt::format("anchored at height {}, time {}, ", f.height,
                                 cli::UtcTime(f.timestamp));
  if (f.anchorSigned) {
    line += fmt::format("by DID {} under key version {}", f.did, f.keyVersion);
  } else {
    line += fmt::format("for DID {} (the anchor is not signed)", f.did);
  }
  if (f.producer) {
    // The type and enough of the key to find it in a list.
    const size_t shown = std::min(f.producerEntry.size(), f.producerEntry.find(':') + 1 + 16);
    // `shown` ends 16 characters past the colon: for an entry starting "abc:" the colon is at 3,
    // so 3 + 1 + 16 = 20 characters are printed. With no colon, npos + 1 wraps to 0 and the first
    // 16 are shown. The min keeps the length within a shorter entry.
    line += fmt::format(", sealed by producer {} ({}...)", *f.producer,
                        f.producerEntry.substr(0, shown));
  } else {
    // Without a seal nothing in the receipt shows who made the block, so the line gives the block
    // hash and height for the reader to compare elsewhere.
    line += fmt::format(
        ", not sealed (no named producers): the check rests on the header hash alone; compare "
        "block {} at height {} with a node you trust",
        f.blockHash, f.height);
  }
  return line;
}

}  // namespace vlt::wallet
