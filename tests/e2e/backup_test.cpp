// Backups under the real vltd: system_backup on a node that mines a block a
// second while `vlt bench` loads it with transfers (its store and index
// written while the checkpoint is taken), vltd -backup on
// a stopped one, and a node started on each backup as its data directory:
// the same tip hash at the backup's height, the same balance and the same
// index answers as the chain it was taken from. system_backup stays inside
// backup_dir and is off unless configured.

#include "common/process.h"
#include "common/test_node.h"
#include "json/value.h"
#include "json/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vlt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::TestNode;

constexpr std::string_view kIdle = "network: testnet\nblock_time: 1\nauto_mine: false\n";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A node of its own on `data` (copied) that does not mine.
std::unique_ptr<TestNode> StartOn(const fs::path& data) {
  auto node = std::make_unique<TestNode>(testutil::TestNodeOptions{.extraConfig = std::string(kIdle)});
  fs::copy(data, node->dataDir(), fs::copy_options::recursive);
  EXPECT_TRUE(node->Start()) << node->Stderr();
  return node;
}

// What a client sees of the chain up to `height`: block hashes, each block
// found by its hash, each of its transactions found by its hash (the
// index), and the balance of `address`.
struct View {
  std::vector<std::string> hashes;
  std::vector<std::string> byHash;
  std::vector<std::string> txs;
  std::string balance;
  bool operator==(const View&) const = default;
};

View Read(const TestNode& node, uint64_t height,
          std::string_view address = testutil::kTestMinerAddress) {
  View v;
  for (uint64_t h = 0; h <= height; ++h) {
    const testutil::RpcReply block = node.Call("chain_getBlock", "[" + std::to_string(h) + "]");
    v.hashes.push_back(block.Str("hash"));
    v.byHash.push_back(
        json::Encode(node.Call("chain_getBlockByHash", "[\"" + block.Str("hash") + "\"]").result));
    const json::Value* txs = block.result.is_object() ? block.result.Find("tx_hashes") : nullptr;
    if (txs != nullptr && txs->is_array()) {
      for (const json::Value& tx : txs->as_array()) {
        v.txs.push_back(
            json::Encode(node.Call("chain_getTransaction", "[" + json::Encode(tx) + "]").result));
      }
    }
  }
  v.balance =
      json::Encode(node.Call("chain_getBalance", "[\"" + std::string(address) + "\"]").result);
  return v;
}

TEST(BackupTest, RunningNodeBackupRestoresTheSameChain) {
  testutil::TempDir keys;
  keys.WriteFile("pass", "bench passphrase\n");
  testutil::RunResult madeKey = testutil::RunProcess(
      testutil::VltPath(), {.args = {"key", "new", "--type", "ed25519", "--out", "funds.key",
                                     "--passphrase-file", "pass", "--scrypt-log-n", "10"},
                            .cwd = keys.path()});
  ASSERT_TRUE(madeKey.status.ExitedWith(0)) << madeKey.err;
  const std::string miner = madeKey.out.substr(0, madeKey.out.size() - 1);
  TestNode node({.minerAddress = miner,
                 .extraConfig = "network: testnet\nblock_time: 1\nauto_mine: true\n"
                                "allow_backup_rpc: true\nbackup_dir: backups\n"});
  fs::create_directories(node.dir().path() / "backups");
  ASSERT_TRUE(node.Start()) << node.Stderr();
  ASSERT_TRUE(node.WaitForHeight(4, 30s)) << node.Stderr();

  // Transfers flow while the checkpoint is taken: the backup is made once
  // the bench's transfers are being carried in blocks.
  const std::string url = "http://127.0.0.1:" + std::to_string(node.rpcPort());
  auto bench = testutil::Process::Start(
      testutil::VltPath(),
      {.args = {"bench", "--rpc", url, "--key", "funds.key", "--passphrase-file", "pass",
                "--transactions", "300", "--keys", "4", "--json"},
       .cwd = keys.path()});
  ASSERT_TRUE(bench.ok()) << bench.error().message();
  const uint64_t loadedFrom = node.Height();
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        for (uint64_t h = loadedFrom + 1; h <= node.Height(); ++h) {
          const testutil::RpcReply b = node.Call("chain_getBlock", "[" + std::to_string(h) + "]");
          if (b.ok() && b.Num("tx_count") > 1) return true;
        }
        return false;
      },
      120s))
      << (*bench)->Stderr() << node.Stderr();

  const testutil::RpcReply made = node.Call("system_backup", R"(["first"])");
  ASSERT_TRUE(made.ok()) << made.ErrorMessage();
  const uint64_t height = static_cast<uint64_t>(made.Num("height"));
  EXPECT_GE(height, 4u);
  const fs::path dir = node.dir().path() / "backups" / "first";
  EXPECT_EQ(fs::weakly_canonical(made.Str("dir")), fs::weakly_canonical(dir));
  EXPECT_THAT(ReadFile(dir / "backup.json"), HasSubstr("\"tip_hash\":\"" + made.Str("tip_hash") + "\""));
  EXPECT_EQ(node.BlockHash(height), made.Str("tip_hash"));
  EXPECT_TRUE((*bench)->WaitOrKill(std::chrono::minutes(4)).ExitedWith(0)) << (*bench)->Stderr();

  // The node went on mining; its chain up to the backup's height is what
  // the backup must give, read once the node has stopped and been cut back
  // to that height.
  ASSERT_TRUE(node.Stop()) << node.Stderr();
  auto restored = StartOn(dir);
  ASSERT_EQ(restored->Height(), height);
  TestNode reference({.extraConfig = std::string(kIdle)});
  fs::copy(node.dataDir(), reference.dataDir(), fs::copy_options::recursive);
  fs::remove(reference.dataDir() / "vltd.pid");
  ASSERT_TRUE(reference.Start({"-resync-from-height", std::to_string(height)})) << reference.Stderr();
  const View got = Read(*restored, height, miner);
  EXPECT_EQ(got, Read(reference, height, miner));
  EXPECT_GT(got.txs.size(), got.hashes.size()) << "the backup holds transfers, not only coinbases";
}

