/*
 * Turns the fields of an identity action into one byte string, hashes it and checks a signature
 * over that hash. Both verifiers rebuild the message from the record they are given, so a changed
 * signed field gives another hash and the old signature no longer matches. The signature itself
 * goes to CheckSignature, which also handles logging.
 */
#include "ledger/identity_message.h"

#include "crypto/hash.h"
#include "ledger/signature_check.h"

#include <string>

namespace vlt::ledger {
namespace {

// Writes the low 32 bits of n, highest byte first: 300 becomes 00 00 01 2c.
void PutLength(std::string& out, size_t n) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

void PutBytes(std::string& out, std::span<const uint8_t> b) {
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

Hash32 Digest(const std::string& text) {
  const crypto::Digest d = crypto::HashSHA3_256(text);
  Hash32 h{};
  std::copy(d.begin(), d.end(), h.begin());
  return h;
}

}  // namespace

Hash32 RegistrationMessage(std::string_view did, std::span<const uint8_t> publicKey,
                           const Hash32& documentHash) {
  std::string m = "vlt identity register\n";
  // Text and key vary in size, so each is preceded by its length; the document hash is fixed at 32
  // bytes and needs none. Reordering these appends would invalidate existing signatures.
  PutLength(m, did.size());
  m.append(did);
  PutLength(m, publicKey.size());
  PutBytes(m, publicKey);
  PutBytes(m, documentHash);
  return Digest(m);
}

Hash32 AnchorMessage(const Hash32& proofHash, uint8_t proofType, std::string_view did) {
  std::string m = "vlt proof anchor\n";
  PutBytes(m, proofHash);
  m.push_back(static_cast<char>(proofType));
  PutLength(m, did.size());
  m.append(did);
  return Digest(m);
}

bool VerifyRegistrationSignature(const IdentityRegister& reg, const ByteList& signature) {
  // Returns before CheckSignature, so a missing signature leaves no log line.
  if (!signature || signature->empty()) return false;
  // An absent key is treated as an empty one. The same bytes go into the message and serve as the
  // verifying key.
  const Bytes key = reg.PublicKey.value_or(Bytes{});
  return CheckSignature(reg.KeyType, key, RegistrationMessage(reg.DID, key, reg.DocumentHash),
                        *signature);
}

// The anchor names only a DID, so the caller must supply that DID's key and key type; neither is
// part of the signed message.
bool VerifyAnchorSignature(const ProofAnchor& anchor, uint8_t keyType,
                           std::span<const uint8_t> publicKey, const ByteList& signature) {
  if (!signature || signature->empty()) return false;
  return CheckSignature(keyType, publicKey,
                        AnchorMessage(anchor.ProofHash, anchor.ProofType, anchor.IdentityDID),
                        *signature);
}

}  // namespace vlt::ledger
