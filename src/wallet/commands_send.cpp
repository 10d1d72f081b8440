// vlt send: a signed transfer from a key file, optionally followed until a
// block carries it.

#include "keys/io.h"
#include "keys/key.h"
#include "keys/keyfile.h"
#include "keys/passphrase.h"
#include "ledger/amount.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "wallet/cli.h"
#include "wallet/commands.h"
#include "wallet/pending.h"
#include "wallet/subscription_client.h"
#include "wallet/transfer.h"

#include <fmt/format.h>

#include <ostream>
#include <set>

namespace vlt::wallet::cli {

namespace {

Result<std::vector<Coin>> FetchCoins(const RpcClient& client, const std::string& address) {
  Result<json::Value> r = client.Call("chain_getUtxos", json::Array{json::Value(address)});
  if (!r.ok()) return r.error();
  return CoinsFromUtxos(*r);
}

// Waits until a block carries the transaction `hash`, following it with
// chain_getTransaction; `last` gets the node's last answer. A transaction
// the node no longer knows at all was dropped, or lost its inputs to
// another one, and will never be carried. The transaction is looked at
// again each time the node announces a block (a newHeads subscription), or
// every half second when the node offers no subscriptions or the
// connection ends.
Result<bool> WaitForTransaction(const RpcClient& client, const std::string& hash,
                                std::chrono::seconds limit, json::Value* last) {
  const auto check = [&]() -> Result<bool> {
    Result<json::Value> r = client.Call("chain_getTransaction", json::Array{json::Value(hash)});
    if (!r.ok()) {
      if (IsNotFound(r.error(), "chain_getTransaction")) {
        return Errorf("transaction {} will not be carried: the node holds it neither in a block "
                      "nor in its mempool",
                      hash);
      }
      return r.error();
    }
    *last = *r;
    return !IsPending(*r);
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Subscribed before the first look, so that no block falls in between.
  auto heads = Subscription::Open(client, R"(["newHeads"])");
  if (!heads.ok()) return PollUntil(limit, check);
  for (;;) {
    Result<bool> r = check();
    if (!r.ok() || *r) return r;
    auto next = (*heads)->Next(deadline, [] { return gInterrupted != 0; });
    if (gInterrupted) return Error("interrupted");
    const auto left = deadline - std::chrono::steady_clock::now();
    if (!next.ok()) {
      return PollUntil(std::chrono::ceil<std::chrono::seconds>(std::max(left, left.zero())), check);
    }
    if (!*next) return check();  // the time is up: one last look
  }
}

// What --fee asks for: a fixed amount, or the node's estimated rate.
struct FeeChoice {
  bool automatic = false;  // --fee auto, or no --fee with a deep mempool
  uint64_t fixed = 0;      // units, when not automatic
  uint64_t rate = 0;       // base units per byte, when automatic
};

// Resolves --fee against the node: "auto" and an absent --fee ask
// chain_estimateFee; an absent --fee turns automatic only when the mempool
// is more than half a block deep. A node without the method is sent fee 0,
// with a note.
Result<FeeChoice> ChooseFee(Context& ctx, const RpcClient& client,
                            const std::optional<std::string>& option) {
  FeeChoice choice;
  if (option && *option != "auto") {
    Result<uint64_t> fixed = ledger::ParseAmount(*option);
    if (!fixed.ok()) return fixed.error();
    choice.fixed = *fixed;
    return choice;
  }
  Result<json::Value> r = client.Call("chain_estimateFee", "[1]");
  if (!r.ok()) {
    if (r.error().message() == "node refused chain_estimateFee: Method not found") {
      ctx.err << "vlt: note: the node has no chain_estimateFee; sending with fee 0\n";
      return choice;
    }
    return r.error();
  }
  const auto rate = keys::WholeNumber(r->Find("fee_rate"), UINT64_MAX);
  const auto capacity = keys::WholeNumber(r->Find("block_capacity"), UINT64_MAX);
  const auto pending = keys::WholeNumber(r->Find("mempool_transactions"), UINT64_MAX);
  if (!rate || !capacity || !pending) {
    return Error("unexpected chain_estimateFee answer: it lacks fee_rate, block_capacity or "
                 "mempool_transactions");
  }
  choice.automatic = option.has_value() || AutoFeeByDefault(*pending, *capacity);
  if (choice.automatic) choice.rate = *rate;
  return choice;
}

int Send(Context& ctx) {
  auto keyPath = ctx.args.Get("key");
  auto to = ctx.args.Get("to");
  auto amountText = ctx.args.Get("amount");
  if (!keyPath || !to || !amountText) return Usage(ctx, "--key, --to and --amount are required");
  Result<uint64_t> amount = ledger::ParseAmount(*amountText);
  if (!amount.ok()) return Usage(ctx, amount.error().message());
  if (*amount == 0) return Usage(ctx, "the amount must be more than zero");
  const std::optional<std::string> feeOption = ctx.args.Get("fee");
  if (feeOption && *feeOption != "auto") {
    Result<uint64_t> fee = ledger::ParseAmount(*feeOption);
    if (!fee.ok()) return Usage(ctx, Wrap("--fee", fee.error()).message());
    uint64_t sum = 0;
    if (!ledger::AddUnits(*amount, *fee, &sum)) return Usage(ctx, "amount plus fee is too large");
  }
  if (!AddressOperand(ctx, *to)) return kExitUsage;
  auto waitLimit = WaitTimeoutOption(ctx);
  if (!waitLimit) return kExitUsage;

  // The secrets' file modes are checked before the node is asked anything.
  if (auto st = keys::CheckPrivateFile(*keyPath, "key file"); !st) return Fail(ctx, st.error());
  if (auto passFile = ctx.args.Get("passphrase-file")) {
    if (auto st = keys::CheckPrivateFile(*passFile, "passphrase file"); !st) {
      return Fail(ctx, st.error());
    }
  }
  Result<keys::KeyFileInfo> info = keys::ReadKeyFileInfo(*keyPath);
  if (!info.ok()) return Fail(ctx, info.error());
  if (*to == info->address) {
    return Fail(ctx, Errorf("--to {} is the key's own address: the transfer would cost the fee "
                            "and move nothing",
                            *to));
  }
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());

  Result<FeeChoice> feeChoice = ChooseFee(ctx, *client, feeOption);
  if (!feeChoice.ok()) return Fail(ctx, feeChoice.error());
  // An automatic fee is known only once the transaction is signed; until
  // then the funds must cover the amount alone.
  uint64_t need = 0;
  ledger::AddUnits(*amount, feeChoice->fixed, &need);

  Result<std::vector<Coin>> coins = FetchCoins(*client, info->address);
  if (!coins.ok()) return Fail(ctx, coins.error());
  const std::string journalPath = PendingJournalPath(*keyPath);
  Result<std::vector<PendingSpend>> journal = ReadPendingJournal(journalPath);
  if (!journal.ok()) {
    ctx.err << "vlt: warning: ignoring unreadable pending-spends journal: "
            << journal.error().message() << "\n";
    journal = std::vector<PendingSpend>{};
  }
  std::vector<PendingSpend> pending = PrunePending(*journal, *coins, UnixNow());
  // A transaction the node dropped (evicted from a full mempool) will not be
  // carried: its outputs are free for this transfer, which replaces it.
  RefreshPending(&pending, [&](const ledger::Hash32& h) { return NodeHoldsTransaction(*client, h); });
  const std::set<Outpoint> reserved = PendingOutpoints(pending);

  // Only outputs paid to this address under this key's type can be spent
  // with it (the address a validator derives includes the key type).
  std::vector<Coin> usable;
  uint64_t balance = 0;
  uint64_t held = 0;
  for (const Coin& c : *coins) {
    if (c.keyTypeName != keys::KeyTypeDisplayName(info->keyType)) continue;
    if (reserved.count({c.txHash, c.outputIndex}) != 0) {
      ledger::AddUnits(held, c.amount, &held);
      continue;
    }
    ledger::AddUnits(balance, c.amount, &balance);
    usable.push_back(c);
  }
  auto insufficient = [&](uint64_t fee) {
    uint64_t needed = 0;
    ledger::AddUnits(*amount, fee, &needed);
    std::string msg = fmt::format("insufficient funds: balance {} of {} is less than the {} needed",
                                  ledger::FormatAmount(balance), info->address,
                                  ledger::FormatAmount(needed));
    if (fee != 0) {
      msg += fmt::format(" ({} + fee {})", ledger::FormatAmount(*amount), ledger::FormatAmount(fee));
    }
    if (held != 0) {
      msg += fmt::format("; a further {} is spent by pending transactions not yet in a block",
                         ledger::FormatAmount(held));
    }
    return Error(msg);
  };
  std::optional<Selection> selection = SelectCoins(usable, need);
  if (!selection) return Fail(ctx, insufficient(feeChoice->fixed));

  Result<keys::Key> key = UnlockKeyFile(ctx, *keyPath);
  if (!key.ok()) return Fail(ctx, key.error());

  const uint64_t timestamp = UnixNow();
  Result<ledger::Transaction> tx = Error("no transfer built");
  uint64_t fee = feeChoice->fixed;
  if (!feeChoice->automatic) {
    tx = BuildTransfer(*key, *selection, TransferRequest{*to, *amount, fee, timestamp});
  } else {
    // Sign, measure, and sign again with the fee that size asks for; a
    // larger fee may need more inputs, which make the transaction larger.
    std::optional<uint64_t> shortOf;
    Result<uint64_t> settled = FeeForRate(feeChoice->rate, [&](uint64_t f) -> Result<size_t> {
      uint64_t target = 0;
      if (!ledger::AddUnits(*amount, f, &target)) return Error("amount plus fee is too large");
      std::optional<Selection> s = SelectCoins(usable, target);
      if (!s) {
        shortOf = f;
        return Error("insufficient funds");
      }
      tx = BuildTransfer(*key, *s, TransferRequest{*to, *amount, f, timestamp});
      if (!tx.ok()) return tx.error();
      selection = std::move(s);
      return ledger::Encode(*tx).size();
    });
    if (!settled.ok()) return Fail(ctx, shortOf ? insufficient(*shortOf) : settled.error());
    fee = *settled;
  }
  if (!tx.ok()) return Fail(ctx, tx.error());
  const std::string hash = ledger::HexHash(tx->TxHash);
  Result<json::Value> r =
      client->Call("chain_submitTransaction", "[" + ledger::Encode(*tx) + "]");
  if (!r.ok()) return Fail(ctx, r.error());
  if (Text(*r, "tx_hash") != hash) {
    return Fail(ctx, Errorf("the node answered with transaction hash {} instead of {}; it did not "
                            "take this transaction",
                            Text(*r, "tx_hash"), hash));
  }

  PendingSpend spent;
  spent.txHash = tx->TxHash;
  spent.submittedAt = UnixNow();
  for (const Coin& c : selection->coins) spent.inputs.emplace_back(c.txHash, c.outputIndex);
  pending.push_back(std::move(spent));
  if (Status st = WritePendingJournal(journalPath, pending); !st.ok()) {
    ctx.err << "vlt: warning: " << st.error().message()
            << " (its outputs may be selected again before a block carries it)\n";
  }

  const bool wait = ctx.args.Has("wait");
  const std::string feeText = ledger::FormatAmount(fee);
  // The hash stays the first line of standard output (scripts read it); the
  // fee paid goes to standard error, or into the --json object.
  auto withFee = [&](json::Value v) {
    if (v.is_object()) v.as_object()["fee_paid"] = json::Value(feeText);
    return v;
  };
  // With --wait, --json reports the final state instead of the submission.
  if (ctx.json && !wait) PrintJson(ctx.out, withFee(*r));
  if (!ctx.json) {
    ctx.out << hash << "\n";
    if (feeChoice->automatic) {
      ctx.err << fmt::format("fee: {} ({} base units per byte, chain_estimateFee, for {} bytes)\n",
                             feeText, feeChoice->rate, ledger::Encode(*tx).size());
    } else {
      ctx.err << fmt::format("fee: {}\n", feeText);
    }
  }
  if (!wait) return kExitOk;
  ctx.err << "waiting for a block to carry the transaction (Ctrl+C stops waiting)...\n";
  json::Value last = *r;
  Result<bool> done = [&] {
    InterruptCatcher catcher;
    return WaitForTransaction(*client, hash, *waitLimit, &last);
  }();
  if (ctx.json) PrintJson(ctx.out, withFee(last));
  if (!done.ok()) {
    if (done.error().message() == "interrupted") {
      ctx.err << fmt::format(
          "vlt: stopped waiting; transaction {} was submitted. Check it later with: {}\n", hash,
          SuggestCommand(ctx, "tx " + hash));
      return kExitFailed;
    }
    return Fail(ctx, done.error());
  }
  if (!*done) {
    return Fail(ctx, Errorf("gave up waiting after {} s: no block has carried {} yet",
                            waitLimit->count(), hash));
  }
  ctx.err << fmt::format("confirmed: {} sent to {} in block {}\n", ledger::FormatAmount(*amount), *to,
                         Text(last, "block_height"));
  return kExitOk;
}

}  // namespace

std::vector<CommandSpec> SendCommands() {
  return {
      {{"send"}, {}, {"key", "to", "amount", "fee", "passphrase-file", "wait", "wait-timeout"},
       "--key FILE --to ADDRESS --amount COINS [--fee COINS|auto] [--passphrase-file FILE] [--wait] "
       "[--wait-timeout SECONDS]",
       "send coins from the key's address, with change back to it", Send},
  };
}

}  // namespace vlt::wallet::cli
