/*
 * Speaks HTTP/1.1 and WebSocket to a server on the loopback address over plain blocking sockets.
 * Both clients collect incoming bytes in a buffer: Fill appends whatever arrives, and the read
 * methods cut lines, bodies or frames from its front and leave the rest for the next call, so
 * responses and frames must be read in order. A WebSocketClient begins as an HttpClient that sends
 * the upgrade request; once the server answers 101, the socket and any bytes already buffered pass
 * to it. Failures come back as Status or Result values.
 */
#include "common/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

namespace vlt::testutil {

namespace {

// Folds only A to Z, whatever the locale; other bytes have to match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result is a view into the caller's string and is valid only as long as that string is.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Status SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL, sending on a connection the peer has closed returns an error instead of
    // raising SIGPIPE, whose default action would end the test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("send: {}", std::strerror(errno));
    }
    // send may take only part of the bytes; the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Appends what arrives within `timeout`; fails on timeout, error or EOF.
Status Receive(int fd, std::string* buffer, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    // The timeout covers the wait for the next bytes, not a whole response: each Fill starts it
    // afresh, so a response arriving in pieces may take longer in total.
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Errorf("poll: {}", std::strerror(errno));
    if (r == 0) return Error("timed out waiting for the server");
    break;
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("recv: {}", std::strerror(errno));
    if (n == 0) return Error("connection closed by the server");
    buffer->append(chunk, static_cast<size_t>(n));
    return Ok();
  }
}

// Waits for EOF (or a reset), discarding data.
bool WaitForEOF(int fd, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so a server that keeps sending data cannot stretch the wait beyond
  // the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // EOF or reset
  }
}

Result<int> ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return Errorf("connect 127.0.0.1:{}: {}", port, std::strerror(e));
  }
  // Turns off Nagle's algorithm, so small writes such as single frames go out without waiting for
  // earlier data to be acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// Returns the first match if a name occurs more than once. A missing header and one with an empty
// value both give ""; HasHeader tells them apart.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return true;
  }
  return false;
}

Result<std::unique_ptr<HttpClient>> HttpClient::Connect(uint16_t port,
                                                        std::chrono::milliseconds timeout) {
  Result<int> fd = ConnectLoopback(port);
  if (!fd.ok()) return fd.error();
  return std::unique_ptr<HttpClient>(new HttpClient(*fd, port, timeout));
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

Status HttpClient::SendRaw(std::string_view bytes) { return SendAll(fd_, bytes); }

Status HttpClient::Fill() { return Receive(fd_, &buffer_, timeout_); }

// Returns the line without its CRLF. Bytes after it stay in buffer_, where the next line or the
// start of the body may already be waiting.
Result<std::string> HttpClient::ReadLine() {
  for (;;) {
    const size_t eol = buffer_.find("\r\n");
    if (eol != std::string::npos) {
      std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 2);
      return line;
    }
    if (Status st = Fill(); !st.ok()) return st.error();
  }
}

// Appends to `out`, so ReadResponse can gather the chunks of a body in one string. The
// WebSocketClient method of the same name replaces the content instead.
Status HttpClient::ReadExactly(size_t n, std::string* out) {
  while (buffer_.size() < n) {
    if (Status st = Fill(); !st.ok()) return st;
  }
  out->append(buffer_, 0, n);
  buffer_.erase(0, n);
  return Ok();
}

