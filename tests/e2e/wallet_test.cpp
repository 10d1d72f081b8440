// The vlt wallet against a real vltd: keys, transfers between an ML-DSA-44
// and an Ed25519 key, refusals, and the identity and proof round trip.

#include "common/process.h"
#include "common/test_node.h"
#include "crypto/hash.h"
#include "json/reader.h"
#include "json/value.h"
#include "ledger/amount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vlt {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testutil::RunProcess;
using testutil::RunResult;
using testutil::TempDir;
using testutil::TestNode;
using testutil::VltPath;
using namespace std::chrono_literals;

// A node in production mode (which keeps the file's block time) mining every
// `blockTime` seconds and paying `minerAddress`.
testutil::TestNodeOptions MiningNode(const std::string& minerAddress, bool autoMine = true,
                                     int blockTime = 1) {
  return {.minerAddress = minerAddress,
          .extraConfig = "network: testnet\nblock_time: " + std::to_string(blockTime) +
                         "\nauto_mine: " + (autoMine ? "true" : "false") + "\n"};
}

// vlt run from the wallet's folder (key and passphrase files) against a node.
class Wallet {
 public:
  Wallet(const TempDir& dir, const TestNode& node) : dir_(dir), node_(node) {}

  // vlt with `args` and --rpc.
  RunResult Run(std::vector<std::string> args) const {
    args.insert(args.end(), {"--rpc", node_.rpcUrl()});
    return RunProcess(VltPath(), {.args = std::move(args), .cwd = dir_.path()},
                      std::chrono::seconds(90));
  }

 private:
  const TempDir& dir_;
  const TestNode& node_;
};

// Runs `vlt key new` with cheap scrypt parameters and gives the address.
std::string NewKey(const TempDir& dir, const std::string& type, const std::string& file) {
  RunResult r = RunProcess(VltPath(), {.args = {"key", "new", "--type", type, "--out", file,
                                                "--passphrase-file", "pass", "--scrypt-log-n", "10"},
                                       .cwd = dir.path()});
  EXPECT_TRUE(r.status.ExitedWith(0)) << r.err;
  EXPECT_THAT(r.out, MatchesRegex("vlt1[02-9ac-hj-np-z]{59}\n"));
  return r.out.empty() ? "" : r.out.substr(0, r.out.size() - 1);
}

std::string Confirmed(const Wallet& wallet, const std::string& address) {
  RunResult r = wallet.Run({"balance", address, "--json"});
  auto v = json::Parse(r.out);
  if (!v.ok() || v->Find("confirmed") == nullptr) return "";
  return v->Find("confirmed")->as_string();
}

bool HasOutput(const Wallet& wallet, const std::string& address, const std::string& txHash,
               int index) {
  RunResult r = wallet.Run({"utxos", address, "--json"});
  auto v = json::Parse(r.out);
  if (!v.ok() || v->Find("utxos") == nullptr || !v->Find("utxos")->is_array()) return false;
  for (const auto& u : v->Find("utxos")->as_array()) {
    if (u.Find("tx_hash")->as_string() == txHash && u.Find("output_index")->as_number() == index) {
      return true;
    }
  }
  return false;
}

std::string Line(const RunResult& r) { return r.out.empty() ? "" : r.out.substr(0, r.out.size() - 1); }

