// Block seals: making them with this node's producer key and judging them
// against the producer list and the turn schedule.
//
// A seal signs the 32-byte block hash (ledger::Hash), which covers the
// previous hash, the Merkle root and the timestamp: a seal cannot be moved
// to another block, and the timestamp it vouches for is the one the turn
// check reads.
//
// Thread-safety: CheckSeal is pure. A Sealer is immutable after Load and may
// sign from any thread.
#pragma once

#include "base/result.h"
#include "blockchain/producers.h"
#include "ledger/records.h"

#include <cstdint>
#include <memory>

namespace vlt::config {
struct Config;
}
namespace vlt::keys {
class Key;
}

namespace vlt::blockchain {

// The environment variable that holds the producer key's passphrase when no
// producer_key_passphrase_file is configured.
inline constexpr const char* kProducerPassphraseEnv = "VLTD_PRODUCER_PASSPHRASE";

// How far past the node's own clock a sealed block may be stamped. Stand-in
// turns are told apart by timestamps, so this stays far below any sensible
// stand-in wait.
inline constexpr uint64_t kSealClockDriftSeconds = 2;

// The seal rules for a block that would follow `parent` (the block at the
// height below): a seal is present; it names a listed producer; that
// producer may seal this height at the block's timestamp (in turn, or as a
// stand-in stamped at least parent + rank * timeout); the timestamp is at
// most kSealClockDriftSeconds past `now`; the signature verifies over the
// block hash under that producer's key. Cheapest checks first, the
// signature last. Reads no transaction.
Status CheckSeal(const ProducerSet& producers, const ledger::Block& block,
                 const ledger::BlockHeader& parent, uint64_t timeout, uint64_t now);

// Whether the seal is in turn (rank 0) for the block's height; false for an
// unsealed block or a seal naming no listed producer.
bool SealedInTurn(const ProducerSet& producers, const ledger::Block& block);

// This node's producer key and its position in the list.
class Sealer {
 public:
  // The key of config.ProducerKey, decrypted with the passphrase from
  // config.ProducerKeyPassphraseFile or else the environment variable above.
  // Refused: a key file or passphrase file that group or others may read or
  // write, a missing passphrase, a wrong one, and a key that is not in
  // `producers`. Errors never contain the passphrase or the secret key.
  static Result<std::unique_ptr<Sealer>> Load(const config::Config& config,
                                              const ProducerSet& producers);
  // A sealer for a key already in memory (tests, benchmarks).
  static Result<std::unique_ptr<Sealer>> FromKey(keys::Key key, const ProducerSet& producers);

  ~Sealer();
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  uint32_t index() const { return index_; }
  // Signs the block's hash as it stands: set every header field first.
  Result<ledger::BlockSeal> Seal(const ledger::Block& block) const;

 private:
  Sealer(std::unique_ptr<keys::Key> key, uint32_t index);

  std::unique_ptr<keys::Key> key_;
  uint32_t index_ = 0;
};

}  // namespace vlt::blockchain
