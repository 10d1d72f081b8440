// Where the programs under test and the test data are.
//
// The absolute paths are fixed when the build is configured and compiled into
// one generated source file of the build directory (vlt_testpaths), so that
// no other file's compilation depends on where the tree or the build lives:
// a clone in another folder shares the compiler cache for everything else.
#pragma once

#include <string>

namespace vlt::testutil {

// The vltd and vlt programs of this build.
std::string VltdPath();
std::string VltPath();
// tests/data of the source tree.
std::string TestDataDir();

}  // namespace vlt::testutil
