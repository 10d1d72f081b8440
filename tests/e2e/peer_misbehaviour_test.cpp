// Misbehaviour from raw peers against the real node: each kind of abuse ends
// with that peer's address banned (reason in system_peers and /metrics, one
// log line per ban), a banned address is turned away before its handshake,
// refused payloads sent again are not judged again, and an honest node
// syncs from the attacked one while the abuse goes on.

#include "blockchain/chain.h"
#include "blockchain/miner.h"
#include "common/chain_setup.h"
#include "common/http_client.h"
#include "common/line_peer.h"
#include "common/process.h"
#include "common/test_keys.h"
#include "common/test_node.h"
#include "config/config.h"
#include "ledger/block.h"
#include "ledger/codec.h"
#include "ledger/transaction.h"
#include "p2p/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace vlt {
namespace {

using namespace std::chrono_literals;
using testutil::LinePeer;
using testutil::MakeEd25519Key;
using testutil::MakeMLDSAKey;
using testutil::MakeTransfer;
using testutil::PayTo;
using testutil::TestKey;
using testutil::TestNode;
using testutil::WaitUntil;

constexpr uint64_t kReward = 5000000000;
constexpr uint64_t kStored = 40;

size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The bans system_peers lists: host -> reason.
std::map<std::string, std::string> Bans(const TestNode& node) {
  std::map<std::string, std::string> out;
  auto r = node.Call("system_peers");
  const json::Value* list = r.result.is_object() ? r.result.Find("banned") : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& b : list->as_array()) {
    out[b.Find("address")->as_string()] = b.Find("reason")->as_string();
  }
  return out;
}

std::string MetricsText(const TestNode& node) {
  auto client = testutil::HttpClient::Connect(node.rpcPort());
  if (!client.ok()) return "";
  auto res = (*client)->Get("/metrics");
  return res.ok() ? res->body : "";
}


class PeerMisbehaviourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = std::make_unique<TestNode>(testutil::TestNodeOptions{
        .minerAddress = miner_.address,
        .extraConfig = "p2p_max_line_bytes: 262144\n",
        .p2p = true});
    config::Config cfg;
    cfg.MinerAddress = miner_.address;
    cfg.BlockTime = 1;
    ASSERT_NO_FATAL_FAILURE(testutil::WriteChain(node_->dataDir(), cfg, [&](blockchain::Chain& chain) {
      for (uint64_t i = 0; i < kStored; ++i) blockchain::Miner(chain).MineBlock();
      tip_ = *chain.GetBestBlock();
      genesis_ = chain.GenesisHash();
      for (uint64_t h = 1; h <= 3; ++h) coinbases_.push_back(chain.GetBlock(h)->Transactions->at(0).TxHash);
    }));
    ASSERT_TRUE(node_->Start()) << node_->Stderr();
  }

  std::string Handshake(const std::string& id) const {
    return p2p::EncodeHandshake({id, "1.0.0-alpha", kStored, genesis_});
  }

  // A transfer of block `k`'s reward whose signature does not verify;
  // `variant` makes each one different.
  ledger::Transaction BadTransfer(size_t k, uint64_t variant) const {
    auto tx = MakeTransfer({{coinbases_[k], 0}}, {&miner_}, {PayTo(1000 + variant, alice_)}, 1000,
                           1764892800 + variant);
    std::get<ledger::Transfer>(tx.Data).Inputs->at(0).Signature->at(0) ^= 1;
    return tx;
  }

  // A block on the tip whose only transfer has a bad signature.
  ledger::Block BadBlock() const {
    return testutil::NextBlock(tip_, miner_.address, kReward + 1000, {BadTransfer(0, 0)});
  }

  const TestKey miner_ = MakeEd25519Key(7);
  const TestKey alice_ = MakeMLDSAKey(1);
  std::unique_ptr<TestNode> node_;
  ledger::Block tip_;
  std::string genesis_;
  std::vector<ledger::Hash32> coinbases_;
};

