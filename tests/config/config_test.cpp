/*
 * Checks how YAML text becomes a Config and which texts are refused with which message. Tables of
 * whole records go through RunCases, which writes each text to a temporary file and calls Load;
 * tests of single value forms hand their text straight to Parse. Expected records start from
 * Defaults and are then edited, so a case states just what its text changes. The message prefix
 * tells the two stages of failure apart: one for reading the file, another for parsing its text.
 * The closing tests hold the configuration files of the source tree to the same reader.
 */
#include "config/config.h"

#include "blockchain/mempool.h"

#include "common/process.h"
#include "common/test_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <functional>
#include <sstream>

namespace vlt::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Expected records take their defaults from ApplyDefaults itself, so they follow a changed default
// without an edit here. The table cases therefore show what a text changes, not that a default has
// a particular value.
Config Defaults() {
  Config c;
  ApplyDefaults(c);
  return c;
}

// A file's text and either the record it yields (the defaults changed by
// `edit`) or a text the error must contain.
struct LoadCase {
  const char* name;
  std::string yaml;
  // Runs after the defaults are filled in, so a field derived from another one is not recomputed
  // and has to be set by hand, as DiskReserveBytes is in "peer network limits".
  std::function<void(Config&)> edit;  // null: defaults unchanged
  const char* error = nullptr;        // set: Load must fail with this in the message
};

// Cases share one directory and overwrite the same config.yaml, which works because each is loaded
// before the next is written. A failed ASSERT returns from this function, so the remaining cases
// of the table do not run; a failed EXPECT lets them go on.
void RunCases(const std::vector<LoadCase>& cases) {
  testutil::TempDir dir;
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.WriteFile("config.yaml", c.yaml);
    Result<Config> got = Load(path.string());
    // The pointer decides, not the text it points to: a non-null error demands a failure, and edit
    // is then not looked at.
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().message(), StartsWith("failed to parse config: "));
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    Config want = Defaults();
    // Calling an empty std::function throws, so a case without an edit has to be skipped here.
    if (c.edit) c.edit(want);
    // The whole record is compared, so a key that lands in the wrong field or disturbs another one
    // fails as well.
    EXPECT_EQ(*got, want);
  }
}

// Cases without an edit must equal the plain defaults: writing zero, an empty text or null for
// these keys gives the same record as leaving the key out.
TEST(ConfigLoadTest, DefaultsAndZeroValues) {
  RunCases({
      {"empty file", "", nullptr},
      {"only comments", "# nothing here\n\n", nullptr},
      {"empty document", "---\n", nullptr},
      // A default replaces only a zero or empty value.
      {"zero ports", "rpc_port: 0\nws_port: 0\np2p_port: 0\nmax_peers: 0\n", nullptr},
      {"empty hosts", "rpc_host: \"\"\np2p_host: ''\ndata_dir: \"\"\n", nullptr},
      {"null values keep zero",
       "network:\nblock_time: ~\nauto_mine: null\nboot_peers:\nrpc_port: ~\n", nullptr},
      {"negative kept", "max_peers: -3\nrpc_port: -1\n",
       [](Config& c) {
         // Minus three is not zero, so no default replaces it and loading reports no range error;
         // code that uses these fields can meet negative values.
         c.MaxPeers = -3;
         c.RPCPort = -1;
       }},
      // The peer limits have no "off": zero or less means the default.
      {"peer limits zero or negative",
       "p2p_max_line_bytes: 0\np2p_send_queue_bytes: -1\n"
       "p2p_send_timeout_ms: -5\np2p_handshake_timeout_ms: 0\n",
       nullptr},
      {"no defaults for network or block time", "network: \"\"\nblock_time: 0\n", nullptr},
  });
}

