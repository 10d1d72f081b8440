// The TCP sockets under the peer network: dialling with a time limit,
// listening, socket options and the numeric form of a remote address. The
// server and its peers own the descriptors these return; nothing here keeps
// state.
//
// Errors carry the operation and the address, then the cause: "dial tcp
// <address>: <cause>", "listen tcp <address>: <cause>", "lookup <host>:
// <cause>".
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace vlt::p2p {

// The text of the operating system's error `err` (strerror) as an Error.
Error ErrnoError(int err);

// Connects to `address` ("host:port", "[v6]:port") within `timeout`; the
// connected, blocking socket with TCP_NODELAY set. Each address the name
// resolves to is tried in turn; the error is the last one's.
Result<int> DialTCP(const std::string& address, std::chrono::milliseconds timeout);

// A listening socket (SO_REUSEADDR, backlog SOMAXCONN) bound to `address`
// ("host:port", ":port", "[v6]:port"); the port it is bound to goes to
// *boundPort (useful with port 0).
Result<int> ListenTCP(const std::string& address, uint16_t* boundPort);

// Turns off Nagle's algorithm: every message is a whole line that should go
// out at once.
void SetNoDelay(int fd);

// The numeric address of a socket's remote end, "ip:port" or "[ip6]:port"
// (an IPv4-mapped IPv6 address as plain IPv4).
Result<std::string> RemoteAddress(int fd);

}  // namespace vlt::p2p
