// The fixed bounds of one RPC connection, shared by the HTTP and the
// WebSocket session.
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

}  // namespace vlt::rpc
