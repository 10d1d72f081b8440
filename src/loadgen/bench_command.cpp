// vlt bench: the load generator (bench.h) behind a `vlt` command.

#include "loadgen/bench_command.h"

#include "keys/key.h"
#include "ledger/amount.h"
#include "loadgen/bench.h"
#include "loadgen/local_node.h"
#include "wallet/commands.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <iostream>

namespace vlt::loadgen {

namespace {

// The pieces every `vlt` command is built from (wallet/cli.h).
using wallet::kExitOk;
using wallet::cli::Args;
using wallet::cli::Client;
using wallet::cli::CommandSpec;
using wallet::cli::Context;
using wallet::cli::Fail;
using wallet::cli::OptionKind;
using wallet::cli::ParseUnsigned;
using wallet::cli::PrintJson;
using wallet::cli::SecondsOption;
using wallet::cli::UnlockKeyFile;
using wallet::cli::Usage;

// Longest --rpc URL and --vltd path taken.
constexpr size_t kMaxUrlBytes = 2048;
constexpr size_t kMaxPathBytes = 4096;

// A whole-number option in [1, max], or the fallback when absent.
std::optional<uint64_t> CountOption(const Args& args, std::string_view name, uint64_t fallback,
                                    uint64_t max) {
  auto text = args.Get(name);
  // An absent option gives the fallback unchecked, so nullopt always means the option was given
  // with a bad value. With max 256, "0" and "257" give nullopt and "256" passes.
  if (!text) return fallback;
  auto v = ParseUnsigned(*text);
  if (!v || *v == 0 || *v > max) return std::nullopt;
  return v;
}

// "ml-dsa-44", "ed25519,ml-dsa-44": key types in the order keys take them,
// each once.
Result<std::vector<uint8_t>> KeyTypes(std::string_view text) {
  std::vector<uint8_t> types;
  while (true) {
    // One name is taken per pass. For "ed25519,ml-dsa-44" the comma is at 7, so the first pass
    // reads 7 characters and drops 8; the second finds no comma, and substr with npos takes the
    // whole rest. An empty piece, as after a trailing comma, still goes to the parser as empty
    // text.
    const size_t comma = text.find(',');
    Result<uint8_t> t = keys::ParseKeyTypeName(text.substr(0, comma));
    if (!t.ok()) return t.error();
    // A repeated name is dropped without an error, so "ed25519,ed25519" gives one entry and
    // repeats cannot weight the mix.
    if (std::find(types.begin(), types.end(), *t) == types.end()) types.push_back(*t);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return types;
}

// "MIN:MAX" in coins: the range each transfer's fee is drawn from.
Result<std::pair<uint64_t, uint64_t>> FeeSpread(std::string_view text) {
  // Splits at the first colon; a second one stays in the MAX text and is left to ParseAmount.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Error("--fee-spread must be MIN:MAX in coins");
  Result<uint64_t> low = ledger::ParseAmount(text.substr(0, colon));
  if (!low.ok()) return Wrap("--fee-spread MIN", low.error());
  Result<uint64_t> high = ledger::ParseAmount(text.substr(colon + 1));
  if (!high.ok()) return Wrap("--fee-spread MAX", high.error());
  // Equal bounds pass, which gives every transfer the same fee. This test comes before the cap
  // because, once MIN is known not to exceed MAX, checking MAX alone bounds both.
  if (*low > *high) return Error("--fee-spread: MIN is above MAX");
  if (*high > kBenchMaxFee) {
    return Errorf("--fee-spread: MAX is above {} coins a transfer", ledger::FormatAmount(kBenchMaxFee));
  }
  return std::pair{*low, *high};
}

// Turns the command line into BenchOptions, runs the bench and prints its report. Bad options end
// in Usage, while failures of the key, the node program or the run end in Fail. The option checks
// shared by both modes come first, then --rpc decides between loading a running node and starting
// one, since each mode refuses the other's options.
int Bench(Context& ctx) {
  BenchOptions options;
  struct Count {
    std::string_view name;
    uint64_t* field;
    uint64_t max;
  };
  // Each row ties an option to its field in BenchOptions. The field's present value is passed as
  // the fallback, so an absent option writes the default back and the defaults live in
  // BenchOptions alone.
  for (const Count& c : {Count{"keys", &options.keys, kBenchMaxKeys},
                         Count{"transactions", &options.transactions, kBenchMaxTransactions},
                         Count{"connections", &options.connections, kBenchMaxConnections},
                         Count{"block-time", &options.blockTime, kBenchMaxBlockTime}}) {
    auto v = CountOption(ctx.args, c.name, *c.field, c.max);
    if (!v) return Usage(ctx, fmt::format("--{} must be 1 to {}", c.name, c.max));
    *c.field = *v;
  }
  // The field stays empty unless the option is given, which leaves the cap to the node. The Has
  // test makes the fallback of 0 a mere filler.
  if (ctx.args.Has("block-transactions")) {
    auto v = CountOption(ctx.args, "block-transactions", 0, kBenchMaxBlockTransactions);
    if (!v) {
      return Usage(ctx, fmt::format("--block-transactions must be 1 to {}", kBenchMaxBlockTransactions));
    }
    options.blockTransactions = *v;
  }
  auto duration = SecondsOption(ctx.args, "duration", options.duration);
  if (!duration) return Usage(ctx, "--duration must be 1 to 86400 seconds");
  options.duration = *duration;
  if (auto types = ctx.args.Get("type")) {
    if (types->size() > 64) return Usage(ctx, "--type is too long");
    Result<std::vector<uint8_t>> parsed = KeyTypes(*types);
    if (!parsed.ok()) return Usage(ctx, parsed.error().message());
    options.keyTypes = std::move(*parsed);
  }
  if (auto spread = ctx.args.Get("fee-spread")) {
    Result<std::pair<uint64_t, uint64_t>> parsed = FeeSpread(*spread);
    if (!parsed.ok()) return Usage(ctx, parsed.error().message());
    options.feeSpread = *parsed;
  }
  options.rpcTimeout = ctx.rpcTimeout;

  // Declared outside the branch because options.fundingKey is a plain pointer to it: the key has
  // to live until RunBench returns. It stays empty when the bench starts its own node.
  std::optional<keys::Key> fundingKey;
  if (ctx.args.Has("rpc")) {
    // Presence is tested with Has, not by value: options.blockTime already holds 1 by default, so
    // the field cannot tell whether the user typed the option.
    for (std::string_view own : {"block-time", "block-transactions", "vltd"}) {
      if (ctx.args.Has(own)) {
        return Usage(ctx, fmt::format("--{} applies only to the node vlt bench starts, not with --rpc",
                                      own));
      }
    }
    if (ctx.rpcUrl.size() > kMaxUrlBytes) {
      return Usage(ctx, fmt::format("--rpc is longer than {} bytes", kMaxUrlBytes));
    }
    // The client is built just to turn its error into a usage message and is dropped right away;
    // RunBench gets the URL through options.rpcUrl.
    if (auto client = Client(ctx); !client.ok()) return Usage(ctx, client.error().message());
    auto keyPath = ctx.args.Get("key");
    if (!keyPath) return Usage(ctx, "--key FILE is required with --rpc: a key of that node with funds for the run");
    options.rpcUrl = ctx.rpcUrl;
    // Unlocking comes after the URL and --key checks, so a mistake in those is reported before the
    // key file is touched.
    Result<keys::Key> key = UnlockKeyFile(ctx, *keyPath);
    if (!key.ok()) return Fail(ctx, key.error());
    fundingKey.emplace(std::move(*key));
    // The address is taken after emplace, when the optional holds the key; replacing or resetting
    // fundingKey later would leave this pointer dangling.
    options.fundingKey = &*fundingKey;
  } else {
    // These would have no effect on a node the bench starts, so they are refused instead of being
    // silently ignored.
    for (std::string_view remoteOnly : {"key", "passphrase-file"}) {
      if (ctx.args.Has(remoteOnly)) {
        return Usage(ctx, fmt::format("--{} applies only with --rpc", remoteOnly));
      }
    }
    // A path given by the user wins over the search and is checked here just for being non-empty
    // and within the length limit. FindVltd is asked when the option is absent.
    if (auto vltd = ctx.args.Get("vltd")) {
      if (vltd->empty() || vltd->size() > kMaxPathBytes) return Usage(ctx, "bad --vltd path");
      options.vltd = *vltd;
    } else if (auto found = LocalNode::FindVltd()) {
      options.vltd = *found;
    } else {
      return Fail(ctx, Error("cannot find vltd beside vlt: name it with --vltd FILE, or load a "
                             "running node with --rpc URL --key FILE"));
    }
  }
  // A progress bar only where a person watches it.
  options.progress = &ctx.err == &std::cerr && ::isatty(STDERR_FILENO) == 1;

  Result<BenchReport> report = RunBench(options, ctx.err);
  if (!report.ok()) return Fail(ctx, report.error());
  if (ctx.json) {
    PrintJson(ctx.out, BenchJson(*report));
  } else {
    PrintBenchTable(ctx.out, *report);
  }
  // Checked after printing, so an interrupted run still shows the figures it gathered but ends
  // through Fail instead of returning kExitOk.
  if (report->interrupted) return Fail(ctx, Error("interrupted"));
  return kExitOk;
}

}  // namespace

// The option names here have to match the strings Bench looks up. The ranges and defaults in the
// help texts are written out by hand, such as "1 to 10000" for kBenchMaxKeys and "100" for
// BenchOptions::keys, so a change to a constant or default needs the same change here.
std::vector<CommandSpec> BenchCommands() {
  return {
      {{"bench"},
       {},
       {"keys", "transactions", "connections", "block-time", "block-transactions", "type",
        "duration", "fee-spread", "vltd", "key", "passphrase-file"},
       "[--rpc URL --key FILE] [--keys N] [--transactions M] [--connections K] [--block-time S] "
       "[--block-transactions N] [--type TYPE[,TYPE]] [--duration SECONDS] [--fee-spread MIN:MAX] "
       "[--json]",
       "load a node with pre-signed transfers; print submitted, accepted and confirmed per second, "
       "latency and refusals",
       Bench,
       0,
       {
           {"rpc", OptionKind::Value, "URL", "load this running node instead of starting one",
            "start one"},
           {"json", OptionKind::Flag, "", "print the figures as one JSON object instead of the table",
            ""},
           {"keys", OptionKind::Value, "N", "keys that sign the transfers (1 to 10000)", "100"},
           {"transactions", OptionKind::Value, "M", "transfers to sign and submit (1 to 100000)",
            "1000"},
           {"connections", OptionKind::Value, "K", "keep-alive HTTP connections (1 to 256)", "16"},
           {"block-time", OptionKind::Value, "S", "block time of the node it starts (1 to 3600)",
            "1"},
           {"block-transactions", OptionKind::Value, "N",
            "the most transactions a block of the node it starts may carry", "the node's"},
           {"type", OptionKind::Value, "TYPE[,TYPE]",
            "key types, taken in turn: ml-dsa-44, ed25519", "ml-dsa-44"},
           {"duration", OptionKind::Value, "SECONDS",
            "time limit from the first submission (1 to 86400)", "300"},
           {"fee-spread", OptionKind::Value, "MIN:MAX",
            "fees drawn evenly from MIN to MAX coins a transfer; the report adds confirm times per "
            "fee quartile",
            "no fees"},
           {"vltd", OptionKind::Value, "FILE", "the node program to start", "vltd beside vlt"},
           {"key", OptionKind::Value, "FILE", "with --rpc: a key of that node with funds for the run",
            ""},
       }},
  };
}

}  // namespace vlt::loadgen
