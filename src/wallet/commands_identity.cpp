// vlt did register, did show, proof anchor, proof verify, proof show,
// proof receipt, proof check, proofs: the identity registry and anchored
// proofs.

#include "crypto/hash.h"
#include "keys/hex.h"
#include "keys/key.h"
#include "json/writer.h"
#include "keys/io.h"
#include "keys/keyfile.h"
#include "ledger/identity_message.h"
#include "wallet/cli.h"
#include "wallet/commands.h"
#include "wallet/receipt.h"

#include <fcntl.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace vlt::wallet::cli {

namespace {

// An unknown DID is an ordinary answer whose "found" is not true, not an RPC error. The answer is
// therefore printed first under --json, and the exit status is decided afterwards, so a script
// gets both the JSON and status 1.
int DidShow(Context& ctx) {
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  Result<json::Value> r = client->Call("identity_getDID", json::Array{json::Value(ctx.Operand(0))});
  if (!r.ok()) return Fail(ctx, r.error());
  const json::Value* found = r->Find("found");
  // The field must be present, be a boolean and be true. Anything else counts as not found, so a
  // malformed answer never passes for a registration.
  const bool isFound = found != nullptr && found->is_bool() && found->as_bool();
  if (ctx.json) {
    PrintJson(ctx.out, *r);
  } else if (isFound) {
    PrintTable(ctx.out, {{"did", Text(*r, "did")},
                         {"key type", Text(*r, "key_type")},
                         {"public key", Short(Text(*r, "public_key"))},
                         {"document hash", Text(*r, "document_hash")},
                         {"registration tx", Text(*r, "registration_tx")},
                         {"block height", Text(*r, "block_height")},
                         {"registered", TimeText(*r, "timestamp")},
                         {"signed", Text(*r, "signed") == "true" ? "yes" : "no"}});
  }
  // Stands after both output forms so that it applies to each; the message goes to standard error
  // and leaves the JSON on standard output intact.
  if (!isFound) {
    ctx.err << fmt::format("vlt: DID not found: {}\n", ctx.Operand(0));
    return kExitFailed;
  }
  return kExitOk;
}

// A DID without proofs is not a failure here: the header and the closing count are printed and the
// exit status is 0, unlike the lookup of a single proof.
int Proofs(Context& ctx) {
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  Result<json::Value> r =
      client->Call("identity_getProofs", json::Array{json::Value(ctx.Operand(0))});
  if (!r.ok()) return Fail(ctx, r.error());
  if (ctx.json) {
    PrintJson(ctx.out, *r);
    return kExitOk;
  }
  // The widths repeat those of the row format below; the two must change together or the columns
  // drift apart.
  ctx.out << fmt::format("{:<64}  {:>5}  {:>8}  {:<23}  {:<6}  {:<21}  {}\n", "PROOF HASH",
                         "TYPE", "HEIGHT", "TIME", "SIGNED", "ANCHOR TX", "METADATA");
  const json::Value* list = r->Find("proofs");
  if (list != nullptr && list->is_array()) {
    for (const json::Value& p : list->as_array()) {
      // Read directly and not through Text, so that absent metadata leaves the last column blank
      // instead of showing "-".
      const json::Value* meta = p.Find("metadata");
      ctx.out << fmt::format("{:<64}  {:>5}  {:>8}  {:<23}  {:<6}  {:<21}  {}\n",
                             Text(p, "proof_hash"), Text(p, "proof_type"), Text(p, "block_height"),
                             TimeText(p, "timestamp"), Text(p, "signed") == "true" ? "yes" : "no",
                             Short(Text(p, "anchor_tx")),
                             meta != nullptr && meta->is_string() ? meta->as_string() : "");
    }
  }
  ctx.out << fmt::format("{} proofs for {}\n", Text(*r, "proof_count"), Text(*r, "did"));
  return kExitOk;
}

// Reads a chain_verifyProof answer strictly: a missing or non-boolean "valid" counts as false. The
// verify command, the check before anchoring and the --wait poll all rely on this one reading.
bool ProofValid(const json::Value& r) {
  const json::Value* valid = r.Find("valid");
  return valid != nullptr && valid->is_bool() && valid->as_bool();
}

// Serves both `proof verify` and `proof show`. The hash comes from one of two sources, then a
// single lookup decides both the output and the exit status.
int ProofVerify(Context& ctx) {
  // The proof hash: the operand, or the SHA3-256 of --file.
  std::string hash;
  // The two flags are equal when both sources are given and when neither is, so this one
  // comparison refuses both cases.
  if (ctx.HasOperand(0) == ctx.args.Has("file")) {
    return Usage(ctx, "give exactly one of HASH and --file FILE");
  }
  if (ctx.HasOperand(0)) {
    if (!keys::HashFromHex(ctx.Operand(0))) {
      return Usage(ctx,
                   fmt::format("bad proof hash \"{}\": expected 64 hex digits", ctx.Operand(0)));
    }
    hash = ctx.Operand(0);
  } else {
    Result<std::string> content = ReadWholeFile(*ctx.args.Get("file"));
    // An unreadable file is a failed operation (status 1), not a usage error, because the command
    // line itself was well formed.
    if (!content.ok()) return Fail(ctx, content.error());
    hash = crypto::HexString(crypto::HashSHA3_256(*content));
    // Tells the user which hash was computed. It goes to standard error so that standard output
    // holds the result alone, and it is left out with --json.
    if (!ctx.json) ctx.err << fmt::format("proof hash {}\n", hash);
  }
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  Result<json::Value> r = client->Call("chain_verifyProof", json::Array{json::Value(hash)});
  if (!r.ok()) return Fail(ctx, r.error());
  const bool valid = ProofValid(*r);
  if (ctx.json) {
    PrintJson(ctx.out, *r);
  } else if (valid) {
    // Text gives "-" for metadata that is not there; the metadata row turns that into a blank.
    PrintTable(ctx.out, {{"proof hash", Text(*r, "proof_hash")},
                         {"valid", "yes"},
                         {"did", Text(*r, "identity_did")},
                         {"proof type", Text(*r, "proof_type")},
                         {"anchor tx", Text(*r, "tx_hash")},
                         {"block height", Text(*r, "block_height")},
                         {"anchored", TimeText(*r, "timestamp")},
                         {"metadata", Text(*r, "metadata") == "-" ? "" : Text(*r, "metadata")},
                         {"signed", Text(*r, "signed") == "true" ? "yes" : "no"}});
  }
  // As in DidShow, a negative answer is printed first under --json and still ends in status 1.
  if (!valid) {
    ctx.err << fmt::format("vlt: proof not found on the chain: {}\n", hash);
    return kExitFailed;
  }
  return kExitOk;
}

// A 32-byte hash given as --NAME HEX or as the SHA3-256 of --FILEOPT FILE.
Result<std::string> HashOption(const Context& ctx, std::string_view hexOpt,
                               std::string_view fileOpt, bool* usage) {
  *usage = true;
  // The usage flag tells the caller which exit status an error deserves. It stays true while the
  // options are being checked and turns false once the file is read, so a bad hex string gives 2
  // and an unreadable file gives 1.
  const bool hasHex = ctx.args.Has(hexOpt);
  const bool hasFile = ctx.args.Has(fileOpt);
  // Equal flags mean that both options or neither were given; either way there is no single hash
  // to use.
  if (hasHex == hasFile) return Errorf("give exactly one of --{} HEX and --{} FILE", hexOpt, fileOpt);
  if (hasHex) {
    const std::string text = *ctx.args.Get(hexOpt);
    auto h = keys::HashFromHex(text);
    if (!h) return Errorf("bad --{} \"{}\": expected 64 hex digits", hexOpt, text);
    if (*h == ledger::Hash32{}) return Errorf("--{} cannot be all zeros", hexOpt);
    // Encoding the parsed bytes again gives one spelling however the digits were typed, so "AB"
    // and "ab" lead to the same text in requests and messages.
    std::string lower = keys::ToHex(*h);
    return lower;
  }
  *usage = false;
  Result<std::string> content = ReadWholeFile(*ctx.args.Get(fileOpt));
  if (!content.ok()) return content.error();
  // The hash is taken over the file's content as read, so a trailing newline or a changed line
  // ending gives a different hash.
  return crypto::HexString(crypto::HashSHA3_256(*content));
}

// What --wait follows for an identity action: it says "waiting for a block
// to carry the <what>...", polls `carried` (given the transaction hash)
// until it holds, then says `doneLine`.
struct Follow {
  // A view, not a copy: the text must outlive the wait. Both callers pass string literals.
  std::string_view what;
  std::string doneLine;
  // Three results matter: true ends the wait, false keeps polling, and an error ends it at once as
  // a failure. The callers' lambdas capture their locals by reference, which holds because
  // ReportSubmitted finishes before the caller returns.
  std::function<Result<bool>(const std::string& txHash)> carried;
};

// The end of an identity action the node took (`answer`): its transaction
// hash on standard output (with --json the answer itself, and no `note`),
// then `note` on standard error when there is one; with --wait it follows
// the transaction as `follow` says until a block carries it, the check
// fails or --wait-timeout passes (exit 1 for the last two).
int ReportSubmitted(Context& ctx, const json::Value& answer, const std::string& note,
                    std::chrono::seconds limit, const Follow& follow) {
  // The hash is printed before any waiting starts, so the caller has it even if the wait fails or
  // is interrupted.
  const std::string txHash = Text(answer, "tx_hash");
  if (ctx.json) {
    PrintJson(ctx.out, answer);
  } else {
    ctx.out << txHash << "\n";
    if (!note.empty()) ctx.err << note << "\n";
  }
  // Without --wait, success means that the node took the transaction, not that a block carries it.
  if (!ctx.args.Has("wait")) return kExitOk;
  ctx.err << fmt::format("waiting for a block to carry the {}...\n", follow.what);
  // An error from the poll and a false result are different ends: the first comes from the check
  // itself, the second means the time ran out.
  Result<bool> done = PollUntil(limit, [&] { return follow.carried(txHash); });
  if (!done.ok()) return Fail(ctx, done.error());
  if (!*done) {
    // Running out of time does not say that the transaction failed; it may still be mined. The
    // message repeats the hash so that it can be looked up later.
    return Fail(ctx, Errorf("gave up waiting after {} s: no block has carried {} yet",
                            limit.count(), txHash));
  }
  ctx.err << follow.doneLine << "\n";
  return kExitOk;
}

// The limit counts bytes, not characters: 256 bytes pass and 257 do not, and a letter that takes
// two bytes in UTF-8 counts twice.
Status CheckDid(std::string_view did) {
  if (did.empty() || did.size() > 256) {
    return Errorf("a DID must be 1 to 256 bytes long, not {}", did.size());
  }
  return Ok();
}

// Works in stages: check the operand and options, read and unlock the key, sign, ask whether the
// DID is taken, then submit. Command-line mistakes are thus reported before a passphrase is
// needed, and nothing is submitted until each earlier step has succeeded.
int DidRegister(Context& ctx) {
  const std::string& did = ctx.Operand(0);
  if (Status st = CheckDid(did); !st.ok()) return Usage(ctx, st.error().message());
  auto keyPath = ctx.args.Get("key");
  if (!keyPath) return Usage(ctx, "--key FILE is required");
  bool usage = false;
  Result<std::string> docHash = HashOption(ctx, "document-hash", "document", &usage);
  // HashOption sets the flag that picks the exit status here: 2 for wrong options, 1 for a
  // document that cannot be read.
  if (!docHash.ok()) return usage ? Usage(ctx, docHash.error().message()) : Fail(ctx, docHash.error());
  auto waitLimit = WaitTimeoutOption(ctx);
  if (!waitLimit) return kExitUsage;
  // Reads the key file's public part without unlocking it. The request below sends this public key
  // and type, while the signature covers the unlocked key's own public key, so both must come from
  // the same file.
  Result<keys::KeyFileInfo> info = keys::ReadKeyFileInfo(*keyPath);
  if (!info.ok()) return Fail(ctx, info.error());
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());

