// Start-up of the real vltd: command line, logger set-up, configuration
// loading, banner and start-up line, and the signal-started shutdown.

#include "common/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

namespace vlt {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::kStartTimeout;
using testutil::kStopTimeout;
using testutil::Process;
using testutil::ProcessOptions;
using testutil::RunProcess;
using testutil::RunResult;
using testutil::SplitLines;
using testutil::TempDir;
using testutil::VltdPath;

const std::string kDevPrefix =
    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{4})\t)";

bool Matches(const std::string& line, const std::string& pattern) {
  return std::regex_match(line, std::regex(pattern));
}

TEST(NodeStartTest, MissingConfigIsFatalBeforeTheBanner) {
  // Development mode whether -dev is left alone, given, or followed by a
  // plain "false" (which only ends the options).
  const std::vector<std::vector<std::string>> argLists = {{}, {"-dev"}, {"-dev", "false"}};
  for (const auto& args : argLists) {
    SCOPED_TRACE(::testing::PrintToString(args));
    TempDir dir;
    RunResult r = RunProcess(VltdPath(), {.args = args, .cwd = dir.path()});
    EXPECT_TRUE(r.status.ExitedWith(1)) << r.status.ToString() << "\n" << r.err;
    EXPECT_EQ(r.out, "");  // no banner
    std::vector<std::string> lines = SplitLines(r.err);
    ASSERT_GE(lines.size(), 3u) << r.err;
    EXPECT_TRUE(Matches(lines[0], kDevPrefix +
                                      R"(FATAL\tvltd/node\.cpp:\d+\tFailed to load config\t)"
                                      R"(\{"error": "failed to read config file: [^"]+"\})"))
        << lines[0];
    EXPECT_THAT(lines[0], HasSubstr("config/dev.yaml"));
    // The call stack follows, starting in the node's code, not the logger's.
    EXPECT_THAT(lines[1], HasSubstr("vlt::node::Main")) << r.err;
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("vlt::log::Logger::")));
  }
}

TEST(NodeStartTest, ProductionFatalIsOneJSONLine) {
  TempDir dir;
  RunResult r = RunProcess(VltdPath(), {.args = {"-dev=false", "-config", "none.yaml"}, .cwd = dir.path()});
  EXPECT_TRUE(r.status.ExitedWith(1)) << r.status.ToString();
  EXPECT_EQ(r.out, "");
  std::vector<std::string> lines = SplitLines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(Matches(lines[0],
                      R"(\{"level":"fatal","ts":\d+(\.\d+)?,"caller":"vltd/node\.cpp:\d+",)"
                      R"("msg":"Failed to load config",)"
                      R"("error":"failed to read config file: open none\.yaml: No such file or directory",)"
                      R"("stacktrace":".*vlt::node::Main.*"\})"))
      << lines[0];
}

TEST(NodeStartTest, UnparsableConfigIsFatal) {
  TempDir dir;
  dir.WriteFile("config/dev.yaml", "block_time: \"abc\"\n");
  RunResult r = RunProcess(VltdPath(), {.cwd = dir.path()});
  EXPECT_TRUE(r.status.ExitedWith(1)) << r.status.ToString();
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("\tFailed to load config\t{\"error\": \"failed to parse config: "));
}

