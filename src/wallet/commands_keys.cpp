// vlt key new, vlt key show, vlt producer key: key files.

#include "keys/hex.h"
#include "keys/key.h"
#include "keys/keyfile.h"
#include "wallet/cli.h"
#include "wallet/commands.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <system_error>

namespace vlt::wallet::cli {

namespace {

// ~/.vlt, where `vlt key new` puts key files unless told otherwise; made
// (mode 0700) when missing. Errors: "HOME is not set ...", "create DIR: ...".
Result<std::string> DefaultKeyDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME is refused like a missing one; otherwise the directory would come out as
  // "/.vlt", at the root of the file system.
  if (home == nullptr || *home == '\0') {
    return Error("HOME is not set: name the key file with --out FILE");
  }
  const std::string dir = std::string(home) + "/.vlt";
  // Creation is simply attempted, and EEXIST counts as success, so there is no gap between a check
  // and the call. The mode applies only when the directory is made here; an existing one keeps its
  // own. Only the last path component is created, so the home directory itself must exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("create {}: {}", dir, std::generic_category().message(errno));
  }
  return dir;
}

// Takes the public parts rather than a key, so that KeyShow can call it with what it read from a
// file without unlocking it. KeyNew and ProducerKey add members to the result through as_object(),
// so it must stay a JSON object.
json::Value KeyInfoJson(uint8_t keyType, const ledger::Bytes& publicKey,
                        const std::string& address) {
  return json::Value(json::Object{
      {"address", json::Value(address)},
      {"key_type", json::Value(keys::KeyTypeDisplayName(keyType))},
      {"public_key", json::Value(keys::ToHex(publicKey))},
  });
}

// --scrypt-log-n as scrypt parameters; nothing when out of range.
std::optional<keys::ScryptParams> ScryptOption(const Context& ctx) {
  // Without the option the defaults are returned whole; with it only N changes, and the other
  // parameters keep their default values.
  keys::ScryptParams params = keys::kDefaultScrypt;
  if (auto logN = ctx.args.Get("scrypt-log-n")) {
    auto v = ParseUnsigned(*logN);
    // The range is checked before the shift below, which bounds both the shift count and the cost:
    // 10 gives N = 1024 and 20 gives N = 1048576.
    if (!v || *v < 10 || *v > 20) return std::nullopt;
    params.N = uint64_t{1} << *v;
  }
  return params;
}

// Option mistakes end in Usage before a key is generated; later failures go through Fail. The new
// key exists only in memory until WriteKeyFile succeeds, and the address is printed only after
// that, so a reported address has its key file.
int KeyNew(Context& ctx) {
  Result<uint8_t> keyType = keys::ParseKeyTypeName(ctx.args.Get("type").value_or("ml-dsa-44"));
  if (!keyType.ok()) return Usage(ctx, keyType.error().message());
  std::optional<keys::ScryptParams> params = ScryptOption(ctx);
  if (!params) return Usage(ctx, "--scrypt-log-n must be 10 to 20");
  Result<keys::Key> key = keys::Key::Generate(*keyType);
  if (!key.ok()) return Fail(ctx, key.error());
  std::string path;
  if (auto out = ctx.args.Get("out")) {
    path = *out;
  } else {
    // Keys live outside whatever folder the command runs in: ~/.vlt/, made
    // readable by its owner only.
    Result<std::string> dir = DefaultKeyDir();
    if (!dir.ok()) return Fail(ctx, dir.error());
    // The default file name contains the address, which is why the key is generated before the
    // path is settled.
    path = *dir + "/" + key->address() + ".key";
  }
  Result<keys::Passphrase> pass = GetPassphrase(ctx, "Passphrase for the new key: ", true);
  if (!pass.ok()) return Fail(ctx, pass.error());
  if (pass->empty()) return Fail(ctx, Error("empty passphrase refused"));
  if (Status st = keys::WriteKeyFile(path, *key, *pass, *params); !st.ok()) return Fail(ctx, st.error());
  if (ctx.json) {
    json::Value v = KeyInfoJson(key->keyType(), key->publicKey(), key->address());
    v.as_object().emplace("file", json::Value(path));
    PrintJson(ctx.out, v);
  } else {
    // Standard output gets the address alone, so a script can capture it; the note about the file
    // goes to standard error.
    ctx.out << key->address() << "\n";
    ctx.err << fmt::format("wrote {} key to {}\n", keys::KeyTypeDisplayName(key->keyType()), path);
  }
  return kExitOk;
}