// Unknown keys are refused by name, with a suggestion only for a near miss;
// allowUnknownKeys skips them (and only them).
TEST(ConfigLoadTest, UnknownKeys) {
  // Three shapes of unknown key come before the known one: a scalar, a mapping with a list inside,
  // and a key that is itself a list. Reading rpc_port at the end shows that each was skipped whole
  // and parsing went on behind it.
  const std::string mixed = "colour: blue\nextra: {a: [1, 2]}\n? [complex]\n: key\nrpc_port: 1\n";
  Result<Config> lenient = Parse(mixed, {.allowUnknownKeys = true});
  ASSERT_TRUE(lenient.ok()) << lenient.error().message();
  Config want = Defaults();
  want.RPCPort = 1;
  EXPECT_EQ(*lenient, want);
  // The option does not soften bad values: auto_mine is a known key and x is no boolean, so the
  // text still fails and names the key.
  Result<Config> bad = Parse("rpc_port: 1\nauto_mine: x\n", {.allowUnknownKeys = true});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("auto_mine"));

  struct Case {
    std::string yaml;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"auto_mien: true\n", "failed to parse config: line 1, column 1: unknown key auto_mien; did you mean auto_mine?"},
      {"rpc_port: 1\nrpcport: 2\n", "failed to parse config: line 2, column 1: unknown key rpcport; did you mean rpc_port?"},
      {"boot_peer: []\n", "unknown key boot_peer; did you mean boot_peers?"},
      {"colour: blue\n", "failed to parse config: line 1, column 1: unknown key colour"},
      {"? [complex]\n: key\n", "unknown key (not a text)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<Config> got = Parse(c.yaml);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    // HasSubstr alone would also accept a message with a suggestion tacked on, since "unknown key
    // colour" would still be found in it. The absence has to be checked separately.
    if (c.error.find("did you mean") == std::string::npos) {
      EXPECT_THAT(got.error().message(), ::testing::Not(HasSubstr("did you mean")));
    }
  }
}

TEST(ConfigLoadTest, OversizedFileRefused) {
  testutil::TempDir dir;
  // The content is one long comment, which is valid YAML, so its size is the only ground for
  // refusal. The file is 2 + (kMaxConfigBytes + 10) + 1 bytes, 13 over the limit.
  auto path = dir.WriteFile("big.yaml", "# " + std::string(kMaxConfigBytes + 10, 'x') + "\n");
  Result<Config> got = Load(path.string());
  ASSERT_FALSE(got.ok());
  // The prefix is the one for reading, not parsing: the limit applies before the text is
  // interpreted.
  EXPECT_THAT(got.error().message(), StartsWith("failed to read config file: "));
  EXPECT_THAT(got.error().message(), HasSubstr("larger than"));
}

// Neighbouring fields get different values, such as 8000, 8001 and 4000 for the three ports, so
// two swapped keys would show up in the comparison.
TEST(ConfigLoadTest, EveryKey) {
  RunCases({
      {"all nineteen",
       "network: mainnet\n"
       "chain_id: vlt-1\n"
       "block_time: 12\n"
       "difficulty_adjustment: true\n"
       "adjustment_interval: 10\n"
       "target_timespan: 600\n"
       "auto_mine: true\n"
       "rpc_host: 127.0.0.1\n"
       "rpc_port: 8000\n"
       "ws_port: 8001\n"
       "data_dir: /var/lib/vlt\n"
       "miner_address: vlt1abc\n"
       "p2p_enabled: true\n"
       "p2p_host: 10.0.0.1\n"
       "p2p_port: 4000\n"
       "max_peers: 8\n"
       "boot_peers: [\"10.0.0.2:4000\", 10.0.0.3:4000]\n"
       "enable_cors: true\n"
       "allowed_hosts:\n  - a.example\n  - b.example\n",
       [](Config& c) {
         c.Network = "mainnet";
         c.ChainID = "vlt-1";
         c.BlockTime = 12;
         c.DifficultyAdjustment = true;
         c.AdjustmentInterval = 10;
         c.TargetTimespan = 600;
         c.AutoMine = true;
         c.RPCHost = "127.0.0.1";
         c.RPCPort = 8000;
         c.WSPort = 8001;
         c.DataDir = "/var/lib/vlt";
         c.MinerAddress = "vlt1abc";
         c.P2PEnabled = true;
         c.P2PHost = "10.0.0.1";
         c.P2PPort = 4000;
         c.MaxPeers = 8;
         // One item is quoted and one is plain. The plain one stays a single text because a colon
         // with no space after it does not start a mapping value.
         c.BootPeers = {"10.0.0.2:4000", "10.0.0.3:4000"};
         c.EnableCORS = true;
         c.AllowedHosts = {"a.example", "b.example"};
       }},
      {"texts take any scalar", "chain_id: 1337\nnetwork: true\n",
       [](Config& c) {
         // In an integer or boolean field these scalars would be converted; a text field keeps the
         // characters as written.
         c.ChainID = "1337";
         c.Network = "true";
       }},
      {"anchors and aliases", "ws_port: &p 7001\nrpc_port: *p\n",
       [](Config& c) { c.RPCPort = c.WSPort = 7001; }},
      {"empty list", "boot_peers: []\n", nullptr},
      {"peer network limits",
       "p2p_max_line_bytes: 1048576\np2p_send_queue_bytes: 65536\n"
       "p2p_send_timeout_ms: 2000\np2p_handshake_timeout_ms: 1500\n",
       [](Config& c) {
         // The line limit also moves a field the text does not name: the reserve becomes 2 *
         // 1048576 + 67108864 = 69206016 bytes.
         c.P2PMaxLineBytes = 1048576;
         c.P2PSendQueueBytes = 65536;
         c.P2PSendTimeoutMs = 2000;
         c.P2PHandshakeTimeoutMs = 1500;
         // The disk reserve follows the largest block a peer may send.
         c.DiskReserveBytes = 2 * 1048576 + (int64_t{64} << 20);
       }},
      {"chain and mempool keys",
       "genesis_file: /etc/vlt/genesis.json\nmempool_max_txs: 1000\nmempool_max_bytes: 1048576\n"
       "min_relay_fee_rate: 3\n",
       [](Config& c) {
         c.GenesisFile = "/etc/vlt/genesis.json";
         c.MempoolMaxTxs = 1000;
         c.MempoolMaxBytes = 1048576;
         c.MinRelayFeeRate = 3;
       }},
      {"mining keys", "max_block_transactions: 10000\n",
       [](Config& c) { c.MaxBlockTransactions = 10000; }},
      {"named producer keys",
       "producers: [\"ed25519:00ff\", \"ml-dsa-44:ab\"]\nproducer_key: /etc/vlt/producer.key\n"
       "producer_key_passphrase_file: /etc/vlt/pass\nproducer_timeout: 9\nrollback_depth: 4\n",
       [](Config& c) {
         // These key texts load unchanged although they hold only a byte or two of hex, so loading
         // does not check key lengths.
         c.Producers = {"ed25519:00ff", "ml-dsa-44:ab"};
         c.ProducerKey = "/etc/vlt/producer.key";
         c.ProducerKeyPassphraseFile = "/etc/vlt/pass";
         c.ProducerTimeout = 9;
         c.RollbackDepth = 4;
       }},
      {"block store keys",
       "chain_check_blocks: 500\ndisk_reserve_bytes: 1073741824\nallow_backup_rpc: true\n"
       "backup_dir: /var/backups/vlt\n",
       [](Config& c) {
         c.ChainCheckBlocks = 500;
         // A reserve given in the file is kept as it stands instead of being derived from the line
         // limit.
         c.DiskReserveBytes = 1073741824;
         c.AllowBackupRPC = true;
         c.BackupDir = "/var/backups/vlt";
       }},
  });
}

