// Writing a whole text to a file descriptor and making it durable: what
// every file the node or the wallet replaces atomically (key files, the
// pending-spend journal, the peer address book) needs before its rename.
//
// Thread-safety: acts on the caller's descriptor only.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace vlt {

// Writes all of `text` to `fd`, flushes it to disk and closes `fd` (always).
// Returns 0, or the errno of the first failure.
inline int WriteAllAndClose(int fd, std::string_view text) {
  int err = 0;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace vlt
