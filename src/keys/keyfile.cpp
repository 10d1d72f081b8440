/*
 * Turns a signing key into passphrase-protected JSON text and back, with thin wrappers for the
 * disk access. Writing derives an AES key with scrypt and encrypts the seed with AES-256-GCM, with
 * the public fields as associated data. Reading goes through one parser that checks the fields
 * before any costly derivation; the info path stops there, while the key path derives the same AES
 * key, decrypts, and rebuilds the signing key from its seed. Both directions must arrive at
 * byte-identical JSON for the associated data, so the encoding of the public fields is effectively
 * part of the format.
 */
#include "keys/keyfile.h"

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "keys/hex.h"
#include "keys/io.h"
#include "ledger/address.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

namespace vlt::keys {

namespace {

// Written into new files and the one version Parse accepts. Changing it makes existing files
// unreadable unless Parse learns to take both.
constexpr int kFormatVersion = 1;
// This name and the cipher name are compared exactly on reading, including case.
constexpr std::string_view kKdfName = "scrypt";
constexpr std::string_view kCipherName = "aes-256-gcm";
constexpr size_t kSaltSize = 16;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kAeadKeySize = 32;
// A key file is a few kilobytes (an ML-DSA-44 public key is 2624 hex
// digits); anything much larger is not one.
constexpr size_t kMaxKeyFileSize = 64 * 1024;

// One message for both causes, because a failed tag check cannot tell them apart.
constexpr std::string_view kAlteredOrWrong = "wrong passphrase, or the key file was altered";

// One deleter with an overload per OpenSSL type, so that each handle is freed on every early
// return.
struct KdfDeleter {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

using AeadKey = crypto::SecretBytes<kAeadKeySize>;
using Seed = crypto::SecretBytes<kSeedSize>;

// Runs scrypt over the passphrase and salt. The same passphrase, salt and parameters give the same
// key, which is what lets a file be opened again. The key stays in one heap buffer, so returning
// it moves a pointer and not the secret bytes.
Result<std::unique_ptr<AeadKey>> DeriveKey(const Passphrase& passphrase,
                                           std::span<const uint8_t> salt,
                                           const ScryptParams& params) {
  // Both callers have checked these already; repeating it here means scrypt cannot be reached with
  // unbounded cost, and the product for maxmem below cannot overflow.
  if (Status st = CheckScryptParams(params); !st.ok()) return st.error();
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr));
  if (!kdf) return Error("scrypt is not available in this OpenSSL");
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Error("out of memory");
  // OpenSSL wants a non-null pointer even for an empty passphrase.
  static const char kEmpty = 0;
  const std::string_view pass = passphrase.view();
  // OSSL_PARAM stores pointers to these values rather than copies, so they must be non-const
  // locals that live until the derive call returns.
  uint64_t n = params.N;
  uint32_t r = params.r;
  uint32_t p = params.p;
  // scrypt's main table takes 128 * N * r bytes, and the extra 1 MiB leaves room for its smaller
  // buffers. With the defaults that is 128 * 131072 * 8 = 128 MiB, plus 1. The limit has to be
  // passed because OpenSSL's own default is lower and would refuse these parameters.
  uint64_t maxmem = 128 * params.N * params.r + (uint64_t{1} << 20);
  OSSL_PARAM ossl[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        const_cast<char*>(pass.empty() ? &kEmpty : pass.data()),
                                        pass.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end(),
  };
  auto key = std::make_unique<AeadKey>();
  if (EVP_KDF_derive(ctx.get(), key->mutable_bytes().data(), kAeadKeySize, ossl) != 1) {
    return Error("scrypt key derivation failed");
  }
  return key;
}

// The public fields as one JSON object: what the file shows in clear and
// what GCM authenticates (its compact encoding, keys in byte order).
json::Object PublicFields(uint8_t keyType, std::span<const uint8_t> publicKey,
                          std::string_view address, const ScryptParams& params,
                          std::span<const uint8_t> salt, std::span<const uint8_t> nonce) {
  // These names must match kKnown in Parse, and each value must come through a parse and a second
  // encoding unchanged, or a file just written could not be opened. The numbers are small enough
  // for a double to hold exactly; N is at most 2^20.
  return json::Object{
      {"address", json::Value(address)},
      {"cipher", json::Value(kCipherName)},
      {"kdf", json::Value(kKdfName)},
      {"kdf_n", json::Value(static_cast<double>(params.N))},
      {"kdf_p", json::Value(static_cast<double>(params.p))},
      {"kdf_r", json::Value(static_cast<double>(params.r))},
      {"key_type", json::Value(static_cast<double>(keyType))},
      {"nonce", json::Value(ToHex(nonce))},
      {"public_key", json::Value(ToHex(publicKey))},
      {"salt", json::Value(ToHex(salt))},
      {"version", json::Value(kFormatVersion)},
  };
}

// The parsed file: its public fields (as read, for the associated data),
// their typed values, and the sealed secret.
struct ParsedFile {
  // Not rebuilt from the typed values, so that the tag check covers what the file really says.
  json::Object publicFields;
  KeyFileInfo info;
  ledger::Bytes salt;
  ledger::Bytes nonce;
  ledger::Bytes ciphertext;
  ledger::Bytes tag;
};

// Separates the sealed members from the public ones, insists on the exact set of fields, then
// converts them in order of dependence: the key type before the public key, whose length it
// decides, and the public key before the address computed from it. No passphrase is involved, so
// ciphertext and tag are checked only for hex form and length.
Result<ParsedFile> Parse(std::string_view text) {
  Result<json::Value> doc = json::Parse(text);
  if (!doc.ok()) return Wrap("not a key file", doc.error());
  if (!doc->is_object()) return Error("not a key file: expected a JSON object");
  ParsedFile f;
  // These two point into doc, which outlives their use in this function; the result holds decoded
  // bytes instead.
  const json::Value* ciphertext = nullptr;
  const json::Value* tag = nullptr;
  for (const auto& [name, value] : doc->as_object()) {
    if (name == "ciphertext") {
      ciphertext = &value;
    } else if (name == "tag") {
      tag = &value;
    } else {
      f.publicFields.emplace(name, value);
    }
  }
  const auto field = [&](std::string_view name) -> const json::Value* {
    auto it = f.publicFields.find(name);
    return it == f.publicFields.end() ? nullptr : &it->second;
  };
  // The same eleven names that PublicFields writes. A field added there has to be added here too,
  // or new files are refused as having an unknown field.
  static const std::vector<std::string_view> kKnown = {
      "address", "cipher", "kdf", "kdf_n", "kdf_p", "kdf_r",
      "key_type", "nonce", "public_key", "salt", "version"};
  for (const auto& [name, value] : f.publicFields) {
    if (std::find(kKnown.begin(), kKnown.end(), name) == kKnown.end()) {
      return Errorf("not a key file: unknown field \"{}\"", name);
    }
  }
  for (std::string_view name : kKnown) {
    if (field(name) == nullptr) return Errorf("not a key file: missing field \"{}\"", name);
  }
  if (ciphertext == nullptr || tag == nullptr) {
    return Error("not a key file: missing field \"ciphertext\" or \"tag\"");
  }
  const auto version = WholeNumber(field("version"), 1000);
  if (!version || *version != kFormatVersion) {
    return Error("unsupported key file version (this wallet reads version 1)");
  }
  // A value that is not a string gives nullopt, which compares unequal to every name, so a wrong
  // kind and a wrong name end in the same error below.
  const auto text_of = [&](const json::Value* v) -> std::optional<std::string_view> {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string_view(v->as_string());
  };
  if (text_of(field("kdf")) != kKdfName) return Error("unsupported key file kdf (expected scrypt)");
  if (text_of(field("cipher")) != kCipherName) {
    return Error("unsupported key file cipher (expected aes-256-gcm)");
  }
  // The cap of 255 makes the cast to uint8_t lossless; 256 is refused here instead of wrapping to
  // 0, which is a valid type.
  const auto keyType = WholeNumber(field("key_type"), 255);
  if (!keyType) return Error("bad key file: key_type is not a key type code");
  f.info.keyType = static_cast<uint8_t>(*keyType);
  if (!WalletSupportsKeyType(f.info.keyType)) {
    return Errorf("key type {} ({}) is not supported by this wallet", f.info.keyType,
                  KeyTypeDisplayName(f.info.keyType));
  }
  // Loose caps that keep the casts to 32 bits lossless. The real limits are applied by
  // CheckScryptParams just below.
  const auto n = WholeNumber(field("kdf_n"), uint64_t{1} << 40);
  const auto r = WholeNumber(field("kdf_r"), 1 << 20);
  const auto p = WholeNumber(field("kdf_p"), 1 << 20);
  if (!n || !r || !p) return Error("bad key file: kdf_n, kdf_r and kdf_p must be whole numbers");
  f.info.kdf = ScryptParams{*n, static_cast<uint32_t>(*r), static_cast<uint32_t>(*p)};
  if (Status st = CheckScryptParams(f.info.kdf); !st.ok()) return Wrap("bad key file", st.error());

  // Decodes a hex member and enforces its length in bytes, so a 16-byte salt needs 32 digits. A
  // size of 0 would turn the length check off; the calls below all pass a real size.
  const auto hexField = [&](const json::Value* v, std::string_view name,
                            size_t size) -> Result<ledger::Bytes> {
    auto t = text_of(v);
    std::optional<ledger::Bytes> bytes = t ? FromHex(*t) : std::nullopt;
    if (!bytes) return Errorf("bad key file: {} is not hex text", name);
    if (size != 0 && bytes->size() != size) {
      return Errorf("bad key file: {} must be {} bytes, not {}", name, size, bytes->size());
    }
    return std::move(*bytes);
  };
  auto pub = hexField(field("public_key"), "public_key", PublicKeySize(f.info.keyType));
  if (!pub.ok()) return pub.error();
  f.info.publicKey = std::move(*pub);
  auto salt = hexField(field("salt"), "salt", kSaltSize);
  if (!salt.ok()) return salt.error();
  f.salt = std::move(*salt);
  auto nonce = hexField(field("nonce"), "nonce", kNonceSize);
  if (!nonce.ok()) return nonce.error();
  f.nonce = std::move(*nonce);
  // GCM output is as long as its input, so the sealed seed is 32 bytes, or 64 digits.
  // DecodeKeyFile decrypts straight into a seed-sized buffer, and this check is what keeps that
  // write within bounds.
  auto ct = hexField(ciphertext, "ciphertext", kSeedSize);
  if (!ct.ok()) return ct.error();
  f.ciphertext = std::move(*ct);
  auto tg = hexField(tag, "tag", kTagSize);
  if (!tg.ok()) return tg.error();
  f.tag = std::move(*tg);

  const auto address = text_of(field("address"));
  if (!address) return Error("bad key file: address is not text");
  // Recomputing the address catches a mismatch without the passphrase. It shows only that the two
  // fields agree; if both were replaced together, the tag check in DecodeKeyFile is what notices.
  Result<std::string> expected = ledger::Address(f.info.keyType, f.info.publicKey);
  if (!expected.ok()) return Wrap("bad key file", expected.error());
  if (*address != *expected) {
    return Error("bad key file: its address is not the address of its public key");
  }
  f.info.address = std::move(*expected);
  return f;
}

Result<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("cannot read key file {}: {}", path, std::strerror(errno));
  std::string text;
  char buf[4096];
  // The last, short read puts the stream in a failed state but still delivers bytes, so gcount
  // decides whether there is more to append. A 5000-byte file yields 4096, then 904, then 0, which
  // ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    // Tested after each chunk, so even endless input is dropped within one buffer of the limit.
    if (text.size() > kMaxKeyFileSize) return Errorf("{} is too large to be a key file", path);
  }
  return text;
}

}  // namespace