TEST(WalletE2ETest, TransfersBetweenKeysAndRefusals) {
  TempDir dir;
  dir.WriteFile("pass", "e2e passphrase\n");
  dir.WriteFile("wrong", "not it\n");
  const std::string miner = NewKey(dir, "ml-dsa-44", "miner.key");
  const std::string ed = NewKey(dir, "ed25519", "ed.key");
  ASSERT_FALSE(miner.empty());
  ASSERT_FALSE(ed.empty());
  TestNode node(MiningNode(miner));
  Wallet wallet(dir, node);
  ASSERT_TRUE(node.Start()) << node.Stderr();
  ASSERT_TRUE(wallet.Run({"status"}).status.ExitedWith(0));

  RunResult status = wallet.Run({"status"});
  EXPECT_THAT(status.out, HasSubstr("network     testnet\n"));
  EXPECT_THAT(status.out, MatchesRegex("(.|\n)*tip         [0-9a-f]{64}\n(.|\n)*"));
  RunResult genesis = wallet.Run({"block", "0"});
  EXPECT_TRUE(genesis.status.ExitedWith(0)) << genesis.err;
  EXPECT_THAT(genesis.out, HasSubstr("height        0\n"));
  RunResult beyond = wallet.Run({"block", "1000000"});
  EXPECT_TRUE(beyond.status.ExitedWith(1));
  EXPECT_EQ(beyond.err, "vlt: no block at height 1000000\n");
  // The genesis reward already pays the miner key.
  EXPECT_NE(Confirmed(wallet, miner), "0.00000000");

  // Mined coins to the Ed25519 key, followed until a block carries them.
  RunResult first = wallet.Run({"send", "--key", "miner.key", "--to", ed, "--amount", "12.5",
                              "--passphrase-file", "pass", "--wait"});
  ASSERT_TRUE(first.status.ExitedWith(0)) << first.err << node.Stderr();
  const std::string firstHash = Line(first);
  ASSERT_THAT(firstHash, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(first.err, HasSubstr("confirmed: 12.50000000 sent to " + ed));
  EXPECT_EQ(Confirmed(wallet, ed), "12.50000000");
  // Change of 37.5 back to the miner key as output 1.
  ASSERT_TRUE(HasOutput(wallet, miner, firstHash, 1));

  // Spend the change: 30 is covered by the 37.5 change alone, and it is the
  // smallest coin that is, so that is the coin chosen.
  RunResult second = wallet.Run({"send", "--key", "miner.key", "--to", ed, "--amount", "30",
                               "--fee", "0.001", "--passphrase-file", "pass", "--wait"});
  ASSERT_TRUE(second.status.ExitedWith(0)) << second.err;
  EXPECT_FALSE(HasOutput(wallet, miner, firstHash, 1));
  EXPECT_TRUE(HasOutput(wallet, miner, Line(second), 1));  // 7.499 change
  EXPECT_EQ(Confirmed(wallet, ed), "42.50000000");

  // And from the Ed25519 key back.
  RunResult back = wallet.Run({"send", "--key", "ed.key", "--to", miner, "--amount", "10",
                             "--passphrase-file", "pass", "--wait"});
  ASSERT_TRUE(back.status.ExitedWith(0)) << back.err;
  EXPECT_TRUE(HasOutput(wallet, miner, Line(back), 0));
  EXPECT_EQ(Confirmed(wallet, ed), "32.50000000");

  // Too much: refused before a passphrase is asked for (there is no
  // terminal here, so reaching that point would fail differently) and
  // before anything is submitted.
  RunResult tooMuch = wallet.Run({"send", "--key", "ed.key", "--to", miner, "--amount", "1000"});
  EXPECT_TRUE(tooMuch.status.ExitedWith(1)) << tooMuch.status.ToString();
  EXPECT_THAT(tooMuch.err, HasSubstr("insufficient funds: balance 32.50000000 of " + ed +
                                     " is less than the 1000.00000000 needed"));
  EXPECT_EQ(tooMuch.out, "");

  // A wrong passphrase and a tampered key file are refused.
  RunResult wrong = wallet.Run({"send", "--key", "ed.key", "--to", miner, "--amount", "1",
                              "--passphrase-file", "wrong"});
  EXPECT_TRUE(wrong.status.ExitedWith(1));
  EXPECT_THAT(wrong.err, HasSubstr("wrong passphrase, or the key file was altered"));
  {
    std::ifstream in(dir.path() / "ed.key");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = text.find("\"ciphertext\": \"") + 15;
    text[at] = text[at] == 'a' ? 'b' : 'a';
    dir.WriteFile("tampered.key", text);
  }
  RunResult tampered = wallet.Run({"send", "--key", "tampered.key", "--to", miner, "--amount", "1",
                                 "--passphrase-file", "pass"});
  EXPECT_TRUE(tampered.status.ExitedWith(1));
  EXPECT_THAT(tampered.err, HasSubstr("cannot open key file tampered.key: wrong passphrase, or "
                                      "the key file was altered"));
  EXPECT_EQ(Confirmed(wallet, ed), "32.50000000");

  // Two sends in a row, the second before a block carries the first: the
  // second must not spend the outputs the first already spends, or one of
  // them would be accepted and never mined.
  RunResult a = wallet.Run({"send", "--key", "ed.key", "--to", miner, "--amount", "1",
                          "--passphrase-file", "pass"});
  RunResult b = wallet.Run({"send", "--key", "ed.key", "--to", miner, "--amount", "1",
                          "--passphrase-file", "pass", "--wait"});
  ASSERT_TRUE(a.status.ExitedWith(0)) << a.err;
  ASSERT_TRUE(b.status.ExitedWith(0)) << b.err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Confirmed(wallet, ed) != "30.50000000" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(Confirmed(wallet, ed), "30.50000000");
  EXPECT_TRUE(HasOutput(wallet, miner, Line(a), 0));
  EXPECT_TRUE(HasOutput(wallet, miner, Line(b), 0));
}

// One transfer followed as a user would: pending right after the send
// (vlt tx, vlt pending, the recipient's unconfirmed balance), then
// confirmed in a block (vlt tx with its height), and in both parties'
// histories; a second send waits and reports the final state as JSON.
TEST(WalletE2ETest, TransferFollowedFromPendingToConfirmed) {
  TempDir dir;
  dir.WriteFile("pass", "pw\n");
  const std::string miner = NewKey(dir, "ed25519", "m.key");
  const std::string other = NewKey(dir, "ed25519", "o.key");
  // Blocks every 4 seconds leave time to see the transfer pending.
  TestNode node(MiningNode(miner, /*autoMine=*/true, /*blockTime=*/4));
  Wallet wallet(dir, node);
  ASSERT_TRUE(node.Start()) << node.Stderr();
  ASSERT_TRUE(wallet.Run({"status"}).status.ExitedWith(0));
  auto height = [&] {
    auto v = json::Parse(wallet.Run({"status", "--json"}).out);
    return v.ok() && v->Find("height") != nullptr ? v->Find("height")->as_number() : -1.0;
  };
  // Send right after a block, so the next one is seconds away.
  const double start = height();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (height() == start && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  RunResult sent = wallet.Run({"send", "--key", "m.key", "--to", other, "--amount", "2",
                             "--fee", "0.01", "--passphrase-file", "pass"});
  ASSERT_TRUE(sent.status.ExitedWith(0)) << sent.err;
  const std::string hash = Line(sent);

  // A row of vlt tx's table (names padded to "confirmations").
  auto row = [](const std::string& name, const std::string& value) {
    return name + std::string(15 - name.size(), ' ') + value + "\n";
  };
  RunResult pending = wallet.Run({"tx", hash});
  EXPECT_TRUE(pending.status.ExitedWith(0)) << pending.err;
  EXPECT_THAT(pending.out, HasSubstr(row("status", "pending (in the mempool)")));
  EXPECT_THAT(pending.out, HasSubstr(row("confirmations", "0")));
  EXPECT_THAT(pending.out, HasSubstr(row("output", "2.00000000 to " + other)));
  EXPECT_THAT(wallet.Run({"pending"}).out, HasSubstr(hash));
  EXPECT_THAT(wallet.Run({"balance", other}).out, HasSubstr("unconfirmed  2.00000000\n"));

  // Mined: confirmed, with the block it is in.
  std::string confirmed;
  const auto mined = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < mined) {
    RunResult r = wallet.Run({"tx", hash});
    if (r.out.find(row("status", "confirmed")) != std::string::npos) {
      confirmed = r.out;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_FALSE(confirmed.empty()) << node.Stderr();
  EXPECT_THAT(confirmed, MatchesRegex("(.|\n)*block          [0-9]+ \\([0-9a-f]{10}\\.\\.\\.[0-9a-f]{8}\\)\n(.|\n)*"));
  auto txJson = json::Parse(wallet.Run({"tx", hash, "--json"}).out);
  ASSERT_TRUE(txJson.ok());
  const double blockHeight = txJson->Find("block_height")->as_number();
  EXPECT_GE(blockHeight, 1);

  // Both sides in their histories.
  RunResult theirs = wallet.Run({"history", other, "--json"});
  EXPECT_THAT(theirs.out, HasSubstr(R"("amount":"2.00000000","direction":"in")"));
  EXPECT_THAT(theirs.out, HasSubstr(hash));
  RunResult mine = wallet.Run({"history", miner});
  EXPECT_THAT(mine.out, HasSubstr("out  " + std::string(10, ' ') + "2.01000000  " + hash));

  // --wait follows the second transfer into a block; --json gives its final state.
  RunResult waited = wallet.Run({"send", "--key", "o.key", "--to", miner, "--amount", "1",
                               "--passphrase-file", "pass", "--wait", "--json"});
  ASSERT_TRUE(waited.status.ExitedWith(0)) << waited.err;
  auto final = json::Parse(waited.out);
  ASSERT_TRUE(final.ok()) << waited.out;
  EXPECT_EQ(*final->Find("pending"), json::Value(false));
  EXPECT_GE(final->Find("block_height")->as_number(), blockHeight);
  EXPECT_THAT(waited.err, HasSubstr("confirmed: 1.00000000 sent to " + miner + " in block "));
  // It waited on the node's block announcements (one WebSocket connection,
  // logged when it ends), not by polling alone.
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return node.Stdout().find(R"(| 101 |)") != std::string::npos; }, 5s))
      << node.Stdout().substr(0, 4000);
}

