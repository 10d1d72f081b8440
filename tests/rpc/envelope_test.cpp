// The JSON-RPC envelope over a table of stand-in methods: parse errors, ids of
// every kind, member-name matching, errors and the failure guard.

#include "log/plain.h"
#include "rpc/envelope.h"
#include "rpc/line_capture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vlt::rpc {
namespace {

// Feeds request bodies to Dispatch over the table StandIns builds and compares the status and the
// exact reply bytes, so key order, number spelling and escaping all count. Plain body-to-reply
// tables go through RunCases; tests that also need the outcome, the log or an extra method call
// Dispatch themselves. Refused requests share one fixed reply with status 400, while errors a
// method returns and unknown methods are still answered with 200. Tests that make a method throw
// first install a plain-log hook and clear it before they end.
constexpr std::string_view kParseError =
    R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})";
// The id is null here even when the request had one, and the text of the exception does not
// appear: it goes to the log only.
constexpr std::string_view kInternalError =
    R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal server error"},"id":null})";

// Builds a fresh table on each call, so a test may add its own entries without affecting the
// others. Each method gets both the built params and their raw text and ignores what it does not
// need.
MethodTable StandIns() {
  MethodTable t;
  // Wrapping the value in an object lets a reply show absent params as an explicit null.
  t["echo"] = [](const json::Value& params, std::string_view) -> Result<ResultValue> {
    return ResultValue(ResultValue::Object{{"params", ResultValue::FromJSON(params)}});
  };
  t["fail"] = [](const json::Value&, std::string_view) -> Result<ResultValue> {
    return Error("invalid params <&>");
  };
  t["throw"] = [](const json::Value&, std::string_view) -> Result<ResultValue> {
    // Leaves by exception instead of returning an Error, which is what separates a 500 from the
    // guard from a 200 with an error member.
    throw std::runtime_error("boom");
  };
  // The guard test sends [1], an array of one element, so at(3) asks for an element that does not
  // exist and throws.
  t["access"] = [](const json::Value& params, std::string_view) -> Result<ResultValue> {
    // A method that trusts its params too much: the wrong kind throws.
    return ResultValue(params.as_array().at(3).as_string());
  };
  t["text"] = [](const json::Value&, std::string_view text) -> Result<ResultValue> {
    return ResultValue(std::string(text));
  };
  t["chain_getBlockHeight"] = [](const json::Value&, std::string_view) -> Result<ResultValue> {
    // The largest uint64_t, 2^64 - 1. A trip through double would round it to
    // 18446744073709551616, so the reply shows that integers are written in full.
    return ResultValue(ResultValue::Object{{"height", uint64_t{18446744073709551615ULL}}});
  };
  return t;
}

// Holds views only, so the text behind them must outlive the RunCases call; string literals do.
struct Case {
  std::string_view body;
  unsigned status;
  std::string_view want;
};