TEST(ConfigLoadTest, IntegerForms) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;  // nullopt: a parse failure
  };
  // The limits are exact: INT64_MAX and INT64_MIN load, one step beyond either fails.
  // 0x8000000000000000 is 2^63, one above the maximum, and must be refused rather than wrap to a
  // negative number. Prefixed forms need digits and take no sign: 0x1F is 16 + 15 = 31, while 0x
  // and -0x10 fail.
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"010", 10},  // decimal, not the old leading-zero octal
      {"0x1F", 31},
      {"0o17", 15},
      {"!!int 9", 9},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0x8000000000000000", std::nullopt},
      {"\"5\"", std::nullopt},  // a quoted value is a text
      {"'5'", std::nullopt},
      {"5.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1_000", std::nullopt},
      {"0b101", std::nullopt},
      {"0x", std::nullopt},
      {"-0x10", std::nullopt},
      {"abc", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
      {"{a: 1}", std::nullopt},
  };
  for (const Case& c : cases) {
    // The text is pasted in without quoting, so the quotes, tags and brackets of the table reach
    // the parser as YAML syntax.
    Result<Config> got = Parse(std::string("block_time: ") + c.text + "\n");
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_THAT(got.error().message(), StartsWith("failed to parse config: "));
      EXPECT_THAT(got.error().message(), HasSubstr("block_time")) << c.text;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->BlockTime, *c.want) << c.text;
  }
}

TEST(ConfigLoadTest, BooleanForms) {
  struct Case {
    const char* text;
    std::optional<bool> want;
  };
  // Words count in lower case, capitalised or in capitals, but not in mixed case like tRUE. A
  // quoted "true" is a text and fails, while the !!bool tag is accepted; the number 1 is not a
  // boolean.
  const Case cases[] = {
      {"true", true},   {"True", true},          {"TRUE", true},
      {"false", false}, {"False", false},        {"FALSE", false},
      {"yes", true},    {"no", false},           {"on", true},
      {"off", false},   {"!!bool true", true},   {"\"true\"", std::nullopt},
      {"1", std::nullopt}, {"tRUE", std::nullopt}, {"maybe", std::nullopt},
      {"[true]", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<Config> got = Parse(std::string("auto_mine: ") + c.text + "\n");
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_THAT(got.error().message(), HasSubstr("auto_mine")) << c.text;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->AutoMine, *c.want) << c.text;
  }
}

