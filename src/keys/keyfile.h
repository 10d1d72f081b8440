// Key files: one spending key on disk, its secret encrypted under a
// passphrase.
//
// A key file is a small JSON object (the format is documented in
// docs/wallet.md). The public part (version, key type, public key, address,
// the scrypt parameters and salt, the cipher and its nonce) is in clear, so
// `vlt key show` and the read-only commands need no passphrase. The 32-byte
// seed is encrypted with AES-256-GCM under a key that scrypt derives from
// the passphrase and salt; every public field is bound in as GCM associated
// data, so a change to any of them (a swapped public key or address, a
// lowered scrypt cost) makes decryption fail like a wrong passphrase does.
//
// Files are created with O_CREAT|O_EXCL and mode 0600: an existing file is
// never overwritten.
//
// Thread-safety: pure functions apart from the file system; secret buffers
// are wiped before every return.
#pragma once

#include "base/result.h"
#include "keys/key.h"
#include "keys/passphrase.h"
#include "ledger/records.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vlt::keys {

struct ScryptParams {
  uint64_t N = uint64_t{1} << 17;  // cost: a power of two
  uint32_t r = 8;                  // block size
  uint32_t p = 1;                  // parallelism
};

// 128 MiB of memory and a fraction of a second per derivation: what every
// new key file gets unless a test asks for less.
inline constexpr ScryptParams kDefaultScrypt{};

// Bounds on parameters read from a file, so that a damaged or hostile file
// cannot make the wallet allocate without limit: N a power of two from 2^10
// to 2^20, r from 1 to 32, p from 1 to 16, and 128*N*r at most 1 GiB.
Status CheckScryptParams(const ScryptParams& params);

// What a key file shows without its passphrase.
struct KeyFileInfo {
  uint8_t keyType = 0;
  ledger::Bytes publicKey;
  std::string address;
  ScryptParams kdf;
};

// The file text for `key` under `passphrase` with fresh random salt and
// nonce.
Result<std::string> EncodeKeyFile(const Key& key, const Passphrase& passphrase,
                                  const ScryptParams& params = kDefaultScrypt);
// The public part of a key file text. Checks the format, that the public key
// has its type's length and that the address is the one the public key has.
Result<KeyFileInfo> DecodeKeyFileInfo(std::string_view text);
// The key of a key file text. A wrong passphrase and an altered file both
// give "wrong passphrase, or the key file was altered".
Result<Key> DecodeKeyFile(std::string_view text, const Passphrase& passphrase);

// Writes a new key file (mode 0600, refusing to replace an existing file).
Status WriteKeyFile(const std::string& path, const Key& key, const Passphrase& passphrase,
                    const ScryptParams& params = kDefaultScrypt);
Result<KeyFileInfo> ReadKeyFileInfo(const std::string& path);
Result<Key> ReadKeyFile(const std::string& path, const Passphrase& passphrase);

}  // namespace vlt::keys
