// CheckSignature: a signature check on input that peers and clients send (a
// transaction input's signature, an identity action's signature), with the
// log line of a malformed key or signature.
//
// The verifiers return what was malformed and never log (crypto/verdict.h).
// Here, where the input is known to come from outside, a key or signature of
// the wrong length or an unknown key type leaves the verdict's line
// ("Invalid Ed25519 public key size: 31 (expected 32)", "Unknown signature
// algorithm: 7", ...) on the plain log, through one rate limiter for the
// process: per scheme and kind of line at most kSignatureLineBurst lines a
// minute pass; the rest are counted and reported as one line "suppressed N
// similar lines (<kind>)" before the next line of that kind that passes, so
// nobody can fill a disk by sending malformed keys.
//
// Thread-safety: safe on any number of threads at once. The limiter's lock
// is held only to update its table, never while writing a line, so callers
// may hold locks of their own (validation runs under the chain lock).
#pragma once

#include "log/rate_limit.h"

#include <cstdint>
#include <span>

namespace vlt::ledger {

inline constexpr uint32_t kSignatureLineBurst = 5;

// Whether `signature` verifies over `message` under `publicKey` with the
// scheme of `keyType`, as crypto::VerifySignature; a malformed verdict is
// logged as above.
bool CheckSignature(uint8_t keyType, std::span<const uint8_t> publicKey,
                    std::span<const uint8_t> message, std::span<const uint8_t> signature);

// Tests: from now on the lines go through a fresh limiter with `options`
// (its clock, burst and window). Call while no check runs.
void SetSignatureLineLimitForTest(log::RateLimiter::Options options);

}  // namespace vlt::ledger
