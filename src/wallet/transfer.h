// Spending: the key's unspent outputs, coin selection, and building and
// signing a transfer the node will accept.
//
// Fee. A transfer states its fee in its `Fee` field and the ledger checks
// inputs >= outputs + fee; the block's producer collects the fee (its
// coinbase pays the reward plus the fees), but whatever the inputs hold
// beyond outputs + fee would be lost. So the wallet always makes
// inputs == outputs + fee exactly: the change output carries
// inputs - amount - fee, and is left out only when that is zero (a zero
// output is invalid). A node ranks transactions by fee rate, the fee in
// base units divided by the encoded size, rounded down; FeeForRate finds
// the fee that pays a given rate although the size depends on the fee.
//
// Pending spends. The node answers chain_getUtxos from its UTXO set, which
// changes only when a block is accepted, so outputs spent by a transaction
// still in the mempool are listed as unspent. The node takes a second
// transaction spending the same output into its mempool too, but only one of
// them can ever be mined: the other would be reported as sent and silently
// never happen. The wallet therefore records what it spent in a journal
// beside the key file (see pending.h) and does not select those outputs
// again until a block has spent them or the entry has expired.
//
// Thread-safety: pure functions over values.
#pragma once

#include "base/result.h"
#include "json/value.h"
#include "keys/key.h"
#include "ledger/records.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vlt::wallet {

// An unspent output as chain_getUtxos lists it.
struct Coin {
  ledger::Hash32 txHash{};
  uint32_t outputIndex = 0;
  uint64_t amount = 0;
  std::string keyTypeName;  // as the node names it ("ML-DSA-44", ...)
  uint64_t confirmations = 0;
  friend bool operator==(const Coin&, const Coin&) = default;
};

// The coins of a chain_getUtxos result ("utxos" may be null for none).
Result<std::vector<Coin>> CoinsFromUtxos(const json::Value& result);

struct Selection {
  std::vector<Coin> coins;
  uint64_t total = 0;
};

// Picks coins worth at least `target` units: the smallest single coin that
// covers it when there is one (fewest inputs, least change), otherwise the
// largest coins first until they cover it. Ties are broken by outpoint so
// the choice is repeatable. Nothing when all of them together fall short.
std::optional<Selection> SelectCoins(std::vector<Coin> coins, uint64_t target);

struct TransferRequest {
  std::string to;          // recipient address
  uint64_t amount = 0;     // units to the recipient
  uint64_t fee = 0;        // units stated as the fee
  uint64_t timestamp = 0;  // Unix seconds; must not be 0
};

// A signed transfer of `request.amount` to `request.to` spending every coin
// of `selection` (all owned by `key`), with change back to the key's
// address. TxHash is the hash the validator recomputes (MakerHash), and the
// transaction is checked to read back from its JSON form with that same
// hash. Errors: a bad recipient address, a zero amount, amount + fee above
// 64 bits, or a selection that does not cover amount + fee.
Result<ledger::Transaction> BuildTransfer(const keys::Key& key, const Selection& selection,
                                          const TransferRequest& request);

// One output of a payment to several recipients.
struct Payment {
  std::string to;       // recipient address
  uint64_t amount = 0;  // units
};

// The same for several recipients at once (as many outputs as payments, in
// order, then the change): what funds many addresses in one transaction.
// Errors as BuildTransfer's, for whichever payment is at fault; no payments
// at all is refused.
Result<ledger::Transaction> BuildPayments(const keys::Key& key, const Selection& selection,
                                          const std::vector<Payment>& payments, uint64_t fee,
                                          uint64_t timestamp);

// The least fee found that pays at least `rate` base units per byte as a
// node reckons it (fee / encoded size, rounded down) for a transaction
// whose size depends on its fee: `sizeAt(fee)` builds the transaction with
// that fee (selecting more inputs if it must) and gives its encoded size.
// From fee 0, each round sets the fee to rate × the size at the current
// fee, and stops once that is no more than the fee itself. The fee's and
// the change's digits move the size by a few bytes only, so it settles in
// a few rounds; the last call of `sizeAt` is always with the fee returned.
// Errors: whatever `sizeAt` answers, a fee beyond 64 bits, or no settled
// fee after kFeeRounds rounds.
inline constexpr int kFeeRounds = 8;
Result<uint64_t> FeeForRate(uint64_t rate, const std::function<Result<size_t>(uint64_t fee)>& sizeAt);

// Whether `vlt send` pays the estimated fee when no --fee is given: when
// more than half a block's worth of transactions is pending, a zero-fee
// transfer risks waiting behind paying ones.
constexpr bool AutoFeeByDefault(uint64_t pending, uint64_t blockCapacity) {
  return pending > blockCapacity / 2;
}

}  // namespace vlt::wallet
