// `vlt bench` in-process: the runs it refuses before starting anything, and
// its help.

#include "loadgen/bench_command.h"

#include "wallet/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vlt::loadgen {
namespace {

using ::testing::HasSubstr;
using wallet::kExitFailed;
using wallet::kExitUsage;

// Exit code and both streams of one run. The streams are kept apart so that a test can require a
// refusal to write to err and leave out empty.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// The table the vlt program runs: the wallet's commands, then bench.
Outcome RunVlt(std::vector<std::string> args) {
  std::vector<wallet::cli::CommandSpec> commands = wallet::WalletCommands();
  // Bench's specs are moved behind the wallet's, so one Run call looks up both kinds in a single
  // table, as the program does.
  for (wallet::cli::CommandSpec& c : BenchCommands()) commands.push_back(std::move(c));
  std::ostringstream out;
  std::ostringstream err;
  // The args start at the command name, without a program name in front.
  const int code = wallet::Run(commands, args, out, err);
  return {code, out.str(), err.str()};
}

TEST(BenchCommandTest, RefusesBadRunsBeforeStartingAnything) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"bench", "--keys", "0"}, "--keys must be 1 to 10000"},
      {{"bench", "--keys", "10001"}, "--keys must be 1 to 10000"},
      {{"bench", "--transactions", "100001"}, "--transactions must be 1 to 100000"},
      {{"bench", "--transactions", "-5"}, "--transactions must be 1 to 100000"},
      {{"bench", "--connections", "257"}, "--connections must be 1 to 256"},
      {{"bench", "--block-time", "0"}, "--block-time must be 1 to 3600"},
      {{"bench", "--block-transactions", "x"}, "--block-transactions must be 1 to 1000000"},
      {{"bench", "--duration", "0"}, "--duration must be 1 to 86400 seconds"},
      {{"bench", "--type", "ml-dsa-44,rsa"}, "unknown key type \"rsa\""},
      {{"bench", "--type", std::string(100, 'a')}, "--type is too long"},
      {{"bench", "--key", "k"}, "--key applies only with --rpc"},
      {{"bench", "--rpc", "http://127.0.0.1:1", "--block-time", "2", "--key", "k"},
       "--block-time applies only to the node vlt bench starts"},
      {{"bench", "--rpc", "http://127.0.0.1:1", "--block-transactions", "9", "--key", "k"},
       "--block-transactions applies only to the node vlt bench starts"},
      {{"bench", "--rpc", "http://127.0.0.1:1"}, "--key FILE is required with --rpc"},
      {{"bench", "--rpc", "ftp://x"}, "only http:// is supported"},
      {{"bench", "--rpc", "http://" + std::string(3000, 'h') + ":1", "--key", "k"},
       "--rpc is longer than 2048 bytes"},
      {{"bench", "--vltd", ""}, "bad --vltd path"},
      {{"bench", "--fee-spread", "0.1"}, "--fee-spread must be MIN:MAX in coins"},
      {{"bench", "--fee-spread", "0.2:0.1"}, "--fee-spread: MIN is above MAX"},
      {{"bench", "--fee-spread", "0:1.5"}, "--fee-spread: MAX is above 1.00000000 coins"},
      {{"bench", "--fee-spread", "x:1"}, "--fee-spread MIN: "},
      {{"bench", "extra"}, "unexpected argument \"extra\""},
  };
  for (const auto& [args, err] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome o = RunVlt(args);
    // The usage code, not kExitFailed, shows that the arguments themselves were turned down.
    EXPECT_EQ(o.code, kExitUsage) << o.err;
    EXPECT_THAT(o.err, HasSubstr(err));
    // Scripts read standard output, so a refused run must leave nothing there.
    EXPECT_EQ(o.out, "");
  }
  // A node program that is not there is a failed run, said plainly.
  Outcome missing = RunVlt({"bench", "--vltd", "/nonexistent/vltd", "--transactions", "1"});
  // These arguments are valid, so the run gets as far as launching the node and ends with the
  // other exit code.
  EXPECT_EQ(missing.code, kExitFailed);
  EXPECT_THAT(missing.err, HasSubstr("cannot run /nonexistent/vltd"));
  // Its help names what a run measures and where --rpc points.
  Outcome help = RunVlt({"bench", "--help"});
  // The two literals join into one help line. Its column spacing and default text are matched
  // exactly, so realigning the help means changing this too.
  EXPECT_THAT(help.out, HasSubstr("  --rpc URL                load this running node instead of "
                                  "starting one (default start one)\n"));
  // The space after M keeps a longer placeholder from matching.
  EXPECT_THAT(help.out, HasSubstr("  --transactions M "));
}

}  // namespace
}  // namespace vlt::loadgen
