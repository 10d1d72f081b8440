// Anchor receipts against real nodes: a DID registered and a document
// anchored with vlt, its receipt fetched, the node stopped, and the receipt
// checked with no network; on a network without named producers and on one
// with a producer, where each tampered field of the receipt fails the check
// that covers it.

#include "common/chain_setup.h"
#include "common/process.h"
#include "common/test_node.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "keys/keyfile.h"
#include "keys/passphrase.h"
#include "ledger/codec.h"
#include "wallet/cli.h"
#include "wallet/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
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

// Goes unescaped into the regular expressions below, so it has to stay free of characters that are
// special there.
const std::string kDid = "did:vlt:receipts";

// vlt run from `dir`; with the node's address when `node` is given.
RunResult Vlt(const TempDir& dir, std::vector<std::string> args, const TestNode* node = nullptr) {
  // Without a node no --rpc option is passed, which is how the offline checks run.
  if (node != nullptr) args.insert(args.end(), {"--rpc", node->rpcUrl()});
  // Running in `dir` lets the tests name files relative to it. The limit is long because --wait
  // holds the command up while a block is made.
  return RunProcess(VltPath(), {.args = std::move(args), .cwd = dir.path()},
                    std::chrono::seconds(90));
}

// Registers kDid with a new Ed25519 key, anchors document.txt for it, and
// writes the anchor's receipt to receipt.json; the node is stopped after.
void AnchorAndFetchReceipt(const TempDir& dir, TestNode& node) {
  // Expects `pass` and `document.txt` in `dir` and a started node that mines. The assertions
  // return from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE. The low scrypt
  // cost keeps each use of the key quick.
  RunResult key = Vlt(dir, {"key", "new", "--type", "ed25519", "--out", "id.key",
                            "--passphrase-file", "pass", "--scrypt-log-n", "10"});
  ASSERT_TRUE(key.status.ExitedWith(0)) << key.err;
  // Waits for the registration before going on, because the anchor that follows is signed for this
  // DID.
  RunResult reg = Vlt(dir, {"did", "register", kDid, "--key", "id.key", "--document-hash",
                            std::string(64, 'd'), "--passphrase-file", "pass", "--wait"},
                      &node);
  ASSERT_TRUE(reg.status.ExitedWith(0)) << reg.err << node.Stderr();
  RunResult anchor = Vlt(dir, {"proof", "anchor", kDid, "--key", "id.key", "--file", "document.txt",
                               "--passphrase-file", "pass", "--wait"},
                         &node);
  ASSERT_TRUE(anchor.status.ExitedWith(0)) << anchor.err << node.Stderr();
  // "proof hash HEX" on the last line but one of the notes.
  const size_t at = anchor.err.find("proof hash ");
  ASSERT_NE(at, std::string::npos) << anchor.err;
  // "proof hash " is 11 characters long, so the 64 hex digits of the hash start at `at` + 11.
  const std::string proofHash = anchor.err.substr(at + 11, 64);

  // A well-formed hash that no proof here has: the command has to report it as missing and exit
  // with 1. It runs while the node is up, so the answer comes from the chain and not from a failed
  // connection.
  RunResult missing = Vlt(dir, {"proof", "receipt", std::string(64, 'e'), "--out", "none.json"}, &node);
  EXPECT_TRUE(missing.status.ExitedWith(1));
  EXPECT_THAT(missing.err, HasSubstr("Proof not found on blockchain"));
  RunResult receipt = Vlt(dir, {"proof", "receipt", proofHash, "--out", "receipt.json"}, &node);
  ASSERT_TRUE(receipt.status.ExitedWith(0)) << receipt.err;
  EXPECT_THAT(receipt.err, HasSubstr("written to receipt.json"));
  // Stopped before returning, so nothing the callers check afterwards can lean on the node.
  ASSERT_TRUE(node.Stop()) << node.Stderr();
}

// Covers the weaker kind of receipt: the check passes, but its output has to tell the user which
// block hash to compare elsewhere. A different document and a needless producer list have to be
// refused.
TEST(ReceiptE2ETest, WithoutNamedProducersTheCheckRestsOnTheHeaderHash) {
  TempDir dir;
  dir.WriteFile("pass", "pw\n");
  dir.WriteFile("document.txt", "the contract, signed on paper\n");
  dir.WriteFile("other.txt", "another document\n");
  TestNode node({.extraConfig = "network: testnet\nblock_time: 1\nauto_mine: true\n"});
  ASSERT_TRUE(node.Start()) << node.Stderr();
  ASSERT_NO_FATAL_FAILURE(AnchorAndFetchReceipt(dir, node));

  RunResult check = Vlt(dir, {"proof", "check", "receipt.json", "--file", "document.txt"});
  ASSERT_TRUE(check.status.ExitedWith(0)) << check.err;
  // MatchesRegex has to match the whole output, so an additional line or a missing final newline
  // fails too.
  EXPECT_THAT(check.out,
              MatchesRegex("anchored at height [0-9]+, time 20[0-9-]+ [0-9:]+ UTC, by DID " + kDid +
                           " under key version 1, not sealed \\(no named producers\\): the check "
                           "rests on the header hash alone; compare block [0-9a-f]{64} at height "
                           "[0-9]+ with a node you trust\n"));
  RunResult other = Vlt(dir, {"proof", "check", "receipt.json", "--file", "other.txt"});
  EXPECT_TRUE(other.status.ExitedWith(1));
  EXPECT_THAT(other.err, HasSubstr("vlt: receipt check failed: document: its SHA3-256 is "));
  // The file `pass` is no producer list, yet the expected error is about the receipt. The refusal
  // therefore must not depend on what the file holds.
  RunResult withList = Vlt(dir, {"proof", "check", "receipt.json", "--producers", "pass"});
  EXPECT_TRUE(withList.status.ExitedWith(1));
  EXPECT_THAT(withList.err, HasSubstr("producer list: the receipt names no producers"));
}

