// The version of this build and the source commit it was built from, for
// `vltd -version` and `vlt --version`.
#pragma once

#include <string_view>

namespace vlt {

// The release version, e.g. "1.0.0".
std::string_view Version();
// The abbreviated commit the build came from, with "-dirty" when tracked
// files had changes, or "unknown" when built outside a git checkout.
std::string_view Commit();

}  // namespace vlt
