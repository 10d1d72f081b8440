/*
 * Checks how the node's command line becomes options and how those options then change a loaded
 * configuration. Table rows hold the arguments without the program name; ParseAfterProgram puts it
 * in front and hands the list to ParseCommandLine, and the loops compare the outcome field by
 * field. An accepted line has to yield options, a refused one no options but an exit code and the
 * exact stderr text, which ends in the usage listing. The last test skips parsing and feeds
 * hand-built CommandLine values to node::ApplyCommandLine.
 */
#include "config/cli.h"

#include "cmd/vltd/node.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vlt::config {
namespace {

// Compared byte for byte with the result of Usage, and also the tail of the expected stderr in
// RefusedForms, so a new, renamed or reworded switch has to be entered here too. The switches
// stand in alphabetical order.
const std::string kUsage =
    "Usage of ./vltd:\n"
    "  -allow-unknown-keys\n"
    "    \tSkip configuration keys this version does not know\n"
    "  -backup string\n"
    "    \tWrite a backup of the stopped node's data directory into this new directory and exit\n"
    "  -config string\n"
    "    \tPath to configuration file (default \"config/dev.yaml\")\n"
    "  -data string\n"
    "    \tData directory (overrides config file)\n"
    "  -dev\n"
    "    \tEnable development mode (fast mining) (default true)\n"
    "  -export-genesis string\n"
    "    \tWrite block 0 of the data directory to this file (ledger JSON) and exit\n"
    "  -reindex\n"
    "    \tRebuild the transaction index from the stored blocks\n"
    "  -resync-from-height string\n"
    "    \tKeep the stored blocks up to this height, drop the rest and fetch it from peers\n"
    "  -verify-chain\n"
    "    \tCheck every stored block at start, not only the last ones\n"
    "  -version\n"
    "    \tPrint the version and exit\n";

TEST(CommandLineTest, UsageListing) {
  EXPECT_EQ(Usage("./vltd"), kUsage);
  // 23 characters are "Usage of " (9), the path (13) and the colon (1), so this checks only that
  // the program name is taken from the argument.
  EXPECT_EQ(Usage("/opt/bin/vltd").substr(0, 23), "Usage of /opt/bin/vltd:");
}

// The command line "./vltd" followed by `args`, parsed.
ParseOutcome ParseAfterProgram(const std::vector<std::string>& args) {
  // The parser expects the program name first, as in argv. It has to be "./vltd" here because
  // kUsage begins with that name.
  std::vector<std::string> all = {"./vltd"};
  all.insert(all.end(), args.begin(), args.end());
  return ParseCommandLine(all);
}

struct Accepted {
  std::string configPath;
  std::string dataDir;
  bool devMode;
};

TEST(CommandLineTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    Accepted want;
  };
  const std::string def = "config/dev.yaml";
  // A switch may have one dash or two, and a value may follow "=" or be the next argument. The
  // rows that set -dev to true start with -dev=false: true is also the default, so without it they
  // would pass even if the second switch were ignored.
  const Case cases[] = {
      {{}, {def, "", true}},
      {{"-config", "a.yaml"}, {"a.yaml", "", true}},
      {{"-config=a.yaml"}, {"a.yaml", "", true}},
      {{"--config=a.yaml", "--data", "/x"}, {"a.yaml", "/x", true}},
      {{"-config=a=b.yaml"}, {"a=b.yaml", "", true}},  // split at the first '='
      {{"-config", "-dev=false"}, {"-dev=false", "", true}},  // the next argument is the value
      {{"-config="}, {"", "", true}},
      {{"-data="}, {def, "", true}},
      {{"-config", "a", "-config", "b"}, {"b", "", true}},  // the last one wins
      {{"-dev"}, {def, "", true}},
      {{"-dev=false"}, {def, "", false}},
      {{"--dev=0"}, {def, "", false}},
      {{"-dev=f"}, {def, "", false}},
      {{"-dev=F"}, {def, "", false}},
      {{"-dev=FALSE"}, {def, "", false}},
      {{"-dev=False"}, {def, "", false}},
      {{"-dev=false", "-dev=T"}, {def, "", true}},
      {{"-dev=false", "-dev=TRUE"}, {def, "", true}},
      {{"-dev=false", "-dev=True"}, {def, "", true}},
      {{"-dev=false", "-dev=1"}, {def, "", true}},
      {{"-dev=false", "-dev=t"}, {def, "", true}},
      {{"-dev=false", "-dev"}, {def, "", true}},
      {{"-data", "/x", "--"}, {def, "/x", true}},  // a final "--" leaves nothing over
  };
  for (const Case& c : cases) {
    ParseOutcome got = ParseAfterProgram(c.args);
    std::string trace = ::testing::PrintToString(c.args);
    // This has to be an ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(got.options.has_value()) << trace << "\n" << got.stderrText;
    EXPECT_EQ(got.options->configPath, c.want.configPath) << trace;
    EXPECT_EQ(got.options->dataDir, c.want.dataDir) << trace;
    EXPECT_EQ(got.options->devMode, c.want.devMode) << trace;
  }
}

