// The command line in-process: usage errors, help, and failures that need
// no node.

#include "wallet/commands.h"

#include "common/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vlt::wallet {
namespace {

using ::testing::HasSubstr;

// Runs the wallet's command line inside the test process and checks the exit code and the text on
// both output streams. RunVlt hands an argument list to Run and packs what came back into an
// Outcome, which the tests compare with the expected results. A mistake in the arguments has to
// end in kExitUsage, while a well-formed command whose work fails ends in kExitFailed. Tests that
// need files keep them in a temporary directory of their own, and those that need a node address
// use a local port where nothing listens or where the test's own listener hangs up.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Leaves out Run's last argument, the VLT_RPC text, so its default applies; a test that needs a
// value there calls Run itself. The arguments start at the command word, without a program name.
Outcome RunVlt(std::vector<std::string> args) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = Run(WalletCommands(), args, out, err);
  return {code, out.str(), err.str()};
}

// An address with a valid checksum, and the same with one character changed.
constexpr const char* kAddress = "vlt1zfp3xmkt2uhxw9x5ltz7ljkkm2r5t3v54pjk3e6fkk8mkhrq0x9gqwefqus";
// Only the last character differs, s turned into t, so prefix and length still fit and the refusal
// has to come from the checksum.
constexpr const char* kBadChecksum = "vlt1zfp3xmkt2uhxw9x5ltz7ljkkm2r5t3v54pjk3e6fkk8mkhrq0x9gqwefqut";

// Several cases name a key file k that the test never creates. Since an unreadable key file is a
// failed operation with another exit code, kExitUsage here also shows that the arguments are
// checked before the file is opened.
TEST(CommandsTest, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Numeric cases sit at or near the edge of what is allowed: timeout 0 against a minimum of 1,
  // proof type 256 against a maximum of 255, an identifier of 257 bytes against 256, and an amount
  // with nine decimals against eight.
  const Case cases[] = {
      {{}, "Usage: vlt COMMAND"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"key"}, "\"key\" needs one of: new, show"},
      {{"proof", "prove"}, "unknown command \"proof prove\""},
      {{"key", "show"}, "missing FILE"},
      {{"block", "1", "2"}, "unexpected argument \"2\""},
      {{"block", "-1"}, "unknown option -1"},
      {{"block", "x"}, "bad block height \"x\""},
      {{"status", "--bogus"}, "unknown option --bogus"},
      {{"status", "--amount", "1"}, "option --amount does not apply here"},
      {{"status", "--rpc"}, "option --rpc needs a value"},
      {{"status", "--json=yes"}, "option --json takes no value"},
      {{"status", "--rpc", "https://node:1"}, "only http:// is supported"},
      {{"status", "--timeout", "0"}, "--timeout must be 1 to 86400 seconds"},
      {{"balance", kBadChecksum}, "bad address checksum"},
      {{"balance", "alice"}, "bad address \"alice\""},
      {{"send", "--key", "k", "--to", kAddress}, "--key, --to and --amount are required"},
      {{"send", "--key", "k", "--to", kAddress, "--amount", "1.000000001"},
       "at most 8 decimal places"},
      {{"send", "--key", "k", "--to", kAddress, "--amount", "-3"}, "cannot be negative"},
      {{"send", "--key", "k", "--to", kAddress, "--amount", "0"}, "more than zero"},
      {{"send", "--key", "k", "--to", kAddress, "--amount", "1", "--fee", "x"}, "--fee: invalid"},
      {{"send", "--key", "k", "--to", kBadChecksum, "--amount", "1"}, "bad address checksum"},
      {{"key", "new", "--type", "rsa"}, "unknown key type \"rsa\""},
      {{"key", "new", "--scrypt-log-n", "4"}, "--scrypt-log-n must be 10 to 20"},
      {{"proof", "verify", "abc"}, "expected 64 hex digits"},
      {{"proof", "anchor", "did:x"}, "give exactly one of --hash HEX and --file FILE"},
      {{"proof", "anchor", "did:x", "--hash", std::string(64, '0')}, "cannot be all zeros"},
      {{"proof", "anchor", "did:x", "--hash", std::string(64, 'a'), "--proof-type", "256"},
       "--proof-type must be 0 to 255"},
      {{"did", "register", "did:x", "--document-hash", std::string(64, 'a')},
       "--key FILE is required"},
      {{"did", "register", std::string(257, 'd'), "--key", "k"}, "1 to 256 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = RunVlt(c.args);
    EXPECT_EQ(o.code, kExitUsage) << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.err));
    // Errors belong on the error stream alone, so a script that captures standard output never
    // takes a message for a result.
    EXPECT_EQ(o.out, "");
  }
}