// vlt watch follows the node as it goes: mined blocks one line each, then
// a transfer to an address from pending to confirmed, one JSON object each.
TEST(WalletE2ETest, WatchPrintsHeadsAndATransferToAnAddress) {
  TempDir dir;
  dir.WriteFile("pass", "pw\n");
  const std::string miner = NewKey(dir, "ed25519", "m.key");
  const std::string other = NewKey(dir, "ed25519", "o.key");
  TestNode node(MiningNode(miner, /*autoMine=*/true, /*blockTime=*/2));
  Wallet wallet(dir, node);
  ASSERT_TRUE(node.Start()) << node.Stderr();

  RunResult heads = wallet.Run({"watch", "heads", "--count", "2"});
  ASSERT_TRUE(heads.status.ExitedWith(0)) << heads.err;
  EXPECT_THAT(heads.err, HasSubstr(R"(watching ["newHeads"] (subscription 0x)"));
  const std::vector<std::string> lines = testutil::SplitLines(heads.out);
  ASSERT_EQ(lines.size(), 2u) << heads.out;
  for (const std::string& line : lines) {
    EXPECT_THAT(line, MatchesRegex("block [0-9]+  [0-9a-f]{64}  1 txs  "
                                   "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC"));
    const std::string height = line.substr(6, line.find(' ', 6) - 6);
    EXPECT_EQ(line.substr(6 + height.size() + 2, 64), node.BlockHash(std::stoull(height)));
  }

  auto watch = testutil::Process::Start(
      VltPath(), {.args = {"watch", "address", other, "--count", "2", "--json", "--rpc",
                           node.rpcUrl()},
                  .cwd = dir.path()});
  ASSERT_TRUE(watch.ok()) << watch.error().message();
  ASSERT_TRUE((*watch)->WaitForStderr("watching", 30s)) << (*watch)->Stderr();
  RunResult sent = wallet.Run({"send", "--key", "m.key", "--to", other, "--amount", "1",
                               "--passphrase-file", "pass"});
  ASSERT_TRUE(sent.status.ExitedWith(0)) << sent.err;
  const std::string hash = Line(sent);
  const std::optional<testutil::ExitStatus> ended = (*watch)->Wait(60s);
  ASSERT_TRUE(ended.has_value()) << (*watch)->Stdout();
  EXPECT_TRUE(ended->ExitedWith(0)) << (*watch)->Stderr();
  const std::vector<std::string> events = testutil::SplitLines((*watch)->Stdout());
  ASSERT_EQ(events.size(), 2u) << (*watch)->Stdout();
  EXPECT_EQ(events[0], R"({"status":"pending","tx":")" + hash + R"("})");
  auto confirmed = json::Parse(events[1]);
  ASSERT_TRUE(confirmed.ok()) << events[1];
  EXPECT_EQ(confirmed->Find("status")->as_string(), "confirmed");
  const double height = confirmed->Find("height")->as_number();
  EXPECT_EQ(confirmed->Find("block")->as_string(), node.BlockHash(static_cast<uint64_t>(height)));

  RunResult bad = wallet.Run({"watch", "nothing"});
  EXPECT_TRUE(bad.status.ExitedWith(2));
  EXPECT_THAT(bad.err, HasSubstr(R"(cannot watch "nothing": heads, address ADDRESS or did DID)"));
}