// `vlt proof check` in-process on a receipt text: exit status and stderr.
std::pair<int, std::string> CheckText(const TempDir& dir, const std::string& text,
                                      std::vector<std::string> extra = {}) {
  // Each call overwrites the same file. The path includes `dir` because the command runs inside
  // the test process, whose working directory is not `dir`.
  const std::string path = dir.WriteFile("tampered.json", text).string();
  std::vector<std::string> args = {"proof", "check", path};
  args.insert(args.end(), extra.begin(), extra.end());
  std::ostringstream out;
  std::ostringstream err;
  const auto commands = wallet::WalletCommands();
  // Calls the command's entry point directly, which spares a process for each tampered receipt.
  // Standard output is captured but not returned.
  const int status = wallet::Run(commands, args, out, err);
  return {status, err.str()};
}

// A ledger text held as a string member, changed through its record.
template <typename Record>
void EditLedgerText(json::Value& member, const std::function<void(Record&)>& edit) {
  // Decoding, editing and encoding again keeps the text well formed, so the receipt fails on the
  // changed value and not on parsing. Hashes and signatures are not recomputed, which is what
  // makes the edit a forgery.
  Result<Record> record = ledger::DecodeRecord<Record>(member.as_string());
  ASSERT_TRUE(record.ok()) << record.error().message();
  edit(*record);
  member = json::Value(ledger::Encode(*record));
}

// Guarantees a change while keeping length and hex form: '0' becomes '1' and any other digit
// becomes '0', so "a3" turns into "03". `at` has to lie inside the string.
void FlipHexDigit(std::string& hex, size_t at = 0) { hex[at] = hex[at] == '0' ? '1' : '0'; }