  // The registration is always signed by the key being registered, so
  // anyone can tell it from one made with somebody else's public key.
  Result<keys::Key> key = UnlockKeyFile(ctx, *keyPath);
  if (!key.ok()) return Fail(ctx, key.error());
  // HashOption returns 64 hex digits from either source, so this parse succeeds and the fallback
  // in the signing call is not reached.
  const auto docBytes = keys::HashFromHex(*docHash);
  // The signature binds the DID, the public key and the document hash together. The request must
  // carry the same three values, or the signature will not match them.
  Result<ledger::Bytes> signature =
      key->Sign(ledger::RegistrationMessage(did, key->publicKey(), docBytes.value_or(ledger::Hash32{})));
  if (!signature.ok()) return Fail(ctx, signature.error());

  // The node takes any registration into its mempool; one for a DID that is
  // already registered would be mined and then ignored by the registry, so
  // say so now.
  Result<json::Value> existing = client->Call("identity_getDID", json::Array{json::Value(did)});
  // If the lookup itself fails, the command stops, since it cannot tell whether the DID is free.
  if (!existing.ok()) return Fail(ctx, existing.error());
  // This is an early notice and not a reservation: another registration can still be mined between
  // this check and ours. The check used by --wait deals with that case.
  if (const json::Value* f = existing->Find("found"); f != nullptr && f->is_bool() && f->as_bool()) {
    return Fail(ctx, Errorf("DID {} is already registered", did));
  }
  // The parameters are positional: DID, public key in hex, key type as a number, document hash,
  // signature in hex.
  Result<json::Value> r = client->Call(
      "identity_registerDID",
      json::Array{json::Value(did), json::Value(keys::ToHex(info->publicKey)),
                  json::Value(static_cast<double>(info->keyType)), json::Value(*docHash),
                  json::Value(keys::ToHex(*signature))});
  if (!r.ok()) return Fail(ctx, r.error());
  // Carried once the registry names this transaction as the DID's registration.
  auto registered = [&](const std::string& txHash) -> Result<bool> {
    Result<json::Value> d = client->Call("identity_getDID", json::Array{json::Value(did)});
    if (!d.ok()) return d.error();
    const json::Value* f = d->Find("found");
    // Not in the registry yet, so keep polling; this is the usual state until a block carries the
    // registration.
    if (f == nullptr || !f->is_bool() || !f->as_bool()) return false;
    // The DID is registered, but by another transaction. More waiting would not help, so this is
    // an error that ends the poll at once and does not run into the time limit.
    if (Text(*d, "registration_tx") != txHash) {
      return Errorf("DID {} was registered by another transaction ({})", did,
                    Text(*d, "registration_tx"));
    }
    return true;
  };
  return ReportSubmitted(ctx, *r, "", *waitLimit,
                         {"registration", fmt::format("registered {}", did), registered});
}

