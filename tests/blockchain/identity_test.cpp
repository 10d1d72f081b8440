/*
 * Feeds an identity registry hand-built registration and proof-anchor transactions, then reads the
 * records back by DID and by proof hash. The builders number each transaction with a small integer
 * that shows up in its hash, timestamp and payload, so a stored record can be traced to the
 * transaction that made it. A DID has to be registered before a proof can be anchored to it, and
 * the tests rely on that order throughout. They also cover error texts, repeated proofs, payloads
 * that went through the codec, and reads alongside a writer.
 */
#include "blockchain/identity.h"

#include "ledger/codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vlt::blockchain {
namespace {

using ledger::Hash32;
using ledger::Transaction;

// The tag keeps families of hashes apart: H(0x70, 1) and H(0x71, 1) differ in their first byte, so
// a registration and an anchor may share a number without sharing a hash.
Hash32 H(uint8_t tag, uint8_t n) {
  Hash32 h{};
  h[0] = tag;
  h[1] = n;
  return h;
}

ledger::Bytes B(std::string_view s) { return ledger::Bytes(s.begin(), s.end()); }

// TxHash is assigned, not computed from the content, so a test that tells records apart by hash
// must give each registration its own n.
Transaction RegisterTx(std::string did, uint8_t n) {
  ledger::IdentityRegister r;
  r.Inputs = std::vector<ledger::TxInput>{};
  r.Outputs = std::vector<ledger::TxOutput>{};
  r.DID = std::move(did);
  r.PublicKey = B("public-key-" + std::to_string(n));
  r.KeyType = ledger::KeyTypeEd25519;
  r.DocumentHash = H(0xd0, n);
  r.Fee = 10;
  Transaction tx;
  tx.Version = 1;
  tx.Type = ledger::TxTypeIdentityRegister;
  tx.Timestamp = 1764892800 + n;
  tx.Data = r;
  tx.TxHash = H(0x70, n);
  return tx;
}

// The proof number is separate from n so that two anchors can carry one proof hash in different
// transactions: (5, 10) and (5, 12) share H(0xaa, 5) but have hashes H(0x71, 10) and H(0x71, 12).
Transaction AnchorTx(std::string did, uint8_t proof, uint8_t n) {
  ledger::ProofAnchor p;
  p.ProofHash = H(0xaa, proof);
  p.ProofType = ledger::ProofTypeKYCLevel2;
  p.IdentityDID = std::move(did);
  p.Metadata = B("meta-" + std::to_string(n));
  p.Fee = 5;
  Transaction tx;
  tx.Version = 1;
  tx.Type = ledger::TxTypeProofAnchor;
  tx.Timestamp = 1764892900 + n;
  tx.Data = p;
  tx.TxHash = H(0x71, n);
  return tx;
}

// Leaves Type alone, which gives a transaction whose payload does not fit its type. WithType makes
// the opposite mismatch. Both work on a copy.
Transaction WithData(Transaction tx, ledger::Payload data) {
  tx.Data = std::move(data);
  return tx;
}

Transaction WithType(Transaction tx, uint8_t type) {
  tx.Type = type;
  return tx;
}

// One registry fed a sequence of transactions, as blocks would feed it.
TEST(IdentityRegistry, ProcessingRulesAndErrors) {
  IdentityRegistry reg = NewIdentityRegistry();
  struct Step {
    const char* name;
    Transaction tx;
    uint64_t height;
    const char* error;  // nullptr: success
  };
  // The order matters: alice is registered first, so the later anchor without a payload can fail
  // only for its payload. Heights differ between the first steps so that an overwritten record
  // would show.
  const Step steps[] = {
      {"register alice", RegisterTx("did:vlt:alice", 1), 7, nullptr},
      {"register alice again", RegisterTx("did:vlt:alice", 2), 8,
       "DID already registered: did:vlt:alice"},
      {"register empty DID", RegisterTx("", 3), 8, "DID cannot be empty"},
      {"anchor for unregistered DID", AnchorTx("did:vlt:bob", 1, 4), 8,
       "DID not registered: did:vlt:bob"},
      {"anchor for differently cased DID", AnchorTx("did:vlt:Alice", 1, 5), 8,
       "DID not registered: did:vlt:Alice"},
      {"register with transfer payload",
       WithData(RegisterTx("did:vlt:carol", 6), ledger::Transfer{}), 8,
       "invalid identity register data"},
      {"register with array payload",
       WithData(RegisterTx("did:vlt:carol", 7), json::Value(json::Array{})), 8,
       "invalid identity register data"},
      {"register without payload", WithData(RegisterTx("did:vlt:carol", 8), std::monostate{}), 8,
       "invalid identity register data"},
      {"anchor with register payload",
       WithType(RegisterTx("did:vlt:carol", 9), ledger::TxTypeProofAnchor), 8,
       "invalid proof anchor data"},
      {"anchor without payload", WithData(AnchorTx("did:vlt:alice", 1, 10), std::monostate{}), 8,
       "invalid proof anchor data"},
      // Other types succeed with no effect, whatever they carry.
      {"transfer carrying a registration",
       WithType(RegisterTx("did:vlt:dave", 11), ledger::TxTypeTransfer), 8, nullptr},
      {"coinbase", WithType(RegisterTx("did:vlt:dave", 12), ledger::TxTypeCoinbase), 8, nullptr},
      {"multisig", WithType(AnchorTx("did:vlt:alice", 9, 13), ledger::TxTypeMultiSig), 8, nullptr},
      {"type 200", WithType(RegisterTx("did:vlt:dave", 14), 200), 8, nullptr},
      {"anchor for alice", AnchorTx("did:vlt:alice", 1, 15), 9, nullptr},
  };
  for (const Step& s : steps) {
    Status st = reg.ProcessIdentityTransaction(s.tx, s.height);
    if (s.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful status.
      EXPECT_TRUE(st.ok()) << s.name << ": " << st.error().message();
    } else {
      // Must be an ASSERT: the next line reads error(), which needs a failed status.
      ASSERT_FALSE(st.ok()) << s.name;
      EXPECT_EQ(st.error().message(), s.error) << s.name;
    }
  }

  // The first registration stands, with the height of its block.
  auto alice = reg.GetDID("did:vlt:alice");
  ASSERT_TRUE(alice.ok());
  // These values come from the first step, with n = 1 and height 7. Had the second registration
  // replaced it, the key would be public-key-2 and the height 8.
  ledger::DIDDocument want;
  want.DID = "did:vlt:alice";
  want.PublicKey = B("public-key-1");
  want.KeyType = ledger::KeyTypeEd25519;
  want.DocumentHash = H(0xd0, 1);
  want.RegistrationTxID = H(0x70, 1);
  want.BlockHeight = 7;
  want.Timestamp = 1764892801;
  EXPECT_EQ(**alice, want);

  // Each of these appeared only in steps that must leave no record: bob in a refused anchor, carol
  // with wrong payloads, dave under unrelated types, and the other two as an empty and a
  // differently cased DID.
  for (const char* missing : {"did:vlt:bob", "did:vlt:carol", "did:vlt:dave", "", "did:vlt:Alice"}) {
    auto got = reg.GetDID(missing);
    ASSERT_FALSE(got.ok()) << missing;
    EXPECT_EQ(got.error().message(), std::string("DID not found: ") + missing);
  }

  // Only the last anchor was stored.
  auto proofs = reg.GetProofs("did:vlt:alice");
  ASSERT_EQ(proofs.size(), 1u);
  // Traced from the last step, n = 15: metadata meta-15, timestamp 1764892900 + 15, height 9. The
  // multisig step carried proof 9 for alice and must not appear.
  ledger::Proof wantProof;
  wantProof.ProofHash = H(0xaa, 1);
  wantProof.ProofType = ledger::ProofTypeKYCLevel2;
  wantProof.IdentityDID = "did:vlt:alice";
  wantProof.Metadata = B("meta-15");
  wantProof.AnchorTxID = H(0x71, 15);
  wantProof.BlockHeight = 9;
  wantProof.Timestamp = 1764892915;
  wantProof.ExpiresAt = 0;
  EXPECT_EQ(*proofs[0], wantProof);
  // An unknown DID gives an empty list here, where GetDID gives an error.
  EXPECT_TRUE(reg.GetProofs("did:vlt:bob").empty());
}

// Proofs of a DID are listed in the order they were anchored, and a repeated proof hash adds a
// second record instead of merging with the first.
TEST(IdentityRegistry, ProofsKeepOrderAndDuplicates) {
  IdentityRegistry reg;
  ASSERT_TRUE(reg.ProcessIdentityTransaction(RegisterTx("did:vlt:a", 1), 1).ok());
  ASSERT_TRUE(reg.ProcessIdentityTransaction(RegisterTx("did:vlt:b", 2), 1).ok());
  // A registration and an anchor in one block: registration first works.
  ASSERT_TRUE(reg.ProcessIdentityTransaction(AnchorTx("did:vlt:a", 5, 10), 2).ok());
  ASSERT_TRUE(reg.ProcessIdentityTransaction(AnchorTx("did:vlt:a", 6, 11), 2).ok());
  ASSERT_TRUE(reg.ProcessIdentityTransaction(AnchorTx("did:vlt:a", 5, 12), 3).ok());

  auto proofs = reg.GetProofs("did:vlt:a");
  ASSERT_EQ(proofs.size(), 3u);
  EXPECT_EQ(proofs[0]->AnchorTxID, H(0x71, 10));
  EXPECT_EQ(proofs[1]->AnchorTxID, H(0x71, 11));
  EXPECT_EQ(proofs[2]->AnchorTxID, H(0x71, 12));
  EXPECT_EQ(proofs[2]->BlockHeight, 3u);

  // Proof 5 was anchored to this DID by transactions 10 and 12; the lookup by hash must give the
  // earlier one.
  auto first = reg.GetProofByHash(H(0xaa, 5));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->AnchorTxID, H(0x71, 10));
  EXPECT_EQ(reg.GetProofByHash(H(0xaa, 6))->AnchorTxID, H(0x71, 11));
  EXPECT_EQ(reg.GetProofByHash(H(0xaa, 7)), nullptr);
  EXPECT_TRUE(reg.GetProofs("did:vlt:b").empty());

