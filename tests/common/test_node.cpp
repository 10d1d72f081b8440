#include "common/test_node.h"

#include "common/http_client.h"
#include "json/reader.h"

#include <csignal>

namespace vlt::testutil {

std::string RpcReply::ErrorMessage() const {
  const json::Value* m = error.is_object() ? error.Find("message") : nullptr;
  return m != nullptr && m->is_string() ? m->as_string() : "";
}

std::string RpcReply::Str(const std::string& key) const {
  const json::Value* v = result.is_object() ? result.Find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->as_string() : "";
}

double RpcReply::Num(const std::string& key) const {
  const json::Value* v = result.is_object() ? result.Find(key) : nullptr;
  return v != nullptr && v->is_number() ? v->as_number() : -1;
}

TestNode::TestNode(TestNodeOptions options)
    : port_(PickFreePort()), p2pPort_(PickFreePort()), options_(std::move(options)) {
  writeConfig();
}

void TestNode::writeConfig() {
  std::string cfg = "rpc_host: 127.0.0.1\nrpc_port: " + std::to_string(port_) +
                    "\nminer_address: " + options_.minerAddress + "\n";
  if (options_.p2p) {
    cfg += "p2p_enabled: true\np2p_host: 127.0.0.1\np2p_port: " + std::to_string(p2pPort_) + "\n";
    if (!options_.bootPeers.empty()) {
      cfg += "boot_peers:\n";
      for (const auto& p : options_.bootPeers) cfg += "  - \"" + p + "\"\n";
    }
  }
  dir_.WriteFile("node.yaml", cfg + options_.extraConfig);
}

void TestNode::SetBootPeers(std::vector<std::string> peers) {
  options_.bootPeers = std::move(peers);
  writeConfig();
}

void TestNode::SetExtraConfig(std::string extraConfig) {
  options_.extraConfig = std::move(extraConfig);
  writeConfig();
}

std::vector<std::string> TestNode::baseArgs() const {
  std::vector<std::string> args = {"-config", "node.yaml", "-data", "data"};
  if (!options_.dev) args.push_back("-dev=false");
  return args;
}

std::optional<int> TestNode::RunToExit(const std::vector<std::string>& extraArgs,
                                       std::chrono::milliseconds timeout) {
  std::vector<std::string> args = baseArgs();
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  auto proc = Process::Start(VltdPath(), {.args = args, .cwd = dir_.path()});
  if (!proc.ok()) return std::nullopt;
  auto st = (*proc)->Wait(timeout);
  lastStderr_ = (*proc)->Stderr();
  if (!st) {
    (*proc)->WaitOrKill(kStopTimeout);
    return std::nullopt;
  }
  return st->exited ? st->code : -1;
}

std::string TestNode::Stderr() const { return proc_ ? proc_->Stderr() : lastStderr_; }

std::string TestNode::BlockHash(uint64_t height) const {
  return Call("chain_getBlock", "[" + std::to_string(height) + "]").Str("hash");
}

TestNode::~TestNode() {
  if (proc_) {
    proc_->Signal(SIGTERM);
    proc_->WaitOrKill(kStopTimeout);
  }
}

bool TestNode::Start() {
  std::vector<std::string> args = baseArgs();
  auto proc = Process::Start(VltdPath(), {.args = args, .cwd = dir_.path(),
                                          .maxOpenFiles = options_.maxOpenFiles});
  if (!proc.ok()) return false;
  proc_ = std::move(*proc);
  return WaitUntil([&] { return Call("chain_getBlockHeight").ok(); }, kStartTimeout);
}

bool TestNode::Stop() {
  if (!proc_) return false;
  proc_->Signal(SIGTERM);
  auto st = proc_->Wait(kStopTimeout);
  const bool clean = st.has_value() && st->ExitedWith(0);
  if (!st) proc_->WaitOrKill(kStopTimeout);
  lastStderr_ = proc_->Stderr();
  proc_.reset();
  return clean;
}

RpcReply TestNode::Call(const std::string& method, const std::string& params) const {
  RpcReply reply;
  auto client = HttpClient::Connect(port_);
  if (!client.ok()) {
    reply.transportError = client.error().message();
    return reply;
  }
  auto resp = (*client)->Post(
      "/", R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
  if (!resp.ok()) {
    reply.transportError = resp.error().message();
    return reply;
  }
  auto v = json::Parse(resp->body);
  if (!v.ok() || !v->is_object()) {
    reply.transportError = "HTTP " + std::to_string(resp->status) + ": " + resp->body;
    return reply;
  }
  if (const json::Value* r = v->Find("result")) reply.result = *r;
  if (const json::Value* e = v->Find("error")) reply.error = *e;
  return reply;
}

uint64_t TestNode::Height() const {
  const double h = Call("chain_getBlockHeight").Num("height");
  return h < 0 ? 0 : static_cast<uint64_t>(h);
}

bool TestNode::WaitForHeight(uint64_t height, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Height() >= height; }, timeout);
}

}  // namespace vlt::testutil