// Follows the same stages as DidRegister, with an optional type and metadata, and looks for an
// earlier anchor of the hash instead of an earlier registration.
int ProofAnchor(Context& ctx) {
  const std::string& did = ctx.Operand(0);
  if (Status st = CheckDid(did); !st.ok()) return Usage(ctx, st.error().message());
  bool usage = false;
  Result<std::string> proofHash = HashOption(ctx, "hash", "file", &usage);
  if (!proofHash.ok()) {
    return usage ? Usage(ctx, proofHash.error().message()) : Fail(ctx, proofHash.error());
  }
  uint64_t proofType = ledger::ProofTypeCustom;
  if (auto t = ctx.args.Get("proof-type")) {
    auto v = ParseUnsigned(*t);
    // The type is signed as a single byte but sent as a number. Without this limit 256 would be
    // signed as 0 and sent as 256, and the two would disagree.
    if (!v || *v > 255) return Usage(ctx, "--proof-type must be 0 to 255");
    proofType = *v;
  }
  // Metadata that is not given is sent as an empty string, so the parameter list below keeps its
  // length and positions.
  const std::string metadata = ctx.args.Get("metadata").value_or("");
  // Measured in bytes, like the DID: 512 pass and 513 are refused before the key is unlocked.
  if (metadata.size() > 512) {
    return Usage(ctx, fmt::format("--metadata is {} bytes; at most 512 are allowed", metadata.size()));
  }
  auto keyPath = ctx.args.Get("key");
  if (!keyPath) return Usage(ctx, "--key FILE is required (the key registered for the DID)");
  auto waitLimit = WaitTimeoutOption(ctx);
  if (!waitLimit) return kExitUsage;
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());

  // The anchor is always signed by the DID's registered key.
  Result<keys::Key> key = UnlockKeyFile(ctx, *keyPath);
  if (!key.ok()) return Fail(ctx, key.error());
  // Signs the hash, the type and the DID. The request below has to carry these same three values
  // for the signature to match.
  Result<ledger::Bytes> signature = key->Sign(ledger::AnchorMessage(
      keys::HashFromHex(*proofHash).value_or(ledger::Hash32{}), static_cast<uint8_t>(proofType), did));
  if (!signature.ok()) return Fail(ctx, signature.error());

  // A second anchor of a hash would only add a later copy that
  // chain_verifyProof never shows (it gives the earliest).
  Result<json::Value> before =
      client->Call("chain_verifyProof", json::Array{json::Value(*proofHash)});
  if (!before.ok()) return Fail(ctx, before.error());
  // The test is on the hash alone, so an anchor made for a different DID also stops the command;
  // the message names that DID and its transaction.
  if (ProofValid(*before)) {
    return Fail(ctx, Errorf("proof {} is already anchored (transaction {}, DID {})", *proofHash,
                            Text(*before, "tx_hash"), Text(*before, "identity_did")));
  }
  Result<json::Value> r = client->Call(
      "chain_anchorProof", json::Array{json::Value(*proofHash),
                                       json::Value(static_cast<double>(proofType)),
                                       json::Value(did), json::Value(metadata),
                                       json::Value(keys::ToHex(*signature))});
  if (!r.ok()) return Fail(ctx, r.error());
  // The transaction hash is ignored. The check above found no anchor for this proof hash, so the
  // lookup turning valid means that one has reached the chain since then.
  auto anchored = [&](const std::string&) -> Result<bool> {
    Result<json::Value> v = client->Call("chain_verifyProof", json::Array{json::Value(*proofHash)});
    if (!v.ok()) return v.error();
    return ProofValid(*v);
  };
  // A hash made from --file is shown, so the caller knows what to look up.
  const std::string note = ctx.args.Has("hash") ? "" : fmt::format("proof hash {}", *proofHash);
  // The wait stops as soon as the proof hash is found valid, and the closing line names that hash
  // and not the transaction.
  return ReportSubmitted(ctx, *r, note, *waitLimit,
                         {"anchor", fmt::format("anchored {}", *proofHash), anchored});
}