Status CheckScryptParams(const ScryptParams& params) {
  // A power of two has a single bit set, so clearing the lowest one leaves zero: 4096 & 4095 is 0,
  // while 4097 & 4096 is 4096. Zero would pass that test and is excluded separately.
  const bool powerOfTwo = params.N != 0 && (params.N & (params.N - 1)) == 0;
  if (!powerOfTwo || params.N < (uint64_t{1} << 10) || params.N > (uint64_t{1} << 20)) {
    return Errorf("scrypt N must be a power of two from 2^10 to 2^20, not {}", params.N);
  }
  if (params.r < 1 || params.r > 32) return Errorf("scrypt r must be 1 to 32, not {}", params.r);
  if (params.p < 1 || params.p > 16) return Errorf("scrypt p must be 1 to 16, not {}", params.p);
  // N and r can each be in range and still fail together: N = 2^20 with r = 8 is exactly 2^30
  // bytes and passes, while r = 16 needs 2^31. After the range checks the product is at most 2^32,
  // so it cannot wrap.
  if (128 * params.N * params.r > (uint64_t{1} << 30)) {
    return Error("scrypt parameters need more than 1 GiB of memory");
  }
  return Ok();
}

Result<std::string> EncodeKeyFile(const Key& key, const Passphrase& passphrase,
                                  const ScryptParams& params) {
  if (Status st = CheckScryptParams(params); !st.ok()) return st.error();
  std::array<uint8_t, kSaltSize> salt{};
  std::array<uint8_t, kNonceSize> nonce{};
  // GCM must not see the same key and nonce twice. A fresh salt gives each file its own AES key
  // even under a repeated passphrase, and the nonce is random on top of that.
  if (RAND_bytes(salt.data(), salt.size()) != 1 || RAND_bytes(nonce.data(), nonce.size()) != 1) {
    return Error("the system random source failed");
  }
  auto aeadKey = DeriveKey(passphrase, salt, params);
  if (!aeadKey.ok()) return aeadKey.error();
  const json::Object fields =
      PublicFields(key.keyType(), key.publicKey(), key.address(), params, salt, nonce);
  // These compact bytes are what the tag covers, not the indented text assembled further down.
  const std::string aad = json::Encode(json::Value(fields));

  std::unique_ptr<EVP_CIPHER_CTX, KdfDeleter> ctx(EVP_CIPHER_CTX_new());
  std::array<uint8_t, kSeedSize> ciphertext{};
  std::array<uint8_t, kTagSize> tag{};
  int len = 0;
  int finalLen = 0;
  // The chain stops at the first call that fails, and its order matters: cipher, nonce length, key
  // and nonce, associated data (the null output marks it as such), seed, final, and only then the
  // tag. The seed update leaves len at 32, so the final call points just past the array; that is
  // fine because GCM has no padding and writes nothing there.
  const bool sealed =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, (*aeadKey)->bytes().data(), nonce.data()) ==
          1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), ciphertext.data(), &len, key.seed().data(),
                        static_cast<int>(kSeedSize)) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), ciphertext.data() + len, &finalLen) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) == 1;
  if (!sealed) return Error("AES-256-GCM encryption failed");

  // One member per line, public fields first, in a fixed order.
  std::string out = "{\n";
  const auto member = [&](std::string_view name, const json::Value& value, bool last = false) {
    out += "  ";
    json::AppendString(out, name);
    out += ": ";
    json::AppendValue(out, value);
    out += last ? "\n" : ",\n";
  };
  // This order is for readers only, since decoding encodes the fields again with sorted keys. Each
  // name must exist in fields, because the result of find is dereferenced unchecked.
  for (std::string_view name : {"version", "key_type", "address", "public_key", "kdf", "kdf_n",
                                "kdf_r", "kdf_p", "salt", "cipher", "nonce"}) {
    member(name, fields.find(name)->second);
  }
  member("ciphertext", json::Value(ToHex(ciphertext)));
  member("tag", json::Value(ToHex(tag)), true);
  out += "}\n";
  return out;
}

