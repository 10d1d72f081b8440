/*
 * Takes the node's list of unspent outputs to a signed transfer. The list becomes coins, a
 * selection is made that reaches a target, and the builder turns that selection into inputs,
 * payments and change. The target has to include the fee, because the builder refuses a selection
 * that holds less than payments plus fee. Amounts are whole units in 64 bits, and each sum is
 * checked for overflow. The fee search stands apart and learns sizes only through its callback.
 */
#include "wallet/transfer.h"

#include "keys/hex.h"
#include "keys/io.h"
#include "ledger/address.h"
#include "ledger/amount.h"
#include "ledger/codec.h"
#include "ledger/validation.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace vlt::wallet {

namespace {

// Orders by transaction hash, then by output index, so coins of equal amount have a fixed order
// whatever order the node listed them in.
bool OutpointLess(const Coin& a, const Coin& b) {
  return std::tie(a.txHash, a.outputIndex) < std::tie(b.txHash, b.outputIndex);
}

}  // namespace

// A missing or null list means no coins, but one malformed entry fails the whole answer. Missing
// confirmations count as 0.
Result<std::vector<Coin>> CoinsFromUtxos(const json::Value& result) {
  const json::Value* list = result.Find("utxos");
  std::vector<Coin> coins;
  if (list == nullptr || list->is_null()) return coins;
  if (!list->is_array()) return Error("unexpected chain_getUtxos answer: \"utxos\" is not a list");
  for (const json::Value& e : list->as_array()) {
    Coin c;
    const json::Value* hash = e.Find("tx_hash");
    const json::Value* amount = e.Find("amount");
    const json::Value* keyType = e.Find("key_type");
    const auto index = keys::WholeNumber(e.Find("output_index"), UINT32_MAX);
    const auto confirmations = keys::WholeNumber(e.Find("confirmations"), UINT64_MAX);
    std::optional<ledger::Hash32> h;
    if (hash != nullptr && hash->is_string()) h = keys::HashFromHex(hash->as_string());
    if (!h || !index || amount == nullptr || !amount->is_string() || keyType == nullptr ||
        !keyType->is_string()) {
      return Error("unexpected chain_getUtxos answer: an entry lacks its fields");
    }
    Result<uint64_t> units = ledger::ParseAmount(amount->as_string());
    if (!units.ok()) return Wrap("unexpected chain_getUtxos answer", units.error());
    c.txHash = *h;
    // The index was read with UINT32_MAX as its limit, so the cast loses nothing.
    c.outputIndex = static_cast<uint32_t>(*index);
    c.amount = *units;
    c.keyTypeName = keyType->as_string();
    c.confirmations = confirmations.value_or(0);
    coins.push_back(std::move(c));
  }
  return coins;
}

// Prefers one coin over several. From 3, 9 and 5 a target of 4 gives the single 5; a target of 12,
// which no coin covers, gives 9 + 5 = 14. Nothing is returned when all the coins together fall
// short.
std::optional<Selection> SelectCoins(std::vector<Coin> coins, uint64_t target) {
  // Largest first; equal amounts in outpoint order.
  std::sort(coins.begin(), coins.end(), [](const Coin& a, const Coin& b) {
    if (a.amount != b.amount) return a.amount > b.amount;
    return OutpointLess(a, b);
  });
  // The smallest coin that alone covers the target; among equal ones the
  // first in outpoint order.
  const Coin* single = nullptr;
  for (const Coin& c : coins) {
    // The strict comparison keeps the earlier of two equal coins, which the sort has put in
    // outpoint order.
    if (c.amount >= target && (single == nullptr || c.amount < single->amount)) single = &c;
  }
  if (single != nullptr) return Selection{{*single}, single->amount};
  Selection s;
  // Reached only when no coin is enough alone. Going from the largest down reaches the target with
  // as few inputs as possible.
  for (const Coin& c : coins) {
    // The sum of every output of the ledger fits 64 bits, but the list comes
    // from the network: stop rather than wrap.
    if (!ledger::AddUnits(s.total, c.amount, &s.total)) return std::nullopt;
    s.coins.push_back(c);
    if (s.total >= target) return s;
  }
  return std::nullopt;
}

Result<ledger::Transaction> BuildTransfer(const keys::Key& key, const Selection& selection,
                                          const TransferRequest& request) {
  return BuildPayments(key, selection, {Payment{request.to, request.amount}}, request.fee,
                       request.timestamp);
}