TEST(CommandsTest, HelpOnEveryCommand) {
  // The list is kept by hand: a new command is not covered until it is added here. The help of
  // history and of producer key is looked at separately.
  const std::vector<std::vector<std::string>> commands = {
      {"key", "new"}, {"key", "show"}, {"status"}, {"block"}, {"balance"}, {"utxos"},
      {"send"}, {"did", "register"}, {"did", "show"}, {"proof", "anchor"},
      {"proof", "verify"}, {"proofs"}, {"peers"}};
  // Taken by value because --help is appended below; the words for the expected usage line are
  // joined before that, so key new gives "vlt key new".
  for (auto args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::string words = "vlt";
    for (const auto& w : args) words += " " + w;
    args.push_back("--help");
    Outcome o = RunVlt(args);
    EXPECT_EQ(o.code, kExitOk);
    EXPECT_THAT(o.out, ::testing::StartsWith("Usage: " + words));
    // The option for the node address is listed even for key new, which the tests further down run
    // without any node.
    EXPECT_THAT(o.out, HasSubstr("--rpc URL"));
    EXPECT_EQ(o.err, "");
  }
  // Compared with UsageText itself, not a fixed string, so adding a command does not break this
  // check.
  Outcome general = RunVlt({"--help"});
  EXPECT_EQ(general.code, kExitOk);
  EXPECT_EQ(general.out, UsageText(WalletCommands()));
  // `vlt help` and `vlt help COMMAND` are the same texts.
  EXPECT_EQ(RunVlt({"help"}).out, UsageText(WalletCommands()));
  Outcome send = RunVlt({"help", "send"});
  EXPECT_EQ(send.code, kExitOk);
  EXPECT_EQ(send.out, RunVlt({"send", "--help"}).out);
  // Every option a command takes is listed, with its default where it has one.
  for (const char* line : {"  --fee COINS|auto         paid to the producer of the block that carries it; auto: the "
                           "node's estimated rate (chain_estimateFee) times the transaction's size "
                           "(default 0, or auto when over half a block is pending)\n",
                           "  --wait-timeout SECONDS   how long --wait waits (1 to 86400) (default 120)\n",
                           "  --key FILE ", "  --to ADDRESS ", "  --amount COINS ", "  --wait ",
                           "  --passphrase-file FILE "}) {
    // The two leading spaces and the blank after the value name tie a match to an option's own
    // row, not to a mention of the option in running text.
    EXPECT_THAT(send.out, HasSubstr(line));
  }
  EXPECT_THAT(RunVlt({"help", "key", "new"}).out,
              HasSubstr("  --type TYPE              key type: ml-dsa-44 or ed25519 (default ml-dsa-44)\n"));
  EXPECT_THAT(RunVlt({"history", "--help"}).out, HasSubstr("(default 20)"));
}

