// Start-up of the real vltd: command line, logger set-up, configuration
// loading, banner and start-up line, and the signal-started shutdown.

#include "common/chain_setup.h"
#include "common/process.h"
#include "common/test_node.h"
#include "config/cli.h"
#include "keys/keyfile.h"
#include "keys/passphrase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace vlt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::RunProcess;
using testutil::RunResult;
using testutil::SplitLines;
using testutil::TempDir;
using testutil::TestNode;
using testutil::VltdPath;

// Matches the start of a development log line up to and including the tab before the level, so a
// pattern appended to it begins at the level, as in "INFO\t". The zone may be Z or a numeric
// offset such as +0100.
const std::string kDevPrefix =
    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{4})\t)";

// regex_match must consume the whole string, so stray text before or after the expected line fails
// the check; a search would let it through. The version test relies on this to prove that the
// output is one line and nothing more.
bool Matches(const std::string& line, const std::string& pattern) {
  return std::regex_match(line, std::regex(pattern));
}

// `text` as a regular expression that matches exactly it.
std::string Literal(const std::string& text) {
  // The characters with a meaning in the default ECMAScript grammar. The expression is static, so
  // it is compiled on the first call only.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  // In the replacement, $& stands for the matched character and the backslash before it is plain
  // text, so "a.b" becomes "a\.b".
  return std::regex_replace(text, special, R"(\$&)");
}

// The system configuration file a node started by the harness looks for.
std::string HarnessSystemConfig() {
  // This is a plain path, so it has to go through Literal before it is joined to a pattern;
  // otherwise its dots would match any character.
  return (testutil::SystemConfigDirForTests() / "vltd.yaml").string();
}

