// rpc::Server when the process runs out of file descriptors: accepting must
// neither end the process nor spin, the waiting clients are closed cleanly
// rather than left hanging, the log says so once, and service resumes once
// descriptors are free again.
//
// The test lowers this test program's own descriptor limit for a moment, so
// it keeps to itself: everything it needs is opened before.

#include "common/http_client.h"
#include "log/plain.h"
#include "rpc/line_capture.h"
#include "rpc/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <thread>
#include <vector>

namespace vlt::rpc {
namespace {

using namespace std::chrono_literals;

// The highest descriptor number open in this process.
int HighestOpenFd() {
  int highest = 2;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') highest = std::max(highest, std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  return highest;
}

// While alive, this process can open no new descriptor: the soft limit sits
// just above the highest open one, and every free number below it is taken
// by a filler. Restores the limit and closes the fillers when destroyed.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(HighestOpenFd() + 1);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers_.push_back(fd);
    }
  }
  ~NoFreeDescriptors() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    for (int fd : fillers_) ::close(fd);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
  std::vector<int> fillers_;
};

// True when the peer closes (end of stream or reset) within `timeout`.
bool ClosedByPeer(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

TEST(ServerDescriptorsTest, RunningOutShedsWaitingClientsAndRecovers) {
  testing::LineCapture plain;
  log::SetPlainHookForTest([&](std::string_view line) { plain.Add(line); });
  ServerSettings s;
  s.host = "127.0.0.1";
  s.port = 0;
  // More contexts than connections so far: a context first used while no
  // descriptor is free must already be set up.
  s.threads = 4;
  s.output = [](std::string_view) {};
  Server server(s, MethodTable{}, [] { return uint64_t{7}; });
  std::thread serving([&] { (void)server.Start(); });
  const Result<uint16_t> port = server.WaitListening(10s);
  ASSERT_TRUE(port.ok()) << port.error().message();
  {
    auto c = testutil::HttpClient::Connect(*port);
    ASSERT_TRUE(c.ok());
    ASSERT_EQ((*c)->Get("/health")->status, 200);
  }
  // The server closes its end of that connection on its own time; wait, so
  // that it frees no descriptor while they are exhausted.
  for (int i = 0; i < 500 && server.OpenConnectionCount() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.OpenConnectionCount(), 0U);

  // Client sockets are made first; connecting them needs no new descriptor.
  constexpr int kClients = 6;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    NoFreeDescriptors exhausted;
    ASSERT_TRUE(exhausted.ok());
    for (int fd : clients) {
      ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    }
    for (int i = 0; i < kClients; ++i) {
      EXPECT_TRUE(ClosedByPeer(clients[i], 5s)) << "client " << i << " left hanging";
    }
    std::this_thread::sleep_for(300ms);  // several retries while still exhausted
  }
  for (int fd : clients) ::close(fd);

  // Descriptors are free again: service resumes within the back-off.
  auto c = testutil::HttpClient::Connect(*port);
  ASSERT_TRUE(c.ok());
  const Result<testutil::HttpResponse> r = (*c)->Get("/health");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(plain.Count("RPC accept: Too many open files"), 1U) << plain.Joined();

  server.Stop();
  serving.join();
  log::SetPlainHookForTest(nullptr);
}

}  // namespace
}  // namespace vlt::rpc