// Fetches the receipt first and opens the output file afterwards, so a failed request leaves an
// existing file of that name as it was.
int ProofReceipt(Context& ctx) {
  if (!keys::HashFromHex(ctx.Operand(0))) {
    return Usage(ctx, fmt::format("bad proof hash \"{}\": expected 64 hex digits", ctx.Operand(0)));
  }
  auto outPath = ctx.args.Get("out");
  if (!outPath) return Usage(ctx, "--out FILE is required");
  auto client = Client(ctx);
  if (!client.ok()) return Usage(ctx, client.error().message());
  Result<json::Value> r =
      client->Call("chain_getProofReceipt", json::Array{json::Value(ctx.Operand(0))});
  if (!r.ok()) return Fail(ctx, r.error());
  // An existing file is emptied and overwritten. A new one gets mode 0644 less the umask, and
  // O_CLOEXEC keeps the descriptor out of programs started by this process.
  const int fd = ::open(outPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ctx, Errorf("cannot write {}: {}", *outPath, std::strerror(errno)));
  // The call takes over the descriptor and closes it, so there is no close here. It returns the
  // error number, 0 for success, which is why errno is not read in this branch.
  if (int e = keys::WriteAllAndClose(fd, json::Encode(*r) + "\n"); e != 0) {
    return Fail(ctx, Errorf("cannot write {}: {}", *outPath, std::strerror(e)));
  }
  // The confirmation goes to standard error; with this command the result is the file, and
  // standard output stays empty.
  ctx.err << fmt::format("receipt of {} (block {}) written to {}\n", ctx.Operand(0),
                         Text(*r, "block_height"), *outPath);
  return kExitOk;
}

