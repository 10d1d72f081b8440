/*
 * Checks producer seals on blocks and makes them with the node's own key. CheckSeal and
 * SealedInTurn both work from the producer's rank at the block's height, where rank 0 is in turn.
 * On the making side, Load reads the passphrase and then the key, FromKey ties that key to its
 * index in the producer list, and Seal puts that index beside the signature so that a checker
 * knows which producer to verify against.
 */
#include "blockchain/seal.h"

#include "config/config.h"
#include "keys/key.h"
#include "keys/keyfile.h"
#include "keys/passphrase.h"
#include "ledger/block.h"

#include <cstdlib>

namespace vlt::blockchain {

Status CheckSeal(const ProducerSet& producers, const ledger::Block& block,
                 const ledger::BlockHeader& parent, uint64_t timeout, uint64_t now) {
  if (!block.Seal) return Error("block has no producer seal");
  const ledger::BlockSeal& seal = *block.Seal;
  // The index comes from the block itself, so it is bounded before anything looks a producer up by
  // it.
  if (seal.Producer >= producers.size()) {
    return Errorf("block seal names producer {}, but there are {} producers", seal.Producer,
                  producers.size());
  }
  const uint64_t height = block.Header.Height;
  const uint32_t rank = producers.Rank(height, seal.Producer);
  const uint64_t earliest = ProducerSet::EarliestTimestamp(parent.Timestamp, rank, timeout);
  if (block.Header.Timestamp < earliest) {
    return Errorf("block {} sealed by producer {} before its turn: producer {} is in turn, a "
                  "stand-in {} places later may seal from timestamp {}, the block says {}",
                  height, seal.Producer, producers.InTurn(height), rank, earliest,
                  block.Header.Timestamp);
  }
  // The first comparison keeps the unsigned subtraction from wrapping: with timestamp 100 and now
  // 105 the difference would be huge, and an old block would be refused as ahead of the clock.
  if (block.Header.Timestamp > now && block.Header.Timestamp - now > kSealClockDriftSeconds) {
    return Errorf("sealed block timestamp {} is ahead of the node's clock {}",
                  block.Header.Timestamp, now);
  }
  // Last: the signature, with the check an offline receipt makes.
  return keys::VerifySealSignature(producers, block.Header, seal);
}

// Answers false, not an error, for a missing seal or an index outside the list. It checks neither
// signature nor timestamp, so true does not mean the seal is valid; that takes CheckSeal.
bool SealedInTurn(const ProducerSet& producers, const ledger::Block& block) {
  if (!block.Seal || producers.empty() || block.Seal->Producer >= producers.size()) return false;
  return producers.Rank(block.Header.Height, block.Seal->Producer) == 0;
}

Sealer::Sealer(std::unique_ptr<keys::Key> key, uint32_t index)
    : key_(std::move(key)), index_(index) {}

Sealer::~Sealer() = default;

Result<std::unique_ptr<Sealer>> Sealer::FromKey(keys::Key key, const ProducerSet& producers) {
  const auto index = producers.IndexOf(key.keyType(), key.publicKey());
  if (!index) {
    return Errorf("the key in producer_key ({} {}...) is not in producers",
                  ProducerKeyTypeName(key.keyType()),
                  fmt::format("{:02x}{:02x}{:02x}{:02x}", key.publicKey()[0], key.publicKey()[1],
                              key.publicKey()[2], key.publicKey()[3]));
  }
  return std::unique_ptr<Sealer>(new Sealer(std::make_unique<keys::Key>(std::move(key)), *index));
}

Result<std::unique_ptr<Sealer>> Sealer::Load(const config::Config& config,
                                             const ProducerSet& producers) {
  if (producers.empty()) return Error("producer_key is set but producers is empty");
  if (auto st = keys::CheckPrivateFile(config.ProducerKey, "producer key file"); !st) return st.error();
  // Holds an error only until a branch below assigns it; the branch without a passphrase source
  // returns, so the dereference at ReadKeyFile always finds a value.
  Result<keys::Passphrase> passphrase = Error("");
  if (!config.ProducerKeyPassphraseFile.empty()) {
    if (auto st = keys::CheckPrivateFile(config.ProducerKeyPassphraseFile, "producer key passphrase file");
        !st) {
      return st.error();
    }
    passphrase = keys::ReadPassphraseFile(config.ProducerKeyPassphraseFile);
    // A configured file that fails ends the load: the environment variable is consulted only when
    // no file is configured, and an empty variable counts as unset.
    if (!passphrase) {
      return Wrap("producer key passphrase file " + config.ProducerKeyPassphraseFile,
                  passphrase.error());
    }
  } else if (const char* env = std::getenv(kProducerPassphraseEnv); env != nullptr && *env != 0) {
    passphrase = keys::Passphrase(env);
  } else {
    return Errorf("producer_key needs a passphrase: set producer_key_passphrase_file or {}",
                  kProducerPassphraseEnv);
  }
  Result<keys::Key> key = keys::ReadKeyFile(config.ProducerKey, *passphrase);
  if (!key) return key.error();
  return FromKey(std::move(*key), producers);
}

const std::string& Sealer::address() const { return key_->address(); }

// Leaves the block unchanged; the caller has to attach the returned seal.
Result<ledger::BlockSeal> Sealer::Seal(const ledger::Block& block) const {
  const ledger::Hash32 hash = ledger::Hash(block);
  Result<ledger::Bytes> signature = key_->Sign(hash);
  if (!signature) return Wrap("seal block", signature.error());
  return ledger::BlockSeal{index_, std::move(*signature)};
}

}  // namespace vlt::blockchain
