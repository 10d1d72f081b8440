#include "common/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

extern char** environ;

namespace vlt::testutil {
namespace {

std::string ErrnoText(int err) { return std::generic_category().message(err); }

ExitStatus FromWaitStatus(int ws) {
  ExitStatus s;
  if (WIFEXITED(ws)) {
    s.exited = true;
    s.code = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    s.signal = WTERMSIG(ws);
  }
  return s;
}

// The inherited environment with the hermetic system configuration
// directory and then `overrides` ("NAME=value") applied.
std::vector<std::string> BuildEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<std::string> all{"VLTD_CONFIG_DIR=" + SystemConfigDirForTests().string()};
  all.insert(all.end(), overrides.begin(), overrides.end());
  for (const std::string& o : all) {
    std::string name = o.substr(0, o.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(o);
  }
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

const std::filesystem::path& SystemConfigDirForTests() {
  // Created on first use and removed when the test program exits.
  static const TempDir dir;
  return dir.path();
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vlt-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << ErrnoText(errno);
    return;
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::WriteFile(const std::filesystem::path& relative,
                                         std::string_view content) const {
  std::filesystem::path full = path_ / relative;
  std::error_code ec;
  std::filesystem::create_directories(full.parent_path(), ec);
  std::ofstream f(full, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.close();
  if (!f) ADD_FAILURE() << "cannot write " << full;
  // Private, as a key, passphrase or configuration file on a server should
  // be (the wallet and the node refuse secrets others can read); a test
  // about file modes sets its own.
  std::filesystem::permissions(full, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write, ec);
  return full;
}

std::string ExitStatus::ToString() const {
  if (exited) return "exit status " + std::to_string(code);
  if (signal != 0) {
    return "killed by signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ")";
  }
  return "unknown status";
}

Result<std::unique_ptr<Process>> Process::Start(const std::string& program,
                                                ProcessOptions options) {
  int outPipe[2], errPipe[2];
  // Close-on-exec, so that children started concurrently by other tests
  // never hold our pipes open; dup2 below clears the flag on 1 and 2 only.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return Errorf("pipe: {}", ErrnoText(errno));
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return Errorf("pipe: {}", ErrnoText(err));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  std::string cwd = options.cwd.string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv;
  argv.push_back(options.argv0.empty() ? program : options.argv0);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = BuildEnvironment(options.env);
  std::vector<char*> cargv = CStrings(argv);
  std::vector<char*> cenv = CStrings(env);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return Errorf("start {}: {}", program, ErrnoText(rc));
  }
  auto proc = std::make_unique<Process>(Key{}, pid, outPipe[0], errPipe[0]);
  if (options.maxOpenFiles) {
    // Applied from outside just after the start: the child has barely run,
    // and a lower limit only refuses descriptors it opens from now on.
    const rlimit rl{*options.maxOpenFiles, *options.maxOpenFiles};
    if (::prlimit(pid, RLIMIT_NOFILE, &rl, nullptr) != 0) {
      return Errorf("limit descriptors of {}: {}", program, ErrnoText(errno));
    }
  }
  return proc;
}

Process::Process(Key, pid_t pid, int outFd, int errFd) : pid_(pid), outFd_(outFd), errFd_(errFd) {
  reader_ = std::thread([this] { readLoop(); });
}

Process::~Process() {
  bool running;
  {
    std::lock_guard lock(mu_);
    running = !status_.has_value();
  }
  if (running) {
    ::kill(pid_, SIGKILL);
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
  }
  {
    std::lock_guard lock(mu_);
    stopReading_ = true;
  }
  reader_.join();
}

void Process::readLoop() {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  std::string* buffers[2] = {&out_, &err_};
  bool* closed[2] = {&outClosed_, &errClosed_};
  char buf[8192];
  int open = 2;
  while (open > 0) {
    {
      std::lock_guard lock(mu_);
      if (stopReading_) break;
    }
    // A short poll so that the destructor's stop request is seen even when a
    // grandchild keeps a pipe open.
    int n = ::poll(fds, 2, 50);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (got > 0) {
        buffers[i]->append(buf, static_cast<size_t>(got));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        *closed[i] = true;
        --open;
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
    *closed[i] = true;
  }
  cv_.notify_all();
}

bool Process::Signal(int sig) {
  std::lock_guard lock(mu_);  // held so the child cannot be reaped meanwhile
  if (status_) return false;
  return ::kill(pid_, sig) == 0;
}

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (status_) return status_;
      int ws = 0;
      pid_t r = ::waitpid(pid_, &ws, WNOHANG);
      if (r == pid_) {
        status_ = FromWaitStatus(ws);
        // The rest of the output is in the pipes; give the reader a moment
        // to drain them unless a grandchild holds them open.
        cv_.wait_for(lock, 5s, [&] { return outClosed_ && errClosed_; });
        return status_;
      }
      if (r < 0 && errno != EINTR) {
        status_ = ExitStatus{};  // not our child any more; nothing to wait for
        return status_;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

ExitStatus Process::WaitOrKill(std::chrono::milliseconds timeout, bool* timedOut) {
  std::optional<ExitStatus> s = Wait(timeout);
  if (timedOut != nullptr) *timedOut = !s.has_value();
  if (s) return *s;
  Signal(SIGKILL);
  for (;;) {
    if (auto killed = Wait(10s)) return *killed;
  }
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Process::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  auto found = [&] { return err_.find(needle) != std::string::npos; };
  cv_.wait_for(lock, timeout, [&] { return found() || errClosed_; });
  return found();
}

RunResult RunProcess(const std::string& program, ProcessOptions options,
              std::chrono::milliseconds timeout) {
  RunResult r;
  Result<std::unique_ptr<Process>> p = Process::Start(program, std::move(options));
  if (!p) {
    ADD_FAILURE() << p.error().message();
    return r;
  }
  r.status = (*p)->WaitOrKill(timeout, &r.timedOut);
  r.out = (*p)->Stdout();
  r.err = (*p)->Stderr();
  return r;
}

namespace {

// Servers under test get ports outside the kernel's ephemeral range: the
// kernel hands those out as the local end of outgoing connections, so a port
// picked there could be taken by any test's client socket between the pick
// and the node's bind.
struct PortRange {
  int first;
  int last;  // inclusive
};

PortRange ServerPortRange() {
  int low = 32768;
  int high = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  in >> low >> high;  // keeps the usual range if the file is missing
  constexpr int kFloor = 10000;  // below it: ports that services commonly use
  constexpr int kMinSpan = 2000;
  if (low - kFloor >= kMinSpan) return {kFloor, low - 1};
  if (65535 - high >= kMinSpan) return {high + 1, 65535};
  return {kFloor, 65535};  // no room outside it: pick anywhere, still reserved
}

// Claims `port` for this process among all processes on the machine (other
// test programs run in parallel by ctest -j, other checkouts' runs) with an
// abstract Unix socket named after it. The claim lasts as long as the
// process; the kernel drops it when the process ends, however it ends.
bool ReservePort(uint16_t port) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "vlt-test-port-" + std::to_string(port);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // fd stays open (and is not inherited by children) until exit
}

// Whether nothing is bound to 127.0.0.1:port right now. Without
// SO_REUSEADDR, so that a port still in TIME_WAIT counts as taken.
bool LoopbackPortFree(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

uint16_t PickFreePort() {
  static std::mutex mu;
  static const PortRange range = ServerPortRange();
  static int next = -1;  // guarded by mu; the next candidate, as an offset into range
  std::lock_guard lock(mu);
  const int span = range.last - range.first + 1;
  if (next < 0) {
    // A random start spreads parallel test programs over the range, so that
    // they rarely contend for the same claims.
    next = static_cast<int>(std::random_device{}() % static_cast<unsigned>(span));
  }
  for (int attempt = 0; attempt < span; ++attempt) {
    const auto port = static_cast<uint16_t>(range.first + next);
    next = (next + 1) % span;
    // Claimed ports are never given back, so this process never hands one
    // out twice either.
    if (ReservePort(port) && LoopbackPortFree(port)) return port;
  }
  ADD_FAILURE() << "no free loopback port in " << range.first << "-" << range.last;
  return 0;
}

LoopbackListener::LoopbackListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

int LoopbackListener::Accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

int ConnectLoopback(uint16_t port, bool nonblocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      !(nonblocking && errno == EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

}  // namespace vlt::testutil
