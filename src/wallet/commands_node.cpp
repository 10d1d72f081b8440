// vlt status, vlt peers: the commands that ask a node about itself. They
// make the calls and report a node that cannot be reached or refuses
// ("vlt: <reason>", exit 1); node_print.cpp prints the answers.

#include "base/clock.h"
#include "json/writer.h"
#include "wallet/cli.h"
#include "wallet/commands.h"
#include "wallet/node_print.h"

#include <string_view>
#include <utility>

namespace vlt::wallet::cli {

namespace {

int StatusCmd(Context& ctx) {
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  NodeStatusAnswers answers;
  const std::pair<std::string_view, json::Value*> calls[] = {
      {"chain_getNetworkInfo", &answers.info},
      {"system_health", &answers.health},
      {"system_mining", &answers.mining}};
  for (const auto& [method, answer] : calls) {
    Result<json::Value> r = client->Call(method);
    if (!r.ok()) return Fail(ctx, r.error());
    *answer = std::move(*r);
  }
  answers.tip = "-";
  const json::Value* height = answers.info.Find("height");
  if (height != nullptr && height->is_number()) {
    Result<json::Value> block = client->Call("chain_getBlock", "[" + json::Encode(*height) + "]");
    if (!block.ok()) return Fail(ctx, block.error());
    answers.tip = Text(*block, "hash");
  }
  PrintNodeStatus(answers, ctx.json, ctx.out);
  return kExitOk;
}

int PeersCmd(Context& ctx) {
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  Result<json::Value> peers = client->Call("system_peers");
  if (!peers.ok()) return Fail(ctx, peers.error());
  PrintPeers(*peers, ctx.json, UnixNow(), ctx.out);
  return kExitOk;
}

}  // namespace

std::vector<CommandSpec> NodeCommands() {
  return {
      {{"status"}, {}, {}, "",
       "one-screen summary of the node: height, tip and its age, mempool, peers, mining, health",
       StatusCmd},
      {{"peers"}, {}, {}, "", "the node's peers: address, direction, height, last seen, bytes",
       PeersCmd},
  };
}

}  // namespace vlt::wallet::cli