TEST(BackupTest, StoppedNodeBackupWithTheCommand) {
  TestNode node({.extraConfig = "network: testnet\nblock_time: 1\nauto_mine: true\n"});
  ASSERT_TRUE(node.Start()) << node.Stderr();
  ASSERT_TRUE(node.WaitForHeight(3, 30s)) << node.Stderr();
  // A running node refuses the command: its store is in use.
  EXPECT_EQ(node.RunOnce({"-backup", "busy"}).status.code, 1);
  ASSERT_TRUE(node.Stop()) << node.Stderr();
  const uint64_t height = [&] {
    auto n = StartOn(node.dataDir());
    const uint64_t h = n->Height();
    EXPECT_TRUE(n->Stop());
    return h;
  }();

  const std::optional<int> status = node.RunToExit({"-backup", "copy"});
  ASSERT_EQ(status, 0) << node.Stderr();
  EXPECT_THAT(node.Stdout(), HasSubstr("height " + std::to_string(height)));
  auto original = StartOn(node.dataDir());
  auto restored = StartOn(node.dir().path() / "copy");
  EXPECT_EQ(restored->Height(), height);
  EXPECT_EQ(Read(*restored, height), Read(*original, height));
  // A second backup into the same directory is refused.
  EXPECT_EQ(node.RunToExit({"-backup", "copy"}), 1);
}

TEST(BackupTest, RpcBackupIsConfinedToItsDirectory) {
  TestNode off({.extraConfig = std::string(kIdle)});
  ASSERT_TRUE(off.Start()) << off.Stderr();
  EXPECT_THAT(off.Call("system_backup", R"(["x"])").ErrorMessage(), HasSubstr("system_backup is off"));
  ASSERT_TRUE(off.Stop());

  TestNode node({.extraConfig = std::string(kIdle) + "allow_backup_rpc: true\nbackup_dir: backups\n"});
  const fs::path backups = node.dir().path() / "backups";
  fs::create_directories(backups);
  fs::create_directories(node.dir().path() / "elsewhere");
  fs::create_directory_symlink(node.dir().path() / "elsewhere", backups / "link");
  ASSERT_TRUE(node.Start()) << node.Stderr();
  const std::string absolute = (node.dir().path() / "absolute").string();
  const struct {
    std::string name;
    const char* error;
  } refused[] = {
      {"../outside", "\"..\" is not allowed"},
      {"a/../../outside", "\"..\" is not allowed"},
      {absolute, "not an absolute path"},
      {"link/inside-the-link", "leads outside backup_dir"},
      {"", "not an absolute path"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const testutil::RpcReply r = node.Call("system_backup", "[\"" + c.name + "\"]");
    EXPECT_THAT(r.ErrorMessage(), HasSubstr(c.error));
  }
  EXPECT_TRUE(fs::is_empty(node.dir().path() / "elsewhere"));
  EXPECT_FALSE(fs::exists(absolute));
  EXPECT_FALSE(fs::exists(node.dir().path() / "outside"));
  // Without a name: a fresh directory inside backup_dir.
  const testutil::RpcReply named = node.Call("system_backup");
  ASSERT_TRUE(named.ok()) << named.ErrorMessage();
  EXPECT_TRUE(fs::exists(fs::path(named.Str("dir")) / "backup.json"));
  EXPECT_EQ(fs::weakly_canonical(fs::path(named.Str("dir")).parent_path()), fs::weakly_canonical(backups));
}

}  // namespace
}  // namespace vlt
