// vlt status, vlt peers: what the node says about itself (the printing is
// in node_commands.cpp).

#include "wallet/cli.h"
#include "wallet/node_commands.h"

namespace vlt::wallet::cli {

namespace {

int StatusCmd(Context& ctx) {
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  return PrintNodeStatus(*client, ctx.json, ctx.out, ctx.err);
}

int PeersCmd(Context& ctx) {
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  return PrintPeers(*client, ctx.json, UnixNow(), ctx.out, ctx.err);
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