// Mistakes of the operator's end the node with status 1 and exactly one line
// that says what to fix: no call stack, no banner, nothing logged before it,
// and nothing written to the data directory (no store, no vltd.pid).
TEST(NodeStartTest, StartUpErrorsAreOneLineAndWriteNothing) {
  // A port held by a listening socket of this test process.
  testutil::LoopbackListener held;
  // The listener lives until the end of the test, so its port stays taken for both port cases in
  // the table.
  ASSERT_TRUE(held.ok());
  const std::string heldPort = std::to_string(held.port());
  // Producer key files: producer 0 of a list of one, a cheap scrypt cost.
  TempDir keys;
  const std::string keyPath = (keys.path() / "producer.key").string();
  // The cost is N = 1 << 10 = 1024 with r = 8 and p = 1, which needs about 128 * 1024 * 8 bytes =
  // 1 MiB per derivation. The passphrase has to equal the text of producer.pass below without its
  // newline, or the key could not be opened with that file.
  ASSERT_TRUE(keys::WriteKeyFile(keyPath, testutil::ProducerKey(41),
                                   keys::Passphrase("correct horse"),
                                   keys::ScryptParams{uint64_t{1} << 10, 8, 1})
                  .ok());
  const std::string openKeyPath = (keys.path() / "open.key").string();
  // A copy has the same key under the same passphrase, so the case that uses it, which also names
  // the right passphrase file, can fail only because of the mode set on the next line.
  std::filesystem::copy_file(keyPath, openKeyPath);
  ::chmod(openKeyPath.c_str(), 0644);
  const std::string passPath = keys.WriteFile("producer.pass", "correct horse\n").string();
  // Differs from producer.pass in its content only: both files get mode 0600, which leaves the
  // passphrase itself as the reason for the refusal.
  const std::string wrongPassPath = keys.WriteFile("wrong.pass", "battery staple\n").string();
  ::chmod(passPath.c_str(), 0600);
  ::chmod(wrongPassPath.c_str(), 0600);
  // The list entry comes from the same number, 41, as the key file, so the key belongs to the
  // listed producer and the cases built on this text get as far as the key file and passphrase
  // checks.
  const std::string producer = "producers:\n  - \"" + testutil::ProducerEntry(41) + "\"\n"
                               "auto_mine: true\n";

  // One mistake and the line it must produce. The arguments name node.yaml only where configFile
  // has content.
  struct Case {
    const char* name;
    std::string configFile;  // written as node.yaml unless empty
    std::vector<std::string> args;
    std::string line;  // regular expression for the one line on standard error
  };
  // Accepts any source file under vltd/ and any line number, so moving code around in the node
  // does not break the table, while the level and message stay fixed.
  const std::string fatal = kDevPrefix + R"(FATAL\tvltd/[a-z_]+\.cpp:\d+\t)";
  const std::string base = "data_dir: data\nrpc_host: 127.0.0.1\n";
  const std::vector<std::string> run = {"-config", "node.yaml"};
  // Two forms in the patterns are easy to break. Quotes inside an error value are escaped in the
  // log, so \\" in a raw string matches a backslash and a quote. Patterns that contain )"
  // themselves need the R"re( delimiter, because a plain raw string would end there. The P2P case
  // also picks a free RPC port, so that the P2P port is the one that conflicts.
  const Case cases[] = {
      {"no config anywhere", "", {},
       R"(vltd: no configuration file: config/dev\.yaml does not exist and neither does )" +
           Literal(HarnessSystemConfig()) + "; name one with -config FILE"},
      {"named config missing", "", {"-config", "none.yaml"},
       fatal + R"(Failed to load config\t\{"error": "failed to read config file: open none\.yaml: )"
               R"(No such file or directory"\})"},
      {"unknown key", base + "auto_mien: true\n", run,
       fatal + R"(Failed to load config\t\{"error": "failed to parse config: line 3, column 1: )"
               R"(unknown key auto_mien; did you mean auto_mine\?"\})"},
      {"wrong type", base + "block_time: soon\n", run,
       fatal + R"(Failed to load config\t\{"error": "failed to parse config: line 3, column 13: )"
               R"(block_time: cannot use \\"soon\\" as an integer"\})"},
      {"bad miner address", base + "auto_mine: true\nminer_address: vlt1nobody\n", run,
       fatal + R"(Invalid miner_address\t\{"error": "miner_address \\"vlt1nobody\\": .+"\})"},
      {"producer key readable by others",
       base + producer + "producer_key: " + openKeyPath + "\nproducer_key_passphrase_file: " +
           passPath + "\n",
       run,
       fatal + R"(Invalid producer key\t\{"error": "producer key file .*open\.key is accessible )"
               R"(by group or others \(mode 0644\); make it private with chmod 600"\})"},
      {"wrong passphrase",
       base + producer + "producer_key: " + keyPath + "\nproducer_key_passphrase_file: " +
           wrongPassPath + "\n",
       run, fatal + R"(Invalid producer key\t\{"error": ".*wrong passphrase.*"\})"},
      {"no passphrase", base + producer + "producer_key: " + keyPath + "\n", run,
       fatal + R"(Invalid producer key\t\{"error": "producer_key needs a passphrase: )"
               R"(set producer_key_passphrase_file or VLTD_PRODUCER_PASSPHRASE"\})"},
      {"genesis file missing", base + "genesis_file: none.json\n", run,
       fatal + R"(Invalid genesis_file\t\{"error": ".*none\.json.*"\})"},
      {"genesis export paying no one", base, {"-config", "node.yaml", "-export-genesis", "g.json"},
       fatal + R"(Cannot export genesis block\t\{"error": "miner_address is empty: the genesis )"
               R"(reward would be paid to no one; set miner_address \(or producer_key\) to a key )"
               R"(you hold"\})"},
      {"rpc port taken", base + "rpc_port: " + heldPort + "\n", run,
       fatal + R"(RPC port unavailable\t\{"error": "cannot listen on 127\.0\.0\.1:)" + heldPort +
           R"re(: Address already in use \(held by pid \d+, [^)]+\)"\})re"},
      {"p2p port taken",
       base + "rpc_port: " + std::to_string(testutil::PickFreePort()) +
           "\np2p_enabled: true\np2p_host: 127.0.0.1\np2p_port: " + heldPort + "\n",
       run,
       fatal + R"(P2P port unavailable\t\{"error": "cannot listen on 127\.0\.0\.1:)" + heldPort +
           R"re(: Address already in use \(held by pid \d+, [^)]+\)"\})re"},
  };
  // The cases share the held port and the key files but no working directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so nothing written by one node can satisfy or spoil the
    // existence checks of the next.
    TempDir dir;
    if (!c.configFile.empty()) dir.WriteFile("node.yaml", c.configFile);
    // The passphrase variable is set to nothing for the child, so a value in the environment of
    // whoever runs the tests cannot supply what the "no passphrase" case expects to be absent.
    RunResult r = RunProcess(VltdPath(), {.args = c.args,
                                          .cwd = dir.path(),
                                          .env = {"VLTD_PRODUCER_PASSPHRASE="}});
    EXPECT_TRUE(r.status.ExitedWith(1)) << r.status.ToString() << "\n" << r.err;
    std::vector<std::string> lines = SplitLines(r.err);
    // Fatal, because lines[0] is read next and would be out of range on empty output. It ends the
    // whole test, so the remaining cases do not run after it.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(Matches(lines[0], c.line)) << lines[0];
    EXPECT_EQ(r.out, "");  // no banner
    // data_dir is the relative path "data", which resolves against the working directory given to
    // the child, hence the lookup under dir.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data")) << "data directory written";
    // Only the export case names g.json; the refusal must come before the export file is created.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "g.json"));
  }
}

