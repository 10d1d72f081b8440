// What a signed identity action signs.
//
// A DID registration may carry a signature by the key being registered
// (proof that the registrant holds it), and a proof anchor one by the DID's
// registered key (proof that the DID's holder anchors it). Either sits in the
// transaction's own `Signature` member, which the transaction hash leaves
// out (a maker hashes with Signature absent), so signing changes neither the
// hash nor anything else a validator checks.
//
// The signed message is the SHA3-256 of a domain tag and the fields with
// their lengths, so no text can be read as another action's:
//   registration: "vlt identity register\n" | len(DID) u32 BE | DID |
//                 len(key) u32 BE | key | document hash (32)
//   anchor:       "vlt proof anchor\n" | proof hash (32) | proof type (1) |
//                 len(DID) u32 BE | DID
//
// Thread-safety: safe on any number of threads at once; apart from a
// malformed key's line (see below) the functions are pure.
#pragma once

#include "ledger/records.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace vlt::ledger {

Hash32 RegistrationMessage(std::string_view did, std::span<const uint8_t> publicKey,
                           const Hash32& documentHash);
Hash32 AnchorMessage(const Hash32& proofHash, uint8_t proofType, std::string_view did);

// Whether `signature` verifies over the message under the key (any of the
// three schemes); false for an absent or empty signature. A malformed key or
// signature is logged, rate-limited (signature_check.h).
bool VerifyRegistrationSignature(const IdentityRegister& reg, const ByteList& signature);
bool VerifyAnchorSignature(const ProofAnchor& anchor, uint8_t keyType,
                           std::span<const uint8_t> publicKey, const ByteList& signature);

}  // namespace vlt::ledger