// Checks everything before building. With a fee of 2 and payments of 10 and 5, `need` is 17; coins
// worth 20 then leave 3 as change. The coins are expected to belong to `key`, as each input
// carries its public key and signature.
Result<ledger::Transaction> BuildPayments(const keys::Key& key, const Selection& selection,
                                          const std::vector<Payment>& payments, uint64_t fee,
                                          uint64_t timestamp) {
  if (payments.empty()) return Error("a transfer needs at least one recipient");
  std::vector<uint8_t> keyTypes;
  uint64_t need = fee;
  for (const Payment& p : payments) {
    Result<ledger::AddressParts> to = ledger::ParseAddress(p.to);
    if (!to.ok()) return Wrap(fmt::format("bad recipient address \"{}\"", p.to), to.error());
    if (p.amount == 0) return Error("the amount must be more than zero");
    // Kept in the order of `payments`, so the same index finds a payment's key type when the
    // outputs are made.
    keyTypes.push_back(to->KeyType);
  }
  if (timestamp == 0) return Error("a transaction needs a timestamp");
  for (const Payment& p : payments) {
    if (!ledger::AddUnits(need, p.amount, &need)) return Error("amount plus fee is too large");
  }
  // Summed again from the coins themselves; the selection's own total is not used.
  uint64_t total = 0;
  for (const Coin& c : selection.coins) {
    if (!ledger::AddUnits(total, c.amount, &total)) return Error("the selected outputs are too large");
  }
  if (selection.coins.empty() || total < need) {
    return Errorf("the selected outputs hold {}, less than the {} needed", ledger::FormatAmount(total),
                  ledger::FormatAmount(need));
  }

  ledger::Transfer transfer;
  transfer.Inputs.emplace();
  for (const Coin& c : selection.coins) {
    ledger::TxInput in;
    in.PrevTxHash = c.txHash;
    in.OutputIndex = c.outputIndex;
    in.PublicKey = key.publicKey();
    transfer.Inputs->push_back(std::move(in));
  }
  transfer.Outputs.emplace();
  for (size_t i = 0; i < payments.size(); ++i) {
    ledger::TxOutput pay;
    pay.Amount = payments[i].amount;
    pay.ScriptPubKey = ledger::Bytes(payments[i].to.begin(), payments[i].to.end());
    pay.KeyType = keyTypes[i];
    transfer.Outputs->push_back(std::move(pay));
  }
  // Cannot go below zero, as a total under `need` was refused above. An exact match adds no change
  // output; otherwise change comes last, after the payments.
  if (const uint64_t change = total - need; change > 0) {
    ledger::TxOutput back;
    back.Amount = change;
    back.ScriptPubKey = ledger::Bytes(key.address().begin(), key.address().end());
    back.KeyType = key.keyType();
    transfer.Outputs->push_back(std::move(back));
  }
  transfer.Fee = fee;

  ledger::Transaction tx;
  tx.Version = 1;
  tx.Type = ledger::TxTypeTransfer;
  tx.Timestamp = timestamp;
  tx.Data = std::move(transfer);
  // Input signatures sign the hash, so they are absent while it is taken.
  std::optional<ledger::Hash32> hash = ledger::MakerHash(tx);
  if (!hash) return Error("cannot hash the transfer");
  tx.TxHash = *hash;
  // Every input signs the same hash with the same key.
  for (ledger::TxInput& in : *std::get<ledger::Transfer>(tx.Data).Inputs) {
    Result<ledger::Bytes> sig = key.Sign(tx.TxHash);
    if (!sig.ok()) return sig.error();
    in.Signature = std::move(*sig);
  }

  // The node decodes the submitted JSON into a generic payload and
  // recomputes the hash from it; make sure that gives the same hash here,
  // rather than submit a transaction every node would refuse.
  Result<ledger::Transaction> back = ledger::DecodeTransaction(ledger::Encode(tx));
  // MakerHash gives an optional, and an empty one compares unequal to any hash, so a failure to
  // hash the decoded copy is refused here too.
  if (!back.ok() || ledger::MakerHash(*back) != tx.TxHash) {
    return Error("the transfer does not read back with the same hash; not sending it");
  }
  return tx;
}

// The fee is part of the transaction and can change its size, so the two are worked out in turns.
// At a rate of 10, 200 bytes at fee 0 ask for 2000; if that fee makes it 202 bytes, 2020 is tried,
// and when the size stays at 202 the result is 2020.
Result<uint64_t> FeeForRate(uint64_t rate,
                            const std::function<Result<size_t>(uint64_t fee)>& sizeAt) {
  uint64_t fee = 0;
  for (int round = 0; round < kFeeRounds; ++round) {
    Result<size_t> size = sizeAt(fee);
    if (!size.ok()) return size.error();
    const uint64_t bytes = *size;
    // Dividing tests the product without computing it, so it cannot wrap; the test for zero guards
    // the division.
    if (rate != 0 && bytes > UINT64_MAX / rate) {
      return Errorf("a fee rate of {} per byte for {} bytes does not fit in 64 bits", rate, bytes);
    }
    const uint64_t wanted = rate * bytes;
    // The current fee already pays for the size measured with it. The fee never goes down between
    // rounds, so a size that shrinks ends the search too, and a rate of 0 returns 0 in the first
    // round.
    if (wanted <= fee) return fee;
    fee = wanted;
  }
  return Errorf("the fee for a rate of {} per byte did not settle after {} rounds", rate,
                kFeeRounds);
}

}  // namespace vlt::wallet
