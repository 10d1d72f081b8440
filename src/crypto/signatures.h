// The ledger's signature schemes behind one entry point: a key type code
// (as carried by an output or a DID) chooses the verifier.
//
// Thread-safety: stateless; safe on any number of threads at once.
#pragma once

#include <cstdint>
#include <span>

namespace vlt::crypto {

inline constexpr uint8_t KeyTypeMLDSA44 = 0;
inline constexpr uint8_t KeyTypeFalcon512 = 1;
inline constexpr uint8_t KeyTypeEd25519 = 2;

// True when `signature` verifies over `message` under `publicKey` with the
// scheme of `keyType`. An unknown key type, or a key or signature of the
// wrong length, leaves one plain log line and gives false; a well-formed
// signature that does not verify gives false silently.
bool VerifySignature(uint8_t keyType, std::span<const uint8_t> publicKey,
                     std::span<const uint8_t> message, std::span<const uint8_t> signature);

}  // namespace vlt::crypto
