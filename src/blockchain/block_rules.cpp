// Block rules: whether a block may be the next one on the tip (header,
// structure, coinbase and fees, then every transaction against the UTXO set).
#include "blockchain/chain.h"
#include "blockchain/producers.h"
#include "blockchain/seal.h"
#include "ledger/block.h"
#include "ledger/transaction.h"
#include "ledger/utxo.h"
#include "ledger/validation.h"
#include "metrics/metrics.h"

#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

namespace vlt::blockchain {

namespace {

// A block may be stamped at most this far past the node's own clock.
constexpr uint64_t kMaxFutureSeconds = 2 * 60 * 60;
constexpr uint32_t kBlockVersion = 1;
constexpr uint64_t kInitialReward = 5000000000;
constexpr uint64_t kHalvingInterval = 210000;

// The fee a transaction declares, from its typed payload; 0 for a payload
// that is not one of the fee-paying records (such a transaction fails
// validation anyway).
uint64_t DeclaredFee(const std::optional<ledger::TypedRecord>& record) {
  if (!record) return 0;
  return std::visit(
      [](const auto& r) -> uint64_t {
        if constexpr (requires { r.Fee; }) {
          return r.Fee;
        } else {
          return 0;
        }
      },
      *record);
}

// The input list of a typed payload (none for a coinbase or an unreadable
// payload), read in place.
const ledger::InputList* InputsOf(const std::optional<ledger::TypedRecord>& record) {
  if (!record) return nullptr;
  return std::visit(
      [](const auto& r) -> const ledger::InputList* {
        if constexpr (requires { r.Inputs; }) {
          return &r.Inputs;
        } else {
          return nullptr;
        }
      },
      *record);
}

}  // namespace

uint64_t Chain::CalculateBlockReward(uint64_t height) {
  const uint64_t halvings = height / kHalvingInterval;
  return halvings >= 64 ? 0 : kInitialReward >> halvings;
}

Status Chain::checkBlockLocked(const ledger::Block& block, Payloads* payloads) const {
  const ledger::BlockHeader& h = block.Header;
  const ledger::BlockHeader& tip = bestBlock_->Header;
  // Height and link first: a stale or unrelated block costs no more than this.
  switch (tipLinkLocked(h)) {
    case TipLink::kOtherHeight:
      return notNextHeightLocked(h);
    case TipLink::kOtherParent:
      return Errorf("block previous hash {} does not match the tip's hash {}",
                    ledger::HexHash(h.PrevBlockHash), ledger::HashString(*bestBlock_));
    case TipLink::kExtends:
      break;
  }
  if (h.Version != kBlockVersion) return Errorf("unsupported block version {}", h.Version);
  if (h.Difficulty != tip.Difficulty) {
    return Errorf("block difficulty {} does not match the tip's {}", h.Difficulty, tip.Difficulty);
  }
  if (h.Timestamp < tip.Timestamp) {
    return Errorf("block timestamp {} is before the tip's {}", h.Timestamp, tip.Timestamp);
  }
  const uint64_t now = clock_();
  if (h.Timestamp > now && h.Timestamp - now > kMaxFutureSeconds) {
    return Errorf("block timestamp {} is more than 2 hours ahead of the node's clock {}",
                  h.Timestamp, now);
  }
  // Named producers: the seal is judged before any transaction is read.
  if (!producers_->empty()) {
    if (auto st = CheckSeal(*producers_, block, tip, ProducerTimeoutSeconds(config_), now);
        !st) {
      return st;
    }
  }
  if (!block.Transactions || block.Transactions->empty()) {
    return Error("block has no transactions");
  }
  const auto& txs = *block.Transactions;
  // The block hash commits to the transactions only through the Merkle root,
  // so a block whose root or count does not describe its transactions could
  // carry anything under an honest-looking header.
  if (h.TxCount != txs.size()) {
    return Errorf("block transaction count {} does not match its {} transactions", h.TxCount,
                  txs.size());
  }
  if (h.MerkleRoot != ledger::CalculateMerkleRoot(block)) {
    return Error("block merkle root does not match its transactions");
  }
  if (txs[0].Type != ledger::TxTypeCoinbase) return Error("first transaction must be coinbase");
  for (size_t i = 1; i < txs.size(); ++i) {
    if (txs[i].Type == ledger::TxTypeCoinbase) {
      return Errorf("block transaction {} is a second coinbase", i);
    }
  }
  // From here on every payload is read, once for all the checks below.
  *payloads = ledger::TypedPayloads(block);
  const auto& record = (*payloads)[0];
  if (!record || !std::holds_alternative<ledger::Coinbase>(*record)) {
    return Error("invalid coinbase data format");
  }
  const auto& coinbase = std::get<ledger::Coinbase>(*record);
  if (coinbase.BlockHeight != h.Height) {
    return Errorf("coinbase block height {} does not match the block height {}",
                  coinbase.BlockHeight, h.Height);
  }
  uint64_t payout = 0;
  if (coinbase.Outputs) {
    for (const auto& out : *coinbase.Outputs) {
      if (out.Amount > UINT64_MAX - payout) return Error("coinbase output total overflows 64 bits");
      payout += out.Amount;
    }
  }
  const uint64_t reward = CalculateBlockReward(h.Height);
  uint64_t fees = 0;
  for (size_t i = 1; i < txs.size(); ++i) {
    const uint64_t fee = DeclaredFee((*payloads)[i]);
    fees = fee > UINT64_MAX - fees ? UINT64_MAX : fees + fee;
  }
  const uint64_t allowed = fees > UINT64_MAX - reward ? UINT64_MAX : reward + fees;
  if (payout > allowed) {
    return Errorf("coinbase pays {}, more than the reward {} plus fees {}", payout, reward, fees);
  }
  return Ok();
}

Status Chain::ValidateBlock(const ledger::Block& block) const {
  Payloads payloads;
  metrics::ScopedTimer timing(metrics_, &metrics::Metrics::ObserveBlockValidation);
  ReaderLock lock(mu_);
  return validateLocked(block, &payloads);
}

Chain::TipLink Chain::tipLinkLocked(const ledger::BlockHeader& header) const {
  if (header.Height != height_ + 1) return TipLink::kOtherHeight;
  if (header.PrevBlockHash != ledger::Hash(*bestBlock_)) return TipLink::kOtherParent;
  return TipLink::kExtends;
}

Status Chain::notNextHeightLocked(const ledger::BlockHeader& header) const {
  return Errorf("block height {} does not extend the tip at height {}", header.Height, height_);
}

Status Chain::extendsTipLocked(const ledger::Block& block) const {
  // Only a block that extends the tip keeps "one stored block per height up
  // to the tip": anything else would overwrite a stored block or leave a gap
  // that start-up cannot read past.
  const TipLink link = tipLinkLocked(block.Header);
  if (link == TipLink::kOtherHeight) {
    if (metrics_) metrics_->BlockRefused(metrics::RefuseReason::NotNext);
    return notNextHeightLocked(block.Header);
  }
  // With named producers the tip can be replaced by a branch at the same
  // height between a block's validation and its append.
  if (!producers_->empty() && link == TipLink::kOtherParent) {
    if (metrics_) metrics_->BlockRefused(metrics::RefuseReason::NotNext);
    return Errorf("block {} does not build on the tip {}", block.Header.Height,
                  ledger::HashString(*bestBlock_));
  }
  return Ok();
}

Status Chain::validateLocked(const ledger::Block& block, Payloads* out) const {
  if (auto st = checkBlockLocked(block, out); !st) return st;
  return validateTransactionsLocked(block, out);
}

Status Chain::validateTransactionsLocked(const ledger::Block& block, Payloads* out) const {
  Payloads& payloads = *out;
  const auto& txs = *block.Transactions;

  std::unordered_set<ledger::UTXOKey, ledger::UTXOKeyHash> spent;
  spent.reserve(txs.size());
  auto recordInputs = [&spent, &payloads](size_t k, const ledger::Transaction&) -> Status {
    const ledger::InputList* inputs = InputsOf(payloads[k]);
    if (inputs == nullptr || !*inputs) return Ok();
    for (const auto& in : **inputs) {
      const auto key = ledger::makeUTXOKey(in.PrevTxHash, in.OutputIndex);
      if (!spent.insert(key).second) {
        return Errorf("double-spend in block: UTXO {} spent multiple times",
                      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
      }
    }
    return Ok();
  };
  // Every check runs on every core; the first failing check in block order
  // still decides the error. Signatures are verified for every transaction,
  // also for those this node already verified at admission: the hash a
  // transaction carries leaves its input signatures out (they sign it), so
  // an equal hash says nothing of the signatures a block carries.
  if (auto failure = ledger::ValidateBlockTransactions(txs, payloads, *utxoSet_, recordInputs)) {
    if (failure->FromValidate) {
      return Wrap(fmt::format("invalid transaction {} in block", failure->Index), failure->Cause);
    }
    return failure->Cause;
  }
  return Ok();
}

}  // namespace vlt::blockchain