void RunCases(const std::vector<Case>& cases) {
  const MethodTable methods = StandIns();
  for (const Case& c : cases) {
    const RPCReply r = Dispatch(methods, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
  }
}

// A body that is valid JSON but no object, such as 5 or null, gets the same reply as broken
// syntax. So does a known method whose id or params hold a number beyond a double's range, such as
// 1e400.
TEST(Dispatch, RefusesWhatIsNotOneRequestObject) {
  std::vector<Case> cases;
  for (std::string_view body : {
           "", "   \n", "not json", "{", R"({"method":"echo")", "[]",
           R"([{"jsonrpc":"2.0","method":"echo","id":1}])", "5", R"("echo")", "true", "null",
           R"({"method":5})", R"({"method":[]})", R"({"method":{}})", R"({"method":true})",
           R"({"jsonrpc":2,"method":"echo"})", R"({"jsonrpc":{},"method":"echo"})",
           R"({"method":"echo","id":1e400})", R"({"method":"echo","params":[1e400]})",
           R"({"method":"echo",})", R"({"method":"echo" "id":1})", R"({"method":"\x"})",
           R"({'method':'echo'})", "\xef\xbb\xbf{\"method\":\"echo\"}",
       }) {
    cases.push_back({body, 400, kParseError});
  }
  RunCases(cases);
}

// Ids are parsed and written anew, not copied from the body. Numbers pass through double, so 1E2
// comes back as 100 and 12345678901234567890 as 12345678901234567000. Object keys come back sorted
// with the last duplicate kept: b is sent as 1 and then 4, and only 4 returns, after a.
TEST(Dispatch, EchoesIdsInOurEncoding) {
  RunCases({
      {R"({"method":"fail","id":7})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"invalid params \u003c\u0026\u003e"},"id":7})"},
      {R"({"method":"nope","id":"abc"})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":"abc"})"},
      {R"({"method":"nope"})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":null})"},
      {R"({"method":"nope","id":null})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":null})"},
      {R"({"method":"nope","id":1e21})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1e+21})"},
      {R"({"method":"nope","id":1E2})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":100})"},
      {R"({"method":"nope","id":12345678901234567890})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":12345678901234567000})"},
      {R"({"method":"nope","id":-1.5})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":-1.5})"},
      {R"({"method":"nope","id":true})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":true})"},
      {R"({"method":"nope","id":[1,"a",{}]})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":[1,"a",{}]})"},
      {R"({"method":"nope","id":{"b":1,"a":{"d":2,"c":3},"b":4}})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":{"a":{"c":3,"d":2},"b":4}})"},
      {R"({"method":"nope","id":"<tag>&"})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":"\u003ctag\u003e\u0026"})"},
  });
}

// An exact spelling has no priority over a later one in another case: "method":"echo" followed by
// "METHOD":"nope" looks up nope. Null acts differently by member: it leaves an earlier method name
// in place but replaces earlier params.
TEST(Dispatch, MatchesMemberNamesExactlyThenIgnoringCase) {
  RunCases({
      // The method name itself is case-sensitive.
      {R"({"jsonrpc":"2.0","method":"chain_getblockheight","id":1})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})"},
      {R"({"jsonrpc":"2.0","method":"chain_getBlockHeight","id":1})", 200,
       R"({"jsonrpc":"2.0","result":{"height":18446744073709551615},"id":1})"},
      // Member names are not.
      {R"({"JSONRPC":"2.0","METHOD":"echo","PARAMS":[2],"ID":3})", 200,
       R"({"jsonrpc":"2.0","result":{"params":[2]},"id":3})"},
      {R"({"Method":"echo","pArAmS":{"a":1},"Id":"x"})", 200,
       R"({"jsonrpc":"2.0","result":{"params":{"a":1}},"id":"x"})"},
      {"{\"method\":\"echo\",\"param\xc5\xbf\":[5]}", 200,  // U+017F folds to s
       R"({"jsonrpc":"2.0","result":{"params":[5]},"id":null})"},
      // A later duplicate wins, whichever spelling it has.
      {R"({"method":"nope","method":"echo","id":1,"id":2})", 200,
       R"({"jsonrpc":"2.0","result":{"params":null},"id":2})"},
      {R"({"method":"echo","METHOD":"nope"})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":null})"},
      {R"({"method":"echo","params":[1],"Params":null})", 200,
       R"({"jsonrpc":"2.0","result":{"params":null},"id":null})"},
      // null leaves a text member as it was.
      {R"({"method":"echo","method":null,"jsonrpc":null})", 200,
       R"({"jsonrpc":"2.0","result":{"params":null},"id":null})"},
  });
}