TEST(NodeStartTest, CommandLineErrorsAndHelp) {
  const std::string usage =
      "Usage of vltd:\n"
      "  -config string\n"
      "    \tPath to configuration file (default \"config/dev.yaml\")\n"
      "  -data string\n"
      "    \tData directory (overrides config file)\n"
      "  -dev\n"
      "    \tEnable development mode (fast mining) (default true)\n"
      "  -reindex\n"
      "    \tRebuild the transaction index from the stored blocks\n";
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
    RunResult r = RunProcess(VltdPath(), {.args = c.args, .cwd = dir.path(), .argv0 = "vltd"});
    EXPECT_TRUE(r.status.ExitedWith(c.code)) << r.status.ToString();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(NodeStartTest, LoggerSetUpFailureExitsWithOne) {
  // Standard error closed: the logger cannot be built, so nothing else runs.
  RunResult r = RunProcess("/bin/sh", {.args = {"-c", "exec \"$0\" 2>&-", VltdPath()}});
  EXPECT_TRUE(r.status.ExitedWith(1)) << r.status.ToString();
  EXPECT_EQ(r.out, "");
}

// Starts the node in `dir` and waits until it waits for a signal.
std::unique_ptr<Process> StartNode(const TempDir& dir, std::vector<std::string> args) {
  auto p = Process::Start(VltdPath(), {.args = std::move(args), .cwd = dir.path()});
  if (!p.ok()) {
    ADD_FAILURE() << p.error().message();
    return nullptr;
  }
  if (!(*p)->WaitForStderr("Press Ctrl+C to stop...", kStartTimeout)) {
    ADD_FAILURE() << "node did not come up:\n" << (*p)->Stderr();
  }
  return std::move(*p);
}

TEST(NodeStartTest, DevelopmentStartUpLineAndBanner) {
  TempDir dir;
  uint16_t port = testutil::PickFreePort();
  dir.WriteFile("config/dev.yaml", "network: mainnet\nblock_time: 30\nrpc_host: 127.0.0.1\n"
                                   "rpc_port: " + std::to_string(port) + "\n");
  auto node = StartNode(dir, {});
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
                                    R"(", "wsAddr": "ws://127\.0\.0\.1:9944"\})"))
      << lines[0];
  node->Signal(SIGTERM);
  auto status = node->WaitOrKill(kStopTimeout);
  EXPECT_TRUE(status.ExitedWith(0)) << status.ToString();
}

TEST(NodeStartTest, ProductionStartUpLineAndDataOverride) {
  TempDir dir;
  uint16_t port = testutil::PickFreePort();
  dir.WriteFile("node.yaml", "rpc_port: " + std::to_string(port) + "\ndata_dir: from-file\n");
  std::string data = (dir.path() / "other").string();
  auto node = StartNode(dir, {"-dev=false", "-config", "node.yaml", "-data", data});
  ASSERT_NE(node, nullptr);
  std::vector<std::string> lines = SplitLines(node->Stderr());
  ASSERT_GE(lines.size(), 1u);
  // No -dev: the file's empty network is logged as it is.
  EXPECT_TRUE(Matches(lines[0],
                      R"(\{"level":"info","ts":\d+(\.\d+)?,"caller":"vltd/node\.cpp:\d+",)"
                      R"("msg":"Starting Veltrune Blockchain Node","network":"","dataDir":")" +
                          data + R"(","rpcAddr":"http://0\.0\.0\.0:)" + std::to_string(port) +
                          R"(","wsAddr":"ws://0\.0\.0\.0:9944"\})"))
      << lines[0];
  node->Signal(SIGINT);
  auto status = node->WaitOrKill(kStopTimeout);
  EXPECT_TRUE(status.ExitedWith(0)) << status.ToString();
}

TEST(NodeStartTest, EmptyDataOptionKeepsTheFileValue) {
  TempDir dir;
  uint16_t port = testutil::PickFreePort();
  dir.WriteFile("config/dev.yaml", "rpc_port: " + std::to_string(port) + "\ndata_dir: kept\n");
  auto node = StartNode(dir, {"-data="});
  ASSERT_NE(node, nullptr);
  EXPECT_THAT(node->Stderr(), HasSubstr("\"dataDir\": \"kept\""));
}

TEST(NodeStartTest, SignalStartsGracefulShutdown) {
  // A second signal during the shutdown is absorbed and changes nothing.
  const std::vector<std::vector<int>> signalLists = {
      {SIGINT}, {SIGTERM}, {SIGINT, SIGINT}, {SIGTERM, SIGINT}};
  for (const auto& signals : signalLists) {
    SCOPED_TRACE(::testing::PrintToString(signals));
    TempDir dir;
    uint16_t port = testutil::PickFreePort();
    dir.WriteFile("config/dev.yaml", "rpc_port: " + std::to_string(port) + "\n");
    auto node = StartNode(dir, {});
    ASSERT_NE(node, nullptr);
    for (int sig : signals) node->Signal(sig);
    auto status = node->WaitOrKill(kStopTimeout);
    EXPECT_TRUE(status.ExitedWith(0)) << status.ToString() << "\n" << node->Stderr();
    std::string err = node->Stderr();
    size_t shutting = err.find("\tShutting down gracefully...\n");
    size_t goodbye = err.find("\tGoodbye! 👋\n");
    ASSERT_NE(shutting, std::string::npos) << err;
    ASSERT_NE(goodbye, std::string::npos) << err;
    EXPECT_LT(shutting, goodbye);
  }
}

}  // namespace
}  // namespace vlt