TEST(ReceiptE2ETest, ASealedReceiptChecksOfflineAndEveryTamperedFieldFails) {
  TempDir dir;
  dir.WriteFile("pass", "pw\n");
  dir.WriteFile("document.txt", "minutes of the meeting\n");
  const std::string producerPass = dir.WriteFile("producer.pass", "producer pass\n").string();
  ::chmod(producerPass.c_str(), 0600);
  const std::string producerKey = (dir.path() / "producer.key").string();
  // The key is written without the newline that ends producer.pass, and the low cost of 1024 keeps
  // opening it quick.
  ASSERT_TRUE(keys::WriteKeyFile(producerKey, testutil::ProducerKey(61),
                                 keys::Passphrase("producer pass"), {uint64_t{1} << 10, 8, 1})
                  .ok());
  // The leading # line also shows that a producer file may hold comments.
  dir.WriteFile("producers.txt", "# the network's producers\n" + testutil::ProducerEntry(61) + "\n");
  // A well-formed list with a different key, so it is refused for not matching the receipt and not
  // for its syntax.
  dir.WriteFile("others.txt", testutil::ProducerEntry(62) + "\n");
  TestNode node({.extraConfig = "network: testnet\nblock_time: 1\nauto_mine: true\nproducers:\n  - \"" +
                                testutil::ProducerEntry(61) + "\"\nproducer_key: " + producerKey +
                                "\nproducer_key_passphrase_file: " + producerPass + "\n"});
  ASSERT_TRUE(node.Start()) << node.Stderr();
  ASSERT_NO_FATAL_FAILURE(AnchorAndFetchReceipt(dir, node));

  // Both options are given, so this one run covers the document and the producer list as well as
  // the receipt itself.
  RunResult check = Vlt(dir, {"proof", "check", "receipt.json", "--file", "document.txt",
                              "--producers", "producers.txt"});
  ASSERT_TRUE(check.status.ExitedWith(0)) << check.err;
  EXPECT_THAT(check.out, MatchesRegex("anchored at height [0-9]+, time 20[0-9-]+ [0-9:]+ UTC, by DID " +
                                      kDid + " under key version 1, sealed by producer 0 "
                                             "\\(ml-dsa-44:.*\\)\n"));

  Result<std::string> text = wallet::cli::ReadWholeFile((dir.path() / "receipt.json").string());
  ASSERT_TRUE(text.ok());
  Result<json::Value> parsed = json::Parse(*text);
  ASSERT_TRUE(parsed.ok());
  // Kept const as the master copy from which every row starts.
  const json::Value receipt = *parsed;
  ASSERT_EQ(receipt.Find("position")->as_number(), 1);  // after the coinbase
  // A block of two transactions has a Merkle branch of one step. The rows below edit element 0 of
  // the branch and move the position from 1 to 0, so both values have to hold for those edits to
  // work.
  ASSERT_EQ(receipt.Find("merkle_branch")->as_array().size(), 1u);
  // The parsed receipt has to pass once encoded again. Otherwise a failing row could be due to the
  // JSON round trip instead of its tampering.
  EXPECT_EQ(CheckText(dir, json::Encode(receipt)).first, 0) << "the receipt as written";

  using Object = json::Object;
  // A row either edits the receipt through `tamper` or leaves it alone and gives options in
  // `extra` that do not fit it.
  struct Row {
    const char* field;
    std::function<void(Object&)> tamper;
    std::string failure;  // what the check says, after "receipt check failed: "
    std::vector<std::string> extra = {};  // options, a file name after each
  };
  // The text before the colon in `failure` names the check that has to catch the change, so a
  // receipt refused by a different check fails its row.
  const std::vector<Row> rows = {
      {"proof hash", [](Object& r) { FlipHexDigit(r["proof_hash"].as_string()); }, "proof hash: "},
      {"document", [](Object&) {}, "document: ", {"--file", "producers.txt"}},
      {"anchored transaction",
       [](Object& r) {
         // The edit leaves the hash stored in the transaction as it was, so contents and hash no
         // longer agree.
         EditLedgerText<ledger::Transaction>(r["transaction"], [](ledger::Transaction& tx) {
           tx.Timestamp += 1;
         });
       },
       "transaction: transaction hash does not match its contents"},
      {"tx hash", [](Object& r) { FlipHexDigit(r["tx_hash"].as_string()); }, "transaction: "},
      {"branch step",
       [](Object& r) { FlipHexDigit(r["merkle_branch"].as_array()[0].as_string(), 5); },
       "merkle branch: "},
      {"position", [](Object& r) { r["position"] = json::Value(0); }, "merkle branch: "},
      {"header timestamp",
       [](Object& r) {
         // One second more changes the header's hash, which then differs from the block hash the
         // receipt gives.
         EditLedgerText<ledger::BlockHeader>(r["header"], [](ledger::BlockHeader& h) { h.Timestamp += 1; });
       },
       "header: the header hashes to "},
      {"header height",
       [](Object& r) {
         // The expected text is the one about the height, not the hash message of the row above.
         EditLedgerText<ledger::BlockHeader>(r["header"], [](ledger::BlockHeader& h) { h.Height += 1; });
       },
       "header: the header is at height "},
      {"seal signature",
       [](Object& r) { FlipHexDigit(r["seal"].as_object()["signature"].as_string(), 100); },
       "seal: block seal signature does not verify under producer 0's key"},
      {"seal producer", [](Object& r) { r["seal"].as_object()["producer"] = json::Value(1); },
       "seal: block seal names producer 1, but there are 1 producers"},
      {"seal removed", [](Object& r) { r["seal"] = json::Value(); }, "seal: "},
      {"producer list entry",
       [](Object& r) {
         // The new entry is valid in itself, but the list no longer has the hash recorded for it.
         r["producers"].as_object()["list"].as_array()[0] = json::Value(testutil::ProducerEntry(62));
       },
       "producer list: the list hashes to "},
      {"producer list given", [](Object&) {}, "producer list: the receipt's list (hash ",
       {"--producers", "others.txt"}},
      {"DID signature",
       [](Object& r) {
         // Flips one bit in the first signature byte. Unlike the timestamp row, which edits the
         // same record, this one expects the signature message and not the transaction hash
         // message.
         EditLedgerText<ledger::Transaction>(r["transaction"], [](ledger::Transaction& tx) {
           (*tx.Signature)[0] ^= 1;
         });
       },
       "DID signature: the anchor's signature does not verify under key version 1 of " + kDid},
      {"DID key",
       [](Object& r) {
         // A reference, so the edit lands in the receipt copy. Changing the last digit leaves the
         // beginning of the key text as it was.
         std::string& key = r["identity"].as_object()["key"].as_string();
         FlipHexDigit(key, key.size() - 1);
       },
       "DID signature: "},
      {"not a receipt", [](Object& r) { r.erase("header"); }, "receipt: header is missing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field);
    // A fresh copy for each row keeps one row's damage out of the next.
    json::Value copy = receipt;
    row.tamper(copy.as_object());
    std::vector<std::string> extra = row.extra;
    // Options sit at even positions and file names at odd ones, so {"--file", "producers.txt"} has
    // just element 1 rewritten. The full path is needed because CheckText does not run in `dir`.
    for (size_t i = 1; i < extra.size(); i += 2) extra[i] = (dir.path() / extra[i]).string();
    auto [status, err] = CheckText(dir, json::Encode(copy), extra);
    // Expects the exit status of a failed check, and the message below shows which check it was.
    EXPECT_EQ(status, 1);
    EXPECT_THAT(err, HasSubstr("vlt: receipt check failed: " + row.failure)) << err;
  }
}

}  // namespace
}  // namespace vlt