// Each case sets error, so the null edit is just a placeholder for the field before it. A repeated
// key is an error that names the key; neither value wins silently.
TEST(ConfigLoadTest, ParseFailures) {
  RunCases({
      {"text in an integer", "block_time: \"abc\"\n", nullptr, "block_time"},
      {"scalar for a list", "boot_peers: 5\n", nullptr, "boot_peers"},
      {"nested list item", "boot_peers: [a, [b]]\n", nullptr, "boot_peers"},
      {"mapping for a list", "allowed_hosts: {a: b}\n", nullptr, "allowed_hosts"},
      {"list for a text", "network: [a]\n", nullptr, "network"},
      {"position is given", "rpc_port: 1\nws_port: x\n", nullptr, "line 2"},
      {"top level list", "- a\n- b\n", nullptr, "mapping"},
      {"top level scalar", "hello\n", nullptr, "mapping"},
      {"broken flow list", "boot_peers: [a, b\n", nullptr, ""},
      {"bad indentation", "rpc_port: 1\n  ws_port: 2\n", nullptr, ""},
      {"duplicate known key", "rpc_port: 1\nrpc_port: 2\n", nullptr, "rpc_port"},
  });
}

TEST(ConfigLoadTest, DeepNestingFailsCleanly) {
  // Builds 100000 lists inside each other. A reader that recursed once per level could run out of
  // stack and take the whole test program down, so the point is to get an ordinary error back.
  // Only the prefix is checked, not which rule refused the text.
  std::string deep = "extra: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  Result<Config> got = Parse(deep);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), StartsWith("failed to parse config: "));
}

TEST(ConfigLoadTest, ReadFailures) {
  testutil::TempDir dir;
  struct Case {
    std::string path;
    const char* cause;
  };
  // The causes are the operating system's own error texts. The directory case matters because its
  // path exists and yet cannot be read as a file.
  const Case cases[] = {
      {(dir.path() / "missing.yaml").string(), "No such file or directory"},
      {dir.path().string(), "Is a directory"},
      {"", "No such file or directory"},
  };
  for (const Case& c : cases) {
    Result<Config> got = Load(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_THAT(got.error().message(), StartsWith("failed to read config file: ")) << c.path;
    EXPECT_THAT(got.error().message(), HasSubstr(c.cause)) << c.path;
  }
}

TEST(ConfigLoadTest, RepositoryDevConfigLoads) {
  // TestDataDir is tests/data, so two steps up lead to the root of the source tree.
  std::string path = vlt::testutil::TestDataDir() + "/../../config/dev.yaml";
  Result<Config> got = Load(path);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Network, "development");
  EXPECT_EQ(got->BlockTime, 5);
  EXPECT_TRUE(got->AutoMine);
  EXPECT_EQ(got->RPCHost, "127.0.0.1");
  EXPECT_FALSE(got->P2PEnabled);
  EXPECT_TRUE(got->BootPeers.empty());
}

// The installed example names every key with the value an omitted key
// gives, so it cannot silently miss a new key or show a stale default.
TEST(ConfigLoadTest, ExampleConfigHasEveryKeyAtItsDefault) {
  const std::string path = vlt::testutil::TestDataDir() + "/../../packaging/vltd.example.yaml";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  // The pattern wants the key at the start of a line, directly followed by a colon: "# rpc_port:
  // 1" or an indented key does not count as present.
  for (std::string_view key : KnownKeys()) {
    EXPECT_THAT(text.str(), ::testing::ContainsRegex("(^|\n)" + std::string(key) + ":"))
        << "missing key " << key;
  }
  Result<Config> example = Parse(text.str());  // unknown keys are refused
  ASSERT_TRUE(example.ok()) << example.error().message();
  Result<Config> omitted = Parse("");
  ASSERT_TRUE(omitted.ok());
  // Keys whose zero means a default applied where the value is used: the
  // example shows that default.
  omitted->MempoolMaxTxs = blockchain::MempoolLimits::kDefaultMaxCount;
  omitted->MempoolMaxBytes = blockchain::MempoolLimits::kDefaultMaxBytes;
  // Written out as a number, unlike the two mempool limits, which come from MempoolLimits. A new
  // default in the miner has to be entered here and in the example file.
  omitted->MaxBlockTransactions = 1000;  // the miner's default
  // The loop above finds missing keys; this comparison finds keys whose shown value differs from
  // the default.
  EXPECT_EQ(*example, *omitted);
}

}  // namespace
}  // namespace vlt::config
