/*
 * Turns configured key text into an ordered set of public keys, works out whose turn a block
 * height is, and checks block seals against the set. Parse sends each entry through type lookup,
 * hex decoding and a length check, then hashes the canonical text of the finished list. From then
 * on a key is known by its position: the turn arithmetic uses it and a seal names its signer by
 * it, so reordering entries changes both schedule and hash.
 */
#include "keys/producer_list.h"

#include "crypto/ed25519.h"
#include "crypto/falcon512.h"
#include "crypto/hash.h"
#include "crypto/mldsa44.h"
#include "crypto/signatures.h"
#include "keys/hex.h"
#include "ledger/block.h"

#include <algorithm>
#include <cctype>

namespace vlt::keys {
namespace {

// Long enough to show which entry is meant, short enough for one line.
constexpr size_t kShownEntryChars = 40;

std::string Shown(std::string_view entry) {
  if (entry.size() <= kShownEntryChars) return std::string(entry);
  return std::string(entry.substr(0, kShownEntryChars)) + "...";
}

std::optional<uint8_t> TypeFromName(std::string_view name) {
  std::string lower(name);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a non-ASCII byte could give.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "ml-dsa-44") return ledger::KeyTypeMLDSA44;
  if (lower == "falcon-512") return ledger::KeyTypeFalcon512;
  if (lower == "ed25519") return ledger::KeyTypeEd25519;
  return std::nullopt;
}

// The default branch answers for Ed25519 and for an unknown code alike, so callers must pass a
// type that TypeFromName recognised.
size_t KeySize(uint8_t keyType) {
  switch (keyType) {
    case ledger::KeyTypeMLDSA44: return crypto::kMLDSA44PublicKeySize;
    case ledger::KeyTypeFalcon512: return crypto::kFalcon512PublicKeySize;
    default: return crypto::kEd25519PublicKeySize;
  }
}

}  // namespace

std::string_view ProducerKeyTypeName(uint8_t keyType) {
  switch (keyType) {
    case ledger::KeyTypeMLDSA44: return "ml-dsa-44";
    case ledger::KeyTypeFalcon512: return "falcon-512";
    case ledger::KeyTypeEd25519: return "ed25519";
    default: return "unknown";
  }
}

Result<ProducerKey> ParseKeyEntry(std::string_view entry) {
  const size_t colon = entry.find(':');
  if (colon == std::string::npos) return Error("not TYPE:HEX");
  const auto type = TypeFromName(entry.substr(0, colon));
  if (!type) return Error("unknown key type (use ml-dsa-44, falcon-512 or ed25519)");
  auto key = FromHex(entry.substr(colon + 1));
  if (!key) return Error("public key is not hex");
  if (key->size() != KeySize(*type)) {
    return Errorf("a {} public key is {} bytes, not {}", ProducerKeyTypeName(*type), KeySize(*type),
                  key->size());
  }
  return ProducerKey{*type, std::move(*key)};
}

std::string KeyEntry(const ProducerKey& key) {
  return fmt::format("{}:{}", ProducerKeyTypeName(key.keyType), ToHex(key.publicKey));
}

Result<ProducerSet> ProducerSet::Parse(const std::vector<std::string>& entries) {
  ProducerSet set;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    auto fail = [&](std::string_view why) {
      return Errorf("producers entry {} \"{}\": {}", i + 1, Shown(entry), why);
    };
    Result<ProducerKey> key = ParseKeyEntry(entry);
    if (!key.ok()) return fail(key.error().message());
    // Compares the parsed type and bytes, so one key listed under "ED25519" and "ed25519" is still
    // a duplicate. The lookup must come before the move below, which takes the key's bytes.
    if (set.IndexOf(key->keyType, key->publicKey)) return fail("listed twice");
    set.keys_.push_back(std::move(*key));
  }
  if (!set.keys_.empty()) {
    std::string canonical;
    // Entry respells each key, so lists that differ only in the case of their type names hash
    // alike.
    for (size_t i = 0; i < set.keys_.size(); ++i) {
      canonical += set.Entry(i);
      canonical += '\n';
    }
    set.hash_ = crypto::HexString(crypto::HashSHA3_256(canonical));
  }
  return set;
}

std::string ProducerSet::Entry(size_t index) const { return KeyEntry(keys_[index]); }

std::optional<uint32_t> ProducerSet::IndexOf(uint8_t keyType,
                                              std::span<const uint8_t> publicKey) const {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i].keyType == keyType && std::ranges::equal(keys_[i].publicKey, publicKey)) {
      return static_cast<uint32_t>(i);
    }
  }
  return std::nullopt;
}

// An empty set would divide by zero. With three producers, height 10 gives position 1.
uint32_t ProducerSet::InTurn(uint64_t height) const {
  return static_cast<uint32_t>(height % keys_.size());
}

uint32_t ProducerSet::Rank(uint64_t height, uint32_t index) const {
  const uint64_t n = keys_.size();
  // Adding n before subtracting keeps the unsigned difference from wrapping. With n = 3 and height
  // 10, position 1 is in turn, and index 0 gives (0 + 3 - 1) % 3 = 2, so it comes last.
  return static_cast<uint32_t>((index % n + n - height % n) % n);
}

uint64_t ProducerSet::EarliestTimestamp(uint64_t parentTimestamp, uint32_t rank, uint64_t timeout) {
  // Dividing first detects a product that would not fit 64 bits; the rank 0 test avoids dividing
  // by zero.
  if (rank != 0 && timeout > UINT64_MAX / rank) return UINT64_MAX;
  const uint64_t wait = timeout * rank;
  return parentTimestamp > UINT64_MAX - wait ? UINT64_MAX : parentTimestamp + wait;
}

Status VerifySealSignature(const ProducerSet& producers, const ledger::BlockHeader& header,
                           const ledger::BlockSeal& seal) {
  // at() does no bounds check, so the seal's index is tested first. With an empty set this refuses
  // every seal.
  if (seal.Producer >= producers.size()) {
    return Errorf("block seal names producer {}, but there are {} producers", seal.Producer,
                  producers.size());
  }
  const ProducerKey& key = producers.at(seal.Producer);
  if (!crypto::VerifySignature(key.keyType, key.publicKey, ledger::Hash(header), seal.Signature)) {
    return Errorf("block seal signature does not verify under producer {}'s key", seal.Producer);
  }
  return Ok();
}

}  // namespace vlt::keys
