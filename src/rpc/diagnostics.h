// What the RPC server writes about itself outside the request log: whole
// lines to a descriptor, the local time for log prefixes, and the recovery
// diagnostic for a failure that escaped a route handler.
//
// Thread-safety: every function may be called from any thread; each line is
// written with as few write(2) calls as the kernel allows, so lines written
// by different threads do not interleave when they fit a pipe buffer.
#pragma once

#include <ctime>
#include <string_view>

namespace vlt::rpc {

// The current local time.
std::tm LocalNow();

// Writes all of `s` to `fd` with as few write(2) calls as the kernel allows
// (one for any line that fits a pipe buffer). Errors other than EINTR drop
// the rest.
void WriteAll(int fd, std::string_view s);

// Diagnostic for a failure escaping a route handler: time, the failure and
// the call stack where it was caught, as one write to standard error.
void WriteRecoveryDiagnostic(std::string_view what);

}  // namespace vlt::rpc