// Reading stops at the end of the first object, so a second request in the same body is neither
// run nor answered. The reply says 2.0 whatever version the request named.
TEST(Dispatch, ServesWhateverFollowsTheFirstValueAndAnyJsonrpc) {
  RunCases({
      {R"({"method":"echo","id":1} trailing garbage)", 200,
       R"({"jsonrpc":"2.0","result":{"params":null},"id":1})"},
      {R"({"method":"echo","id":1}{"method":"fail","id":2})", 200,
       R"({"jsonrpc":"2.0","result":{"params":null},"id":1})"},
      {R"(  {"jsonrpc":"1.0","method":"echo","extra":{"deep":[1,2,{"x":null}]}})", 200,
       R"({"jsonrpc":"2.0","result":{"params":null},"id":null})"},
      {R"({"method":"echo","params":"scalar"})", 200,
       R"({"jsonrpc":"2.0","result":{"params":"scalar"},"id":null})"},
  });
}

TEST(Dispatch, HandsMethodsTheParamsTextAsSent) {
  // The raw text starts right after the colon, so the space before the bracket is kept, while the
  // one before the comma is dropped. 2.50 keeps its trailing zero.
  const RPCReply r = Dispatch(StandIns(), R"({"method":"text","params": [1, 2.50, "x"] ,"id":1})");
  EXPECT_EQ(r.status, 200U);
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","result":" [1, 2.50, \"x\"]","id":1})");
  // The last of two params members.
  const RPCReply dup = Dispatch(StandIns(), R"({"method":"text","params":[1],"params":[9007199254740993]})");
  // 9007199254740993 is 2^53 + 1, which no double can hold; it survives only because the text is
  // passed on unparsed.
  EXPECT_EQ(dup.body, R"({"jsonrpc":"2.0","result":"[9007199254740993]","id":null})");
  // Without a params member the method gets empty text, not the word null.
  const RPCReply none = Dispatch(StandIns(), R"({"method":"text"})");
  EXPECT_EQ(none.body, R"({"jsonrpc":"2.0","result":"","id":null})");
}

TEST(Dispatch, ReportsItsOutcomeWithTheTablesOwnMethodName) {
  log::SetPlainHookForTest([](std::string_view) {});  // the guard's line
  const MethodTable methods = StandIns();
  using K = DispatchOutcome::Kind;
  // The method is filled in only when the table has an entry for it, so a name the client made up
  // leaves it empty.
  const struct {
    std::string_view body;
    K kind;
    std::string_view method;
  } cases[] = {
      {R"({"method":"echo","id":1})", K::Result, "echo"},
      {R"({"method":"fail","id":1})", K::MethodError, "fail"},
      {R"({"method":"throw","id":1})", K::Internal, "throw"},
      {R"({"method":"ECHO","id":1})", K::NotFound, ""},
      {R"({"method":"no such method","id":1})", K::NotFound, ""},
      {"[1,2]", K::ParseError, ""},
      {"", K::ParseError, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A private, writable copy, since the body is overwritten after the call.
    std::string body(c.body);
    DispatchOutcome outcome;
    (void)Dispatch(methods, body, &outcome);
    body.assign(body.size(), 'x');  // the name must not point into the body
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.method, c.method);
  }
  log::SetPlainHookForTest(nullptr);
}

