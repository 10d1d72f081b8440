// A small blocking HTTP/1.1 and WebSocket client for tests, over loopback
// TCP with plain POSIX sockets.
//
// HttpClient keeps one connection open across requests (keep-alive) and can
// also write raw bytes, so tests can send malformed, partial or oversized
// requests and read whatever comes back. WebSocketClient performs the opening
// handshake and then sends masked frames and reads unmasked ones (RFC 6455).
//
// Typical use:
//
//   auto c = vlt::testutil::HttpClient::Connect(port);
//   ASSERT_TRUE(c.ok()) << c.error().message();
//   auto r = (*c)->Post("/", R"({"jsonrpc":"2.0","method":"chain_getBlockHeight","id":1})");
//   ASSERT_TRUE(r.ok()) << r.error().message();
//   EXPECT_EQ(r->status, 200);
//
// Every read waits at most the client's timeout (default 10 s) and fails
// with an error instead of hanging a test.
//
// Ownership: each client owns its socket. Thread-safety: one client per
// thread; different clients are independent.
#pragma once

#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlt::testutil {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string reason;
  Headers headers;  // in arrival order
  std::string body;

  // The first header of that name (ASCII case ignored), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class HttpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

  // Connects to 127.0.0.1:port.
  static Result<std::unique_ptr<HttpClient>> Connect(
      uint16_t port, std::chrono::milliseconds timeout = kDefaultTimeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads its response. Adds "Host" and, when there is
  // a body or the method is POST, "Content-Length"; `headers` come after.
  Result<HttpResponse> Request(std::string_view method, std::string_view target,
                               std::string_view body = {}, const Headers& headers = {});
  Result<HttpResponse> Get(std::string_view target, const Headers& headers = {}) {
    return Request("GET", target, {}, headers);
  }
  // A POST with "Content-Type: application/json".
  Result<HttpResponse> Post(std::string_view target, std::string_view body) {
    return Request("POST", target, body, {{"Content-Type", "application/json"}});
  }

  // Writes bytes as they are.
  Status SendRaw(std::string_view bytes);
  // Reads one response (status line, headers, body by Content-Length,
  // chunked encoding, or up to the close). An interim 1xx response is
  // returned like any other. The answer to a HEAD request has no body
  // whatever its headers say: pass `head`.
  Result<HttpResponse> ReadResponse(bool head = false);
  // True when the server closes the connection within `timeout` (bytes that
  // arrive first are discarded).
  bool WaitClosed(std::chrono::milliseconds timeout);

  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }
  // Bytes received but not yet consumed by a response (for the WebSocket
  // client, which takes over the connection after the handshake).
  std::string TakeBuffered() { return std::exchange(buffer_, {}); }
  // Gives up the socket; the client is unusable afterwards.
  int ReleaseFd() { return std::exchange(fd_, -1); }

 private:
  HttpClient(int fd, uint16_t port, std::chrono::milliseconds timeout)
      : fd_(fd), port_(port), timeout_(timeout) {}
  // Reads more bytes into buffer_; fails on timeout, error or end of stream.
  Status Fill();
  Result<std::string> ReadLine();
  Status ReadExactly(size_t n, std::string* out);

  int fd_ = -1;
  uint16_t port_ = 0;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
};

// The headers of a valid WebSocket opening handshake (key included).
Headers WebSocketHandshakeHeaders();

class WebSocketClient {
 public:
  struct Frame {
    uint8_t opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
    bool fin = true;     // the last frame of its message
    std::string payload;
  };

  // Performs the handshake on GET `path`, with `extra` headers after the
  // handshake's own (an Origin, say). A refused handshake fails with
  // "HTTP <status>: <body>".
  static Result<std::unique_ptr<WebSocketClient>> Connect(
      uint16_t port, std::string_view path = "/ws",
      std::chrono::milliseconds timeout = HttpClient::kDefaultTimeout,
      const Headers& extra = {});
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // One masked frame with FIN set.
  Status SendFrame(uint8_t opcode, std::string_view payload);
  Status SendText(std::string_view payload) { return SendFrame(1, payload); }
  Status SendBinary(std::string_view payload) { return SendFrame(2, payload); }
  Status SendPing(std::string_view payload) { return SendFrame(9, payload); }
  // The next frame from the server; fails on timeout or end of stream.
  Result<Frame> ReadFrame();
  // The next text message (its frames joined), skipping control frames (a ping is
  // answered with its pong); fails on timeout, end of stream, or a close
  // frame (the error then names its status code: "close <code>").
  Result<std::string> ReadText();
  // True when the server closes the TCP connection within `timeout`; frames
  // that arrive first (a close frame, say) are discarded.
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  WebSocketClient(int fd, std::string buffered, std::chrono::milliseconds timeout)
      : fd_(fd), buffer_(std::move(buffered)), timeout_(timeout) {}
  Status Fill();
  Status ReadExactly(size_t n, std::string* out);

  int fd_ = -1;
  std::string buffer_;
  std::chrono::milliseconds timeout_;
};

}  // namespace vlt::testutil