// Works from files alone and never builds a client, so it runs with no node. Reading happens
// first, then CheckReceipt does the judging, and any file that cannot be read ends the command
// before the check starts.
int ProofCheck(Context& ctx) {
  Result<std::string> receipt = ReadWholeFile(ctx.Operand(0));
  if (!receipt.ok()) return Fail(ctx, receipt.error());
  // An optional keeps "no --file" apart from an empty document: without the option nothing is
  // handed over for comparison, while an empty file is passed on as an empty string.
  std::optional<std::string> document;
  if (auto path = ctx.args.Get("file")) {
    Result<std::string> content = ReadWholeFile(*path);
    if (!content.ok()) return Fail(ctx, content.error());
    document = std::move(*content);
  }
  std::optional<std::string> producers;
  // Handled like the document: the list is passed on only when --producers names a file, and an
  // unreadable file is an error and not a skipped check.
  if (auto path = ctx.args.Get("producers")) {
    Result<std::string> content = ReadWholeFile(*path);
    if (!content.ok()) return Fail(ctx, content.error());
    producers = std::move(*content);
  }
  Result<ReceiptFacts> facts = CheckReceipt(*receipt, document, producers);
  // The prefix separates a receipt that was read but did not hold from a file that could not be
  // read; both give status 1.
  if (!facts.ok()) return Fail(ctx, Wrap("receipt check failed", facts.error()));
  ctx.out << ReceiptLine(*facts) << "\n";
  return kExitOk;
}

}  // namespace