TEST_F(PeerMisbehaviourTest, EachAbuseBansItsSenderWhileAnHonestNodeSyncs) {
  // An honest node joins (from 127.0.0.1) while the abuse goes on.
  auto follower = std::make_unique<TestNode>(testutil::TestNodeOptions{
      .minerAddress = MakeEd25519Key(5).address, .p2p = true, .bootPeers = {node_->p2pAddress()}});
  ASSERT_TRUE(follower->Start()) << follower->Stderr();

  // Addresses a raw peer claims to know: 1,001 of them are one answer over
  // the bound; one is a well-formed answer nobody asked for.
  std::vector<p2p::AddrEntry> addresses;
  for (int i = 0; i <= 1000; ++i) {
    addresses.push_back({"10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":30333", 1764892800});
  }
  const std::string overBound = p2p::EncodeAddr(addresses);
  const std::string oneAddress = p2p::EncodeAddr(std::span(addresses).first(1));
  const std::string badBlock = ledger::Encode(BadBlock());
  const std::string badTx = ledger::Encode(BadTransfer(1, 0));
  struct Row {
    const char* abuse;
    std::function<void(LinePeer&)> send;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"a block that breaks a rule", [&](LinePeer& p) { p.SendMessage(p2p::kMsgBlock, badBlock); },
       "invalid_block"},
      {"that refused block again, from another address",
       [&](LinePeer& p) { p.SendMessage(p2p::kMsgBlock, badBlock); }, "invalid_block"},
      {"a line over the limit", [&](LinePeer& p) { p.Send(std::string(300'000, 'x') + "\n"); },
       "oversize_message"},
      {"invalid transactions over the rate",
       [&](LinePeer& p) {
         for (uint64_t i = 1; i <= 30; ++i) {
           p.SendMessage(p2p::kMsgTransaction, ledger::Encode(BadTransfer(2, i)));
         }
       },
       "invalid_transactions"},
      {"one refused transaction, again and again",
       [&](LinePeer& p) {
         for (int i = 0; i < 30; ++i) p.SendMessage(p2p::kMsgTransaction, badTx);
       },
       "invalid_transactions"},
      {"an addr answer over 1,000 entries", [&](LinePeer& p) { p.SendMessage(p2p::kMsgAddr, overBound); },
       "address_flood"},
      {"unsolicited addr answers, two within a minute",
       [&](LinePeer& p) {
         p.SendMessage(p2p::kMsgAddr, oneAddress);
         p.SendMessage(p2p::kMsgAddr, oneAddress);
       },
       "address_flood"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.abuse);
    const std::string host = testutil::FreshLoopbackHost();
    LinePeer peer(node_->p2pPort(), 0, host);
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.SendMessage(p2p::kMsgHandshake, Handshake(host)));
    ASSERT_TRUE(peer.ReadUntil(R"("type":"handshake")"));
    peer.DrainInBackground();
    row.send(peer);
    EXPECT_TRUE(WaitUntil([&] { return peer.closedByPeer(); }, 20s)) << "not disconnected";
    EXPECT_TRUE(WaitUntil([&] { return Bans(*node_).count(host) == 1; }, 10s));
    EXPECT_EQ(Bans(*node_)[host], row.reason);
    // Turned away before any handshake of ours.
    LinePeer again(node_->p2pPort(), 0, host);
    EXPECT_EQ(again.ReadLine(5s), "<eof>");
  }
  const std::string err = node_->Stderr();
  // One line per ban, and each refused payload judged once.
  EXPECT_EQ(Count(err, R"("msg":"Peer banned")"), rows.size());
  EXPECT_EQ(Count(err, "failed validation from peer"), 1u);
  EXPECT_EQ(Count(err, "Refused block sent again by peer"), 1u);
  EXPECT_LE(Count(err, "Rejected transaction from peer"), 21u) << "repeats judged again";
  const std::string metrics = MetricsText(*node_);
  EXPECT_THAT(metrics, ::testing::HasSubstr(R"(vlt_peer_bans_total{reason="invalid_block"} 2)"));
  EXPECT_THAT(metrics, ::testing::HasSubstr(R"(vlt_peer_bans_total{reason="oversize_message"} 1)"));
  EXPECT_THAT(metrics, ::testing::HasSubstr(R"(vlt_peer_bans_total{reason="invalid_transactions"} 2)"));
  EXPECT_THAT(metrics, ::testing::HasSubstr(R"(vlt_peer_bans_total{reason="address_flood"} 2)"));

  // The honest node was never banned and has the whole chain.
  EXPECT_EQ(Bans(*node_).count("127.0.0.1"), 0u);
  EXPECT_TRUE(follower->WaitForHeight(kStored, 30s)) << follower->Stderr();
  EXPECT_EQ(follower->BlockHash(kStored), node_->BlockHash(kStored));
  EXPECT_EQ(node_->Height(), kStored) << "nothing forged was taken";

  // vlt peers --banned lists them, a row each.
  testutil::RunResult list = testutil::RunProcess(
      testutil::VltPath(), {.args = {"peers", "--banned", "--rpc", node_->rpcUrl()}});
  ASSERT_TRUE(list.status.ExitedWith(0)) << list.err;
  EXPECT_THAT(list.out, ::testing::StartsWith("ADDRESS"));
  EXPECT_THAT(list.out, ::testing::ContainsRegex("127\\.1\\.[0-9]+\\.[0-9]+ +oversize_message +1 +[0-9]+ (s|min)"));
  EXPECT_EQ(Count(list.out, "\n"), rows.size() + 1);
}

}  // namespace
}  // namespace vlt
