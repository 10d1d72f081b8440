// Start-up check that the node's listening ports are free, so that a port
// in use is reported before anything is written to the data directory, with
// the process that holds it when the system tells.
//
// Thread-safety: plain functions; they open and close their own sockets.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <string>

namespace vlt::node {

// Binds host:port (TCP, with SO_REUSEADDR as the servers do) and closes it
// again. Errors: "cannot listen on <host>:<port>: <cause>" followed, when
// the port is held by a listening socket of a process we may inspect, by
// " (held by pid N, <name>)"; "cannot resolve <host>: <cause>".
Status CheckPortFree(const std::string& host, uint16_t port);

// "pid N, <name>" for the process listening on TCP `port`, or "" when that
// cannot be found out (no such socket, or another user's process).
std::string DescribePortHolder(uint16_t port);

}  // namespace vlt::node
