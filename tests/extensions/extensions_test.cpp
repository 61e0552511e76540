/*
 * Exercises the making and verifying of signed revocations, the appending of certificate
 * extensions, and the handlers that accept or refuse a peer by its extensions and certificate
 * chains. Certificates and keys are read through TestPKI, and MemoryDB stands where the handlers
 * expect a revocation database. A handler is built from a factory and an Options value, then
 * called with one extension and a list of chains, each with the leaf first and its CA next. Errors
 * convert to true, so EXPECT_FALSE around a call means that it succeeded.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "crypto/errors.h"
#include "crypto/hash.h"
#include "crypto/pem.h"
#include "crypto/sign.h"
#include "extensions/errors.h"
#include "extensions/extension.h"
#include "extensions/handlers.h"
#include "nodeid/errors.h"
#include "support/test_pki.h"

namespace moxel::extensions {
namespace {

using moxel::testing::TestPKI;

// The file must hold exactly one certificate; with more, the first is returned and the test is
// marked as failed.
crypto::Certificate Cert(const std::string& name) {
  auto pem = TestPKI::Read(name);
  auto certs =
      crypto::CertsFromPEM(std::span(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()));
  EXPECT_TRUE(certs.has_value() && certs->size() == 1) << name;
  return certs.value().at(0);
}

crypto::PrivateKey Key(const std::string& name) {
  auto pem = TestPKI::Read(name);
  auto key = crypto::PrivateKeyFromPEM(
      std::span(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()));
  EXPECT_TRUE(key.has_value()) << name;
  return key.value();
}

// Hashes the public key information and not the whole certificate, so a certificate reissued for
// the same key has the same hash.
std::vector<uint8_t> KeyHash(const crypto::Certificate& c) {
  auto d = crypto::DoubleSha256(c.RawSubjectPublicKeyInfo());
  return {d.begin(), d.end()};
}

// Whole seconds since the epoch, the unit of Revocation::Timestamp.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(RevocationExtTest, SignedByTheCAAndVerifiedAgainstItsCertificate) {
  crypto::Certificate ca = Cert("ca.cert"), leaf = Cert("leaf.cert");
  // Reading the clock before and after brackets the timestamp without assuming how long signing
  // takes.
  int64_t before = Now();
  auto ext = NewRevocationExt(Key("ca.key"), leaf);
  ASSERT_TRUE(ext.has_value()) << ext.error().String();
  EXPECT_EQ(ext->id, "2.999.1.2");
  EXPECT_FALSE(ext->critical);

  Revocation rev;
  ASSERT_FALSE(rev.Unmarshal(ext->value));
  EXPECT_GE(rev.Timestamp, before);
  EXPECT_LE(rev.Timestamp, Now());
  EXPECT_EQ(rev.KeyHash, KeyHash(leaf));
  EXPECT_FALSE(rev.Verify(ca)) << rev.Verify(ca).String();

  // Each copy changes one field and keeps the old signature, which shows that both the timestamp
  // and the key hash are covered by it.
  Revocation later = rev;
  later.Timestamp += 1;
  Revocation other_key = rev;
  other_key.KeyHash[0] ^= 1;
  for (const Revocation& bad : {later, other_key}) {
    moxel::Error err = bad.Verify(ca);
    EXPECT_TRUE(Is(err, crypto::ErrVerifySignature));
    EXPECT_EQ(err.String(), "signature verification error: signature is not valid");
  }
  // Another CA's certificate does not verify it either.
  EXPECT_TRUE(rev.Verify(Cert("root.cert")));
  // An empty certificate has no key, so the error is about the key kind and not about the
  // signature.
  EXPECT_TRUE(Is(rev.Verify(crypto::Certificate()), crypto::ErrUnsupportedKey));
}

TEST(AddExtraExtensionTest, AppendsCopiesAsNotCritical) {
  std::vector<crypto::Extension> extra = {{"1.2.3", true, {1}}};
  crypto::Extension a{"2.999.1.1", true, {7, 8}}, b{"2.999.1.2", false, {9}};
  // Adding nothing succeeds and leaves the list alone.
  ASSERT_FALSE(AddExtraExtension(extra, {}));
  EXPECT_EQ(extra.size(), 1u);
  // a goes in as critical and must come out as not critical with its value kept; b already has the
  // final form.
  std::vector<crypto::Extension> add = {a, b};
  ASSERT_FALSE(AddExtraExtension(extra, add));
  ASSERT_EQ(extra.size(), 3u);
  EXPECT_EQ(extra[1], (crypto::Extension{"2.999.1.1", false, {7, 8}}));
  EXPECT_EQ(extra[2], b);
  EXPECT_TRUE(extra[0].critical);  // existing ones are left as they are

  struct Case {
    const char* name;
    std::vector<crypto::Extension> extra, add;
  } cases[] = {
      {"twice among the new", {}, {a, a}},
      {"new repeats an extra one", {b}, {a, b}},
  };
  for (const Case& c : cases) {
    // A refused call must change nothing. In the second case a is new and only b is a duplicate,
    // so appending one by one and stopping at b would leave a behind.
    auto before = c.extra;
    auto ex = c.extra;
    moxel::Error err = AddExtraExtension(ex, c.add);
    EXPECT_EQ(err.String(), "extension error: extensions are not unique") << c.name;
    // In this namespace Error names the error class of the extensions, which is why the type is
    // written moxel::Error.
    EXPECT_TRUE(Is(err, Error));
    EXPECT_EQ(ex, before) << c.name;
  }
}

// An in-memory revocation database that records the calls the handlers make.
class MemoryDB : public RevocationDB {
 public:
  Result<std::optional<Revocation>> Get(const Context&,
                                        std::span<const crypto::Certificate>) override {
    std::lock_guard lock(mu_);
    // The call is recorded before the error is returned, so failed lookups show up in calls_ too.
    calls_.push_back("get");
    if (get_error_) return Fail(get_error_);
    // An empty optional means that nothing is stored for the chain, which is not an error.
    return stored_;
  }
  moxel::Error Put(const Context&, std::span<const crypto::Certificate> chain,
                   const crypto::Extension& ext) override {
    std::lock_guard lock(mu_);
    calls_.push_back("put");
    // Only the length of the chain and the extension's value are kept, enough to see what the
    // handler passed on.
    put_chain_len_ = chain.size();
    put_value_ = ext.value;
    return put_error_;
  }
  Result<std::vector<Revocation>> List(const Context&) override {
    return std::vector<Revocation>{};
  }
  moxel::Error Close() override { return {}; }

  // Guards the fields inside Get and Put. The tests set and read them directly between handler
  // calls.
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::optional<Revocation> stored_;
  moxel::Error get_error_, put_error_;
  size_t put_chain_len_ = 0;
  std::vector<uint8_t> put_value_;
};

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = Cert("ca.cert");
    leaf_ = Cert("leaf.cert");
    // One chain of two certificates; handlers receive a list of such chains.
    chains_ = {{leaf_, ca_}};
  }
  HandlerFunc Make(const HandlerFactory& f, const Options& opts) { return f.NewHandlerFunc(opts); }

  crypto::Certificate ca_, leaf_;
  std::vector<std::vector<crypto::Certificate>> chains_;
};

TEST_F(HandlersTest, RegistrationOrder) {
  const auto& all = AllHandlers().List();
  ASSERT_EQ(all.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& f : all) ids.push_back(f.ID());
  EXPECT_EQ(ids, (std::vector<std::string>{"2.999.1.1", "2.999.1.2", "2.999.1.2", "2.999.2.1"}));

  // For the revocation extension the check runs before the update.
  auto db = std::make_shared<MemoryDB>();
  Options opts;
  opts.RevDB = db;
  // Groups the handlers by id, so the four factories become three entries of sizes 1, 2 and 1.
  HandlerFuncMap map = AllHandlers().WithOptions(opts);
  ASSERT_EQ(map["2.999.1.2"].size(), 2u);
  EXPECT_EQ(map["2.999.1.1"].size(), 1u);
  EXPECT_EQ(map["2.999.2.1"].size(), 1u);
  crypto::Extension ext{"2.999.1.2", false, {1, 2, 3}};
  // With an empty database the check passes and the update follows. The reverse order would store
  // the revocation first and then check against it.
  for (const HandlerFunc& h : map["2.999.1.2"]) EXPECT_FALSE(h(ext, chains_));
  EXPECT_EQ(db->calls_, (std::vector<std::string>{"get", "put"}));
  EXPECT_EQ(db->put_chain_len_, 2u);
  EXPECT_EQ(db->put_value_, ext.value);
}

TEST_F(HandlersTest, SignedLeaf) {
  // The extension carries a separate signature by the CA key over the signed part of the leaf
  // certificate.
  auto sig = crypto::HashAndSign(Key("ca.key"), leaf_.RawTBSCertificate());
  ASSERT_TRUE(sig.has_value());
  crypto::Extension ext{"2.999.1.1", false, *sig};
  Options none, other, good;
  other.PeerCAWhitelist = std::vector<crypto::Certificate>{Cert("root.cert")};
  // The matching CA comes second, so the handler has to go on after the first entry fails.
  good.PeerCAWhitelist = std::vector<crypto::Certificate>{Cert("root.cert"), ca_};

  EXPECT_EQ(Make(CAWhitelistSignedLeafHandler(), none)(ext, chains_).String(),
            "extension error: no whitelist provided");
  EXPECT_EQ(Make(CAWhitelistSignedLeafHandler(), other)(ext, chains_).String(),
            "extension error: leaf not signed by any CA in the whitelist");
  EXPECT_FALSE(Make(CAWhitelistSignedLeafHandler(), good)(ext, chains_));
  // A signature over another certificate's bytes is refused.
  std::vector<std::vector<crypto::Certificate>> ca_only = {{ca_, ca_}};
  // Here the CA certificate sits in the leaf's place, while the signature was made over the real
  // leaf.
  EXPECT_TRUE(Make(CAWhitelistSignedLeafHandler(), good)(ext, ca_only));
  EXPECT_TRUE(Make(CAWhitelistSignedLeafHandler(), good)(crypto::Extension{"2.999.1.1", false, {}},
                                                         chains_));
  // With no chains there is no leaf to check, and that is a refusal.
  EXPECT_TRUE(Make(CAWhitelistSignedLeafHandler(), good)(ext, {}));
}

TEST_F(HandlersTest, RevocationCheck) {
  auto db = std::make_shared<MemoryDB>();
  Options opts;
  opts.RevDB = db;
  HandlerFunc check = Make(RevocationCheckHandler(), opts);
  crypto::Extension ext{"2.999.1.2", false, {}};  // its value is not read

  // Without a database the check lets the chain pass.
  EXPECT_FALSE(Make(RevocationCheckHandler(), Options{})(ext, chains_));
  EXPECT_FALSE(check(ext, chains_));  // nothing stored

  Revocation rev;
  rev.Timestamp = 5;
  // A stored revocation counts if its hash matches the leaf key or the CA key. One for a key
  // outside the chain does not block it, so a peer can go on with a new key after the old one was
  // revoked.
  struct Case {
    const char* name;
    std::vector<uint8_t> hash;
    bool revoked;
  } cases[] = {
      {"leaf key", KeyHash(leaf_), true},
      {"CA key", KeyHash(ca_), true},
      {"another key (a newer leaf)", KeyHash(Cert("root.cert")), false},
  };
  for (const Case& c : cases) {
    rev.KeyHash = c.hash;
    db->stored_ = rev;
    moxel::Error err = check(ext, chains_);
    if (c.revoked) {
      EXPECT_EQ(err.String(), "revocation processing error: a certificate in the chain is revoked")
          << c.name;
      EXPECT_TRUE(Is(err, ErrRevocation));
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.String();
    }
  }

  // A failed lookup refuses the chain: not knowing is not treated as not revoked.
  db->get_error_ = ErrRevocationDB.Msg("down");
  EXPECT_EQ(check(ext, chains_).String(), "extension error: revocation database error: down");

  std::vector<std::vector<crypto::Certificate>> lone = {{leaf_}};
  EXPECT_TRUE(check(ext, lone));
}

TEST_F(HandlersTest, RevocationUpdate) {
  auto db = std::make_shared<MemoryDB>();
  Options opts;
  opts.RevDB = db;
  HandlerFunc update = Make(RevocationUpdateHandler(), opts);
  crypto::Extension ext{"2.999.1.2", false, {4, 5}};
  // As with the check, no database means that nothing is stored and the chain is accepted.
  EXPECT_FALSE(Make(RevocationUpdateHandler(), Options{})(ext, chains_));
  EXPECT_FALSE(update(ext, chains_));
  EXPECT_EQ(db->put_value_, ext.value);
  // A revocation no newer than the stored one is not stored again, and the chain stands; other
  // failures of the database still refuse it.
  db->put_error_ = ErrRevocationTimestamp;
  EXPECT_FALSE(update(ext, chains_));
  db->put_error_ = ErrRevocationDB.Msg("down");
  // The database error comes through unchanged, without the "extension error: " that the check
  // puts in front.
  EXPECT_EQ(update(ext, chains_).String(), "revocation database error: down");
  std::vector<std::vector<crypto::Certificate>> lone = {{leaf_}};
  // Clearing the record first lets the last line show that a chain without a CA is refused before
  // the database is called.
  db->calls_.clear();
  EXPECT_TRUE(update(ext, lone));
  EXPECT_TRUE(db->calls_.empty());
}

// With "latest" the value byte 0 is accepted and 1 is refused. An empty value gives the same class
// of error, so callers need to handle only one.
TEST_F(HandlersTest, IdentityVersion) {
  Options latest;
  latest.PeerIDVersions = "latest";
  HandlerFunc h = Make(IDVersionHandler(), latest);
  EXPECT_FALSE(h(crypto::Extension{"2.999.2.1", false, {0}}, chains_));
  moxel::Error err = h(crypto::Extension{"2.999.2.1", false, {1}}, chains_);
  EXPECT_TRUE(Is(err, nodeid::ErrVersion)) << err.String();
  err = h(crypto::Extension{"2.999.2.1", false, {}}, chains_);
  EXPECT_TRUE(Is(err, nodeid::ErrVersion)) << err.String();
}

}  // namespace
}  // namespace moxel::extensions
