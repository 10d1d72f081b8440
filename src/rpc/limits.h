// The bounds of RPC connections, shared by the listener and the HTTP and
// WebSocket sessions: fixed byte limits, and the time and count limits that
// the configuration sets (ConnectionLimits).
//
// Request headers up to 1 MiB in all and one field's name or value up to
// 65,533 bytes (431 beyond either), bodies up to 8 MiB (413 beyond,
// refused from the Content-Length or while reading a chunked body, never read
// whole), WebSocket messages up to 8 MiB (a larger one ends the connection).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vlt::rpc {

inline constexpr uint32_t kHeaderLimit = 1 << 20;     // bytes of request header
// The HTTP library keeps each header field in 16-bit offsets and throws for a
// longer name or value; the parser refuses those first (header_limit), and an
// answer never carries a longer field (a redirect that would is answered 414).
inline constexpr size_t kFieldLimit = 65535 - 2;     // bytes of one field's name or value
inline constexpr uint64_t kBodyLimit = 8 << 20;       // bytes of request body
inline constexpr uint64_t kWsMessageLimit = 8 << 20;  // bytes of one WebSocket message
// JSON-RPC calls of one WebSocket connection running or waiting for a worker
// at once; at the bound the connection's next message is read only once one
// of them is answered, so one connection cannot fill the worker queue.
inline constexpr size_t kWsCallsInFlight = 16;
inline constexpr auto kShutdownGrace = std::chrono::seconds(5);
// A read buffer that grew past this for one large request is released
// afterwards, so a burst of large bodies does not stay resident per
// connection.
inline constexpr size_t kKeepBufferCapacity = 64 << 10;
// After refusing a request whose bytes are not all read (413, 431, 400), the
// connection is half-closed and what the client still sends is read and
// dropped for a while, so that closing with unread input (which resets the
// connection) cannot destroy the refusal before the client reads it.
inline constexpr auto kLingerTime = std::chrono::seconds(1);
inline constexpr size_t kLingerBytes = 16 << 20;

// Time and count bounds of client connections. The defaults are those of the
// configuration keys named beside them.
struct ConnectionLimits {
  // Connections open at once, HTTP and WebSocket together; one more is
  // closed as soon as it is accepted, and counted (rpc_max_connections).
  size_t maxConnections = 1024;
  // From accept, or from the first byte of a later request on a keep-alive
  // connection, until the request header is complete (rpc_header_timeout_ms).
  std::chrono::milliseconds headerTimeout{10'000};
  // From the end of the header until the body is complete
  // (rpc_body_timeout_ms).
  std::chrono::milliseconds bodyTimeout{30'000};
  // To write one answer, and the WebSocket handshake answer
  // (rpc_write_timeout_ms).
  std::chrono::milliseconds writeTimeout{30'000};
  // A keep-alive connection waiting for its next request
  // (rpc_idle_timeout_ms).
  std::chrono::milliseconds idleTimeout{60'000};
  // A WebSocket client is pinged this long after its last pong, or after
  // the handshake (rpc_ws_ping_interval_ms) ...
  std::chrono::milliseconds wsPingInterval{30'000};
  // ... and closed when the ping stays unanswered this long; a client that
  // sends but never reads is closed this way (rpc_ws_pong_timeout_ms).
  std::chrono::milliseconds wsPongTimeout{30'000};
  // Bytes of answers and notifications queued for one WebSocket client and
  // not yet taken by its socket. One more message past this (while another
  // waits) closes the client with status 1008, counted in /metrics, and frees
  // the queue (rpc_ws_queue_bytes).
  size_t wsQueueBytes = 4 << 20;
  // Subscriptions (chain_subscribe) one WebSocket connection may hold at
  // once; one more is refused (rpc_ws_max_subscriptions).
  size_t wsMaxSubscriptions = 64;
};

}  // namespace vlt::rpc
