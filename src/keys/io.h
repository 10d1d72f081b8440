// Small reading and writing helpers that key files and the wallet's own
// files and RPC answers share. Thread-safety: pure functions; WriteAllAndClose acts on the caller's
// descriptor only.
#pragma once

#include "base/write_all.h"
#include "json/value.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vlt::keys {

// A whole number in [0, max] from a JSON number; nullopt for anything else
// (absent, another kind, negative, fractional, too large).
std::optional<uint64_t> WholeNumber(const json::Value* v, uint64_t max);

// Kept under this name for the wallet and key files (see base/write_all.h).
using vlt::WriteAllAndClose;

}  // namespace vlt::keys