  // The caller's list is its own; the records are shared.
  proofs.clear();
  EXPECT_EQ(reg.GetProofs("did:vlt:a").size(), 3u);

  // The same hash under another DID: either record may be found.
  ASSERT_TRUE(reg.ProcessIdentityTransaction(AnchorTx("did:vlt:b", 5, 13), 4).ok());
  auto any = reg.GetProofByHash(H(0xaa, 5));
  ASSERT_NE(any, nullptr);
  EXPECT_TRUE(any->AnchorTxID == H(0x71, 10) || any->AnchorTxID == H(0x71, 13));
}

TEST(IdentityRegistry, DirectCallsCheckTheSameRules) {
  IdentityRegistry reg;
  // A default document has an empty DID, which is what the first call is refused for.
  ledger::DIDDocument doc;
  EXPECT_EQ(reg.RegisterDID(doc).error().message(), "DID cannot be empty");
  doc.DID = "did:vlt:z";
  // With a direct call the height comes from the document itself, so 42 must be read back
  // unchanged.
  doc.BlockHeight = 42;
  EXPECT_TRUE(reg.RegisterDID(doc).ok());
  ledger::Proof p;
  p.IdentityDID = "did:vlt:y";
  EXPECT_EQ(reg.AddProof(p).error().message(), "DID not registered: did:vlt:y");
  p.IdentityDID = "did:vlt:z";
  EXPECT_TRUE(reg.AddProof(p).ok());
  EXPECT_EQ(reg.GetDID("did:vlt:z").value()->BlockHeight, 42u);
}