// A method that takes its first param's text gets it without the params
// being built, and the request is refused exactly when building them would
// refuse it: whether the method is named before or after the params, and
// when a later "method" member names a method that wants them built.
TEST(Dispatch, FirstParamTextMethodsSeeTheSameRequestsAsBuiltParams) {
  MethodTable methods = StandIns();
  // Returns an error if it is handed built params, so a successful reply proves that they were
  // skipped. The text it echoes is the first element alone, without the spaces around it.
  MethodEntry first([](const json::Value& params, std::string_view text) -> Result<ResultValue> {
    if (!params.is_null()) return Error("params were built");
    return ResultValue(std::string(text));
  });
  // The flag has to be set before the entry is moved into the table.
  first.firstParamText = true;
  methods.emplace("first", std::move(first));
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const struct {
    // Owns its text, unlike the other tables here, because the deeply nested body is joined at run
    // time and a view of that temporary would dangle.
    std::string body;
    unsigned status;
    std::string_view want;
  } cases[] = {
      {R"({"method":"first","params":[ {"a":[1,2]} , "x"],"id":1})", 200,
       R"({"jsonrpc":"2.0","result":"{\"a\":[1,2]}","id":1})"},
      {R"({"params":[{"a":1}],"method":"first","id":1})", 200,
       R"({"jsonrpc":"2.0","result":"{\"a\":1}","id":1})"},
      {R"({"method":"first","params":[],"id":1})", 200, R"({"jsonrpc":"2.0","result":"","id":1})"},
      {R"({"method":"first","params":{"a":1},"id":1})", 200,
       R"({"jsonrpc":"2.0","result":"","id":1})"},
      {R"({"method":"first","params":null,"id":1})", 200, R"({"jsonrpc":"2.0","result":"","id":1})"},
      {R"({"method":"first","id":1})", 200, R"({"jsonrpc":"2.0","result":"","id":1})"},
      // A later "method" wins: the params it takes are built after all.
      {R"({"method":"first","params":[7],"method":"echo","id":1})", 200,
       R"({"jsonrpc":"2.0","result":{"params":[7]},"id":1})"},
      // Refused exactly as built params are: a number out of a double's
      // range, a malformed later element, nesting past the limit.
      {R"({"method":"first","params":[1,1e999],"id":1})", 400, kParseError},
      {R"({"method":"first","params":[1,tru],"id":1})", 400, kParseError},
      {R"({"method":"first","params":)" + deep + R"(,"id":1})", 400, kParseError},
      {R"({"method":"echo","params":[1,1e999],"id":1})", 400, kParseError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const RPCReply r = Dispatch(methods, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
}

// One method throws on purpose and the other through misuse of its params; both must end in the
// same reply and one log line each.
TEST(Dispatch, FailureGuardAnswers500AndLogs) {
  testing::LineCapture plain;
  log::SetPlainHookForTest([&](std::string_view line) { plain.Add(line); });
  const MethodTable methods = StandIns();
  const RPCReply thrown = Dispatch(methods, R"({"method":"throw","id":5})");
  const RPCReply misuse = Dispatch(methods, R"({"method":"access","params":[1],"id":6})");
  // The hook refers to the local capture, so it is cleared before the checks: a failing ASSERT
  // returns from the test at once and would leave the hook pointing at a dead object.
  log::SetPlainHookForTest(nullptr);

  EXPECT_EQ(thrown.status, 500U);
  EXPECT_EQ(thrown.body, kInternalError);
  EXPECT_EQ(misuse.status, 500U);
  EXPECT_EQ(misuse.body, kInternalError);
  const auto lines = plain.Lines();
  // Must stop the test on failure, as the next checks index both lines.
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_NE(lines[0].find(" ❌ PANIC in RPC handler: boom\n"), std::string::npos) << lines[0];
  // Only the prefix is compared, because the rest of this message comes from the library that
  // threw.
  EXPECT_NE(lines[1].find(" ❌ PANIC in RPC handler: "), std::string::npos) << lines[1];
}

// Stricter than Dispatch about the end of the text, since only white space may follow the value,
// but looser about null, which Dispatch refuses as a body.
TEST(IsJSONObjectOrNull, Table) {
  const struct {
    std::string_view text;
    bool want;
  } cases[] = {
      {"{}", true},
      {R"( {"a":[1,{"b":null}],"c":"d"} )", true},
      {"null", true},
      {" null\n", true},
      {"[1,2]", false},
      {"[]", false},
      {"5", false},
      {R"("text")", false},
      {"true", false},
      {"", false},
      {"not json", false},
      {"{", false},
      {"{} {}", false},
      {"{}x", false},
      {R"({"a":1e400})", false},
      {R"({"a":[1e-400]})", true},  // underflows to zero, still a double
  };
  for (const auto& c : cases) EXPECT_EQ(IsJSONObjectOrNull(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vlt::rpc
