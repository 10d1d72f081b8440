/*
 * Keeps two nodes out of one data directory with a non-blocking flock on vltd.pid. The lock lives
 * as long as the open descriptor, which a DataDirLock owns and closes. The pid in the file only
 * serves the error message; the flock alone decides who holds the directory.
 */
#include "cmd/vltd/datadir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace vlt::node {
namespace {

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// The pid written by the holder, or 0 when it cannot be read.
long ReadHolder(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole text must be one positive number: "123x" gives 0, not 123.
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return 0;
  return pid;
}

}  // namespace

Result<DataDirLock> DataDirLock::Acquire(const std::string& dir) {
  const std::string path = (std::filesystem::path(dir) / "vltd.pid").string();
  // Look before creating anything: a directory in use must stay untouched.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  // Only a missing file leads to creation; any other failure to open is reported below.
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Errorf("create data directory {}: {}", dir, ec.message());
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  }
  if (fd < 0) return Errorf("lock {}: {}", path, ErrnoText(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since the calls that follow may change errno.
    const int err = errno;
    if (err == EWOULDBLOCK) {
      const long pid = ReadHolder(fd);
      ::close(fd);
      return Errorf("data directory {} is in use by another node ({})", dir,
                    pid > 0 ? fmt::format("pid {}", pid) : std::string("pid unknown"));
    }
    ::close(fd);
    return Errorf("lock {}: {}", path, ErrnoText(err));
  }
  const std::string pid = fmt::format("{}\n", ::getpid());
  // Written only once the lock is held, so a refused node never overwrites the holder's pid.
  // Without the truncation, "99" written over "12345" would leave "99", a line break and "45",
  // which ReadHolder rejects.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int err = errno;
    ::close(fd);
    return Errorf("lock {}: {}", path, ErrnoText(err));
  }
  return DataDirLock(fd);
}

Status DataDirLock::CheckNotInUse(const std::string& dir) {
  const std::string path = (std::filesystem::path(dir) / "vltd.pid").string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Ok();  // nothing there yet, or unreadable: Acquire will say
  Status st = Ok();
  // A shared lock conflicts with the owner's exclusive one, but several checks can run side by
  // side.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    const long pid = ReadHolder(fd);
    st = Errorf("data directory {} is in use by another node ({})", dir,
                pid > 0 ? fmt::format("pid {}", pid) : std::string("pid unknown"));
  }
  ::close(fd);  // drops a shared lock taken just now
  return st;
}

// The source is left with -1, so its destructor does not close the descriptor that moved.
DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    // Gives up the lock held so far before taking over the other one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vlt::node