// A second node on a data directory in use says so in one line, before the
// banner, and leaves the directory as the first node keeps it.
TEST(NodeStartTest, DataDirectoryInUseIsOneLineAndTouchesNothing) {
  TestNode first;
  ASSERT_TRUE(first.Start()) << first.Stderr();
  // Directory iteration has no defined order, so the names are sorted to make two listings
  // comparable. It lists the top level only and does not look at contents; readPid covers the one
  // file whose content matters here.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(first.dataDir())) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // A file that cannot be opened reads as an empty string, so the check for emptiness below
  // catches a missing pid file as well as an empty one.
  auto readPid = [&] {
    std::ifstream in(first.dataDir() / "vltd.pid");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Both snapshots have to be taken after Start() has returned and before the second node runs;
  // they are the state the second node must leave alone.
  const std::vector<std::string> before = names();
  const std::string pidBefore = readPid();
  ASSERT_FALSE(pidBefore.empty());

  TempDir dir;
  // The second node gets a free RPC port of its own, so the data directory is the only thing the
  // two nodes compete for.
  dir.WriteFile("node.yaml", "data_dir: " + first.dataDir().string() +
                                 "\nrpc_host: 127.0.0.1\nrpc_port: " +
                                 std::to_string(testutil::PickFreePort()) + "\n");
  RunResult r = RunProcess(VltdPath(), {.args = {"-config", "node.yaml"}, .cwd = dir.path()});
  EXPECT_TRUE(r.status.ExitedWith(1)) << r.status.ToString() << "\n" << r.err;
  std::vector<std::string> lines = SplitLines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(Matches(lines[0], kDevPrefix +
                                    R"(FATAL\tvltd/[a-z_]+\.cpp:\d+\tCannot use data directory\t)"
                                    R"(\{"error": "data directory .* is in use by another node )"
                                    R"re(\(pid \d+\)"\})re"))
      << lines[0];
  EXPECT_EQ(r.out, "");
  // The same names mean that nothing was added or removed, and the same pid text means that the
  // second process did not put its own number in place of the first one's.
  EXPECT_EQ(names(), before);
  EXPECT_EQ(readPid(), pidBefore);
  EXPECT_TRUE(first.Running());
}

// With -dev=false the same kinds of start-up failure come as a single JSON object instead of
// tab-separated text. Neither case writes a configuration file, since a missing one is the failure
// itself.
TEST(NodeStartTest, ProductionFatalIsOneJSONLine) {
  // The timestamp is a number with an optional fraction, and the caller must be node.cpp. The
  // pattern ends after the comma, so each case goes on with the "msg" field.
  const std::string entry = R"(\{"level":"fatal","ts":\d+(\.\d+)?,"caller":"vltd/node\.cpp:\d+",)";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"named config missing", {"-dev=false", "-config", "none.yaml"},
       entry + R"("msg":"Failed to load config",)"
               R"("error":"failed to read config file: open none\.yaml: No such file or directory"\})"},
      {"no config anywhere", {"-dev=false"},
       entry + R"("msg":"no configuration file","error":"config/dev\.yaml does not exist and )"
               R"(neither does )" + Literal(HarnessSystemConfig()) +
           R"(; name one with -config FILE"\})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunResult r = RunProcess(VltdPath(), {.args = c.args, .cwd = dir.path()});
    EXPECT_TRUE(r.status.ExitedWith(1)) << r.status.ToString();
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = SplitLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(Matches(lines[0], c.line)) << lines[0];
  }
}

