/*
 * Drives a node's peer port over a blocking loopback socket. Messages go out as one JSON line
 * each; replies collect in a buffer from which whole lines are cut, so one read may serve several
 * calls. Alternatively a background thread consumes the replies, and then the line readers must
 * stay unused, since both take bytes from the same socket. The last function combines these steps
 * with the node's stderr to fetch the reason a block was refused.
 */
#include "common/line_peer.h"

#include "common/test_node.h"

#include <arpa/inet.h>

#include <atomic>
#include <string>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vlt::testutil {

std::string FreshLoopbackHost() {
  static std::atomic<uint32_t> next{0};
  const uint32_t n = next++ % (250 * 250);
  return "127.1." + std::to_string(n / 250 + 1) + "." + std::to_string(n % 250 + 1);
}

LinePeer::LinePeer(uint16_t port, int receiveBuffer, const std::string& sourceHost) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ >= 0 && receiveBuffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  if (fd_ >= 0 && !sourceHost.empty()) {
    // The port stays 0, so the kernel picks a free one.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, sourceHost.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return;  // not connected
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

LinePeer::~LinePeer() {
  // Shutting down first wakes a background reader blocked in recv.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  // The join precedes the close, so the reader never calls recv on a descriptor number that has
  // been closed and perhaps reused.
  if (drainer_.joinable()) drainer_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string LinePeer::LocalAddress() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  char ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

bool LinePeer::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would kill the test.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool LinePeer::SendMessage(std::string_view type, std::string_view payload) {
  std::string line = R"({"type":")";
  line += type;
  line += R"(","from":"raw","timestamp":1,"payload":)";
  line += payload;
  line += "}\n";
  return Send(line);
}

std::string LinePeer::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the clock is checked, so a line already received is returned
    // even with a zero timeout. Bytes after the newline stay for the next call.
    if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char tmp[4096];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return "<eof>";
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

bool LinePeer::ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
  for (;;) {
    // Each line gets the full timeout afresh; it does not bound the whole search.
    const std::string line = ReadLine(timeout);
    if (line.empty() || line == "<eof>") return false;
    if (line.find(needle) != std::string::npos) return true;
  }
}

bool LinePeer::PingPong() {
  return SendMessage("ping", "null") && ReadUntil(R"("type":"pong")");
}

void LinePeer::DrainInBackground() {
  // Starting a second thread over a joinable one would terminate the program, so repeated calls do
  // nothing.
  if (!connected_ || drainer_.joinable()) return;
  drainer_ = std::thread([this] {
    char tmp[65536];
    while (::recv(fd_, tmp, sizeof tmp, 0) > 0) {
    }
    closedByPeer_ = true;
  });
}

std::string RawBlockRefusal(const TestNode& node, std::string_view id, std::string_view handshake,
                            std::string_view block, std::chrono::milliseconds timeout) {
  LinePeer peer(node.p2pPort(), 0, FreshLoopbackHost());
  if (!peer.connected()) return "<no connection to the peer port>";
  if (!peer.SendMessage("handshake", handshake) || !peer.SendMessage("block", block)) {
    return "<the handshake or the block could not be sent>";
  }
  // A banned sender gets no pong: the close says the block was judged.
  (void)peer.PingPong();
  const std::string prefix = "failed validation from peer " + std::string(id) + ": ";
  std::string line = "<no refusal line for peer " + std::string(id) + ">";
  WaitUntil(
      [&] {
        const std::string err = node.Stderr();
        const size_t at = err.find(prefix);
        if (at == std::string::npos) return false;
        // Cuts from the end of the prefix to the newline: "failed validation from peer p1: bad
        // hash" gives "bad hash".
        line = err.substr(at + prefix.size(), err.find('\n', at) - at - prefix.size());
        return true;
      },
      timeout);
  return line;
}

}  // namespace vlt::testutil