// Switches other than -dev start off and land in their own fields; whether
// -config was named is kept so the node can look for a system-wide file.
TEST(CommandLineTest, OtherSwitches) {
  struct Case {
    std::vector<std::string> args;
    bool allowUnknownKeys, version, configGiven;
  };
  // The empty row pins the defaults. In the last row the path given equals the default one and
  // still counts as given, so configGiven cannot be worked out by comparing configPath with the
  // default.
  const Case cases[] = {
      {{}, false, false, false},
      {{"-allow-unknown-keys"}, true, false, false},
      {{"--allow-unknown-keys=false", "-version"}, false, true, false},
      {{"-version=0", "-config", "x.yaml"}, false, false, true},
      {{"-config=config/dev.yaml"}, false, false, true},
  };
  for (const Case& c : cases) {
    ParseOutcome got = ParseAfterProgram(c.args);
    std::string trace = ::testing::PrintToString(c.args);
    ASSERT_TRUE(got.options.has_value()) << trace << "\n" << got.stderrText;
    EXPECT_EQ(got.options->allowUnknownKeys, c.allowUnknownKeys) << trace;
    EXPECT_EQ(got.options->version, c.version) << trace;
    EXPECT_EQ(got.options->configGiven, c.configGiven) << trace;
    // No row names -dev, so its default has to survive the other switches.
    EXPECT_TRUE(got.options->devMode) << trace;
  }
}

