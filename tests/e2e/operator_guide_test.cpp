// The operator guide's "Named block producers" section, followed as written:
// its commands make the keys and the genesis block, its configuration runs
// three producers, and they make one chain. Only the machine-specific parts
// change: the guide's configuration and data directories become each node's temporary
// directory, the host names and ports become free loopback ports, and the
// placeholder producer entries become the ones the key command printed.

#include "common/process.h"
#include "common/test_node.h"
#include "common/test_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace vlt {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::RunProcess;
using testutil::RunResult;
using testutil::SplitLines;
using testutil::TestNode;

struct Fence {
  std::string lang;
  std::string text;
};

// The fenced blocks of the guide's section `heading`, in order.
std::vector<Fence> SectionFences(const std::string& heading) {
  const auto guide = std::filesystem::path(testutil::TestDataDir()).parent_path().parent_path() /
                     "docs" / "operator-guide.md";
  std::ifstream in(guide);
  const std::string doc{std::istreambuf_iterator<char>(in), {}};
  std::vector<Fence> out;
  const size_t start = doc.find("\n## " + heading + "\n");
  if (start == std::string::npos) return out;
  const size_t end = doc.find("\n## ", start + 1);
  const std::string section = doc.substr(start, end == std::string::npos ? end : end - start);
  std::optional<Fence> open;
  for (const std::string& line : SplitLines(section)) {
    if (line.starts_with("```")) {
      if (open) {
        out.push_back(std::move(*open));
        open.reset();
      } else {
        open = Fence{line.substr(3), ""};
      }
    } else if (open) {
      open->text += line + "\n";
    }
  }
  return out;
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

TEST(OperatorGuideTest, NamedBlockProducersAsWritten) {
  const std::vector<Fence> fences = SectionFences("Named block producers");
  ASSERT_GE(fences.size(), 3u) << "the section's keys, configuration and genesis blocks";
  ASSERT_EQ(fences[0].lang, "sh");
  ASSERT_EQ(fences[1].lang, "yaml");
  ASSERT_EQ(fences[2].lang, "sh");
  const std::string& keyCommands = fences[0].text;
  const std::string& configuration = fences[1].text;
  const std::string& genesisCommands = fences[2].text;

  // The service's command line, "-config <configuration directory>/vltd.yaml
  // -dev=false", run in the directory that stands for the configuration
  // directory.
  std::array<std::unique_ptr<TestNode>, 3> nodes;
  for (auto& n : nodes) {
    n = std::make_unique<TestNode>(testutil::TestNodeOptions{
        .args = std::vector<std::string>{"-config", "vltd.yaml", "-dev=false"}});
  }
  const std::array<std::string, 3> hosts = {"node-a.example.net:30333", "node-b.example.net:30333",
                                            "node-c.example.net:30333"};
  const std::array<std::string, 3> placeholders = {"ml-dsa-44:3a5f...e1", "ml-dsa-44:90bc...07",
                                                   "ml-dsa-44:d41e...5a"};
  std::array<std::string, 3> entries;

  // The guide's own directories, read from its configuration: the data
  // directory, and the directory holding the configuration's files (the
  // producer key's). Every path under them becomes one under the node's
  // temporary directory, so that the guide's commands never touch what an
  // install put on this machine.
  auto valueOf = [&](const std::string& key) {
    std::smatch m;
    const std::regex line("(^|\n)" + key + ":[ ]*([^ \n#]+)");
    return std::regex_search(configuration, m, line) ? m[2].str() : std::string();
  };
  const std::string guideDataDir = valueOf("data_dir");
  const std::string guideConfigDir =
      std::filesystem::path(valueOf("producer_key")).parent_path().string();
  ASSERT_TRUE(guideDataDir.starts_with("/") && guideConfigDir.starts_with("/"))
      << "data_dir " << guideDataDir << ", producer_key's directory " << guideConfigDir;

  // Node i's copy of a text from the guide. Each node's boot_peers in the
  // guide are node-a's two others, so node-b's and node-c's names stand for
  // "the first other" and "the second other".
  auto localise = [&](size_t i, std::string text) {
    const std::string dir = nodes[i]->dir().path().string();
    text = ReplaceAll(text, guideConfigDir + "/", dir + "/");
    text = ReplaceAll(text, guideDataDir, dir + "/data");
    text = ReplaceAll(text, "rpc_port: 9933", "rpc_port: " + std::to_string(nodes[i]->rpcPort()));
    text = ReplaceAll(text, "p2p_port: 30333", "p2p_port: " + std::to_string(nodes[i]->p2pPort()));
    text = ReplaceAll(text, "p2p_host: 0.0.0.0", "p2p_host: 127.0.0.1");
    std::vector<size_t> others;
    for (size_t k = 0; k < nodes.size(); ++k) {
      if (k != i) others.push_back(k);
    }
    text = ReplaceAll(text, hosts[1], nodes[others[0]]->p2pAddress());
    text = ReplaceAll(text, hosts[2], nodes[others[1]]->p2pAddress());
    for (size_t k = 0; k < placeholders.size(); ++k) {
      text = ReplaceAll(text, placeholders[k], entries[k]);
    }
    // Nothing may point outside the test's directories.
    EXPECT_THAT(text, Not(HasSubstr("/etc/")));
    EXPECT_THAT(text, Not(HasSubstr("/var/")));
    EXPECT_THAT(text, Not(HasSubstr("example.net")));
    return text;
  };
  const std::string path = std::filesystem::path(testutil::VltPath()).parent_path().string() + ":" +
                           std::filesystem::path(testutil::VltdPath()).parent_path().string() +
                           ":/usr/bin:/bin";
  // Runs each line of a command block from the guide in node i's directory;
  // the standard output of the last one.
  auto runCommands = [&](size_t i, const std::string& block) {
    std::string out;
    for (const std::string& line : SplitLines(block)) {
      if (line.empty() || line.starts_with("#")) continue;
      const std::string command = localise(i, line);
      if (::testing::Test::HasFailure()) return out;
      RunResult r = RunProcess("/bin/sh", {.args = {"-c", command},
                                           .cwd = nodes[i]->dir().path(),
                                           .env = {"PATH=" + path}},
                               60s);
      EXPECT_TRUE(r.status.ExitedWith(0)) << command << "\n" << r.status.ToString() << "\n"
                                          << r.err;
      out = r.out;
    }
    return out;
  };

  // Keys, on every producer: the entry is the line the key command printed.
  for (size_t i = 0; i < nodes.size(); ++i) {
    std::vector<std::string> printed = SplitLines(runCommands(i, keyCommands));
    ASSERT_EQ(printed.size(), 1u);
    ASSERT_TRUE(printed[0].starts_with("ml-dsa-44:")) << printed[0];
    entries[i] = printed[0];
  }
  // The whole configuration on every node.
  for (size_t i = 0; i < nodes.size(); ++i) {
    nodes[i]->dir().WriteFile("vltd.yaml", localise(i, configuration));
  }
  ASSERT_FALSE(HasFailure());
  // The genesis block, made once on node-a and copied to the others.
  runCommands(0, genesisCommands);
  ASSERT_FALSE(HasFailure());
  const auto genesis = nodes[0]->dir().path() / "genesis.json";
  ASSERT_TRUE(std::filesystem::exists(genesis));
  for (size_t i = 1; i < nodes.size(); ++i) {
    std::filesystem::copy_file(genesis, nodes[i]->dir().path() / "genesis.json");
  }

  // Started as the service starts them, one after the other; each dials the
  // ones already up, and every producer seals in its turn (heights 1, 2 and
  // 3 belong to producers 1, 2 and 0).
  for (auto& n : nodes) ASSERT_TRUE(n->Start()) << n->Stderr();
  for (auto& n : nodes) {
    EXPECT_TRUE(n->WaitForLog("No miner_address: block rewards go to the producer key's address"))
        << n->Stderr();
    EXPECT_TRUE(n->WaitForLog("Sealing blocks as a named producer")) << n->Stderr();
    EXPECT_THAT(n->Stderr(), Not(HasSubstr("private chain")));
  }
  for (auto& n : nodes) ASSERT_TRUE(n->WaitForHeight(4, 90s)) << n->Stderr();
  const std::string genesisHash = nodes[0]->BlockHash(0);
  const std::string hash3 = nodes[0]->BlockHash(3);
  for (auto& n : nodes) {
    EXPECT_EQ(n->BlockHash(0), genesisHash);
    EXPECT_EQ(n->BlockHash(3), hash3);
  }
  for (auto& n : nodes) EXPECT_TRUE(n->Stop()) << n->Stderr();
}

}  // namespace
}  // namespace vlt