// A transaction decoded from JSON (a peer's block) holds a generic payload;
// it must register exactly as the locally made one does.
TEST(IdentityRegistry, GenericPayloadMatchesTyped) {
  // Confirms that decoding really yields the generic payload. Otherwise the comparison below would
  // set typed against typed and prove nothing.
  for (const Transaction& typed : {RegisterTx("did:vlt:peer", 1), AnchorTx("did:vlt:peer", 3, 2)}) {
    auto decoded = ledger::DecodeTransaction(ledger::Encode(typed));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    ASSERT_TRUE(std::holds_alternative<json::Value>(decoded->Data));
  }
  IdentityRegistry local;
  IdentityRegistry remote;
  for (IdentityRegistry* reg : {&local, &remote}) {
    // The registration comes first because the anchor after it needs the DID to exist in the same
    // registry.
    for (const Transaction& typed : {RegisterTx("did:vlt:peer", 1), AnchorTx("did:vlt:peer", 3, 2)}) {
      Transaction tx = typed;
      if (reg == &remote) tx = ledger::DecodeTransaction(ledger::Encode(typed)).value();
      // Both registries get the same height, since it is part of the stored records compared
      // below.
      Status st = reg->ProcessIdentityTransaction(tx, 11);
      ASSERT_TRUE(st.ok()) << st.error().message();
    }
  }
  EXPECT_EQ(*remote.GetDID("did:vlt:peer").value(), *local.GetDID("did:vlt:peer").value());
  auto lp = local.GetProofs("did:vlt:peer");
  auto rp = remote.GetProofs("did:vlt:peer");
  ASSERT_EQ(rp.size(), 1u);
  ASSERT_EQ(lp.size(), 1u);
  EXPECT_EQ(*rp[0], *lp[0]);
}

