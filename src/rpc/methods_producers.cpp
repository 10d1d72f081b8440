// system_producers: the named producer list as this node applies it.

#include "blockchain/chain.h"
#include "blockchain/producers.h"
#include "ledger/block.h"
#include "ledger/transaction.h"
#include "rpc/methods.h"
#include "rpc/system.h"

#include <optional>
#include <vector>

namespace vlt::rpc {
namespace {

// How far back the last block of each producer is looked for; a producer
// silent for longer shows null.
constexpr uint64_t kLookBackBlocks = 256;

}  // namespace

// Everything in the answer is worked out from one held tip, so the height, the turn order and the
// earliest seal times agree even if the chain moves on meanwhile.
Result<ResultValue> handleSystemProducers(const json::Value&, MethodContext& ctx) {
  using Object = ResultValue::Object;
  using List = ResultValue::List;
  const blockchain::ProducerSet& producers = ctx.chain.GetProducers();
  const std::shared_ptr<const ledger::Block> tip = ctx.chain.GetBestBlock();
  // Without a producer list, or before there is a tip, the answer is the short form with enabled
  // false.
  if (producers.empty() || !tip) {
    return ResultValue(Object{{"count", 0}, {"enabled", false}, {"producers", List{}}});
  }
  // The newest block each producer sealed, walking down from the tip.
  struct Last {
    uint64_t height = 0;
    std::string hash;
  };
  std::vector<std::optional<Last>> last(producers.size());
  size_t found = 0;
  auto note = [&](const ledger::Block& b) {
    // The order of these tests matters: the seal must exist before its index is read, and the
    // index must be in range before it is used on `last`. A filled slot is kept, because the walk
    // goes downwards and the first block seen is the newest.
    if (!b.Seal || b.Seal->Producer >= producers.size() || last[b.Seal->Producer]) return;
    last[b.Seal->Producer] = Last{b.Header.Height, ledger::HashString(b)};
    ++found;
  };
  note(*tip);
  const uint64_t height = tip->Header.Height;
  // Testing h > 0 before the decrement keeps the unsigned height from wrapping. From a tip at 1000
  // the walk reads 999 down to 744, 256 blocks besides the tip, and stops early once each producer
  // has a block.
  for (uint64_t h = height; h > 0 && found < producers.size() && height - h < kLookBackBlocks;) {
    --h;
    auto block = ctx.chain.GetBlock(h);
    // A block that cannot be read ends the walk; producers not found by then show null.
    if (!block) break;
    note(*block);
  }

  const uint64_t next = height + 1;
  const uint32_t inTurn = producers.InTurn(next);
  const uint64_t timeout = blockchain::ProducerTimeoutSeconds(ctx.config);
  const std::optional<uint32_t> self = ctx.chain.SealerIndex();
  List list;
  for (uint32_t i = 0; i < producers.size(); ++i) {
    // Ranks are for the block after the tip; rank 0 is the producer in turn.
    const uint32_t rank = producers.Rank(next, i);
    Object entry{
        {"index", i},
        {"key", producers.Entry(i)},
        {"in_turn", rank == 0},
        {"may_seal_from", blockchain::ProducerSet::EarliestTimestamp(tip->Header.Timestamp, rank,
                                                                      timeout)},
        {"this_node", self && *self == i},
    };
    if (last[i]) {
      entry.emplace("last_block", Object{{"height", last[i]->height}, {"hash", last[i]->hash}});
    } else {
      entry.emplace("last_block", nullptr);
    }
    list.push_back(std::move(entry));
  }
  ResultValue selfValue;
  if (self) selfValue = *self;
  return ResultValue(Object{
      {"count", producers.size()},
      {"enabled", true},
      {"hash", producers.Hash()},
      {"height", height},
      {"in_turn", inTurn},
      {"next_height", next},
      {"producer_timeout", timeout},
      {"producers", std::move(list)},
      {"this_node", std::move(selfValue)},
  });
}

}  // namespace vlt::rpc