TEST(CommandLineTest, RefusedForms) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string firstLine;  // empty: the usage listing alone
  };
  // A request for help ends with code 0, the other refusals with 2. The first argument that stops
  // parsing decides: with "-h" before "-bogus" the help wins and the unknown switch goes
  // unreported. An undefined switch is named with one dash even if typed with two, as in
  // "--bogus=1", while the syntax error repeats the argument as typed.
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-h=1"}, 0, ""},
      {{"-data", "/x", "-h", "-bogus"}, 0, ""},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, 2, "flag provided but not defined: -bogus"},
      {{"-Dev"}, 2, "flag provided but not defined: -Dev"},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{"-dev", "-data"}, 2, "flag needs an argument: -data"},
      {{"-dev=maybe"}, 2,
       "invalid boolean value \"maybe\" for -dev: want 1, 0, t, f, true or false"},
      {{"-dev="}, 2, "invalid boolean value \"\" for -dev: want 1, 0, t, f, true or false"},
      {{"-dev=yes"}, 2, "invalid boolean value \"yes\" for -dev: want 1, 0, t, f, true or false"},
      {{"-dev=a\"b\n\x01"}, 2,
       "invalid boolean value \"a\\\"b\\n\\x01\" for -dev: want 1, 0, t, f, true or false"},
      {{"---dev"}, 2, "bad flag syntax: ---dev"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      // The node takes no operands. A word after a switch written without
      // "=" was meant as its value, which the switch never takes apart.
      {{"-dev", "false"}, 2,
       "unexpected argument \"false\"; boolean flags are written -dev=false"},
      {{"-dev", "false", "-data", "/x"}, 2,
       "unexpected argument \"false\"; boolean flags are written -dev=false"},
      {{"--reindex", "yes"}, 2,
       "unexpected argument \"yes\"; boolean flags are written -reindex=yes"},
      {{"-dev=false", "true"}, 2, "unexpected argument \"true\""},
      {{"-data", "/x", "run"}, 2, "unexpected argument \"run\""},
      {{"run", "-data", "/x"}, 2, "unexpected argument \"run\""},
      {{"-dev", "-"}, 2, "unexpected argument \"-\""},  // a lone dash is an operand
      {{"-dev", "--", "false"}, 2, "unexpected argument \"false\""},
      {{"--", "-dev=false"}, 2, "unexpected argument \"-dev=false\""},
  };
  for (const Case& c : cases) {
    ParseOutcome got = ParseAfterProgram(c.args);
    std::string trace = ::testing::PrintToString(c.args);
    EXPECT_FALSE(got.options.has_value()) << trace;
    EXPECT_EQ(got.exitCode, c.exitCode) << trace;
    // Without a first line there is no leading line break either; stderr then begins directly with
    // the listing.
    std::string want = c.firstLine.empty() ? kUsage : c.firstLine + "\n" + kUsage;
    EXPECT_EQ(got.stderrText, want) << trace;
  }
}

TEST(CommandLineTest, ArgvForm) {
  // The array ends in a null pointer, as the one main receives does, and the count leaves it out:
  // 3 for three strings.
  const char* argv[] = {"vltd", "-data", "/srv", nullptr};
  ParseOutcome got = ParseCommandLine(3, argv);
  ASSERT_TRUE(got.options.has_value());
  EXPECT_EQ(got.options->dataDir, "/srv");
  const char* help[] = {"/usr/bin/vltd", "-h", nullptr};
  EXPECT_EQ(ParseCommandLine(2, help).stderrText.substr(0, 23), "Usage of /usr/bin/vltd:");
}

TEST(CommandLineTest, OverridesAfterLoading) {
  struct Case {
    CommandLine cl;
    std::string dataDir;
    std::string network;
    int64_t blockTime;
  };
  // Network and BlockTime start at values other than those of development mode, so each row shows
  // whether they were replaced.
  Config loaded;
  loaded.DataDir = "/from/file";
  loaded.Network = "mainnet";
  loaded.BlockTime = 30;
  // Two independent effects are crossed here. A non-empty dataDir replaces the loaded one, and
  // devMode sets the network to "development" and the block time to 5. With neither, "/from/file",
  // "mainnet" and 30 stay as loaded.
  const Case cases[] = {
      {{.configPath = "c.yaml", .dataDir = "", .devMode = true}, "/from/file", "development", 5},
      {{.configPath = "c.yaml", .dataDir = "/x", .devMode = true}, "/x", "development", 5},
      {{.configPath = "c.yaml", .dataDir = "", .devMode = false}, "/from/file", "mainnet", 30},
      {{.configPath = "c.yaml", .dataDir = "/x", .devMode = false}, "/x", "mainnet", 30},
  };
  for (const Case& c : cases) {
    // Each row works on its own copy; otherwise the third row would find the "development" and 5
    // left by the second.
    Config cfg = loaded;
    node::ApplyCommandLine(cfg, c.cl);
    EXPECT_EQ(cfg.DataDir, c.dataDir);
    EXPECT_EQ(cfg.Network, c.network);
    EXPECT_EQ(cfg.BlockTime, c.blockTime);
    EXPECT_EQ(cfg.RPCPort, loaded.RPCPort);  // nothing else changes
  }
}

}  // namespace
}  // namespace vlt::config
