// vlt: the command-line wallet and client of a vltd node.

#include "base/version.h"
#include "loadgen/bench_command.h"
#include "wallet/commands.h"

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // A node that closes the connection early must not kill the wallet.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-version" || args[0] == "version")) {
    std::cout << "vlt " << vlt::Version() << " (commit " << vlt::Commit() << ")\n";
    return 0;
  }
  // The wallet's commands, then `vlt bench` from the load generator: the
  // wallet library itself never links the code that starts a node.
  std::vector<vlt::wallet::cli::CommandSpec> commands = vlt::wallet::WalletCommands();
  for (vlt::wallet::cli::CommandSpec& c : vlt::loadgen::BenchCommands()) commands.push_back(std::move(c));
  const int code = vlt::wallet::Run(commands, args, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
