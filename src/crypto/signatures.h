// The ledger's signature schemes behind one entry point: a key type code
// (as carried by an output or a DID) chooses the verifier.
//
// Thread-safety: stateless; safe on any number of threads at once.
#pragma once

#include "crypto/verdict.h"

#include <cstdint>
#include <span>

namespace vlt::crypto {

// Whether `signature` verifies over `message` under `publicKey` with the
// scheme of `keyType` (the key type codes are in verdict.h). An unknown key
// type gives the verdict UnknownKeyType without looking at the input; a key
// or signature of the wrong length gives the scheme's size verdict.
Verdict VerifySignature(uint8_t keyType, std::span<const uint8_t> publicKey,
                     std::span<const uint8_t> message, std::span<const uint8_t> signature);

}  // namespace vlt::crypto