// `head` says that the request was a HEAD. Its response may carry a Content-Length although no
// body follows, and waiting for one would end in a timeout.
Result<HttpResponse> HttpClient::ReadResponse(bool head) {
  HttpResponse res;
  Result<std::string> statusLine = ReadLine();
  if (!statusLine.ok()) return statusLine.error();
  // "HTTP/1.1 200 OK"
  const std::string& sl = *statusLine;
  const size_t sp1 = sl.find(' ');
  // In the example sp1 is 8, the status code takes positions 9 to 11 and the reason starts at 13.
  // The line therefore needs at least sp1 + 4 = 12 characters; the reason may be absent.
  if (sl.rfind("HTTP/", 0) != 0 || sp1 == std::string::npos || sl.size() < sp1 + 4) {
    return Errorf("malformed status line {:?}", sl);
  }
  const auto [ptr, ec] = std::from_chars(sl.data() + sp1 + 1, sl.data() + sp1 + 4, res.status);
  if (ec != std::errc()) return Errorf("malformed status line {:?}", sl);
  if (sl.size() > sp1 + 5) res.reason = sl.substr(sp1 + 5);

  for (;;) {
    Result<std::string> line = ReadLine();
    if (!line.ok()) return line.error();
    if (line->empty()) break;
    const size_t colon = line->find(':');
    if (colon == std::string::npos) return Errorf("malformed header line {:?}", *line);
    res.headers.emplace_back(line->substr(0, colon),
                             std::string(Trim(std::string_view(*line).substr(colon + 1))));
  }
  // These responses end with their headers. Without this return a 101 would fall through to the
  // read-to-close loop at the end, which would swallow the WebSocket frames that follow.
  if (head || res.status / 100 == 1 || res.status == 204 || res.status == 304) return res;

  const std::string length = res.Header("Content-Length");
  // Chunked coding is looked at first and so takes precedence over a Content-Length.
  if (EqualFoldASCII(res.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      Result<std::string> sizeLine = ReadLine();
      if (!sizeLine.ok()) return sizeLine.error();
      size_t size = 0;
      // The size is hexadecimal, and from_chars stops at the first other character, so a chunk
      // extension is ignored: "1a;x" gives 26.
      const auto r = std::from_chars(sizeLine->data(), sizeLine->data() + sizeLine->size(), size, 16);
      if (r.ec != std::errc()) return Errorf("malformed chunk size {:?}", *sizeLine);
      if (size == 0) {
        // Trailers up to the empty line.
        for (;;) {
          Result<std::string> t = ReadLine();
          if (!t.ok()) return t.error();
          if (t->empty()) break;
        }
        return res;
      }
      if (Status st = ReadExactly(size, &res.body); !st.ok()) return st.error();
      // The CRLF after each chunk's data does not belong to the body, so it is read into a string
      // of its own.
      std::string crlf;
      if (Status st = ReadExactly(2, &crlf); !st.ok()) return st.error();
    }
  }
  if (!length.empty()) {
    size_t n = 0;
    const auto r = std::from_chars(length.data(), length.data() + length.size(), n);
    if (r.ec != std::errc()) return Errorf("malformed Content-Length {:?}", length);
    if (Status st = ReadExactly(n, &res.body); !st.ok()) return st.error();
    return res;
  }
  // No length: the body runs to the close.
  for (;;) {
    Status st = Fill();
    if (!st.ok()) break;
  }
  res.body = std::exchange(buffer_, {});
  return res;
}

