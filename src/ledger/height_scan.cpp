// The height of a block's text without building the block (see
// DecodeBlockHeight in codec.h).
#include "ledger/codec.h"

#include "json/fields.h"
#include "json/reader.h"
#include "ledger/codec_fields.h"
#include "ledger/decode_object.h"

namespace vlt::ledger {
namespace {

using codec::DecodeObject;
using codec::Fields;
using json::Kind;
using json::Reader;

}  // namespace

// Walks the text once with nested callbacks: the outer one enters only the header member and the
// inner one reads only the height, so no Block or Transaction object is made. Text that decodes
// without reaching a height returns the initial 0.
Result<uint64_t> DecodeBlockHeight(std::string_view json) {
  using BlockMembers = Fields<Block>::Members;
  using HeaderMembers = Fields<BlockHeader>::Members;
  constexpr size_t kHeader = BlockMembers::IndexOf("Header");
  constexpr size_t kHeight = HeaderMembers::IndexOf("Height");
  // Stops the build if either index falls outside its member table; the comparisons below would
  // then match no member and height would stay 0.
  static_assert(kHeader < BlockMembers::kSize && kHeight < HeaderMembers::kSize);
  Reader r(json);
  uint64_t height = 0;
  Kind k;
  if (!r.Peek(&k)) return r.status().error();
  // A top-level null is accepted and gives height 0, provided Finish succeeds after it.
  if (k == Kind::Null) {
    if (!r.ReadNull() || !r.Finish()) return r.status().error();
    return height;
  }
  const bool ok = DecodeObject(r, Fields<Block>::kWhat, BlockMembers::kNames, [&](int i, std::string_view) {
    if (static_cast<size_t>(i) != kHeader) return r.SkipValue();
    return DecodeObject(r, Fields<BlockHeader>::kWhat, HeaderMembers::kNames,
                        [&](int j, std::string_view name) {
                          if (static_cast<size_t>(j) == kHeight) return json::ReadUintField(r, name, &height);
                          return r.SkipValue();
                        });
  });
  // Finish runs only when the object decoded, so a failure inside the object is the one reported.
  if (!ok || !r.Finish()) return r.status().error();
  return height;
}

}  // namespace vlt::ledger
