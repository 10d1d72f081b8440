// vlt send against a scripted node that lacks chain_estimateFee, as a node
// from before fees were estimated does: the wallet sends with fee 0 and
// says so, whether --fee auto was asked for or the default was to decide.

#include "wallet/commands.h"

#include "common/process.h"
#include "json/reader.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vlt::wallet {
namespace {

using ::testing::HasSubstr;

// Answers JSON-RPC calls on 127.0.0.1, one connection per call, with what
// `answer` gives for the method and params (the JSON text of the whole
// response body). Records the methods called.
class ScriptedNode {
 public:
  using Answer = std::function<std::string(const std::string& method, const json::Value& params)>;

  explicit ScriptedNode(Answer answer) : answer_(std::move(answer)), listener_(16) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedNode() {
    // Setting the flag before the shutdown matters when the thread is between two connections: it
    // then leaves at the loop condition. A thread blocked in Accept is woken by the shutdown and
    // returns on the negative descriptor.
    done_ = true;
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  // Returns a copy made under the lock, since the serving thread may append while the test reads.
  std::vector<std::string> Methods() const {
    std::lock_guard lock(mu_);
    return methods_;
  }

 private:
  void Serve() {
    while (!done_) {
      const int c = listener_.Accept();
      if (c < 0) return;
      std::string request;
      char buf[8192];
      size_t bodyAt = std::string::npos;
      size_t length = 0;
      for (;;) {
        // The end of the headers is searched for until it is found once; bodyAt then moves 4 bytes
        // on, to the first byte of the body. "Content-Length: " is 16 characters long, so the
        // number starts at h + 16 and stoul stops at the line end. Without that header, length
        // stays 0 and the body is whatever has arrived.
        if (bodyAt == std::string::npos && (bodyAt = request.find("\r\n\r\n")) != std::string::npos) {
          bodyAt += 4;
          const size_t h = request.find("Content-Length: ");
          if (h != std::string::npos) length = std::stoul(request.substr(h + 16));
        }
        // Tested before each read, because the client keeps the connection open while it waits for
        // the answer and another read would block both sides. With 120 bytes of headers and a
        // length of 50, reading stops once 170 bytes are in.
        if (bodyAt != std::string::npos && request.size() >= bodyAt + length) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // Sent as it is when the request has no complete headers, does not parse, or names no
      // method; such a request is not recorded either.
      std::string body = "{}";
      if (bodyAt != std::string::npos) {
        Result<json::Value> call = json::Parse(request.substr(bodyAt));
        if (call.ok() && call->Find("method") != nullptr) {
          const std::string method = call->Find("method")->as_string();
          {
            // The method is recorded before the answer is written, so a caller that has its answer
            // will find the call in Methods(). The lock is released before answer_ runs.
            std::lock_guard lock(mu_);
            methods_.push_back(method);
          }
          const json::Value* params = call->Find("params");
          body = answer_(method, params != nullptr ? *params : json::Value(json::Array{}));
        }
      }
      const std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, response.data(), response.size());
      ::close(c);
    }
  }

  Answer answer_;
  testutil::LoopbackListener listener_;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::vector<std::string> methods_;
  std::thread thread_;
};

// The argument is pasted in unquoted, so it must itself be valid JSON text. The id is fixed at 1,
// not copied from the request.
std::string RpcResult(const std::string& json) {
  return R"({"jsonrpc":"2.0","result":)" + json + R"(,"id":1})";
}
// The message is not escaped, so it must not contain quotes or backslashes.
std::string Refusal(int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         message + R"("},"id":1})";
}

constexpr const char* kRecipient = "vlt1zfp3xmkt2uhxw9x5ltz7ljkkm2r5t3v54pjk3e6fkk8mkhrq0x9gqwefqus";

TEST(SendFeeTest, ANodeWithoutEstimatesIsSentFeeZeroWithANote) {
  testutil::TempDir dir;
  const std::string pass = dir.WriteFile("pass", "pw\n").string();
  const std::string key = (dir.path() / "k.key").string();
  std::ostringstream made;
  std::ostringstream madeErr;
  // The scrypt cost of 2^10 = 1024 keeps deriving the key quick; the same passphrase file later
  // unlocks the key for both sends.
  const std::vector<std::string> makeKey = {"key", "new", "--type", "ed25519", "--out", key,
                                            "--passphrase-file", pass, "--scrypt-log-n", "10"};
  ASSERT_EQ(wallet::Run(WalletCommands(), makeKey, made, madeErr), kExitOk) << madeErr.str();

  // Runs on the node's thread. It keeps no state between calls, so both sends meet the same node:
  // the one coin of 5 is still listed as unspent after the first send, and it covers the amount of
  // 1 with fee 0.
  ScriptedNode node([](const std::string& method, const json::Value& params) {
    if (method == "chain_getUtxos") {
      return RpcResult(R"({"utxos":[{"tx_hash":")" + std::string(64, '1') +
                    R"(","output_index":0,"amount":"5.00000000","key_type":"Ed25519","confirmations":3}]})");
    }
    if (method == "chain_submitTransaction") {
      // The ledger's JSON carries the hash as a list of bytes; the answer
      // names it in hex.
      std::string hex;
      // Each byte becomes two digits, 10 giving "0a"; without the zero padding the hash could come
      // out shorter than the 64 digits the test expects on standard output.
      for (const json::Value& b : params.as_array().at(0).Find("tx_hash")->as_array()) {
        hex += fmt::format("{:02x}", static_cast<unsigned>(b.as_number()));
      }
      return RpcResult(R"({"tx_hash":")" + hex + R"("})");
    }
    if (method == "chain_getTransaction") return Refusal(-32000, "not found");
    // chain_estimateFee ends up here. The code -32601 is JSON-RPC's "method not found", which is
    // what makes the wallet fall back to fee 0.
    return Refusal(-32601, "Method not found");
  });

  for (const std::vector<std::string>& fee : {std::vector<std::string>{}, {"--fee", "auto"}}) {
    SCOPED_TRACE(fee.empty() ? "no --fee" : "--fee auto");
    std::vector<std::string> args = {"send", "--key", key, "--to", kRecipient, "--amount", "1",
                                     "--passphrase-file", pass, "--rpc", node.Url()};
    args.insert(args.end(), fee.begin(), fee.end());
    // Fresh streams for each round, since both are compared with their whole expected content.
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(wallet::Run(WalletCommands(), args, out, err), kExitOk) << err.str();
    // The regex has to match all of the output, so the hash stands alone there and the note and
    // fee go to the error stream.
    EXPECT_THAT(out.str(), ::testing::MatchesRegex("[0-9a-f]{64}\n"));
    EXPECT_EQ(err.str(),
              "vlt: note: the node has no chain_estimateFee; sending with fee 0\n"
              "fee: 0.00000000\n");
  }
  const std::vector<std::string> methods = node.Methods();
  // One call per round: the estimate is asked for even without --fee, and each transfer is
  // submitted once.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "chain_estimateFee"), 2);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "chain_submitTransaction"), 2);
}

}  // namespace
}  // namespace vlt::wallet