TEST(WalletE2ETest, PendingSpendsAreNotSelectedAgain) {
  // No mining: the genesis reward is the miner key's only output, and what
  // the node takes stays in its mempool.
  TempDir dir;
  dir.WriteFile("pass", "pw\n");
  const std::string miner = NewKey(dir, "ed25519", "m.key");
  const std::string other = NewKey(dir, "ed25519", "o.key");
  TestNode node(MiningNode(miner, /*autoMine=*/false));
  Wallet wallet(dir, node);
  ASSERT_TRUE(node.Start()) << node.Stderr();
  ASSERT_TRUE(wallet.Run({"status"}).status.ExitedWith(0));
  const std::string balance = Confirmed(wallet, miner);
  ASSERT_NE(balance, "0.00000000");

  RunResult first = wallet.Run({"send", "--key", "m.key", "--to", other, "--amount", "1",
                              "--passphrase-file", "pass", "--wait", "--wait-timeout", "1"});
  EXPECT_TRUE(first.status.ExitedWith(1));
  ASSERT_THAT(Line(first), MatchesRegex("[0-9a-f]{64}"));  // submitted, then given up on
  EXPECT_THAT(first.err, HasSubstr("gave up waiting after 1 s: no block has carried " +
                                   Line(first) + " yet"));

  // The node still lists the output as unspent, but the wallet knows the
  // pending transfer spends it.
  EXPECT_EQ(Confirmed(wallet, miner), balance);
  RunResult second = wallet.Run({"send", "--key", "m.key", "--to", other, "--amount", "1",
                               "--passphrase-file", "pass"});
  EXPECT_TRUE(second.status.ExitedWith(1));
  EXPECT_THAT(second.err, HasSubstr("insufficient funds: balance 0.00000000 of " + miner));
  EXPECT_THAT(second.err, HasSubstr("a further " + balance +
                                    " is spent by pending transactions not yet in a block"));
  EXPECT_EQ(second.out, "");
}

