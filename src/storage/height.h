// Reading a block's height out of its JSON text without decoding the block.
//
// The block store keys a block by the height found in the JSON it stores, so
// the text is read the way the ledger decoder would read it into a record that
// has only `Header.Height`: the whole text must be one valid JSON value; keys
// match exactly or with ASCII letter case ignored; a later duplicate wins (a
// later "Header" object updates only the members it names); null leaves the
// height as it was; the height must be a plain integer that fits 64 bits;
// every other member is only checked for syntax. A text without "Header" or
// without "Height" gives height 0.
//
// Thread-safety: pure function.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <string_view>

namespace vlt::storage {

Result<uint64_t> ExtractHeight(std::string_view json);

}  // namespace vlt::storage