int KeyShow(Context& ctx) {
  Result<keys::KeyFileInfo> info = keys::ReadKeyFileInfo(ctx.Operand(0));
  if (!info.ok()) return Fail(ctx, info.error());
  if (ctx.json) {
    PrintJson(ctx.out, KeyInfoJson(info->keyType, info->publicKey, info->address));
    return kExitOk;
  }
  PrintTable(ctx.out, {{"type", std::string(keys::KeyTypeDisplayName(info->keyType))},
                       {"address", info->address},
                       {"public key", keys::ToHex(info->publicKey)}});
  return kExitOk;
}

// A block producer's key: the same key file as `key new` writes, and the
// "TYPE:HEX" entry naming its public key in the node's `producers` list.
int ProducerKey(Context& ctx) {
  // Unlike KeyNew, there is no default for either option: the type and the file must both be
  // named.
  auto typeText = ctx.args.Get("type");
  auto path = ctx.args.Get("out");
  if (!typeText || !path) return Usage(ctx, "--type TYPE and --out FILE are required");
  Result<uint8_t> keyType = keys::ParseKeyTypeName(*typeText);
  if (!keyType.ok()) return Usage(ctx, keyType.error().message());
  std::optional<keys::ScryptParams> params = ScryptOption(ctx);
  if (!params) return Usage(ctx, "--scrypt-log-n must be 10 to 20");
  Result<keys::Key> key = keys::Key::Generate(*keyType);
  if (!key.ok()) return Fail(ctx, key.error());
  Result<keys::Passphrase> pass = GetPassphrase(ctx, "Passphrase for the producer key: ", true);
  if (!pass.ok()) return Fail(ctx, pass.error());
  if (pass->empty()) return Fail(ctx, Error("empty passphrase refused"));
  if (Status st = keys::WriteKeyFile(*path, *key, *pass, *params); !st.ok()) {
    return Fail(ctx, st.error());
  }
  // The entry uses the key type's argument name, not the display name used in the JSON and
  // messages. It is built once, so both output forms carry the same text.
  const std::string entry =
      fmt::format("{}:{}", keys::KeyTypeArgName(key->keyType()), keys::ToHex(key->publicKey()));
  if (ctx.json) {
    json::Value v = KeyInfoJson(key->keyType(), key->publicKey(), key->address());
    v.as_object().emplace("file", json::Value(*path));
    v.as_object().emplace("producer", json::Value(entry));
    PrintJson(ctx.out, v);
  } else {
    ctx.out << entry << "\n";
    ctx.err << fmt::format(
        "wrote {} producer key to {}; the line above is its entry for `producers`, the same on "
        "every node\n",
        keys::KeyTypeDisplayName(key->keyType()), *path);
  }
  return kExitOk;
}

}  // namespace

// Ties each command's words to its handler. The option names listed here are the strings the
// handlers and ScryptOption look up with Get, so a rename has to be made in both places.
std::vector<CommandSpec> KeyCommands() {
  return {
      {{"key", "new"}, {}, {"type", "out", "passphrase-file", "scrypt-log-n"},
       "[--type ml-dsa-44|ed25519] [--out FILE] [--passphrase-file FILE] [--scrypt-log-n N]",
       "make a key, write it encrypted to a key file (mode 0600) and print its address",
       KeyNew},
      {{"key", "show"}, {"FILE"}, {}, "FILE",
       "print the type, public key and address of a key file (no passphrase needed)", KeyShow},
      {{"producer", "key"},
       {},
       {"type", "out", "passphrase-file", "scrypt-log-n"},
       "--type TYPE --out FILE [--passphrase-file FILE] [--scrypt-log-n N]",
       "make a block producer's key file (mode 0600) and print its TYPE:HEX entry for `producers`",
       ProducerKey,
       0,
       {
           {"type", OptionKind::Value, "TYPE", "key type: ml-dsa-44 (recommended) or ed25519", ""},
           {"out", OptionKind::Value, "FILE", "where to write the key file", ""},
       }},
  };
}

}  // namespace vlt::wallet::cli
