// Named block producers (shared by the node and the wallet, which checks
// seals offline): the list of public keys that may seal blocks, the
// hash that names the list on the wire, and the turn schedule.
//
// The list is written "TYPE:HEX" per entry, TYPE one of ml-dsa-44,
// falcon-512, ed25519 (any case), HEX the public key. Its order is the turn
// order: the producer of height h is the one at position h mod n. When that
// producer stays silent, the next in order may seal the height once
// `timeout` seconds have passed since the parent's timestamp, the one after
// it after twice that, and so on: the producer at rank r (r steps after the
// one in turn) may seal a block stamped at least parent + r * timeout.
//
// Thread-safety: an immutable value once built; every method is const and
// pure.
#pragma once

#include "base/result.h"
#include "ledger/records.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::keys {

struct ProducerKey {
  uint8_t keyType = 0;
  ledger::Bytes publicKey;
  friend bool operator==(const ProducerKey&, const ProducerKey&) = default;
};

// "ml-dsa-44", "falcon-512", "ed25519"; "unknown" for another code.
std::string_view ProducerKeyTypeName(uint8_t keyType);

// One "TYPE:HEX" entry: the key type named as above (any case) and a public
// key of that type's length. Errors say what is wrong without the entry.
Result<ProducerKey> ParseKeyEntry(std::string_view entry);
// The canonical "type:lowerhex" form of a key.
std::string KeyEntry(const ProducerKey& key);

class ProducerSet {
 public:
  // Parses the configured entries. Errors name the entry: `producers entry
  // 2 "ed25519:zz": public key is not hex`; an unknown type, a key of the
  // wrong length and a key listed twice are refused too. An empty list gives
  // an empty set (no named producers).
  static Result<ProducerSet> Parse(const std::vector<std::string>& entries);

  bool empty() const { return keys_.empty(); }
  size_t size() const { return keys_.size(); }
  const ProducerKey& at(size_t index) const { return keys_[index]; }
  // The canonical "type:lowerhex" form of entry `index`.
  std::string Entry(size_t index) const;
  // Position of the key in the list.
  std::optional<uint32_t> IndexOf(uint8_t keyType, std::span<const uint8_t> publicKey) const;
  // SHA3-256 of the canonical list (each entry in order, a line feed after
  // each), lowercase hex; "" for an empty set. Nodes whose hashes differ are
  // on different networks.
  const std::string& Hash() const { return hash_; }

  // The producer in turn at `height`. Needs a non-empty set.
  uint32_t InTurn(uint64_t height) const;
  // How many steps after the producer in turn `index` comes at `height`
  // (0: it is in turn).
  uint32_t Rank(uint64_t height, uint32_t index) const;
  // The earliest block timestamp at which a producer of `rank` may seal a
  // child of a block stamped `parentTimestamp` (saturating).
  static uint64_t EarliestTimestamp(uint64_t parentTimestamp, uint32_t rank, uint64_t timeout);

 private:
  std::vector<ProducerKey> keys_;
  std::string hash_;
};

// Whether `seal` is a listed producer's signature over the header's block
// hash (ledger::Hash). Errors: "block seal names producer N, but there are M
// producers"; "block seal signature does not verify under producer N's key".
// The node's seal rules (blockchain/seal.h) end with this check; an offline
// receipt check makes only this one.
Status VerifySealSignature(const ProducerSet& producers, const ledger::BlockHeader& header,
                           const ledger::BlockSeal& seal);

}  // namespace vlt::keys
