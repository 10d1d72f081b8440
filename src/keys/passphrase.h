// Passphrases: held in a buffer that is wiped when it goes away, read from
// the terminal without echo or from a file for scripts.
//
// Ownership: a Passphrase owns its bytes; move-only. Thread-safety: plain
// values; the terminal functions must not run on two threads at once (they
// change the terminal's echo setting and put it back).
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>

namespace vlt::keys {

class Passphrase {
 public:
  Passphrase() = default;
  explicit Passphrase(std::string_view text);
  ~Passphrase();
  Passphrase(Passphrase&& other) noexcept;
  Passphrase& operator=(Passphrase&& other) noexcept;
  Passphrase(const Passphrase&) = delete;
  Passphrase& operator=(const Passphrase&) = delete;

  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  void Wipe();
  std::string text_;
};

// The first line of `path` (without its line break). An empty first line is
// refused, so that an empty or truncated file cannot stand in for a secret.
Result<Passphrase> ReadPassphraseFile(const std::string& path);

// Asks on the controlling terminal (/dev/tty) with echo off. With `confirm`
// it asks twice and refuses two different answers; an empty answer is
// refused. Fails when there is no terminal (use --passphrase-file then).
Result<Passphrase> PromptPassphrase(std::string_view prompt, bool confirm);

}  // namespace vlt::keys