// Nothing is decrypted here, so the tag is not verified: the fields are well formed and agree with
// each other, but an altered scrypt cost within bounds would be returned as read.
Result<KeyFileInfo> DecodeKeyFileInfo(std::string_view text) {
  Result<ParsedFile> f = Parse(text);
  if (!f.ok()) return f.error();
  return std::move(f->info);
}

Result<Key> DecodeKeyFile(std::string_view text, const Passphrase& passphrase) {
  Result<ParsedFile> f = Parse(text);
  if (!f.ok()) return f.error();
  auto aeadKey = DeriveKey(passphrase, f->salt, f->info.kdf);
  if (!aeadKey.ok()) return aeadKey.error();
  // Encoding again sorts the keys and drops whitespace, so a reordered or reindented file still
  // opens. Turning the salt's hex digits to upper case does not: the bytes decode the same, but
  // the authenticated text differs and the tag fails.
  const std::string aad = json::Encode(json::Value(f->publicFields));

  std::unique_ptr<EVP_CIPHER_CTX, KdfDeleter> ctx(EVP_CIPHER_CTX_new());
  Seed seed;
  int len = 0;
  int finalLen = 0;
  // Mirrors the sealing sequence, except that the expected tag is supplied before the final call.
  // Until that call succeeds, seed holds unverified output and must not be used.
  const bool setUp =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, (*aeadKey)->bytes().data(),
                         f->nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), seed.mutable_bytes().data(), &len, f->ciphertext.data(),
                        static_cast<int>(f->ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, f->tag.data()) == 1;
  if (!setUp) return Error("AES-256-GCM decryption failed");
  // The tag check: a wrong passphrase gives a different key, and any change
  // to the public fields, nonce, ciphertext or tag fails it too.
  if (EVP_DecryptFinal_ex(ctx.get(), seed.mutable_bytes().data() + len, &finalLen) != 1) {
    return Error(std::string(kAlteredOrWrong));
  }
  // The returned key takes its public key and address from the seed, not from the file.
  Result<Key> key = Key::FromSeed(f->info.keyType, seed.bytes());
  if (!key.ok()) return key.error();
  // The tag already covers the public key, so this catches a file that was sealed with a public
  // key and a seed that do not belong together.
  if (key->publicKey() != f->info.publicKey) {
    return Error("bad key file: its public key does not belong to its secret key");
  }
  return key;
}