// Without -config and config/dev.yaml the node loads the vltd.yaml of the
// system configuration directory, which VLTD_CONFIG_DIR names. (Every node
// the harness starts gets an empty one, so none ever reads a file a package
// installed on this machine.)
TEST(NodeStartTest, SystemConfigDirectoryComesFromTheEnvironment) {
  TempDir dir;
  const uint16_t port = testutil::PickFreePort();
  // An absolute path, so where the data ends up does not depend on the working directory of the
  // node.
  const std::string data = (dir.path() / "data-from-system-config").string();
  dir.WriteFile("sysconf/vltd.yaml", "rpc_host: 127.0.0.1\nrpc_port: " + std::to_string(port) +
                                         "\ndata_dir: " + data + "\n");
  // Started directly and not through TestNode, because this test supplies its own VLTD_CONFIG_DIR.
  // The directory has no config/dev.yaml and no -config is passed, which leaves the system file as
  // the source of the settings.
  auto proc = testutil::Process::Start(
      VltdPath(), {.args = {"-dev=false"},
                   .cwd = dir.path(),
                   .env = {"VLTD_CONFIG_DIR=" + (dir.path() / "sysconf").string()}});
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  // Waiting for the ready line has to come first: the log entry and the data directory checked
  // below are only certain to exist once start-up is complete.
  ASSERT_TRUE((*proc)->WaitForStderr(TestNode::kReadyLine, testutil::kStartTimeout))
      << (*proc)->Stderr();
  EXPECT_THAT((*proc)->Stderr(), HasSubstr("\"dataDir\":\"" + data + "\""));
  EXPECT_TRUE(std::filesystem::exists(data));
  (*proc)->Signal(SIGTERM);
  EXPECT_TRUE((*proc)->WaitOrKill(testutil::kStopTimeout).ExitedWith(0)) << (*proc)->Stderr();
}

// Uses the default path config/dev.yaml and no arguments, so it covers a file the node finds by
// itself, where the table above names its file. Quoting does not help the value: "abc" is still no
// integer.
TEST(NodeStartTest, UnparsableConfigIsFatal) {
  TempDir dir;
  dir.WriteFile("config/dev.yaml", "block_time: \"abc\"\n");
  RunResult r = RunProcess(VltdPath(), {.cwd = dir.path()});
  EXPECT_TRUE(r.status.ExitedWith(1)) << r.status.ToString();
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("\tFailed to load config\t{\"error\": \"failed to parse config: "));
}

// Help ends with 0 and a bad command line with 2, which keeps both apart from the status 1 of
// configuration errors. In each case the text goes to standard error and standard output stays
// empty.
TEST(NodeStartTest, CommandLineErrorsAndHelp) {
  // The listing itself is checked byte for byte by the parser's own tests.
  const std::string usage = config::Usage("vltd");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"-h"}, 0, usage},
      {{"--help"}, 0, usage},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n" + usage},
      {{"-data"}, 2, "flag needs an argument: -data\n" + usage},
      {{"-dev=nope"}, 2,
       "invalid boolean value \"nope\" for -dev: want 1, 0, t, f, true or false\n" + usage},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // argv0 is fixed to "vltd" because the usage text carries the program name; with the full path
    // of the binary it would differ from config::Usage("vltd"), and the comparison is exact.
    RunResult r = RunProcess(VltdPath(), {.args = c.args, .cwd = dir.path(), .argv0 = "vltd"});
    EXPECT_TRUE(r.status.ExitedWith(c.code)) << r.status.ToString();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(NodeStartTest, VersionNamesTheCommit) {
  TempDir dir;
  RunResult r = RunProcess(VltdPath(), {.args = {"-version"}, .cwd = dir.path()});
  EXPECT_TRUE(r.status.ExitedWith(0)) << r.status.ToString();
  // The pattern includes the final newline, so the output must be this one line. "vltd 1.0.0-alpha
  // (commit unknown)" passes, and so do twelve hex digits with or without -dirty; a shorter hash
  // does not.
  EXPECT_TRUE(Matches(r.out, R"(vltd \d+\.\d+\.\d+(-[a-z]+)? \(commit ([0-9a-f]{12}(-dirty)?|unknown)\)\n)")) << r.out;
  EXPECT_EQ(r.err, "");
  RunResult w = RunProcess(testutil::VltPath(), {.args = {"--version"}, .cwd = dir.path()});
  EXPECT_TRUE(w.status.ExitedWith(0)) << w.status.ToString();
  EXPECT_TRUE(Matches(w.out, R"(vlt \d+\.\d+\.\d+(-[a-z]+)? \(commit ([0-9a-f]{12}(-dirty)?|unknown)\)\n)")) << w.out;
}

