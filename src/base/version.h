// The version of this build and the source commit it was built from, for
// `vltd -version` and `vlt --version`.
#pragma once

#include <string_view>

namespace vlt {

// The release version: what `-version`, `/health`, `chain_getNetworkInfo`,
// the banner and the peer handshake all say. The one place it is written.
inline constexpr std::string_view kVersion = "1.0.0-alpha";

// The release version (kVersion), for callers that link the version library.
std::string_view Version();
// The abbreviated commit the build came from, with "-dirty" when tracked
// files had changes, or "unknown" when built outside a git checkout.
std::string_view Commit();

}  // namespace vlt
