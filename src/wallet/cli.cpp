/*
 * Gives command handlers their common tools: options become durations, passphrases, keys and a
 * node client, JSON members become printable text, and the node is asked what it holds of a
 * transaction. Failures travel up as Result or empty optional values until Fail or Usage turns
 * them into a message on err and an exit code. The one piece of shared state is gInterrupted:
 * InterruptCatcher clears it, its signal handler sets it and PollUntil reads it, so a poll that
 * should end on SIGINT must run while a catcher lives.
 */
#include "wallet/cli.h"

#include "base/clock.h"
#include "json/writer.h"
#include "keys/hex.h"
#include "keys/keyfile.h"
#include "ledger/address.h"
#include "wallet/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <ostream>
#include <sstream>
#include <thread>

namespace vlt::wallet::cli {

using Clock = std::chrono::steady_clock;

int Fail(Context& ctx, const Error& e) {
  ctx.err << "vlt: " << e.message() << "\n";
  return kExitFailed;
}

int Usage(Context& ctx, std::string_view message) {
  std::string words;
  for (std::string_view w : ctx.command.words) words += fmt::format(" {}", w);
  ctx.err << "vlt: " << message << "\n"
          << fmt::format("Run 'vlt{} --help' for usage.\n", words);
  return kExitUsage;
}

Result<RpcClient> Client(const Context& ctx) { return RpcClient::Create(ctx.rpcUrl, ctx.rpcTimeout); }

std::string SuggestCommand(const Context& ctx, std::string_view rest) {
  // The comparison is with the address in use, not with whether --rpc was given, so an address
  // taken from the environment is spelled out in the suggestion too.
  if (ctx.rpcUrl == kDefaultRpcUrl) return fmt::format("vlt {}", rest);
  return fmt::format("vlt {} --rpc {}", rest, ctx.rpcUrl);
}

void PrintTable(std::ostream& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [name, value] : rows) width = std::max(width, name.size());
  for (const auto& [name, value] : rows) {
    out << fmt::format("{:<{}}  {}\n", name, width, value);
  }
}

void PrintJson(std::ostream& out, const json::Value& v) { out << json::Encode(v) << "\n"; }

std::string Text(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr || v->is_null()) return "-";
  if (v->is_string()) return v->as_string();
  return json::Encode(*v);
}

std::string UtcTime(uint64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // gmtime_r fails when the year does not fit its field; the raw number is then printed instead of
  // a date.
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(unixSeconds);
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
    return std::to_string(unixSeconds);
  }
  return buf;
}

std::string TimeText(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr || !v->is_number() || v->as_number() < 0) return "-";
  return UtcTime(static_cast<uint64_t>(v->as_number()));
}

std::string Short(const std::string& s) {
  // A shortened text has 10 + 3 + 8 = 21 characters, so cutting starts only where it saves some:
  // 25 characters become 21, while 24 stay whole.
  if (s.size() <= 24) return s;
  return s.substr(0, 10) + "..." + s.substr(s.size() - 8);
}

std::optional<uint64_t> ParseUnsigned(std::string_view text) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars succeeds on a numeric prefix, so "12x" is refused only because `end` stops short of
  // the text's end. A sign or leading space fails in `ec`, as does a value above 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<std::chrono::seconds> SecondsOption(const Args& args, std::string_view name,
                                                  std::chrono::seconds fallback) {
  auto text = args.Get(name);
  if (!text) return fallback;
  auto v = ParseUnsigned(*text);
  if (!v || *v == 0 || *v > 86400) return std::nullopt;
  return std::chrono::seconds(*v);
}

Result<keys::Passphrase> GetPassphrase(const Context& ctx, std::string_view prompt, bool confirm) {
  if (auto file = ctx.args.Get("passphrase-file")) {
    if (auto st = keys::CheckPrivateFile(*file, "passphrase file"); !st) return st.error();
    return keys::ReadPassphraseFile(*file);
  }
  return keys::PromptPassphrase(prompt, confirm);
}

Result<keys::Key> UnlockKeyFile(const Context& ctx, const std::string& path) {
  // The permission check comes before the passphrase is asked for, so a refused file costs no
  // prompt.
  if (auto st = keys::CheckPrivateFile(path, "key file"); !st) return st.error();
  Result<keys::Passphrase> pass = GetPassphrase(ctx, "Passphrase: ", false);
  if (!pass.ok()) return pass.error();
  return keys::ReadKeyFile(path, *pass);
}

std::optional<std::chrono::seconds> WaitTimeoutOption(Context& ctx) {
  auto limit = SecondsOption(ctx.args, "wait-timeout", std::chrono::seconds(120));
  // The exit code from Usage is dropped here, so a caller that gets nothing must itself return
  // kExitUsage and print no second message.
  if (!limit) Usage(ctx, "--wait-timeout must be 1 to 86400 seconds");
  return limit;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("cannot read {}", path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> AddressOperand(Context& ctx, std::string_view text) {
  Result<ledger::AddressParts> parts = ledger::ParseAddress(text);
  if (!parts.ok()) {
    Usage(ctx, fmt::format("bad address \"{}\": {}", text, parts.error().message()));
    return std::nullopt;
  }
  return std::string(text);
}

bool IsPending(const json::Value& tx) {
  const json::Value* p = tx.Find("pending");
  return p != nullptr && p->is_bool() && p->as_bool();
}

// "not found" from the node: the transaction is neither in a block nor
// pending.
bool IsNotFound(const Error& e, std::string_view method) {
  // This matches the whole message text, so it depends on the wording RpcClient gives its errors.
  // If that wording changes, NodeHoldsTransaction answers nothing instead of kNothing.
  return e.message() == fmt::format("node refused {}: not found", method);
}

std::optional<NodeHolds> NodeHoldsTransaction(const RpcClient& client, const ledger::Hash32& hash) {
  Result<json::Value> r =
      client.Call("chain_getTransaction", json::Array{json::Value(keys::ToHex(hash))});
  if (r.ok()) return IsPending(*r) ? NodeHolds::kPending : NodeHolds::kInBlock;
  if (IsNotFound(r.error(), "chain_getTransaction")) return NodeHolds::kNothing;
  return std::nullopt;
}

volatile std::sig_atomic_t gInterrupted = 0;

InterruptCatcher::InterruptCatcher() {
  // Clearing comes before the handler is installed: an interrupt left from an earlier wait cannot
  // end this one, and a new one cannot be erased.
  gInterrupted = 0;
  struct sigaction sa {};
  sa.sa_handler = [](int) { gInterrupted = 1; };
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &previous_);
}

InterruptCatcher::~InterruptCatcher() { sigaction(SIGINT, &previous_, nullptr); }

Result<bool> PollUntil(std::chrono::seconds limit, const std::function<Result<bool>()>& check) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    Result<bool> r = check();
    // The check comes before the deadline test, so it runs at least once, and a success found
    // after the limit still counts.
    if (!r.ok() || *r) return r;
    if (Clock::now() >= deadline) return false;
    // The half second is slept in five slices of 100 ms so that an interrupt is noticed within
    // about one slice.
    for (int i = 0; i < 5 && !gInterrupted; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (gInterrupted) return Error("interrupted");
  }
}

}  // namespace vlt::wallet::cli
