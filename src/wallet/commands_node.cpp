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
  return PrintPeers(*client, ctx.json, UnixNow(), ctx.out, ctx.err, ctx.args.Has("banned"));
}

}  // namespace

std::vector<CommandSpec> NodeCommands() {
  return {
      {{"status"}, {}, {}, "",
       "one-screen summary of the node: height, tip and its age, mempool, peers, mining, health",
       StatusCmd},
      {{"peers"}, {}, {"banned"}, "[--banned]",
       "the node's peers: address, direction, height, last seen, bytes; or the banned addresses",
       PeersCmd, 0,
       {{"banned", OptionKind::Flag, "", "the addresses the node refuses for now, and why", ""}}},
  };
}

}  // namespace vlt::wallet::cli
