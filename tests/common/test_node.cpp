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
    : port_(PickFreePort()), options_(std::move(options)) {
  dir_.WriteFile("node.yaml", "rpc_host: 127.0.0.1\nrpc_port: " + std::to_string(port_) +
                                  "\nminer_address: " + options_.minerAddress + "\n" +
                                  options_.extraConfig);
}

TestNode::~TestNode() {
  if (proc_) {
    proc_->Signal(SIGTERM);
    proc_->WaitOrKill(kStopTimeout);
  }
}

bool TestNode::Start() {
  std::vector<std::string> args = {"-config", "node.yaml", "-data", "data"};
  if (!options_.dev) args.push_back("-dev=false");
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
