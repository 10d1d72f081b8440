/*
 * Mounts a tmpfs with a size limit over a directory, so that a test can use up its space through
 * one file named filler and get it back by removing that file.
 */
#include "common/small_fs.h"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace vlt::testutil {

SmallFileSystem::SmallFileSystem(const std::filesystem::path& dir, uint64_t bytes) : dir_(dir) {
  std::filesystem::create_directories(dir);
  const std::string opts = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
    error_ = std::string("mount tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallFileSystem::~SmallFileSystem() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

uint64_t SmallFileSystem::Free() const {
  struct statvfs st {};
  if (::statvfs(dir_.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

void SmallFileSystem::FillLeaving(uint64_t leave) {
  std::ofstream f(dir_ / "filler", std::ios::binary | std::ios::app);
  const std::string chunk(64 * 1024, '\0');
  while (f && Free() > leave) {
    // Cuts the last write to fit: with 100 KiB free and `leave` at 8 KiB, it writes 64 KiB, then
    // 28 KiB.
    const uint64_t n = std::min<uint64_t>(chunk.size(), Free() - leave);
    f.write(chunk.data(), static_cast<std::streamsize>(n));
    // Without the flush, buffered bytes would be missing from the next Free().
    f.flush();
  }
}

void SmallFileSystem::Empty() {
  std::error_code ec;
  std::filesystem::remove(dir_ / "filler", ec);
}

}  // namespace vlt::testutil