TEST(WalletE2ETest, IdentityAndProofRoundTrip) {
  TempDir dir;
  dir.WriteFile("pass", "pw\n");
  const std::string id = NewKey(dir, "ed25519", "id.key");
  ASSERT_FALSE(id.empty());
  TestNode node(MiningNode(id));
  Wallet wallet(dir, node);
  ASSERT_TRUE(node.Start()) << node.Stderr();
  ASSERT_TRUE(wallet.Run({"status"}).status.ExitedWith(0));

  const std::string did = "did:vlt:alice";
  const std::string doc(64, 'd');
  RunResult reg = wallet.Run({"did", "register", did, "--key", "id.key", "--document-hash", doc,
                            "--passphrase-file", "pass", "--wait"});
  ASSERT_TRUE(reg.status.ExitedWith(0)) << reg.err << node.Stderr();
  const std::string regTx = Line(reg);
  ASSERT_THAT(regTx, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(reg.err, "waiting for a block to carry the registration...\nregistered " + did + "\n");

  RunResult show = wallet.Run({"did", "show", did});
  EXPECT_TRUE(show.status.ExitedWith(0)) << show.err;
  EXPECT_THAT(show.out, HasSubstr("key type         Ed25519\n"));
  EXPECT_THAT(show.out, HasSubstr("document hash    " + doc + "\n"));
  EXPECT_THAT(show.out, HasSubstr("registration tx  " + regTx + "\n"));
  EXPECT_THAT(show.out, HasSubstr("signed           yes\n"));
  RunResult keyShow = wallet.Run({"key", "show", "id.key", "--json"});
  auto keyInfo = json::Parse(keyShow.out);
  ASSERT_TRUE(keyInfo.ok());
  // The table shortens the key; --json gives it whole.
  const std::string publicKey = keyInfo->Find("public_key")->as_string();
  EXPECT_THAT(show.out, HasSubstr("public key       " + publicKey.substr(0, 10) + "..." +
                                  publicKey.substr(publicKey.size() - 8) + "\n"));
  EXPECT_THAT(wallet.Run({"did", "show", did, "--json"}).out,
              HasSubstr("\"public_key\":\"" + publicKey + "\""));

  RunResult again = wallet.Run({"did", "register", did, "--key", "id.key", "--document-hash", doc,
                              "--passphrase-file", "pass"});
  EXPECT_TRUE(again.status.ExitedWith(1));
  EXPECT_THAT(again.err, HasSubstr("DID did:vlt:alice is already registered"));
  RunResult nobody = wallet.Run({"did", "show", "did:vlt:nobody"});
  EXPECT_TRUE(nobody.status.ExitedWith(1));
  EXPECT_THAT(nobody.err, HasSubstr("DID not found: did:vlt:nobody"));

  const std::string proof = "ab" + std::string(62, '5');
  RunResult missing = wallet.Run({"proof", "verify", proof});
  EXPECT_TRUE(missing.status.ExitedWith(1));
  EXPECT_THAT(missing.err, HasSubstr("proof not found on the chain"));

  RunResult anchor = wallet.Run({"proof", "anchor", did, "--key", "id.key", "--hash", proof,
                               "--proof-type", "1", "--metadata", "kyc check",
                               "--passphrase-file", "pass", "--wait"});
  ASSERT_TRUE(anchor.status.ExitedWith(0)) << anchor.err;
  const std::string anchorTx = Line(anchor);
  EXPECT_EQ(anchor.err, "waiting for a block to carry the anchor...\nanchored " + proof + "\n");
  RunResult verify = wallet.Run({"proof", "verify", proof});
  EXPECT_TRUE(verify.status.ExitedWith(0)) << verify.err;
  EXPECT_THAT(verify.out, HasSubstr("did           " + did + "\n"));
  EXPECT_THAT(verify.out, HasSubstr("anchor tx     " + anchorTx + "\n"));
  EXPECT_THAT(verify.out, HasSubstr("metadata      kyc check\n"));
  EXPECT_THAT(verify.out, HasSubstr("signed        yes\n"));
  // The same proof named by the file it hashes.
  dir.WriteFile("evidence.txt", "the evidence");
  RunResult fileAnchor = wallet.Run({"proof", "anchor", did, "--key", "id.key", "--file",
                                   "evidence.txt", "--passphrase-file", "pass", "--wait"});
  ASSERT_TRUE(fileAnchor.status.ExitedWith(0)) << fileAnchor.err;
  const std::string fileHash = crypto::HexString(crypto::HashSHA3_256("the evidence"));
  EXPECT_EQ(fileAnchor.err, "proof hash " + fileHash +
                                "\nwaiting for a block to carry the anchor...\nanchored " +
                                fileHash + "\n");
  RunResult byFile = wallet.Run({"proof", "verify", "--file", "evidence.txt"});
  EXPECT_TRUE(byFile.status.ExitedWith(0)) << byFile.err;
  EXPECT_THAT(byFile.out, HasSubstr("anchor tx     " + Line(fileAnchor) + "\n"));
  dir.WriteFile("other.txt", "not anchored");
  EXPECT_TRUE(wallet.Run({"proof", "verify", "--file", "other.txt"}).status.ExitedWith(1));
  EXPECT_TRUE(wallet.Run({"proof", "show", proof}).status.ExitedWith(0));
  RunResult proofs = wallet.Run({"proofs", did});
  EXPECT_TRUE(proofs.status.ExitedWith(0));
  EXPECT_THAT(proofs.out, HasSubstr(proof));
  EXPECT_THAT(proofs.out, HasSubstr("2 proofs for " + did + "\n"));
  RunResult proofsJson = wallet.Run({"proofs", did, "--json"});
  EXPECT_THAT(proofsJson.out, HasSubstr("\"proof_count\":2"));
  EXPECT_THAT(proofsJson.out, HasSubstr("\"metadata\":\"kyc check\""));

  // Anchoring the same proof again, or for a DID nobody registered.
  RunResult twice = wallet.Run({"proof", "anchor", did, "--key", "id.key", "--hash", proof,
                              "--passphrase-file", "pass"});
  EXPECT_TRUE(twice.status.ExitedWith(1));
  EXPECT_THAT(twice.err, HasSubstr("is already anchored (transaction " + anchorTx));
  RunResult unregistered =
      wallet.Run({"proof", "anchor", "did:vlt:nobody", "--key", "id.key", "--hash",
                std::string(64, '7'), "--passphrase-file", "pass"});
  EXPECT_TRUE(unregistered.status.ExitedWith(1));
  EXPECT_EQ(unregistered.err,
            "vlt: node refused chain_anchorProof: DID not registered: did:vlt:nobody\n");
}

// A user's fee reaches the producer: `vlt send --fee 0.25` from one key,
// and the coinbase of the block that carries the transfer pays the node's
// miner key the reward plus 0.25, an output the producer can spend.
TEST(WalletE2ETest, AFeePaidBySendReachesTheProducer) {
  TempDir dir;
  dir.WriteFile("pass", "pw\n");
  const std::string producer = NewKey(dir, "ed25519", "producer.key");
  const std::string user = NewKey(dir, "ed25519", "user.key");
  TestNode node(MiningNode(producer));
  Wallet wallet(dir, node);
  ASSERT_TRUE(node.Start()) << node.Stderr();
  RunResult funded = wallet.Run({"send", "--key", "producer.key", "--to", user, "--amount", "5",
                                 "--passphrase-file", "pass", "--wait"});
  ASSERT_TRUE(funded.status.ExitedWith(0)) << funded.err << node.Stderr();

  RunResult sent = wallet.Run({"send", "--key", "user.key", "--to", producer, "--amount", "0.5",
                               "--fee", "0.25", "--passphrase-file", "pass", "--wait"});
  ASSERT_TRUE(sent.status.ExitedWith(0)) << sent.err;
  const std::string hash = Line(sent);
  const testutil::RpcReply tx = node.Call("chain_getTransaction", "[\"" + hash + "\"]");
  ASSERT_TRUE(tx.ok()) << tx.ErrorMessage();
  const double height = tx.Num("block_height");
  ASSERT_GT(height, 0);
  const testutil::RpcReply block =
      node.Call("chain_getBlock", "[" + std::to_string(static_cast<uint64_t>(height)) + "]");
  ASSERT_TRUE(block.ok()) << block.ErrorMessage();
  // The funding transfer paid no fee and was carried before: the only fee
  // in this block is the 0.25, so the coinbase pays 50.25.
  const json::Value* hashes = block.result.Find("tx_hashes");
  ASSERT_TRUE(hashes != nullptr && hashes->is_array() && !hashes->as_array().empty());
  const std::string coinbaseHash = hashes->as_array()[0].as_string();
  RunResult utxos = wallet.Run({"utxos", producer, "--json"});
  auto v = json::Parse(utxos.out);
  ASSERT_TRUE(v.ok()) << utxos.out;
  bool found = false;
  for (const auto& u : v->Find("utxos")->as_array()) {
    if (u.Find("tx_hash")->as_string() != coinbaseHash) continue;
    found = true;
    EXPECT_EQ(u.Find("amount")->as_string(), "50.25000000");
  }
  EXPECT_TRUE(found) << "coinbase " << coinbaseHash << " of block " << height << " in " << utxos.out;
}

// The fee `vlt send` reports on standard error: its amount, and the rate it
// paid when the fee was estimated (0 when it was not).
struct PaidFee {
  std::string amount;
  uint64_t rate = 0;
  bool estimated = false;
};
PaidFee FeeLine(const RunResult& r) {
  std::smatch m;
  PaidFee fee;
  if (std::regex_search(r.err, m, std::regex("(^|\n)fee: ([0-9.]+)( \\(([0-9]+) base units per byte)?"))) {
    fee.amount = m[2];
    fee.estimated = m[3].matched;
    if (fee.estimated) fee.rate = std::stoull(m[4]);
  }
  return fee;
}

// The fee a transaction states, as the node reports it (base units).
double StatedFee(const TestNode& node, const std::string& hash) {
  const testutil::RpcReply tx = node.Call("chain_getTransaction", "[\"" + hash + "\"]");
  const json::Value* data = tx.ok() ? tx.result.Find("data") : nullptr;
  const json::Value* fee = data != nullptr ? data->Find("fee") : nullptr;
  return fee != nullptr && fee->is_number() ? fee->as_number() : -1;
}

// --fee auto pays the node's estimated rate for the signed size; with no
// --fee the wallet pays nothing while the mempool is shallow and the
// estimate once it is more than half a block deep. The node refuses any
// rate below min_relay_fee_rate, so a fee that rounds short of the rate
// fails the send.
TEST(WalletE2ETest, SendPaysTheEstimatedFee) {
  TempDir dir;
  dir.WriteFile("pass", "pw\n");
  const std::string producer = NewKey(dir, "ed25519", "producer.key");
  const std::string user = NewKey(dir, "ed25519", "user.key");
  testutil::TestNodeOptions options = MiningNode(producer);
  options.extraConfig += "max_block_transactions: 1\nmin_relay_fee_rate: 10\n";
  TestNode node(options);
  Wallet wallet(dir, node);
  ASSERT_TRUE(node.Start()) << node.Stderr();
  // One coinbase output for each transfer the producer sends below.
  ASSERT_TRUE(node.WaitForHeight(9, std::chrono::seconds(60)));

  RunResult funded = wallet.Run({"send", "--key", "producer.key", "--to", user, "--amount", "5",
                                 "--fee", "auto", "--passphrase-file", "pass", "--wait"});
  ASSERT_TRUE(funded.status.ExitedWith(0)) << funded.err << node.Stderr();
  ASSERT_THAT(funded.out, MatchesRegex("[0-9a-f]{64}\n"));
  const PaidFee autoFee = FeeLine(funded);
  ASSERT_TRUE(autoFee.estimated) << funded.err;
  EXPECT_GE(autoFee.rate, 10u);
  Result<uint64_t> units = ledger::ParseAmount(autoFee.amount);
  ASSERT_TRUE(units.ok()) << autoFee.amount;
  EXPECT_EQ(StatedFee(node, Line(funded)), static_cast<double>(*units));

  // A shallow pool: no --fee pays 0, which this node refuses.
  RunResult free = wallet.Run({"send", "--key", "user.key", "--to", producer, "--amount", "0.1",
                               "--passphrase-file", "pass"});
  EXPECT_TRUE(free.status.ExitedWith(1)) << free.err;
  EXPECT_THAT(free.err, HasSubstr("fee rate 0 below the minimum relay fee rate 10"));

  // A deep pool: transfers paying well over the floor wait, one a block.
  for (int i = 0; i < 6; ++i) {
    RunResult paying = wallet.Run({"send", "--key", "producer.key", "--to", user, "--amount", "1",
                                   "--fee", "0.001", "--passphrase-file", "pass", "--json"});
    ASSERT_TRUE(paying.status.ExitedWith(0)) << paying.err;
    auto v = json::Parse(paying.out);
    ASSERT_TRUE(v.ok()) << paying.out;
    ASSERT_NE(v->Find("fee_paid"), nullptr) << paying.out;
    EXPECT_EQ(v->Find("fee_paid")->as_string(), "0.00100000");
  }
  RunResult deep = wallet.Run({"send", "--key", "user.key", "--to", producer, "--amount", "0.1",
                               "--passphrase-file", "pass"});
  ASSERT_TRUE(deep.status.ExitedWith(0)) << deep.err;
  const PaidFee deepFee = FeeLine(deep);
  ASSERT_TRUE(deepFee.estimated) << deep.err;
  // It beats the waiting transfers (0.001 for some 800 bytes: over 100 a byte).
  EXPECT_GT(deepFee.rate, 100u) << deep.err;
  units = ledger::ParseAmount(deepFee.amount);
  ASSERT_TRUE(units.ok()) << deepFee.amount;
  EXPECT_EQ(StatedFee(node, Line(deep)), static_cast<double>(*units));
}

// A node whose mempool holds one transaction: a transfer paying more
// evicts the user's free one, and the user's journal says it was dropped;
// its outputs are free again, so the user can send it again with a fee.
TEST(WalletE2ETest, AnEvictedTransferIsShownDropped) {
  TempDir dir;
  dir.WriteFile("pass", "pw\n");
  const std::string producer = NewKey(dir, "ed25519", "producer.key");
  const std::string user = NewKey(dir, "ed25519", "user.key");
  TestNode node(MiningNode(producer));
  Wallet wallet(dir, node);
  ASSERT_TRUE(node.Start()) << node.Stderr();
  ASSERT_TRUE(node.WaitForHeight(3, std::chrono::seconds(30)));
  RunResult funded = wallet.Run({"send", "--key", "producer.key", "--to", user, "--amount", "5",
                                 "--passphrase-file", "pass", "--wait"});
  ASSERT_TRUE(funded.status.ExitedWith(0)) << funded.err << node.Stderr();
  // The same chain, no longer mining, with room for one transaction.
  ASSERT_TRUE(node.Stop()) << node.Stderr();
  node.SetExtraConfig("network: testnet\nblock_time: 1\nauto_mine: false\nmempool_max_txs: 1\n");
  ASSERT_TRUE(node.Start()) << node.Stderr();

  RunResult low = wallet.Run({"send", "--key", "user.key", "--to", producer, "--amount", "1",
                              "--fee", "0", "--passphrase-file", "pass"});
  ASSERT_TRUE(low.status.ExitedWith(0)) << low.err;
  const std::string lowHash = Line(low);
  RunResult held = wallet.Run({"pending", "--key", "user.key"});
  ASSERT_TRUE(held.status.ExitedWith(0)) << held.err;
  EXPECT_THAT(held.out, HasSubstr(lowHash + "  "));
  EXPECT_THAT(held.out, HasSubstr("  pending (in the mempool)\n"));

  RunResult high = wallet.Run({"send", "--key", "producer.key", "--to", user, "--amount", "1",
                               "--fee", "0.01", "--passphrase-file", "pass"});
  ASSERT_TRUE(high.status.ExitedWith(0)) << high.err;
  RunResult dropped = wallet.Run({"pending", "--key", "user.key"});
  ASSERT_TRUE(dropped.status.ExitedWith(0)) << dropped.err;
  EXPECT_THAT(dropped.out, HasSubstr(lowHash + "  "));
  EXPECT_THAT(dropped.out, HasSubstr("  dropped: the node no longer holds it; send again, with a "
                                     "higher fee\n"));
  EXPECT_THAT(dropped.out, HasSubstr("1 sent with user.key: 0 pending, 1 dropped, 0 now in a block\n"));
  RunResult asJson = wallet.Run({"pending", "--key", "user.key", "--json"});
  auto v = json::Parse(asJson.out);
  ASSERT_TRUE(v.ok()) << asJson.out;
  const json::Value& entry = v->Find("transactions")->as_array().at(0);
  EXPECT_EQ(entry.Find("tx_hash")->as_string(), lowHash);
  EXPECT_EQ(entry.Find("state")->as_string(), "dropped");

  // Sent again with a higher fee: the dropped spend holds no output back,
  // and this one evicts the producer's in turn.
  RunResult again = wallet.Run({"send", "--key", "user.key", "--to", producer, "--amount", "1",
                                "--fee", "0.02", "--passphrase-file", "pass"});
  ASSERT_TRUE(again.status.ExitedWith(0)) << again.err;
  const testutil::RpcReply pool = node.Call("chain_getMempool");
  ASSERT_TRUE(pool.ok()) << pool.ErrorMessage();
  EXPECT_EQ(pool.Num("count"), 1);
  EXPECT_EQ(pool.result.Find("transactions")->as_array().at(0).Find("tx_hash")->as_string(),
            Line(again));
}

// The node address from VLT_RPC, repeated in the command the output
// suggests next; and a node's peer port given as the RPC address.
TEST(WalletE2ETest, NodeAddressFromTheEnvironmentAndThePeerPort) {
  TempDir dir;
  dir.WriteFile("pass", "pw\n");
  const std::string miner = NewKey(dir, "ed25519", "miner.key");
  testutil::TestNodeOptions options = MiningNode(miner);
  options.p2p = true;
  TestNode node(options);
  ASSERT_TRUE(node.Start()) << node.Stderr();
  ASSERT_TRUE(node.WaitForHeight(2, std::chrono::seconds(30)));

  RunResult page = RunProcess(VltPath(), {.args = {"history", miner, "--limit", "1"},
                                          .cwd = dir.path(),
                                          .env = {"VLT_RPC=" + node.rpcUrl()}});
  ASSERT_TRUE(page.status.ExitedWith(0)) << page.err;
  EXPECT_THAT(page.out, MatchesRegex("(.|\n)*\n1 entries; more with: vlt history " + miner +
                                     " --cursor [^ ]+ --rpc " + node.rpcUrl() + "\n"));

  const std::string peerPort = "http://" + node.p2pAddress();
  RunResult wrong = RunProcess(VltPath(), {.args = {"--rpc", peerPort, "status"}, .cwd = dir.path()});
  EXPECT_TRUE(wrong.status.ExitedWith(1));
  EXPECT_EQ(wrong.err, "vlt: " + peerPort +
                           " answered, but it is not a JSON-RPC endpoint (a node's peer port?); the "
                           "RPC port is 9933 unless rpc_port says otherwise\n");
}

}  // namespace
}  // namespace vlt
