// The screens of `vlt status` and `vlt peers`, printed from fixed node
// answers: the rows and their alignment, how ages read, and the JSON forms.

#include "wallet/node_print.h"

#include "json/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace vlt::wallet::cli {
namespace {

json::Value Json(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

NodeStatusAnswers Answers(std::string_view health) {
  return {Json(R"({"network":"development","height":12,"mempool_size":3,"block_time":5,)"
               R"("version":"1.0.0"})"),
          Json(health),
          Json(R"({"mining":true,"miner_address":"vlt1miner","next_block_in":4})"),
          "ab12"};
}

std::string Status(const NodeStatusAnswers& answers, bool json) {
  std::ostringstream out;
  PrintNodeStatus(answers, json, out);
  return out.str();
}

TEST(NodePrintTest, StatusScreenAndItsJson) {
  const NodeStatusAnswers answers = Answers(
      R"({"status":"degraded","warnings":["no peers",7,"tip is old"],"tip_age":75,"peers":0,)"
      R"("uptime":90061})");
  EXPECT_EQ(Status(answers, false),
            "network     development\n"
            "height      12\n"
            "tip         ab12\n"
            "tip age     1 min 15 s\n"
            "mempool     3 pending transactions\n"
            "peers       0\n"
            "mining      on, to vlt1miner, next block in 4 s\n"
            "block time  5 s\n"
            "health      degraded (no peers) (tip is old)\n"
            "uptime      1 d 1 h\n"
            "version     1.0.0\n");
  // The network info with the tip hash and the health and mining members
  // merged in; members the node did not send stay out (this health answer
  // has no "mining", and system_mining gives only its address and timer).
  EXPECT_EQ(Status(answers, true),
            R"({"block_time":5,"height":12,"mempool_size":3,"miner_address":"vlt1miner",)"
            R"("network":"development","next_block_in":4,"peers":0,)"
            R"("status":"degraded","tip_age":75,"tip_hash":"ab12","uptime":90061,)"
            R"("version":"1.0.0","warnings":["no peers",7,"tip is old"]})"
            "\n");

  // Mining off, and members missing from the answers, read as "off" and "-".
  NodeStatusAnswers bare{Json("{}"), Json("{}"), Json(R"({"mining":false})"), "-"};
  EXPECT_EQ(Status(bare, false),
            "network     -\n"
            "height      -\n"
            "tip         -\n"
            "tip age     -\n"
            "mempool     - pending transactions\n"
            "peers       -\n"
            "mining      off\n"
            "block time  - s\n"
            "health      -\n"
            "uptime      -\n"
            "version     -\n");
}

TEST(NodePrintTest, AgesReadAtAGlance) {
  struct Case {
    std::string tipAge;  // JSON text
    std::string shown;
  };
  const Case cases[] = {
      {"0", "0 s"},
      {"59.9", "59 s"},
      {"60", "1 min 0 s"},
      {"3599", "59 min 59 s"},
      {"3600", "1 h 0 min"},
      {"86399", "23 h 59 min"},
      {"86400", "1 d 0 h"},
      {"-1", "-"},
      {"\"5\"", "-"},
      {"null", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tipAge);
    const std::string screen = Status(Answers(R"({"tip_age":)" + c.tipAge + "}"), false);
    EXPECT_THAT(screen, ::testing::HasSubstr("tip age     " + c.shown + "\n"));
  }
}

TEST(NodePrintTest, PeersTable) {
  const json::Value answer = Json(
      R"({"count":2,"peers":[)"
      R"({"address":"127.0.0.1:30333","direction":"out","height":12,"last_seen":990,)"
      R"("bytes_in":2048,"bytes_out":512},)"
      R"({"address":"[::1]:4000","direction":"in","last_seen":1005,"bytes_in":0}]})");
  std::ostringstream table;
  PrintPeers(answer, false, 1000, table);
  // Columns as wide as their widest cell; a last-seen time ahead of the
  // clock reads as 0 s ago; a missing member as "-".
  EXPECT_EQ(table.str(),
            "ADDRESS          DIR  HEIGHT  LAST SEEN  BYTES IN  BYTES OUT\n"
            "127.0.0.1:30333  out  12      10 s ago   2048      512\n"
            "[::1]:4000       in   -       0 s ago    0         -\n");

  std::ostringstream json;
  PrintPeers(answer, true, 1000, json);
  EXPECT_EQ(Json(json.str()), answer);

  for (std::string_view none : {R"({"count":0,"peers":[]})", "{}", R"({"peers":{}})"}) {
    std::ostringstream empty;
    PrintPeers(Json(none), false, 1000, empty);
    EXPECT_EQ(empty.str(), "no peers\n") << none;
  }
}

}  // namespace
}  // namespace vlt::wallet::cli