Status WriteKeyFile(const std::string& path, const Key& key, const Passphrase& passphrase,
                    const ScryptParams& params) {
  // Encoding comes before the file is created, so a failed derivation or encryption leaves nothing
  // on disk.
  Result<std::string> text = EncodeKeyFile(key, passphrase, params);
  if (!text.ok()) return text.error();
  // O_EXCL makes the existence test and the creation one step, so a file that appears in between
  // is not overwritten. The mode applies from creation, so the file is at no point open to other
  // users.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Errorf("{} already exists; refusing to overwrite it", path);
    return Errorf("cannot create key file {}: {}", path, std::strerror(errno));
  }
  // The error number is returned, so the message below does not depend on errno, which unlink may
  // change.
  int err = WriteAllAndClose(fd, *text);
  if (err != 0) {
    ::unlink(path.c_str());  // a half-written key file is worse than none
    return Errorf("cannot write key file {}: {}", path, std::strerror(err));
  }
  return Ok();
}

Result<KeyFileInfo> ReadKeyFileInfo(const std::string& path) {
  Result<std::string> text = ReadSmallFile(path);
  if (!text.ok()) return text.error();
  Result<KeyFileInfo> info = DecodeKeyFileInfo(*text);
  if (!info.ok()) return Wrap(path, info.error());
  return info;
}

Result<Key> ReadKeyFile(const std::string& path, const Passphrase& passphrase) {
  Result<std::string> text = ReadSmallFile(path);
  if (!text.ok()) return text.error();
  Result<Key> key = DecodeKeyFile(*text, passphrase);
  // Decoding errors do not know the path, so it is added here; those from ReadSmallFile already
  // name it.
  if (!key.ok()) return Wrap("cannot open key file " + path, key.error());
  return key;
}

}  // namespace vlt::keys
