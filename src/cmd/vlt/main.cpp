// vlt: the command-line wallet and client of a vltd node.

#include "wallet/commands.h"

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // A node that closes the connection early must not kill the wallet.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  const int code = vlt::wallet::Run(args, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
