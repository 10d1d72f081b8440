// vlt block, balance, tx, history, pending, utxos, watch: reading the chain.

#include "json/writer.h"
#include "keys/hex.h"
#include "ledger/amount.h"
#include "ledger/base64.h"
#include "wallet/cli.h"
#include "wallet/commands.h"
#include "wallet/pending.h"
#include "wallet/subscription_client.h"
#include "wallet/transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <ostream>

namespace vlt::wallet::cli {

namespace {

// Checks the height before a client is built, so a malformed one is a usage error and no request
// goes out. The block, balance, utxos, tx and history commands share this order: operands, client,
// call, raw JSON if asked for, otherwise a text table. A client that cannot be built goes through
// Usage, a failed call through Fail.
int BlockCmd(Context& ctx) {
  auto height = ParseUnsigned(ctx.Operand(0));
  if (!height) return Usage(ctx, fmt::format("bad block height \"{}\"", ctx.Operand(0)));
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  // The parsed height is written straight into the parameter text, so height 42 is sent as [42]
  // and the integer never passes through a JSON double.
  Result<json::Value> block = client->Call("chain_getBlock", fmt::format("[{}]", *height));
  if (!block.ok()) {
    // The match is on the exact message text, method name included. If that wording changes, the
    // branch stops matching and the plain error below is shown instead.
    if (block.error().message() == "node refused chain_getBlock: not found") {
      return Fail(ctx, Errorf("no block at height {}", *height));
    }
    return Fail(ctx, block.error());
  }
  // The node's answer is printed as it came, before fields are picked for the table, so a script
  // also gets fields that the table leaves out.
  if (ctx.json) {
    PrintJson(ctx.out, *block);
    return kExitOk;
  }
  std::string time = TimeText(*block, "timestamp");
  PrintTable(ctx.out, {{"height", Text(*block, "height")},
                       {"hash", Text(*block, "hash")},
                       {"previous", Text(*block, "prev_hash")},
                       {"merkle root", Text(*block, "merkle_root")},
                       {"timestamp", time},
                       {"transactions", Text(*block, "tx_count")},
                       {"difficulty", Text(*block, "difficulty")},
                       {"nonce", Text(*block, "nonce")}});
  return kExitOk;
}

// Shows the node's own figures. The total is read from the answer rather than added up from the
// two parts, so the rows agree exactly as far as the node's answer does.
int Balance(Context& ctx) {
  auto address = AddressOperand(ctx, ctx.Operand(0));
  // Nothing is printed here for a bad address; telling the user is left to AddressOperand, and
  // this line just sets the exit status.
  if (!address) return kExitUsage;
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  Result<json::Value> r = client->Call("chain_getBalance", json::Array{json::Value(*address)});
  if (!r.ok()) return Fail(ctx, r.error());
  if (ctx.json) {
    PrintJson(ctx.out, *r);
    return kExitOk;
  }
  PrintTable(ctx.out, {{"address", Text(*r, "address")},
                       {"confirmed", Text(*r, "confirmed")},
                       {"unconfirmed", Text(*r, "unconfirmed")},
                       {"total", Text(*r, "total")}});
  return kExitOk;
}

// Lists outputs from the decoded Coin list, while the closing line takes its count and total from
// the answer itself.
int Utxos(Context& ctx) {
  auto address = AddressOperand(ctx, ctx.Operand(0));
  if (!address) return kExitUsage;
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  Result<json::Value> r = client->Call("chain_getUtxos", json::Array{json::Value(*address)});
  if (!r.ok()) return Fail(ctx, r.error());
  if (ctx.json) {
    PrintJson(ctx.out, *r);
    return kExitOk;
  }
  // Decoding comes after the JSON branch because the text form alone needs it: with --json an
  // answer that CoinsFromUtxos rejects is still printed and the command succeeds.
  Result<std::vector<Coin>> coins = CoinsFromUtxos(*r);
  if (!coins.ok()) return Fail(ctx, coins.error());
  // Fewest confirmations first, so the newest outputs are on top. std::sort is not stable, so
  // outputs with equal confirmations may come in either order.
  std::sort(coins->begin(), coins->end(), [](const Coin& a, const Coin& b) {
    return a.confirmations < b.confirmations;
  });
  // The first column is 67 wide: 64 hex digits, a colon and two digits of output index. An index
  // of 100 or more makes its row one character wider, since the width is a minimum. The row format
  // below must keep the same widths.
  ctx.out << fmt::format("{:<67}  {:>20}  {:>13}  {}\n", "OUTPUT", "AMOUNT", "CONFIRMATIONS",
                         "KEY TYPE");
  for (const Coin& c : *coins) {
    ctx.out << fmt::format("{:<67}  {:>20}  {:>13}  {}\n",
                           fmt::format("{}:{}", keys::ToHex(c.txHash), c.outputIndex),
                           ledger::FormatAmount(c.amount), c.confirmations, c.keyTypeName);
  }
  ctx.out << fmt::format("{} outputs, total {}\n", Text(*r, "count"), Text(*r, "total_amount"));
  return kExitOk;
}

// The address an output pays, from the base64 script of its JSON form.
std::string OutputAddress(const json::Value& output) {
  const json::Value* script = output.Find("script_pubkey");
  // A missing, non-string or undecodable script becomes "-", so one odd output leaves a gap in the
  // listing and does not fail the whole command.
  if (script == nullptr || !script->is_string()) return "-";
  ledger::Bytes bytes;
  if (!ledger::Base64Decode(script->as_string(), &bytes)) return "-";
  // The script bytes are themselves the address text, so undoing the base64 is the whole
  // conversion.
  return std::string(bytes.begin(), bytes.end());
}

// A hash in the ledger's JSON form (a list of 32 numbers) as hex.
std::string HashListHex(const json::Value* v) {
  if (v == nullptr || !v->is_array()) return "-";
  ledger::Bytes bytes;
  for (const json::Value& n : v->as_array()) {
    // One element that is not a number turns the whole hash into "-", so a hash with a byte left
    // out is never shown as if it were complete.
    if (!n.is_number()) return "-";
    bytes.push_back(static_cast<uint8_t>(n.as_number()));
  }
  return keys::ToHex(bytes);
}

// Builds the table row by row because its shape depends on the answer: a pending transaction has
// no block rows, and the payload rows depend on which fields are there.
int TxCmd(Context& ctx) {
  // The parsed hash is used as a check and then dropped; the request below sends the operand as it
  // was typed.
  if (!keys::HashFromHex(ctx.Operand(0))) {
    return Usage(ctx, fmt::format("bad transaction hash \"{}\": expected 64 hex digits",
                                  ctx.Operand(0)));
  }
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  Result<json::Value> r =
      client->Call("chain_getTransaction", json::Array{json::Value(ctx.Operand(0))});
  if (!r.ok()) {
    // A hash the node does not know gets its own wording, because the lookup covers the mempool as
    // well as the blocks. Other errors are passed on unchanged.
    if (IsNotFound(r.error(), "chain_getTransaction")) {
      return Fail(ctx, Errorf("transaction not found (neither in a block nor pending): {}",
                              ctx.Operand(0)));
    }
    return Fail(ctx, r.error());
  }
  if (ctx.json) {
    PrintJson(ctx.out, *r);
    return kExitOk;
  }
  const bool pending = IsPending(*r);
  std::vector<std::pair<std::string, std::string>> rows = {
      {"hash", Text(*r, "tx_hash")},
      {"type", Text(*r, "type")},
      {"status", pending ? "pending (in the mempool)" : "confirmed"},
  };
  rows.emplace_back("confirmations", Text(*r, "confirmations"));
  // Block, position and block time describe a place in the chain, which a transaction in the
  // mempool does not have yet.
  if (!pending) {
    rows.emplace_back("block", Text(*r, "block_height") + " (" + Short(Text(*r, "block_hash")) + ")");
    rows.emplace_back("position", Text(*r, "position"));
    rows.emplace_back("block time", TimeText(*r, "block_time"));
  }
  rows.emplace_back("created", TimeText(*r, "timestamp"));
  const json::Value* data = r->Find("data");
  // The payload differs by transaction type. Each field is tested for presence and kind instead of
  // switching on the type, so an unfamiliar type still shows the fields it shares with the others.
  if (data != nullptr && data->is_object()) {
    if (const json::Value* fee = data->Find("fee"); fee != nullptr && fee->is_number()) {
      rows.emplace_back("fee", ledger::FormatAmount(static_cast<uint64_t>(fee->as_number())));
    }
    if (const json::Value* ins = data->Find("inputs"); ins != nullptr && ins->is_array()) {
      for (const json::Value& in : ins->as_array()) {
        // The spent output is shown as a shortened hash and its index. The previous hash arrives
        // as a list of numbers, hence HashListHex, unlike the hash fields that Text reads
        // directly.
        rows.emplace_back("input", Short(HashListHex(in.Find("prev_tx_hash"))) + ":" +
                                       Text(in, "output_index"));
      }
    }
    if (const json::Value* outs = data->Find("outputs"); outs != nullptr && outs->is_array()) {
      for (const json::Value& out : outs->as_array()) {
        const json::Value* amount = out.Find("amount");
        rows.emplace_back(
            "output", fmt::format("{} to {}",
                                  amount != nullptr && amount->is_number()
                                      ? ledger::FormatAmount(static_cast<uint64_t>(amount->as_number()))
                                      : "-",
                                  OutputAddress(out)));
      }
    }
    // Payloads name the DID under one of two keys, "did" or "identity_did"; both end up in a row
    // labelled "did".
    if (const json::Value* did = data->Find("did"); did != nullptr && did->is_string()) {
      rows.emplace_back("did", did->as_string());
    }
    if (const json::Value* did = data->Find("identity_did"); did != nullptr && did->is_string()) {
      rows.emplace_back("did", did->as_string());
    }
  }
  PrintTable(ctx.out, rows);
  return kExitOk;
}

// Fetches a single page per run. To go on, the user runs the command again with the cursor printed
// in the last line.
int History(Context& ctx) {
  auto address = AddressOperand(ctx, ctx.Operand(0));
  if (!address) return kExitUsage;
  uint64_t limit = 20;
  if (auto l = ctx.args.Get("limit")) {
    auto v = ParseUnsigned(*l);
    // The range is inclusive: 1 and 500 pass, 0 and 501 are refused before any request. Without
    // the option the page size is 20.
    if (!v || *v == 0 || *v > 500) return Usage(ctx, "--limit must be 1 to 500");
    limit = *v;
  }
  json::Object options{{"limit", json::Value(static_cast<double>(limit))}};
  // The cursor is handed back as text, without being looked into. It is left out of the options
  // when not given, which asks for the first page.
  if (auto c = ctx.args.Get("cursor")) options.emplace("cursor", json::Value(*c));
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  Result<json::Value> r = client->Call(
      "chain_getTransactionHistory", json::Array{json::Value(*address), json::Value(options)});
  if (!r.ok()) return Fail(ctx, r.error());
  if (ctx.json) {
    PrintJson(ctx.out, *r);
    return kExitOk;
  }
  ctx.out << fmt::format("{:<23}  {:>8}  {:<3}  {:>20}  {}\n", "TIME", "HEIGHT", "DIR", "AMOUNT",
                         "TRANSACTION");
  size_t count = 0;
  if (const json::Value* list = r->Find("transactions"); list != nullptr && list->is_array()) {
    for (const json::Value& e : list->as_array()) {
      ctx.out << fmt::format("{:<23}  {:>8}  {:<3}  {:>20}  {}\n", TimeText(e, "time"),
                             Text(e, "height"), Text(e, "direction"), Text(e, "amount"),
                             Text(e, "tx_hash"));
      ++count;
    }
  }
  const std::string next = Text(*r, "next_cursor");
  // Text yields "-" for a field with nothing to show, so "-" here means there is no further page.
  // Any other value is a cursor to continue from.
  if (next != "-") {
    // The count covers the rows of this page, not the whole history of the address.
    ctx.out << fmt::format("{} entries; more with: {}\n", count,
                           SuggestCommand(ctx, fmt::format("history {} --cursor {}", *address, next)));
  } else {
    ctx.out << fmt::format("{} entries\n", count);
  }
  return kExitOk;
}

// The wording for an entry the node answers "not found" for. The JSON form uses the bare word
// "dropped" instead.
constexpr std::string_view kDroppedText =
    "dropped: the node no longer holds it; send again, with a higher fee";

// `vlt pending --key FILE`: the key's own transactions from its journal,
// each as the node holds it now; the journal is brought up to date (dropped
// marks set, transactions in a block removed).
int KeyPending(Context& ctx, const RpcClient& client, const std::string& keyPath) {
  // The journal is found from the key file's path alone. The key is not unlocked here, so no
  // passphrase is needed to list its transactions.
  const std::string path = PendingJournalPath(keyPath);
  Result<std::vector<PendingSpend>> journal = ReadPendingJournal(path);
  if (!journal.ok()) return Fail(ctx, journal.error());
  // This copy is what gets printed. The refresh removes transactions that are in a block, so
  // walking the refreshed list would hide exactly those that were just confirmed; from the copy
  // they are shown one last time.
  const std::vector<PendingSpend> before = *journal;
  // Filled for each journal entry before anything else happens, which is why the later holds.at
  // calls always find their hash and cannot throw.
  std::map<ledger::Hash32, NodeHolds> holds;
  for (const PendingSpend& e : before) {
    const std::string hash = keys::ToHex(e.txHash);
    Result<json::Value> r = client.Call("chain_getTransaction", json::Array{json::Value(hash)});
    if (r.ok()) {
      holds[e.txHash] = IsPending(*r) ? NodeHolds::kPending : NodeHolds::kInBlock;
    } else if (IsNotFound(r.error(), "chain_getTransaction")) {
      holds[e.txHash] = NodeHolds::kNothing;
    } else {
      // Any error other than "not found" ends the command before the journal is touched. Otherwise
      // an unreachable node would look like one that has dropped the transactions.
      return Fail(ctx, r.error());
    }
  }
  std::vector<PendingSpend> after = before;
  // The callback answers from the map, so the node is not asked twice and the journal agrees with
  // what is printed. The file is written only when the refresh reports a change.
  if (RefreshPending(&after, [&](const ledger::Hash32& h) { return holds.at(h); })) {
    if (Status st = WritePendingJournal(path, after); !st.ok()) {
      // A failed write is a warning and not a failure: the states below were learned from the node
      // and still hold, and a later run can work out the same update again.
      ctx.err << "vlt: warning: " << st.error().message() << "\n";
    }
  }
  auto state = [](NodeHolds h) -> std::string_view {
    switch (h) {
      case NodeHolds::kPending: return "pending (in the mempool)";
      case NodeHolds::kInBlock: return "confirmed (in a block)";
      case NodeHolds::kNothing: return kDroppedText;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new NodeHolds value is left without a case.
    return "";
  };
  if (ctx.json) {
    json::Array list;
    for (const PendingSpend& e : before) {
      const NodeHolds h = holds.at(e.txHash);
      list.emplace_back(json::Object{
          {"tx_hash", json::Value(keys::ToHex(e.txHash))},
          {"submitted_at", json::Value(static_cast<double>(e.submittedAt))},
          {"state", json::Value(h == NodeHolds::kPending ? "pending"
                                : h == NodeHolds::kInBlock ? "confirmed"
                                                           : "dropped")},
      });
    }
    PrintJson(ctx.out, json::Value(json::Object{{"key_file", json::Value(keyPath)},
                                                {"transactions", json::Value(std::move(list))}}));
    return kExitOk;
  }
  ctx.out << fmt::format("{:<64}  {:<23}  {}\n", "TRANSACTION", "SUBMITTED", "STATE");
  std::map<NodeHolds, size_t> counts;
  for (const PendingSpend& e : before) {
    const NodeHolds h = holds.at(e.txHash);
    // Indexing the map creates a zero count on first use, so the summary line can read all three
    // states even when no entry has one of them.
    ++counts[h];
    ctx.out << fmt::format("{:<64}  {:<23}  {}\n", keys::ToHex(e.txHash), UtcTime(e.submittedAt),
                           state(h));
  }
  ctx.out << fmt::format("{} sent with {}: {} pending, {} dropped, {} now in a block\n",
                         before.size(), keyPath, counts[NodeHolds::kPending],
                         counts[NodeHolds::kNothing], counts[NodeHolds::kInBlock]);
  return kExitOk;
}

// Has two modes that both need the node, so the client is built first. With --key the answer is
// put together from the journal and one lookup per entry; without it the mempool listing is used.
int PendingCmd(Context& ctx) {
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  if (auto keyPath = ctx.args.Get("key")) return KeyPending(ctx, *client, *keyPath);
  Result<json::Value> r = client->Call("chain_getMempool");
  if (!r.ok()) return Fail(ctx, r.error());
  if (ctx.json) {
    PrintJson(ctx.out, *r);
    return kExitOk;
  }
  ctx.out << fmt::format("{:<64}  {:<16}  {:>7}  {:>12}  {}\n", "TRANSACTION", "TYPE", "SIZE",
                         "FEE", "CREATED");
  // A missing list is treated like an empty one: the header and the closing count still appear.
  if (const json::Value* list = r->Find("transactions"); list != nullptr && list->is_array()) {
    for (const json::Value& e : list->as_array()) {
      ctx.out << fmt::format("{:<64}  {:<16}  {:>7}  {:>12}  {}\n", Text(e, "tx_hash"),
                             Text(e, "type"), Text(e, "size"), Text(e, "fee"),
                             TimeText(e, "timestamp"));
    }
  }
  ctx.out << fmt::format("{} pending transactions\n", Text(*r, "count"));
  return kExitOk;
}

// One line for a notification of `vlt watch`.
std::string WatchLine(const json::Value& r) {
  // Notifications are told apart by the fields they carry, so the order of the tests matters. A
  // roll-back without a "tx" field would be printed as a new block if the head test came first.
  if (const json::Value* gone = r.Find("rolled_back"); gone != nullptr && gone->is_array()) {
    std::string line = "rolled back";
    // Each entry is encoded as JSON, so it prints whatever kind of value it is; a string keeps its
    // quotes.
    for (const json::Value& h : gone->as_array()) line += " " + json::Encode(h);
    return line;
  }
  if (r.Find("tx") == nullptr) {  // a head
    std::string line = fmt::format("block {}  {}  {} txs  {}", Text(r, "height"), Text(r, "hash"),
                                   Text(r, "tx_count"), TimeText(r, "time"));
    if (r.Find("producer") != nullptr) line += fmt::format("  producer {}", Text(r, "producer"));
    return line;
  }
  std::string line;
  if (r.Find("event") != nullptr) line = Text(r, "event") + " ";
  const std::string status = Text(r, "status");
  line += fmt::format("{} {}", status, Text(r, "tx"));
  if (r.Find("height") != nullptr) {
    // With height 12, a status of "confirmed" ends in "in block 12"; any other status ends in
    // "from block 12", as for a transaction that has left that block.
    line += fmt::format(" {} block {}", status == "confirmed" ? "in" : "from", Text(r, "height"));
  }
  if (r.Find("proof_hash") != nullptr) line += " proof " + Text(r, "proof_hash");
  return line;
}

// Turns the operands into subscription parameters, then hands control to Watch, which calls back
// for each notification. All operands and --count are checked before the client is built.
int WatchCmd(Context& ctx) {
  const std::string& what = ctx.Operand(0);
  std::string params;
  if (what == "heads") {
    // The command table accepts one or two operands for every kind of watch, so whether the second
    // is needed has to be settled here for each kind.
    if (ctx.HasOperand(1)) return Usage(ctx, "heads takes no operand");
    params = R"(["newHeads"])";
  } else if (what == "address") {
    if (!ctx.HasOperand(1)) return Usage(ctx, "address needs an ADDRESS");
    auto address = AddressOperand(ctx, ctx.Operand(1));
    if (!address) return kExitUsage;
    params = json::Encode(json::Value(json::Array{json::Value("address"), json::Value(*address)}));
  } else if (what == "did") {
    if (!ctx.HasOperand(1)) return Usage(ctx, "did needs a DID");
    // The DID is free text from the user. Encoding it as JSON escapes quotes and backslashes,
    // which would break the parameters if they were pasted in.
    params = json::Encode(json::Value(json::Array{json::Value("did"), json::Value(ctx.Operand(1))}));
  } else {
    return Usage(ctx, fmt::format("cannot watch \"{}\": heads, address ADDRESS or did DID", what));
  }
  std::optional<uint64_t> count;
  if (auto c = ctx.args.Get("count")) {
    count = ParseUnsigned(*c);
    // Zero is refused because the callback prints before it counts, so a count of 0 would still
    // show one notification.
    if (!count || *count == 0) return Usage(ctx, "--count must be a whole number above 0");
  }
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  uint64_t seen = 0;
  Status st = Watch(*client, params, [&](const json::Value& result) {
    if (ctx.json) {
      PrintJson(ctx.out, result);
    } else {
      ctx.out << WatchLine(result) << "\n";
    }
    // Without a flush, lines written to a pipe or file would sit in the buffer, and a reader
    // following along would see them late.
    ctx.out.flush();
    // Returns whether to go on. With --count 2 the first notification gives 1 < 2 and continues,
    // the second gives 2 < 2 and stops. Without --count the left side is already true and the
    // counter is not touched.
    return !count || ++seen < *count;
  }, [&](const std::string& id) {
    // On standard error, so that the notifications alone go to standard output.
    ctx.err << fmt::format("watching {} (subscription {}); Ctrl+C stops\n", params, id);
    ctx.err.flush();
  });
  if (!st) return Fail(ctx, st.error());
  return kExitOk;
}

}  // namespace

// Each row holds the command words, operand names, accepted options, usage text, help text and
// handler, then optionally how many operands may be left out and details of the options. Watch has
// 1 there because "heads" takes no FILTER. The option names must match the strings the handlers
// look up, and the row order is the order in help.
std::vector<CommandSpec> ChainCommands() {
  return {
      {{"block"}, {"HEIGHT"}, {}, "HEIGHT", "the header of the block at HEIGHT", BlockCmd},
      {{"balance"}, {"ADDRESS"}, {}, "ADDRESS",
       "the confirmed balance of ADDRESS and what pending transactions add or take", Balance},
      {{"tx"}, {"HASH"}, {}, "HASH",
       "a transaction: pending or in which block, confirmations, inputs and outputs", TxCmd},
      {{"history"}, {"ADDRESS"}, {"limit", "cursor"}, "ADDRESS [--limit N] [--cursor CURSOR]",
       "the transactions that paid or spent from ADDRESS, newest first, a page at a time",
       History},
      {{"pending"},
       {},
       {"key"},
       "[--key FILE]",
       "the transactions waiting in the node's mempool; with --key, those sent with FILE and "
       "whether the node still holds them",
       PendingCmd,
       0,
       {{"key", OptionKind::Value, "FILE",
         "list the transactions sent with this key file (its journal) instead", ""}}},
      {{"utxos"}, {"ADDRESS"}, {}, "ADDRESS", "the unspent outputs of ADDRESS", Utxos},
      {{"watch"},
       {"WHAT", "FILTER"},
       {"count"},
       "heads | address ADDRESS | did DID [--count N]",
       "follow the node as it goes: new blocks (and roll-backs), the transactions of ADDRESS from "
       "pending to confirmed, or the registration and anchors of DID; one line each",
       WatchCmd,
       1,
       {{"count", OptionKind::Value, "N", "stop after N notifications", ""}}},
  };
}

}  // namespace vlt::wallet::cli