Result<HttpResponse> HttpClient::Request(std::string_view method, std::string_view target,
                                         std::string_view body, const Headers& headers) {
  std::string req;
  req.reserve(256 + body.size());
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  req.append("Host: 127.0.0.1:").append(std::to_string(port_)).append("\r\n");
  // A POST without a body still sends "Content-Length: 0", which tells the server not to expect
  // one.
  if (!body.empty() || method == "POST") {
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
  req.append("\r\n").append(body);
  if (Status st = SendRaw(req); !st.ok()) return st.error();
  return ReadResponse(method == "HEAD");
}

bool HttpClient::WaitClosed(std::chrono::milliseconds timeout) {
  // Responses not yet read are dropped; only the end of the connection matters here.
  buffer_.clear();
  return WaitForEOF(fd_, timeout);
}

Headers WebSocketHandshakeHeaders() {
  return {{"Connection", "Upgrade"},
          {"Upgrade", "websocket"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
}

Result<std::unique_ptr<WebSocketClient>> WebSocketClient::Connect(
    uint16_t port, std::string_view path, std::chrono::milliseconds timeout,
    const Headers& extra) {
  Result<std::unique_ptr<HttpClient>> http = HttpClient::Connect(port, timeout);
  if (!http.ok()) return http.error();
  Headers headers = WebSocketHandshakeHeaders();
  headers.insert(headers.end(), extra.begin(), extra.end());
  Result<HttpResponse> res = (*http)->Get(path, headers);
  if (!res.ok()) return res.error();
  if (res->status != 101) return Errorf("HTTP {}: {}", res->status, res->body);
  // The accept value for the fixed key above (RFC 6455 section 1.3).
  if (res->Header("Sec-WebSocket-Accept") != "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") {
    return Errorf("bad Sec-WebSocket-Accept {:?}", res->Header("Sec-WebSocket-Accept"));
  }
  // The server may send its first frames right behind the 101 response. They can already be in the
  // HttpClient's buffer and would be lost if they were not carried over.
  std::string buffered = (*http)->TakeBuffered();
  // The HttpClient is destroyed on return and closes a descriptor it still holds, so the socket
  // has to be taken from it for the new client to own.
  const int fd = (*http)->ReleaseFd();
  return std::unique_ptr<WebSocketClient>(new WebSocketClient(fd, std::move(buffered), timeout));
}

WebSocketClient::~WebSocketClient() {
  if (fd_ >= 0) ::close(fd_);
}

Status WebSocketClient::SendFrame(uint8_t opcode, std::string_view payload) {
  std::string frame;
  // The longest frame header has 14 bytes: 2 fixed, 8 of extended length and 4 of mask.
  frame.reserve(payload.size() + 14);
  // 0x80 is the FIN bit: each call sends a complete message in a single frame.
  frame += static_cast<char>(0x80 | (opcode & 0x0f));
  const uint64_t n = payload.size();
  // Lengths below 126 fit in the second byte; 126 and 127 there announce a 2-byte or 8-byte
  // length, high byte first. A payload of 300 bytes is written as 126, 1, 44. The 0x80 in this
  // byte is the mask bit, which RFC 6455 requires in frames from a client.
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
  }
  static thread_local std::mt19937 rng(std::random_device{}());
  const uint32_t maskWord = rng();
  char mask[4];
  std::memcpy(mask, &maskWord, 4);
  frame.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return SendAll(fd_, frame);
}

Status WebSocketClient::Fill() { return Receive(fd_, &buffer_, timeout_); }

Status WebSocketClient::ReadExactly(size_t n, std::string* out) {
  while (buffer_.size() < n) {
    if (Status st = Fill(); !st.ok()) return st;
  }
  out->assign(buffer_, 0, n);
  buffer_.erase(0, n);
  return Ok();
}

Result<WebSocketClient::Frame> WebSocketClient::ReadFrame() {
  std::string head;
  if (Status st = ReadExactly(2, &head); !st.ok()) return st.error();
  Frame f;
  f.opcode = static_cast<uint8_t>(head[0]) & 0x0f;
  f.fin = (static_cast<uint8_t>(head[0]) & 0x80) != 0;
  const bool masked = (static_cast<uint8_t>(head[1]) & 0x80) != 0;
  uint64_t n = static_cast<uint8_t>(head[1]) & 0x7f;
  if (n >= 126) {
    std::string ext;
    if (Status st = ReadExactly(n == 126 ? 2 : 8, &ext); !st.ok()) return st.error();
    n = 0;
    // Puts the length together from its high byte down: 1 and 44 give 1 * 256 + 44 = 300.
    for (char c : ext) n = n << 8 | static_cast<uint8_t>(c);
  }
  std::string mask;
  if (masked) {
    if (Status st = ReadExactly(4, &mask); !st.ok()) return st.error();
  }
  if (Status st = ReadExactly(static_cast<size_t>(n), &f.payload); !st.ok()) return st.error();
  if (masked) {
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= mask[i % 4];
  }
  return f;
}

Result<std::string> WebSocketClient::ReadText() {
  // Control frames may come between the frames of a message (RFC 6455
  // section 5.4).
  std::string text;
  // True once the first frame of a text message has been read, until its final frame returns the
  // text.
  bool inText = false;
  for (;;) {
    Result<Frame> f = ReadFrame();
    if (!f.ok()) return f.error();
    switch (f->opcode) {
      case 0:
      case 1:
        // Opcode 1 starts a message and 0 continues one. Equality catches both wrong orders: a new
        // start inside a message (true and true) and a continuation without a start (false and
        // false).
        if ((f->opcode == 1) == inText) return Errorf("unexpected frame {}", f->opcode);
        inText = true;
        text += f->payload;
        if (f->fin) return text;
        break;
      case 8: {
        const std::string& p = f->payload;
        // The close code is two bytes, high byte first: 0x03 0xe8 gives 1000. A close frame
        // without a code is reported as 0.
        const unsigned code =
            p.size() >= 2 ? (static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]) : 0;
        return Errorf("close {}", code);
      }
      case 9:
        // A pong (opcode 10) has to return the ping's payload. Answering here keeps the connection
        // alive while the caller waits for text, but only while ReadText is running.
        if (Status st = SendFrame(10, f->payload); !st.ok()) return st.error();
        break;
      default:
        break;  // a pong or a binary frame
    }
  }
}

bool WebSocketClient::WaitClosed(std::chrono::milliseconds timeout) {
  buffer_.clear();
  return WaitForEOF(fd_, timeout);
}

}  // namespace vlt::testutil
