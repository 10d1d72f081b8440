/*
 * Tests a port by binding it briefly and, when it is taken, searches /proc for the process that
 * listens on it. The search goes from port to socket inode, then from inode to the process with a
 * descriptor open on that socket. The bind result alone decides success or failure; the search
 * only adds detail to the message. Nothing stays reserved, so another process can still take the
 * port after a successful check.
 */
#include "cmd/vltd/ports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace vlt::node {
namespace {

// Inodes of listening TCP sockets on `port`, from /proc/net/tcp and tcp6
// (state 0A is LISTEN; the local port is the hex after the colon).
std::set<std::string> ListeningInodes(uint16_t port) {
  std::set<std::string> inodes;
  // The tables print ports as four upper-case hex digits, so 80 must become "0050" and 8545 "2161"
  // for the text comparison to match.
  const std::string wantPort = fmt::format("{:04X}", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;
      // Inode 0 means that no open socket file stands behind the entry, so no descriptor could
      // match it.
      if (local.substr(colon + 1) == wantPort && !inode.empty() && inode != "0") inodes.insert(inode);
    }
  }
  return inodes;
}

}  // namespace

std::string DescribePortHolder(uint16_t port) {
  const std::set<std::string> inodes = ListeningInodes(port);
  if (inodes.empty()) return {};
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {};
  std::string found;
  while (dirent* e = ::readdir(proc)) {
    // This view points into the entry of the outer directory stream; it stays valid through the
    // inner loop, which reads a different stream.
    std::string_view pid(e->d_name);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string fdDir = fmt::format("/proc/{}/fd", pid);
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;  // gone, or not ours to look at
    while (dirent* f = ::readdir(fds)) {
      char target[64];
      const std::string link = fdDir + "/" + f->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      // readlink does not add a terminating zero, so the length comes from its return value.
      std::string_view t(target, static_cast<size_t>(n));
      if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
      // Cuts the 8 characters of "socket:[" and the final bracket: "socket:[12345]" has 14
      // characters, so 5 are kept, giving "12345".
      if (inodes.count(std::string(t.substr(8, t.size() - 9))) == 0) continue;
      std::string name;
      std::ifstream comm(fmt::format("/proc/{}/comm", pid));
      std::getline(comm, name);
      // The name is empty when the process exits before its comm file is read; the pid alone is
      // still reported.
      found = name.empty() ? fmt::format("pid {}", pid) : fmt::format("pid {}, {}", pid, name);
      break;
    }
    ::closedir(fds);
    // The first match ends the search, so a socket shared by several processes is reported with
    // one of them.
    if (!found.empty()) break;
  }
  ::closedir(proc);
  return found;
}

Status CheckPortFree(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE makes an empty host, passed as null, resolve to the wildcard address.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
      rc != 0) {
    return Errorf("cannot resolve {}: {}", host, ::gai_strerror(rc));
  }
  int err = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const bool bound = ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    // Saves errno before close can overwrite it.
    err = bound ? 0 : errno;
    ::close(fd);
    // One address that binds is enough: `err` is then 0 and earlier failures are dropped. If none
    // binds, the last failure is the one reported.
    if (bound) break;
  }
  ::freeaddrinfo(res);
  if (err == 0) return Ok();
  std::string message =
      fmt::format("cannot listen on {}:{}: {}", host, port, std::generic_category().message(err));
  if (err == EADDRINUSE) {
    if (std::string holder = DescribePortHolder(port); !holder.empty()) {
      message += fmt::format(" (held by {})", holder);
    }
  }
  return Error(std::move(message));
}

}  // namespace vlt::node