// One writer registering and anchoring while readers query: run under the
// sanitizers, a missing or wrong lock shows up as a crash or report.
TEST(IdentityRegistry, ConcurrentReadersAndWriter) {
  IdentityRegistry reg;
  std::atomic<bool> done{false};
  // Readers count mismatches here, and the main thread checks the total once they have been
  // joined.
  std::atomic<int> badReads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Samples 0, 17, 34 up to 187; the next step gives 204, which ends the loop without
        // wrapping the 8-bit counter.
        for (uint8_t n = 0; n < 200; n += 17) {
          std::string did = "did:vlt:" + std::to_string(n);
          auto doc = reg.GetDID(did);
          // A DID not yet registered is a normal result while the writer runs. Only a record
          // belonging to another DID counts as a bad read.
          if (doc.ok() && (*doc)->DID != did) badReads.fetch_add(1);
          for (const auto& p : reg.GetProofs(did)) {
            if (p->IdentityDID != did) badReads.fetch_add(1);
          }
          auto byHash = reg.GetProofByHash(H(0xaa, n));
          if (byHash != nullptr && byHash->ProofHash != H(0xaa, n)) badReads.fetch_add(1);
        }
      }
    });
  }
  // The bound has to stay below 256, or the 8-bit counter would wrap and the loop would never end.
  for (uint8_t n = 0; n < 200; ++n) {
    std::string did = "did:vlt:" + std::to_string(n);
    // EXPECT, not ASSERT: the readers must be joined on every way out.
    EXPECT_TRUE(reg.ProcessIdentityTransaction(RegisterTx(did, n), n).ok());
    EXPECT_TRUE(reg.ProcessIdentityTransaction(AnchorTx(did, n, n), n).ok());
  }
  // Has to come before the joins: the readers loop until they see it.
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(badReads.load(), 0);
  auto last = reg.GetProofByHash(H(0xaa, 199));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->BlockHeight, 199u);
}

}  // namespace
}  // namespace vlt::blockchain