// The expected fragments carry the subcommands of did and the options of send in the order the
// scripts list them, so reordering those options means changing all three cases.
TEST(CommandsTest, CompletionScripts) {
  struct Case {
    std::string shell;
    std::vector<std::string> lines;  // each somewhere in the script
  };
  const Case cases[] = {
      {"bash",
       {"complete -F _vlt vlt\n", "did) subs=\"register show\" ;;",
        "\"send\"*) opts=\"--rpc --timeout --json --help --key --to --amount"}},
      {"zsh",
       {"#compdef vlt\n", "compdef _vlt vlt\n", "    did) subs=(register show) ;;\n",
        "    \"send\"*) opts=(--rpc --timeout --json --help --key --to --amount"}},
      {"fish",
       {"complete -c vlt -n __fish_use_subcommand -a \"key producer status",
        "complete -c vlt -n \"test (count (commandline -opc)) -eq 2; and test (commandline "
        "-opc)[2] = did\" -a \"register show\"\n",
        "complete -c vlt -n \"__fish_seen_subcommand_from send\" -l rpc -l timeout -l json -l "
        "help -l key -l to -l amount"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    Outcome o = RunVlt({"completion", c.shell});
    EXPECT_EQ(o.code, kExitOk) << o.err;
    for (const std::string& line : c.lines) EXPECT_THAT(o.out, HasSubstr(line));
  }
  // The bash script at least parses.
  testutil::TempDir dir;
  // With -n bash reads the script and reports syntax errors without running it. The zsh and fish
  // scripts are compared as text only, so those shells need not be installed.
  const auto script = dir.WriteFile("vlt.bash", RunVlt({"completion", "bash"}).out);
  testutil::RunResult parsed = testutil::RunProcess("/bin/bash", {.args = {"-n", script.string()}});
  EXPECT_TRUE(parsed.status.ExitedWith(0)) << parsed.err;
  // An unknown shell name gets the exact usage line and the usage exit code, with no script for a
  // default shell.
  Outcome other = RunVlt({"completion", "tcsh"});
  EXPECT_EQ(other.code, kExitUsage);
  EXPECT_EQ(other.err, "Usage: vlt completion bash|zsh|fish\n");
}

// Help at every level, a hint for a mistyped command, and the node address
// from VLT_RPC (the flag wins over it, it over the default).
TEST(CommandsTest, HelpLevelsHintsAndTheNodeAddress) {
  // Two addresses with nothing behind them: the connection error names the address that was tried,
  // which is how the last two cases tell the flag from the environment.
  const std::string fromEnv = "http://127.0.0.1:" + std::to_string(testutil::PickFreePort());
  const std::string fromFlag = "http://127.0.0.1:" + std::to_string(testutil::PickFreePort());
  struct Case {
    std::vector<std::string> args;
    std::string env;  // VLT_RPC
    int code;
    std::string out;  // the start of standard output
    std::string err;  // the first line of standard error
  };
  // The hints cover swapped letters, such as sned for send, and for a subcommand give the full
  // path, key new. The word frobnicate resembles no command and must get no hint.
  const Case cases[] = {
      {{"key", "--help"}, "", kExitOk, "Usage: vlt key COMMAND [ARGS]\n\nCommands:\n  key new ", ""},
      {{"did", "-h"}, "", kExitOk, "Usage: vlt did COMMAND [ARGS]\n\nCommands:\n  did register ", ""},
      {{"help", "proof"}, "", kExitOk, "Usage: vlt proof COMMAND [ARGS]\n", ""},
      {{"completion", "--help"}, "", kExitOk, "Usage: vlt completion bash|zsh|fish\n", ""},
      {{"sned"}, "", kExitUsage, "", "vlt: unknown command \"sned\"; did you mean send?"},
      {{"stauts"}, "", kExitUsage, "", "vlt: unknown command \"stauts\"; did you mean status?"},
      {{"key", "nwe"}, "", kExitUsage, "", "vlt: unknown command \"key nwe\"; did you mean key new?"},
      {{"frobnicate"}, "", kExitUsage, "", "vlt: unknown command \"frobnicate\""},
      {{"status"}, fromEnv, kExitFailed, "",
       "vlt: cannot reach node at " + fromEnv + ": Connection refused"},
      {{"status", "--rpc", fromFlag}, fromEnv, kExitFailed, "",
       "vlt: cannot reach node at " + fromFlag + ": Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out;
    std::ostringstream err;
    // The VLT_RPC text goes in as an argument, so the process environment stays as it is and one
    // case cannot affect the next.
    const int code = wallet::Run(WalletCommands(), c.args, out, err, c.env);
    EXPECT_EQ(code, c.code) << err.str();
    EXPECT_THAT(out.str(), ::testing::StartsWith(c.out));
    // StartsWith accepts anything when the expected text is empty, so this line is what makes an
    // empty expectation mean no output at all.
    EXPECT_EQ(c.out.empty(), out.str().empty()) << out.str();
    // Without a newline find returns npos and the whole text is kept. The comparison below is
    // exact, so an unwanted hint after a message fails the case too.
    const std::string firstLine = err.str().substr(0, err.str().find('\n'));
    EXPECT_EQ(firstLine, c.err);
  }
}

// Key and passphrase files others can read are refused with the node's own
// words, and a transfer to the key's own address is refused; each before
// the node is asked anything (none listens at the address given).
TEST(CommandsTest, RefusedBeforeAskingTheNode) {
  testutil::TempDir dir;
  const std::string pass = dir.WriteFile("pass", "pw\n").string();
  const std::string openPass = dir.WriteFile("open.pass", "pw\n").string();
  // Adds read permission for group and others to what the file has; with the owner's read and
  // write this makes the mode 0644 that the expected messages quote.
  std::filesystem::permissions(openPass, std::filesystem::perms::group_read |
                                             std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  const std::string key = (dir.path() / "k.key").string();
  // 10 is the lowest value --scrypt-log-n accepts. Scrypt's cost doubles with every step, so the
  // test's keys use the cheapest setting, 2^10 = 1024.
  Outcome made = RunVlt({"key", "new", "--type", "ed25519", "--out", key, "--passphrase-file",
                         pass, "--scrypt-log-n", "10"});
  // The cases below need this key file, so the test stops here if it was not made.
  ASSERT_EQ(made.code, kExitOk) << made.err;
  // Standard output is the address and a newline; the newline is cut off so the address can be
  // passed as an argument.
  const std::string self = made.out.substr(0, made.out.size() - 1);
  const std::string openKey = (dir.path() / "open.key").string();
  // The copy takes over the permissions of the original, 0600, and the group's read bit added next
  // makes it 0640.
  std::filesystem::copy_file(key, openKey);
  std::filesystem::permissions(openKey, std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  // Reaching for the node would also end in kExitFailed, but with a connection error. The exact
  // comparison of the error text below is therefore what proves that the refusal came first.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testutil::PickFreePort());

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // The first and second cases differ in which file is open to others, so each check is seen on
  // its own. The third shows that the passphrase rule also holds when a key is being created, not
  // just when one is used.
  const Case cases[] = {
      {"key file readable by the group",
       {"send", "--key", openKey, "--to", kAddress, "--amount", "1", "--passphrase-file", pass},
       "vlt: key file " + openKey +
           " is accessible by group or others (mode 0640); make it private with chmod 600\n"},
      {"passphrase file readable by all",
       {"send", "--key", key, "--to", kAddress, "--amount", "1", "--passphrase-file", openPass},
       "vlt: passphrase file " + openPass +
           " is accessible by group or others (mode 0644); make it private with chmod 600\n"},
      {"new key with a passphrase file readable by all",
       {"key", "new", "--out", (dir.path() / "n.key").string(), "--passphrase-file", openPass},
       "vlt: passphrase file " + openPass +
           " is accessible by group or others (mode 0644); make it private with chmod 600\n"},
      {"sending to oneself",
       {"send", "--key", key, "--to", self, "--amount", "1", "--passphrase-file", pass},
       "vlt: --to " + self +
           " is the key's own address: the transfer would cost the fee and move nothing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // Added to every case, key new included, so no command line can fall back to a default address
    // where a real node might answer.
    args.insert(args.end(), {"--rpc", nowhere});
    Outcome o = RunVlt(args);
    EXPECT_EQ(o.code, kExitFailed) << o.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

// Something listens at --rpc but closes without an HTTP answer, as a node's
// peer port does: the wallet says what the address is not.
TEST(CommandsTest, AnAddressThatIsNotJsonRpc) {
  testutil::LoopbackListener listener;
  // Checked before the thread starts: a failed ASSERT returns from the test, and destroying a
  // thread that has not been joined ends the process.
  ASSERT_TRUE(listener.ok());
  // Accept has to wait on a second thread because RunVlt keeps this one busy until the connection
  // is over.
  std::thread closer([&] {
    const int fd = listener.Accept();
    char buf[512];
    // Some of the request is read before the close. Closing a socket with unread data can reset
    // the connection, which the client may see as a different failure from an end without an
    // answer.
    if (fd >= 0) {
      (void)::recv(fd, buf, sizeof buf, 0);
      ::close(fd);
    }
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port());
  Outcome o = RunVlt({"status", "--rpc", url});
  // Joined before the checks, so the thread is finished with the listener and its captured
  // references whatever they find.
  closer.join();
  EXPECT_EQ(o.code, kExitFailed);
  EXPECT_EQ(o.err, "vlt: " + url +
                       " answered, but it is not a JSON-RPC endpoint (a node's peer port?); the "
                       "RPC port is 9933 unless rpc_port says otherwise\n");
}

TEST(CommandsTest, UnreachableNodeIsAFailedOperation) {
  // A port that was free a moment ago: nothing listens there.
  const std::string url = "http://127.0.0.1:" + std::to_string(testutil::PickFreePort());
  // The first list is written with its type so the compiler can deduce the others from it. Each
  // one is copied, since --rpc is appended in the body.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"status"}, {"peers"}, {"balance", kAddress}, {"proofs", "did:x"}}) {
    args.insert(args.end(), {"--rpc", url});
    Outcome o = RunVlt(args);
    EXPECT_EQ(o.code, kExitFailed);
    // The same sentence is expected from commands with and without arguments, so the wording of a
    // connection failure must not depend on the command.
    EXPECT_EQ(o.err, "vlt: cannot reach node at " + url + ": Connection refused\n");
  }
}

TEST(CommandsTest, KeyNewAndShowWithAPassphraseFile) {
  testutil::TempDir dir;
  const std::string pass = dir.WriteFile("pass", "pw\n").string();
  const std::string key = (dir.path() / "e.key").string();
  Outcome made = RunVlt({"key", "new", "--type", "ed25519", "--out", key, "--passphrase-file",
                         pass, "--scrypt-log-n", "10"});
  ASSERT_EQ(made.code, kExitOk) << made.err;
  const std::string address = made.out.substr(0, made.out.size() - 1);
  EXPECT_THAT(address, ::testing::StartsWith("vlt1z"));
  // The note about the file goes to the error stream, which leaves the address alone on standard
  // output for a script to capture.
  EXPECT_EQ(made.err, "wrote Ed25519 key to " + key + "\n");

  // No passphrase is given here: type and address have to be readable from the key file without
  // one.
  Outcome shown = RunVlt({"key", "show", key});
  EXPECT_EQ(shown.code, kExitOk);
  EXPECT_THAT(shown.out, HasSubstr("type        Ed25519\n"));
  EXPECT_THAT(shown.out, HasSubstr("address     " + address + "\n"));
  Outcome json = RunVlt({"key", "show", key, "--json"});
  EXPECT_THAT(json.out, HasSubstr("\"address\":\"" + address + "\""));

  // Without --out the key goes to ~/.vlt/ADDRESS.key, never the working
  // folder; ~/.vlt is made for its owner alone.
  {
    const char* oldHome = std::getenv("HOME");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // changed HOME; a null pointer becomes an empty string.
    const std::string savedHome = oldHome == nullptr ? "" : oldHome;
    ::setenv("HOME", dir.path().c_str(), 1);
    // HOME belongs to the whole process. It is set again right after this call and before the
    // ASSERT, whose early return would otherwise leave later tests with a home in a deleted
    // directory.
    Outcome byDefault = RunVlt({"key", "new", "--type", "ed25519", "--passphrase-file", pass,
                                "--scrypt-log-n", "10"});
    ::setenv("HOME", savedHome.c_str(), 1);
    ASSERT_EQ(byDefault.code, kExitOk) << byDefault.err;
    const std::string addr = byDefault.out.substr(0, byDefault.out.size() - 1);
    const auto vltDir = dir.path() / ".vlt";
    EXPECT_TRUE(std::filesystem::exists(vltDir / (addr + ".key")));
    // The mask keeps the nine permission bits and drops special ones such as set-group-ID; what
    // remains must be exactly 0700.
    EXPECT_EQ(std::filesystem::status(vltDir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }

  // Refuses to overwrite; a missing key file is a failed operation.
  Outcome again = RunVlt({"key", "new", "--out", key, "--passphrase-file", pass});
  // The command line itself is in order, so this is a failed operation and not a usage error.
  EXPECT_EQ(again.code, kExitFailed);
  EXPECT_THAT(again.err, HasSubstr("already exists"));
  Outcome missing = RunVlt({"key", "show", (dir.path() / "none.key").string()});
  EXPECT_EQ(missing.code, kExitFailed);
  EXPECT_THAT(missing.err, HasSubstr("cannot read key file"));
}

TEST(CommandsTest, ProducerKeyWritesAKeyFileAndPrintsItsEntry) {
  testutil::TempDir dir;
  const std::string pass = dir.WriteFile("pass", "pw\n").string();
  // The literals are turned into strings so they can be joined with +. Naming the files by type
  // also leaves ed25519.key behind, which the table further down relies on.
  for (const std::string type : {"ml-dsa-44", "ed25519"}) {
    SCOPED_TRACE(type);
    const std::string key = (dir.path() / (type + ".key")).string();
    Outcome made = RunVlt({"producer", "key", "--type", type, "--out", key, "--passphrase-file",
                           pass, "--scrypt-log-n", "10"});
    ASSERT_EQ(made.code, kExitOk) << made.err;
    // One line: TYPE:HEX, the lowercase hex of the key file's public key.
    Outcome shown = RunVlt({"key", "show", key, "--json"});
    ASSERT_EQ(shown.code, kExitOk) << shown.err;
    const std::string marker = "\"public_key\":\"";
    // The value starts right after the marker, 14 characters on from where it was found, and runs
    // to the next quote; hex digits need no escaping, so that quote is the closing one.
    const size_t at = shown.out.find(marker) + marker.size();
    const std::string hex = shown.out.substr(at, shown.out.find('"', at) - at);
    EXPECT_EQ(made.out, type + ":" + hex + "\n");
    // MatchesRegex has to match the whole string, so uppercase digits, stray characters and an
    // empty key are all refused.
    EXPECT_THAT(hex, ::testing::MatchesRegex("[0-9a-f]+"));
    EXPECT_THAT(made.err, HasSubstr("producer key to " + key));
    // The node refuses a key file others can read: it is made for its owner.
    EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  Outcome json = RunVlt({"producer", "key", "--type", "ed25519", "--out",
                         (dir.path() / "j.key").string(), "--passphrase-file", pass,
                         "--scrypt-log-n", "10", "--json"});
  ASSERT_EQ(json.code, kExitOk) << json.err;
  // Only the type prefix can be fixed in advance, because the key is newly made in each run.
  EXPECT_THAT(json.out, HasSubstr("\"producer\":\"ed25519:"));

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Written by the loop above; the case that uses it needs the file to exist already.
  const std::string taken = (dir.path() / "ed25519.key").string();
  // The cases that name x.key are relative to the working folder, so they must be refused before
  // anything is written. A log-n of 30 is over the maximum of 20.
  const Case cases[] = {
      {{"producer", "key", "--out", "x.key"}, kExitUsage, "--type TYPE and --out FILE are required"},
      {{"producer", "key", "--type", "ed25519"}, kExitUsage, "--type TYPE and --out FILE are required"},
      {{"producer", "key", "--type", "rsa", "--out", "x.key"}, kExitUsage, "unknown key type \"rsa\""},
      {{"producer", "key", "--type", "ed25519", "--out", "x.key", "--scrypt-log-n", "30"}, kExitUsage,
       "--scrypt-log-n must be 10 to 20"},
      {{"producer", "key", "--type", "ed25519", "--out", taken, "--passphrase-file", pass},
       kExitFailed, "already exists"},
      {{"producer"}, kExitUsage, "\"producer\" needs one of: key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = RunVlt(c.args);
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.err));
    EXPECT_EQ(o.out, "");
  }
  Outcome help = RunVlt({"help", "producer", "key"});
  EXPECT_THAT(help.out, ::testing::StartsWith("Usage: vlt producer key --type TYPE --out FILE"));
  // Unlike the row for key new, this one shows no default: --type is required here, as the second
  // case above checks.
  EXPECT_THAT(help.out, HasSubstr("  --type TYPE              key type: ml-dsa-44 (recommended) or ed25519\n"));
}

}  // namespace
}  // namespace vlt::wallet
