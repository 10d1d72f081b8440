/*
 * Runs a vltd child process for the length of a bench and cleans up after it. Start picks a port,
 * makes a temporary directory, writes node.yaml into it, forks and execs the program, then polls
 * its RPC until a call succeeds. The members pid_, reaped_ and exitStatus_ carry the child's
 * state: Running and Stop update the last two when they reap it, and the /proc readers consult the
 * first two. Stop ends the child first and then removes the directory it writes to.
 */
#include "loadgen/local_node.h"

#include "wallet/rpc_client.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace vlt::loadgen {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStopTimeout = std::chrono::seconds(30);
// A log line longer than this is cut when shown in an error.
constexpr size_t kMaxLogLineBytes = 400;

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// A TCP port on 127.0.0.1 that was free a moment ago (bind port 0 and read
// it back). Another process may take it before the node binds it; the node
// then fails to start and says so.
Result<uint16_t> FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket: {}", ErrnoText(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // getsockname overwrites addr with the port the kernel chose, which the return line then reads.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close may change errno, so the cause is saved first.
    const int err = errno;
    ::close(fd);
    return Errorf("cannot find a free port on 127.0.0.1: {}", ErrnoText(err));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

Result<std::string> MakeTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the path would start at the root directory.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                        "/vlt-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards pattern holds the real directory name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Errorf("cannot make a temporary directory {}: {}", pattern, ErrnoText(errno));
  }
  return pattern;
}

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

// Resolves the running binary through /proc/self/exe, so the result does not depend on the working
// directory or PATH. For a vlt at /b/vlt/vlt the candidates are /b/vlt/vltd and
// /b/vlt/../vltd/vltd, the latter returned as /b/vltd/vltd.
std::optional<std::string> LocalNode::FindVltd() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const std::filesystem::path dir = self.parent_path();
  for (const std::filesystem::path& candidate : {dir / "vltd", dir / ".." / "vltd" / "vltd"}) {
    if (Executable(candidate.string())) return candidate.lexically_normal().string();
  }
  return std::nullopt;
}