TEST(NodeStartTest, LoggerSetUpFailureExitsWithOne) {
  // Standard error closed: the logger cannot be built, so nothing else runs.
  RunResult r = RunProcess("/bin/sh", {.args = {"-c", "exec \"$0\" 2>&-", VltdPath()}});
  EXPECT_TRUE(r.status.ExitedWith(1)) << r.status.ToString();
  EXPECT_EQ(r.out, "");
}

// A node run with exactly `args` (the test writes the configuration they
// lead to), started and waiting for a signal.
std::unique_ptr<TestNode> StartNode(std::vector<std::string> args,
                                    const std::string& configPath,
                                    const std::function<std::string(uint16_t rpcPort)>& config) {
  // The order matters: the RPC port is known once the TestNode exists, the configuration needs
  // that port, and the file has to be in place before Start(). That is why the configuration comes
  // as a callback and not as text.
  auto node = std::make_unique<TestNode>(testutil::TestNodeOptions{.args = std::move(args)});
  node->dir().WriteFile(configPath, config(node->rpcPort()));
  if (!node->Start()) {
    // ASSERT macros work only in functions that return void, so the failure is recorded here and
    // null is returned. Callers must check for null before they use the node.
    ADD_FAILURE() << "node did not come up:\n" << node->Stderr();
    return nullptr;
  }
  return node;
}

TEST(NodeStartTest, DevelopmentStartUpLineAndBanner) {
  uint16_t port = 0;
  // The file asks for mainnet and 30 seconds so that the override shows: the start-up line below
  // must say "development". The callback runs inside StartNode, so port is set by the time the
  // call returns.
  auto node = StartNode({}, "config/dev.yaml", [&](uint16_t rpcPort) {
    port = rpcPort;
    return "network: mainnet\nblock_time: 30\nrpc_host: 127.0.0.1\nrpc_port: " +
           std::to_string(rpcPort) + "\n";
  });
  ASSERT_NE(node, nullptr);
  std::string out = node->Stdout();
  EXPECT_THAT(out, StartsWith("\n╔═"));
  EXPECT_THAT(out, HasSubstr("║  Version: 1.0.0-alpha"));
  std::vector<std::string> lines = SplitLines(node->Stderr());
  ASSERT_GE(lines.size(), 2u);
  // -dev forces the network and block time; the rest comes from the file
  // and its defaults.
  EXPECT_TRUE(Matches(lines[0], kDevPrefix +
                                    R"(INFO\tvltd/node\.cpp:\d+\tStarting Veltrune Blockchain Node\t)"
                                    R"(\{"network": "development", "dataDir": "\./data", )"
                                    R"("rpcAddr": "http://127\.0\.0\.1:)" +
                                    std::to_string(port) +
                                    R"(", "wsAddr": "ws://127\.0\.0\.1:)" + std::to_string(port) + R"(/ws"\})"))
      << lines[0];
  // A node without a peer network is on its own by choice: no warning.
  EXPECT_THAT(node->Stderr(), Not(HasSubstr("private chain")));
  testutil::ExitStatus status = node->StopWith({SIGTERM});
  EXPECT_TRUE(status.ExitedWith(0)) << status.ToString();
}

