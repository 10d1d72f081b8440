#include "keys/io.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>

namespace vlt::keys {

std::optional<uint64_t> WholeNumber(const json::Value* v, uint64_t max) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->as_number();
  if (!(d >= 0) || d > static_cast<double>(max) || std::trunc(d) != d) return std::nullopt;
  return static_cast<uint64_t>(d);
}

int WriteAllAndClose(int fd, std::string_view text) {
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

}  // namespace vlt::keys
