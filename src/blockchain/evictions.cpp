// The chain's word on transactions the mempool evicted for a better-paying one.
#include "blockchain/chain.h"

#include "ledger/transaction.h"
#include "log/plain.h"

namespace vlt::blockchain {

void Chain::LogEvictions(const Mempool::Admission& admission, const ledger::Hash32& by) {
  for (const auto& hash : admission.evicted) {
    log::PlainDebugf("Evicted transaction {} from the mempool: {} pays a higher fee rate",
                     ledger::HexHash(hash), ledger::HexHash(by));
  }
}

}  // namespace vlt::blockchain
