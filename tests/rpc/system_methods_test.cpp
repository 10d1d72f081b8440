// The system_* methods over a real chain and a stand-in view of peers and
// miner: the answers' forms, and when health turns "degraded".

#include "blockchain/chain.h"
#include "common/chain_setup.h"
#include "common/process.h"
#include "common/test_keys.h"
#include "ledger/block.h"
#include "log/plain.h"
#include "rpc/methods.h"
#include "rpc/system.h"
#include "storage/db.h"

#include <gtest/gtest.h>

namespace vlt::rpc {
namespace {

// Asks the system_* methods through the same table the RPC layer builds and compares each answer
// as one whole JSON text, so a missing, extra or reordered field fails. SetUp opens a chain that
// holds only its genesis block and notes that block's time; Call then builds a new table for every
// question, with a clock set relative to that time. Tests steer the answers through cfg_ and a
// hand-filled SystemInfo, both set before Call.
class SystemMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetPlainHookForTest([](std::string_view) {});
    cfg_.Network = "development";
    cfg_.BlockTime = 5;
    cfg_.MinerAddress = testutil::MakeEd25519Key(3).address;
    // A fatal failure inside the helper only returns from the helper; the macro makes SetUp return
    // too, before chain_ is dereferenced below.
    ASSERT_NO_FATAL_FAILURE(
        testutil::OpenChain(storage::DefaultConfig(dir_.path().string()), cfg_, &db_, &chain_));
    genesisTime_ = chain_->GetBestBlock()->Header.Timestamp;
  }
  void TearDown() override {
    // The chain goes before the database it was opened on. TearDown also runs after a SetUp that
    // failed, hence the null check on db_.
    chain_.reset();
    if (db_) (void)db_->Close();
    log::SetPlainHookForTest(nullptr);
  }

  // The method's answer as JSON text, at `now` seconds after the genesis
  // block, with `system` as the node's view (null: none).
  std::string Call(std::string_view method, std::shared_ptr<const SystemInfo> system,
                   uint64_t now = 0) {
    // The clock stands still at this value, so with genesis as the tip, tip_age equals `now`
    // exactly.
    const uint64_t at = genesisTime_ + now;
    MethodTable t = MakeMethodTable(std::make_shared<MethodContext>(
        MethodContext{*chain_, cfg_, [at] { return at; }, std::move(system)}));
    Result<ResultValue> r = t.at(std::string(method))(json::Value(), "");
    return r.ok() ? r->Encode() : "error: " + r.error().message();
  }

  // Declared first and so destroyed last, after the chain and the database that use the directory.
  testutil::TempDir dir_;
  config::Config cfg_;
  std::unique_ptr<storage::Database> db_;
  std::unique_ptr<blockchain::Chain> chain_;
  uint64_t genesisTime_ = 0;
};

TEST_F(SystemMethodsTest, PeersSortedByAddressWithEveryField) {
  auto info = std::make_shared<SystemInfo>();
  // Both lists are given in descending address order, so only a method that sorts them passes. The
  // flag false becomes "in" and true "out".
  info->peers = [] {
    return std::vector<PeerSummary>{
        {"127.0.0.1:9002", false, "n2", 4, "g", 1700000002, 10, 20},
        {"127.0.0.1:9001", true, "n1", 7, "g", 1700000001, 30, 40},
    };
  };
  info->bans = [] {
    return std::vector<BanSummary>{
        {"10.0.0.9", "invalid_transactions", 1700000900, 2},
        {"10.0.0.1", "invalid_block", 1700000600, 1},
    };
  };
  EXPECT_EQ(Call("system_peers", info),
            R"({"banned":[)"
            R"({"address":"10.0.0.1","expires":1700000600,"offences":1,"reason":"invalid_block"},)"
            R"({"address":"10.0.0.9","expires":1700000900,"offences":2,"reason":"invalid_transactions"}],)"
            R"("count":2,"peers":[)"
            R"({"address":"127.0.0.1:9001","bytes_in":30,"bytes_out":40,"direction":"out",)"
            R"("genesis_hash":"g","height":7,"last_seen":1700000001,"node_id":"n1"},)"
            R"({"address":"127.0.0.1:9002","bytes_in":10,"bytes_out":20,"direction":"in",)"
            R"("genesis_hash":"g","height":4,"last_seen":1700000002,"node_id":"n2"}]})");
  // Without a peer network there is simply nobody, and nobody banned.
  EXPECT_EQ(Call("system_peers", nullptr), R"({"banned":[],"count":0,"peers":[]})");
}

TEST_F(SystemMethodsTest, MiningReportsTheScheduleOnlyWhileMining) {
  auto info = std::make_shared<SystemInfo>();
  // The source has an answer in every row, so a null next_block_in shows that the method itself
  // withholds it.
  info->nextBlockIn = [] { return std::optional<uint64_t>(3); };
  const std::string addr = cfg_.MinerAddress;
  const struct {
    bool autoMine;
    int64_t blockTime;
    std::string want;
  } cases[] = {
      {true, 5,
       R"({"block_time":5,"miner_address":")" + addr + R"(","mining":true,"next_block_in":3})"},
      {false, 5,
       R"({"block_time":5,"miner_address":")" + addr + R"(","mining":false,"next_block_in":null})"},
      // The miner refuses to start without a positive block time.
      {true, 0,
       R"({"block_time":0,"miner_address":")" + addr + R"(","mining":false,"next_block_in":null})"},
  };
  for (const auto& c : cases) {
    cfg_.AutoMine = c.autoMine;
    cfg_.BlockTime = c.blockTime;
    EXPECT_EQ(Call("system_mining", info), c.want);
  }
}

TEST_F(SystemMethodsTest, HealthDegradesOnAStaleTipOrNoPeers) {
  auto info = std::make_shared<SystemInfo>();
  info->startedAt = std::chrono::steady_clock::now() - std::chrono::seconds(42);
  // Each warning carries its JSON quotes, so rows can join them with a comma into the array's
  // body; the stale tip comes first.
  const std::string stale = R"("tip older than 10 block times while mining")";
  const std::string lonely = R"("no peers connected")";
  // BlockTime is still 5 from SetUp, so the limit is 10 * 5 = 50 seconds: an age of 50 passes and
  // 51 degrades. Every row has zero peers, yet only those with boot peers configured warn about
  // it.
  const struct {
    bool autoMine;
    bool bootPeers;
    uint64_t now;  // seconds after the tip
    std::string status, warnings;
  } cases[] = {
      {false, false, 1000, "healthy", ""},  // not mining: an old tip is fine
      {true, false, 50, "healthy", ""},     // exactly 10 block times
      {true, false, 51, "degraded", stale},
      {false, true, 0, "degraded", lonely},
      {true, true, 51, "degraded", stale + "," + lonely},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    cfg_.AutoMine = c.autoMine;
    // Both settings change together, so the rows compare a configured network with none at all.
    cfg_.P2PEnabled = c.bootPeers;
    cfg_.BootPeers = c.bootPeers ? std::vector<std::string>{"127.0.0.1:1"} : std::vector<std::string>{};
    const std::string got = Call("system_health", info, c.now);
    EXPECT_EQ(got, R"({"height":0,"mempool_size":0,"mining":)" +
                       std::string(c.autoMine ? "true" : "false") + R"(,"peers":0,"status":")" +
                       c.status + R"(","tip_age":)" + std::to_string(c.now) +
                       R"(,"uptime":42,"warnings":[)" + c.warnings + "]}");
  }
}

}  // namespace
}  // namespace vlt::rpc