Result<std::unique_ptr<LocalNode>> LocalNode::Start(const LocalNodeOptions& options) {
  if (!Executable(options.vltd)) {
    return Errorf("cannot run {}: {}", options.vltd, ErrnoText(errno));
  }
  Result<uint16_t> port = FreeLoopbackPort();
  if (!port.ok()) return port.error();
  Result<std::string> dir = MakeTempDir();
  if (!dir.ok()) return dir.error();

  // From here on an early return destroys node, whose Stop removes the directory and, once pid_ is
  // set, ends the child.
  std::unique_ptr<LocalNode> node(new LocalNode());
  node->dir_ = *dir;
  node->rpcUrl_ = fmt::format("http://127.0.0.1:{}", *port);

  // Production mode (-dev=false) keeps the configured block time; the
  // network name says what the node is for.
  std::string config = fmt::format(
      "network: development\n"
      "block_time: {}\n"
      "auto_mine: true\n"
      "miner_address: {}\n"
      "rpc_host: 127.0.0.1\n"
      "rpc_port: {}\n"
      "data_dir: {}/data\n"
      "p2p_enabled: false\n",
      options.blockTime, options.minerAddress, *port, node->dir_);
  if (options.blockTransactions) {
    config += fmt::format("max_block_transactions: {}\n", *options.blockTransactions);
  }
  if (options.mempoolTransactions) {
    config += fmt::format("mempool_max_txs: {}\n", *options.mempoolTransactions);
  }
  if (options.mempoolBytes) config += fmt::format("mempool_max_bytes: {}\n", *options.mempoolBytes);
  const std::string configPath = node->dir_ + "/node.yaml";
  {
    // The file must be complete before the fork, because the child is given its path; the inner
    // scope also closes it by then.
    std::ofstream f(configPath, std::ios::trunc);
    f << config;
    if (!f.flush()) return Errorf("cannot write {}", configPath);
  }

  // Everything the child needs is prepared before fork: after it, the child
  // only makes async-signal-safe calls.
  const std::string outPath = node->dir_ + "/vltd.out";
  const std::string errPath = node->dir_ + "/vltd.err";
  const std::string dataPath = node->dir_ + "/data";
  std::vector<std::string> args = {options.vltd, "-config", configPath, "-data", dataPath,
                                   "-dev=false"};
  // The pointers lead into the strings of args, so args must not change before execv. The null
  // marks the end of the list.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return Errorf("fork: {}", ErrnoText(errno));
  // The child leaves this branch through execv or _exit. Returning would destroy its copy of node
  // and so delete the directory the parent uses.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If vlt died between fork and prctl, the parent-death signal was requested too late to
    // arrive; a changed parent pid reveals that.
    if (::getppid() != parent) ::_exit(1);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // This 126, or the 127 after a failed execv, reaches Start as the exit status in its start-up
    // error.
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    // The node starts as it would from a shell: default signal actions,
    // nothing blocked.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    // The signal mask survives execv, so a SIGTERM blocked in the calling thread would stay
    // blocked in the node and Stop would have to wait for its SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  node->pid_ = pid;

  Result<wallet::RpcClient> client =
      wallet::RpcClient::Create(node->rpcUrl_, std::chrono::seconds(2));
  if (!client.ok()) return client.error();
  // The deadline is tested after a failed call, so even a zero timeout allows one call, and the
  // wait can overrun by one pause and one call.
  const auto deadline = Clock::now() + options.startTimeout;
  for (;;) {
    // Tested before the call so that a node that has died is reported at once with its wait
    // status, not after the whole timeout.
    if (!node->Running()) {
      std::string how = WIFEXITED(node->exitStatus_)
                            ? fmt::format("exit status {}", WEXITSTATUS(node->exitStatus_))
                            : fmt::format("signal {}", WTERMSIG(node->exitStatus_));
      return Errorf("vltd ended during start-up ({}); the end of its log:\n{}", how,
                    node->LogTail());
    }
    if (client->Call("chain_getBlockHeight").ok()) break;
    if (Clock::now() >= deadline) {
      return Errorf("vltd did not answer on {} within {} s; the end of its log:\n{}",
                    node->rpcUrl_,
                    std::chrono::duration_cast<std::chrono::seconds>(options.startTimeout).count(),
                    node->LogTail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return node;
}

LocalNode::~LocalNode() { Stop(); }

// Polls with WNOHANG: 0 means the child still runs, its pid means it has ended and is now reaped.
// After that the kernel may give the pid to another process, so reaped_ stops further waits,
// signals and /proc reads on it.
bool LocalNode::Running() {
  if (pid_ < 0 || reaped_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    exitStatus_ = status;
    return false;
  }
  return r == 0;
}

// A second call finds reaped_ set and dir_ empty, skips both steps and repeats the result from the
// stored status.
bool LocalNode::Stop() {
  if (pid_ >= 0 && Running()) {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + kStopTimeout;
    while (Running() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (Running()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      // SIGKILL cannot be caught or ignored, so this wait may block.
      if (::waitpid(pid_, &status, 0) == pid_) {
        reaped_ = true;
        exitStatus_ = status;
      }
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters because the
    // destructor comes through here.
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
  return reaped_ && WIFEXITED(exitStatus_) && WEXITSTATUS(exitStatus_) == 0;
}

std::optional<double> LocalNode::CpuSeconds() const {
  if (pid_ < 0 || reaped_) return std::nullopt;
  std::ifstream f(fmt::format("/proc/{}/stat", pid_));
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  // The command name (field 2) may hold spaces; the fields after it do not.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Splitting starts after the last ')', so parentheses or blanks in the name cannot shift the
  // field numbers.
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  uint64_t utime = 0;
  uint64_t stime = 0;
  // Field 3 (state) is the first after the name; utime and stime are 14, 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // The kernel counts in clock ticks: at 100 ticks a second, utime 250 and stime 50 give 3.0 s.
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  return static_cast<double>(utime + stime) / static_cast<double>(ticks);
}

std::optional<uint64_t> LocalNode::PeakRssBytes() const {
  if (pid_ < 0 || reaped_) return std::nullopt;
  std::ifstream f(fmt::format("/proc/{}/status", pid_));
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmHWM:")) {
      // The 6 skips "VmHWM:"; strtoull passes over the blanks and stops at the unit, so "VmHWM:
      // 2048 kB" gives 2048 * 1024 = 2097152.
      return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;  // given in kB
    }
  }
  return std::nullopt;
}

// Reads the whole file but keeps a sliding window of the last `lines` lines, dropping the oldest
// once there is one too many. A missing or empty file gives "  (empty)".
std::string LocalNode::LogTail(size_t lines) const {
  std::ifstream f(dir_ + "/vltd.err");
  std::vector<std::string> tail;
  std::string line;
  while (std::getline(f, line)) {
    if (line.size() > kMaxLogLineBytes) line = line.substr(0, kMaxLogLineBytes) + "...";
    tail.push_back(std::move(line));
    if (tail.size() > lines) tail.erase(tail.begin());
  }
  std::string text;
  for (const std::string& l : tail) text += (text.empty() ? "  " : "\n  ") + l;
  return text.empty() ? "  (empty)" : text;
}

}  // namespace vlt::loadgen