// The rows have the same layout as in ChainCommands, here mostly with two-word names. `proof
// verify` and `proof show` share one handler, and their 1 lets HASH be left out so that --file can
// take its place; the handler then insists on exactly one of the two. An option renamed here must
// also be renamed where a handler or HashOption looks it up.
std::vector<CommandSpec> IdentityCommands() {
  return {
      {{"did", "register"}, {"DID"},
       {"key", "document-hash", "document", "passphrase-file", "wait", "wait-timeout"},
       "DID --key FILE (--document-hash HEX | --document FILE) [--passphrase-file FILE] [--wait] "
       "[--wait-timeout SECONDS]",
       "register DID with the public key of a key file, signed by that key", DidRegister},
      {{"did", "show"}, {"DID"}, {}, "DID", "the registration of DID and whether it was signed",
       DidShow},
      {{"proof", "anchor"}, {"DID"},
       {"key", "hash", "file", "proof-type", "metadata", "passphrase-file", "wait", "wait-timeout"},
       "DID --key FILE (--hash HEX | --file FILE) [--proof-type 0-255] [--metadata TEXT] "
       "[--passphrase-file FILE] [--wait] [--wait-timeout SECONDS]",
       "anchor a 32-byte proof hash (or the SHA3-256 of FILE) for a registered DID, signed by "
       "the DID's key",
       ProofAnchor},
      {{"proof", "verify"}, {"HASH"}, {"file"}, "(HASH | --file FILE)",
       "whether a proof hash (or the SHA3-256 of FILE) is anchored on the chain", ProofVerify, 1},
      {{"proof", "show"}, {"HASH"}, {"file"}, "(HASH | --file FILE)",
       "an anchored proof: DID, type, block, metadata and whether it was signed", ProofVerify, 1},
      {{"proof", "receipt"}, {"HASH"}, {"out"}, "HASH --out FILE",
       "write the receipt of an anchored proof: what `vlt proof check` needs with no node",
       ProofReceipt, 0, {{"out", OptionKind::Value, "FILE", "where to write the receipt", ""}}},
      {{"proof", "check"}, {"RECEIPT"}, {"file", "producers"},
       "RECEIPT [--file DOCUMENT] [--producers LIST_FILE]",
       "check a receipt with no node: document, transaction, Merkle branch, block hash, seal "
       "and the DID's signature",
       ProofCheck, 0,
       {{"file", OptionKind::Value, "DOCUMENT", "the anchored document, whose SHA3-256 must be "
         "the proof hash", ""},
        {"producers", OptionKind::Value, "LIST_FILE",
         "the network's producer list, one TYPE:HEX a line, to hold the receipt's list against",
         ""}}},
      {{"proofs"}, {"DID"}, {}, "DID", "the proofs anchored for DID", Proofs},
  };
}

}  // namespace vlt::wallet::cli
