// A tmpfs of a given size mounted on a directory of a test's, for tests of
// a full disk. Mounting needs the right to (root in the test container);
// where it is refused, mounted() is false and error() says why, and the
// test skips with that. Unmounted (lazily, so an open file cannot keep it)
// when the object goes, on every path out of the test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vlt::testutil {

class SmallFileSystem {
 public:
  SmallFileSystem(const std::filesystem::path& dir, uint64_t bytes);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Bytes available on it now.
  uint64_t Free() const;
  // Grows a filler file until no more than `leave` bytes are free (0: until
  // the file system refuses more).
  void FillLeaving(uint64_t leave);
  // Removes the filler file.
  void Empty();

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace vlt::testutil
