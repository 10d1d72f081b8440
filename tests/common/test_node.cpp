/*
 * Drives a vltd process from state that outlives each run: a temporary directory, two ports and
 * the options node.yaml is written from. Start puts the child in proc_; StopWith waits for it,
 * saves its output in lastStderr_ and lastStdout_ and empties proc_, so proc_ decides whether
 * output is read live or from the previous run. The RPC helpers all go through Call, which records
 * a failed exchange in the RpcReply, so the waiting helpers can poll a node that does not answer
 * yet.
 */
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

// Ports are picked once, so a restarted node keeps the addresses its peers and clients were given.
TestNode::TestNode(TestNodeOptions options)
    : port_(PickFreePort()), p2pPort_(PickFreePort()), options_(std::move(options)) {
  writeConfig();
}

// Rewrites the whole file from the options, so a setter called twice replaces its earlier value
// rather than adding to it.
void TestNode::writeConfig() {
  std::string cfg = "rpc_host: 127.0.0.1\nrpc_port: " + std::to_string(port_) +
                    "\nminer_address: " + options_.minerAddress + "\n";
  if (options_.p2p) {
    cfg += "p2p_enabled: true\np2p_host: 127.0.0.1\np2p_port: " + std::to_string(p2pPort_) + "\n";
  }
  if (!options_.bootPeers.empty()) {
    cfg += "boot_peers:\n";
    for (const auto& p : options_.bootPeers) cfg += "  - \"" + p + "\"\n";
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
  // Explicit arguments replace everything, so `dev` has no effect with them.
  if (options_.args) return *options_.args;
  std::vector<std::string> args = {"-config", "node.yaml", "-data", "data"};
  if (!options_.dev) args.push_back("-dev=false");
  return args;
}

RunResult TestNode::RunOnce(const std::vector<std::string>& extraArgs,
                            std::chrono::milliseconds timeout) const {
  std::vector<std::string> args = baseArgs();
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  return RunProcess(VltdPath(), {.args = args, .cwd = dir_.path()}, timeout);
}

std::optional<int> TestNode::RunToExit(const std::vector<std::string>& extraArgs,
                                       std::chrono::milliseconds timeout) {
  RunResult r = RunOnce(extraArgs, timeout);
  lastStderr_ = std::move(r.err);
  lastStdout_ = std::move(r.out);
  if (r.timedOut) return std::nullopt;
  // An exit with status 1 gives 1, death by a signal gives -1, and a run cut off by the timeout
  // gave nothing above.
  return r.status.exited ? r.status.code : -1;
}

std::string TestNode::Stderr() const { return proc_ ? proc_->Stderr() : lastStderr_; }
std::string TestNode::Stdout() const { return proc_ ? proc_->Stdout() : lastStdout_; }

bool TestNode::WaitForLog(std::string_view needle, std::chrono::milliseconds timeout) const {
  return proc_ != nullptr && proc_->WaitForStderr(needle, timeout);
}

std::string TestNode::BlockHash(uint64_t height) const {
  return Call("chain_getBlock", "[" + std::to_string(height) + "]").Str("hash");
}

TestNode::~TestNode() {
  if (proc_) {
    proc_->Signal(SIGTERM);
    proc_->WaitOrKill(kStopTimeout);
  }
}

bool TestNode::Start(const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args = baseArgs();
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  auto proc = Process::Start(VltdPath(), {.args = std::move(args), .cwd = dir_.path(),
                                          .maxOpenFiles = options_.maxOpenFiles});
  if (!proc.ok()) {
    // With no process to read from, the reason is kept where Stderr() finds it for the test's
    // failure message.
    lastStderr_ = proc.error().message();
    return false;
  }
  // Stored before waiting, so after a failed wait Stderr() still shows what this process logged.
  proc_ = std::move(*proc);
  // The ready line comes once the listeners are bound; a process that ends
  // first closes its standard error, which ends the wait at once.
  return proc_->WaitForStderr(kReadyLine, kStartTimeout) &&
         WaitUntil([&] { return Call("chain_getBlockHeight").ok(); }, kStartTimeout);
}

// A zero wait only polls. If it reaps an ended child, the Process keeps the status, so a later
// StopWith still reports it.
bool TestNode::Running() { return proc_ != nullptr && !proc_->Wait(std::chrono::milliseconds(0)); }

ExitStatus TestNode::StopWith(const std::vector<int>& signals) {
  if (!proc_) return {};
  for (int sig : signals) proc_->Signal(sig);
  ExitStatus st = proc_->WaitOrKill(kStopTimeout);
  // Copied after the wait, when the output is complete, and before reset() destroys the Process
  // holding it.
  lastStderr_ = proc_->Stderr();
  lastStdout_ = proc_->Stdout();
  proc_.reset();
  return st;
}

bool TestNode::Stop() { return StopWith({SIGTERM}).ExitedWith(0); }

RpcReply TestNode::Call(const std::string& method, const std::string& params) const {
  RpcReply reply;
  auto client = HttpClient::Connect(port_);
  if (!client.ok()) {
    reply.transportError = client.error().message();
    return reply;
  }
  // `params` is pasted in as raw JSON, so it must be valid JSON text: "[2]" gives "params":[2].
  auto resp = (*client)->Post(
      "/", R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
  if (!resp.ok()) {
    reply.transportError = resp.error().message();
    return reply;
  }
  // The body is parsed whatever the HTTP status, so a JSON-RPC error sent with a failure status
  // still reaches `error`.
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
  // A failed call gives -1 from Num and so 0 here, the same as a node at height 0;
  // WaitForHeight(0) therefore holds even when nothing answers.
  return h < 0 ? 0 : static_cast<uint64_t>(h);
}

bool TestNode::WaitForHeight(uint64_t height, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Height() >= height; }, timeout);
}

}  // namespace vlt::testutil