TEST(NodeStartTest, ProductionStartUpLineAndDataOverride) {
  TempDir other;
  // Lies outside the node's own directory and differs from the data_dir in the file, "from-file",
  // so the start-up line shows which of the two won.
  const std::string data = (other.path() / "other").string();
  uint16_t port = 0;
  auto node = StartNode({"-dev=false", "-config", "start.yaml", "-data", data}, "start.yaml",
                        [&](uint16_t rpcPort) {
                          port = rpcPort;
                          // rpc_host is left out on purpose for the expected line, which shows the
                          // default 0.0.0.0. P2P is on without boot_peers or genesis_file, the
                          // combination that brings the private chain warning checked at the end.
                          return "rpc_port: " + std::to_string(rpcPort) +
                                 "\ndata_dir: from-file\nauto_mine: true\nblock_time: 1\n"
                                 "p2p_enabled: true\np2p_host: 127.0.0.1\np2p_port: " +
                                 std::to_string(testutil::PickFreePort()) + "\n"
                                 "miner_address: " + std::string(testutil::kTestMinerAddress) + "\n";
                        });
  ASSERT_NE(node, nullptr);
  // The chain's own lines (here the mined block) come as JSON entries too.
  ASSERT_TRUE(node->WaitForLog("Block 1 added")) << node->Stderr();
  std::vector<std::string> lines = SplitLines(node->Stderr());
  ASSERT_GE(lines.size(), 1u);
  // No -dev: the file's empty network is logged as it is.
  EXPECT_TRUE(Matches(lines[0],
                      R"(\{"level":"info","ts":\d+(\.\d+)?,"caller":"vltd/node\.cpp:\d+",)"
                      R"("msg":"Starting Veltrune Blockchain Node","network":"","dataDir":")" +
                          data + R"(","rpcAddr":"http://0\.0\.0\.0:)" + std::to_string(port) +
                          R"(","wsAddr":"ws://0\.0\.0\.0:)" + std::to_string(port) + R"(/ws"\})"))
      << lines[0];
  // Standard error is read again after the stop, so the lines logged during shutdown go through
  // the same encoding check.
  testutil::ExitStatus status = node->StopWith({SIGINT});
  EXPECT_TRUE(status.ExitedWith(0)) << status.ToString();
  // One encoding on standard error, and no word of a mode that is off.
  for (const std::string& line : SplitLines(node->Stderr())) {
    EXPECT_THAT(line, StartsWith("{\"level\":\"")) << line;
  }
  EXPECT_THAT(node->Stderr(), Not(HasSubstr("dev mode")));
  EXPECT_THAT(node->Stderr(), HasSubstr("mining every 1 s"));
  // Listening on every interface with no allow-list is worth a warning, and
  // so is a chain that no other node shares.
  EXPECT_THAT(node->Stderr(), HasSubstr("\"level\":\"warn\""));
  // The loop skips lines without the phrase, so without this flag a log that lacks the warning
  // would pass unnoticed.
  bool privateChain = false;
  for (const std::string& line : SplitLines(node->Stderr())) {
    if (line.find("private chain") == std::string::npos) continue;
    privateChain = true;
    // The tail [,}].* accepts the end of the object or further fields after the message.
    EXPECT_TRUE(Matches(line, R"(\{"level":"warn",.*"msg":"No boot_peers and no genesis_file: this )"
                              R"(node starts a private chain of its own\. To join a network, list )"
                              R"(some of its nodes in boot_peers or set genesis_file to the )"
                              R"(network's genesis block"[,}].*)"))
        << line;
  }
  EXPECT_TRUE(privateChain) << node->Stderr();
}

// An option given with nothing after the equals sign must not replace data_dir, so the path logged
// is the file's "kept". The space after the colon is the development encoding.
TEST(NodeStartTest, EmptyDataOptionKeepsTheFileValue) {
  auto node = StartNode({"-data="}, "config/dev.yaml", [](uint16_t rpcPort) {
    return "rpc_port: " + std::to_string(rpcPort) + "\ndata_dir: kept\n";
  });
  ASSERT_NE(node, nullptr);
  EXPECT_THAT(node->Stderr(), HasSubstr("\"dataDir\": \"kept\""));
}

TEST(NodeStartTest, SignalStartsGracefulShutdown) {
  // A second signal during the shutdown is absorbed and changes nothing.
  const std::vector<std::vector<int>> signalLists = {
      {SIGINT}, {SIGTERM}, {SIGINT, SIGINT}, {SIGTERM, SIGINT}};
  // Each list gets a node of its own, because the first signal already ends the process.
  for (const auto& signals : signalLists) {
    SCOPED_TRACE(::testing::PrintToString(signals));
    auto node = StartNode({}, "config/dev.yaml", [](uint16_t rpcPort) {
      return "rpc_port: " + std::to_string(rpcPort) + "\n";
    });
    ASSERT_NE(node, nullptr);
    testutil::ExitStatus status = node->StopWith(signals);
    EXPECT_TRUE(status.ExitedWith(0)) << status.ToString() << "\n" << node->Stderr();
    std::string err = node->Stderr();
    // The tab before and the newline after pin the whole message in the development format: no
    // other text before it and no fields behind it.
    size_t shutting = err.find("\tShutting down gracefully...\n");
    size_t goodbye = err.find("\tGoodbye! 👋\n");
    // Both positions must be checked before they are compared. npos is the largest size_t, so a
    // missing goodbye line would otherwise satisfy shutting < goodbye.
    ASSERT_NE(shutting, std::string::npos) << err;
    ASSERT_NE(goodbye, std::string::npos) << err;
    EXPECT_LT(shutting, goodbye);
  }
}

}  // namespace
}  // namespace vlt
