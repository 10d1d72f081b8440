#include "ledger/signature_check.h"

#include "base/thread_annotations.h"
#include "crypto/signatures.h"
#include "log/plain.h"

#include <fmt/format.h>

#include <memory>
#include <string>

namespace vlt::ledger {
namespace {

log::RateLimiter::Options DefaultLimit() {
  log::RateLimiter::Options o;
  o.burst = kSignatureLineBurst;
  o.window = std::chrono::seconds(60);
  return o;
}

// The process's limiter; replaced only by tests. The lock is taken only on
// the way to a line, never for a signature that is well-formed.
struct LineLimit {
  Mutex mu;
  std::shared_ptr<log::RateLimiter> limiter GUARDED_BY(mu) =
      std::make_shared<log::RateLimiter>(DefaultLimit());
};

LineLimit& Limit() {
  static LineLimit limit;
  return limit;
}

std::shared_ptr<log::RateLimiter> CurrentLimiter() {
  LineLimit& l = Limit();
  MutexLock lock(l.mu);
  return l.limiter;
}

// The kind a line is counted under: the sizes it names are the sender's
// choice, so they are left out; unknown key types share one kind.
std::string LineKind(const crypto::Verdict& v) {
  switch (v.reason) {
    case crypto::Verdict::Reason::PublicKeySize:
      return fmt::format("key type {} public key size", v.keyType);
    case crypto::Verdict::Reason::SignatureSize:
      return fmt::format("key type {} signature size", v.keyType);
    default:
      return "unknown signature algorithm";
  }
}

void LogMalformed(const crypto::Verdict& v) {
  const std::shared_ptr<log::RateLimiter> limiter = CurrentLimiter();
  // Windows that ended quietly are reported with the next line of any kind.
  for (const auto& [kind, n] : limiter->TakeEnded()) {
    log::Plainf("{} ({})", log::SuppressedMessage(n), kind);
  }
  const std::string kind = LineKind(v);
  const log::RateLimiter::Decision d = limiter->Admit(kind);
  if (d.suppressed > 0) log::Plainf("{} ({})", log::SuppressedMessage(d.suppressed), kind);
  if (d.allow) log::Plain(v.Text());
}

}  // namespace

bool CheckSignature(uint8_t keyType, std::span<const uint8_t> publicKey,
                    std::span<const uint8_t> message, std::span<const uint8_t> signature) {
  const crypto::Verdict v = crypto::VerifySignature(keyType, publicKey, message, signature);
  if (v.Malformed()) LogMalformed(v);
  return static_cast<bool>(v);
}

void SetSignatureLineLimitForTest(log::RateLimiter::Options options) {
  LineLimit& l = Limit();
  MutexLock lock(l.mu);
  l.limiter = std::make_shared<log::RateLimiter>(std::move(options));
}

}  // namespace vlt::ledger
