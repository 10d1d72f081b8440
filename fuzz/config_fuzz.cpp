// The configuration loader on hostile YAML text. The YAML library reports
// failures by throwing; the loader must turn every one of them into an error
// value, so an exception escaping Parse is a failure here (libFuzzer reports
// it as a crash). Besides that it checks:
// - every failure carries the loader's "failed to parse config: " prefix;
// - what parses has its defaults in place (no zero port, host or data dir)
//   and parses the same way a second time.
#include "config/config.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

[[noreturn]] void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  vlt::Result<vlt::config::Config> cfg = vlt::config::Parse(input);
  if (!cfg.ok()) {
    if (cfg.error().message().rfind("failed to parse config: ", 0) != 0) {
      Die("parse failure without its prefix", cfg.error().message());
    }
    return 0;
  }
  if (cfg->RPCHost.empty() || cfg->RPCPort == 0 || cfg->WSPort == 0 || cfg->DataDir.empty() ||
      cfg->P2PHost.empty() || cfg->P2PPort == 0 || cfg->MaxPeers == 0) {
    Die("a default is missing", input);
  }
  vlt::Result<vlt::config::Config> again = vlt::config::Parse(input);
  if (!again.ok() || !(*again == *cfg)) Die("parsing the same text twice differs", input);
  return 0;
}
