/*
 * Tests the TLS options, mostly end to end: a fixture runs an RPC server on loopback with one
 * identity, dials it with options built for another, and reads acceptance or refusal from the
 * Error that Call returns. Serve or ServeWith starts the server and records its address in addr_,
 * which Call then dials, so a server must be up before Call. Tests without the fixture check the
 * built-in whitelist, the extension map and the lists of verification functions directly. An Error
 * converts to true when something failed, so EXPECT_FALSE around Call means that the peer was
 * accepted.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "certs/create.h"
#include "certs/template.h"
#include "crypto/pem.h"
#include "extensions/extension.h"
#include "identity/records.h"
#include "identity/revocation_db.h"
#include "rpc/client.h"
#include "rpc/server.h"
#include "support/temp_dir.h"
#include "tlsopts/internal/checks.h"
#include "tlsopts/internal/whitelist.h"
#include "tlsopts/options.h"
#include "tlsopts/test_pki.h"

namespace moxel::tlsopts {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// root_ signs the CA behind the server's identity, while the client's identity hangs under a
// self-signed CA of its own. The server's chain is therefore leaf, service CA, root, and the
// client's is leaf and CA. A test may replace server_id_, but this takes effect with the next
// Serve.
class TLSOptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = nettest::NewCA();
    auto service_ca = nettest::NewCA(&root_);
    server_id_ = std::make_shared<identity::FullIdentity>(nettest::NewIdentity(service_ca));
    client_id_ = std::make_shared<identity::FullIdentity>(nettest::NewNode());
  }
  void TearDown() override {
    // Some tests never start a server.
    if (server_) server_->Stop();
  }

  std::string File(const std::string& name, const std::string& text) {
    auto p = (dir_ / name).string();
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when its path is returned.
    std::ofstream(p) << text;
    return p;
  }

  void Serve(const Config& cfg) {
    auto opts = NewOptions(server_id_, cfg);
    ASSERT_TRUE(opts) << opts.error().String();
    server_opts_ = *opts;
    auto creds = server_opts_->ServerOption();
    ASSERT_TRUE(creds) << creds.error().String();
    ServeWith(*creds);
  }

  void ServeWith(std::shared_ptr<rpc::TransportCredentials> creds) {
    // Assigning here destroys the previous server; tests that serve more than once stop the old
    // one first.
    server_ = std::make_unique<rpc::Server>(creds);
    server_->RegisterUnary("/t.T/Ping",
                           [](const rpc::Call&, std::string_view) -> Result<std::string> {
                             return std::string("pong");
                           });
    // Port 0 lets the system choose a free port, and the address must be read before the listener
    // is moved into the server.
    auto lis = rpc::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(lis);
    addr_ = (*lis)->Addr();
    server_->Start(std::move(*lis));
  }

  // Dials with the option and makes one call; ok or the first error.
  Error Call(const Result<rpc::DialOption>& sec) {
    // A failure to build the option is returned like a failed dial, so tests can pass the result
    // of DialOption straight in.
    if (!sec) return sec.error();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    auto cc = rpc::DialContext(ctx, addr_, {*sec, rpc::FailOnNonTempDialError(true)});
    // The timeout bounds the dial alone; the call below runs under the background context.
    cancel();
    if (!cc) return cc.error();
    auto resp = (*cc)->Invoke(Context::Background(), "/t.T/Ping", "");
    return resp ? Error() : resp.error();
  }

  Result<std::shared_ptr<Options>> Client(const Config& cfg) { return NewOptions(client_id_, cfg); }

  moxel::testing::TempDir tmp_{"moxel-tlsopts"};
  // Must stay below tmp_: members are initialized in declaration order, and this one copies its
  // path.
  fs::path dir_ = tmp_.path();
  identity::FullCertificateAuthority root_;
  std::shared_ptr<identity::FullIdentity> server_id_, client_id_;
  std::shared_ptr<Options> server_opts_;
  std::unique_ptr<rpc::Server> server_;
  std::string addr_;
};

TEST(WhitelistTest, BuiltInCertificateHasTheStatedForm) {
  EXPECT_EQ(kDefaultPeerCAWhitelist.size(), 529u);
  auto certs =
      crypto::CertsFromPEM({reinterpret_cast<const uint8_t*>(kDefaultPeerCAWhitelist.data()),
                            kDefaultPeerCAWhitelist.size()});
  ASSERT_TRUE(certs) << certs.error().String();
  ASSERT_EQ(certs->size(), 1u);
  const auto& c = (*certs)[0];
  EXPECT_EQ(c.Subject(), "O=Moxel");
  EXPECT_EQ(c.Issuer(), "O=Moxel");
  EXPECT_EQ(c.RawSerialNumber().size(), 16u);
  EXPECT_EQ(c.SignatureAlgorithm(), "1.2.840.10045.4.3.2");
  EXPECT_EQ(c.KeyUsageBits(), crypto::kKeyUsageCertSign);
  EXPECT_EQ(c.ExtKeyUsage(), std::vector<std::string>{"1.3.6.1.5.5.7.3.1"});
  EXPECT_TRUE(c.BasicConstraintsValid() && c.IsCA());
  // DER form of a GeneralizedTime: tag 0x18, length 0x0f, that is 15, then 14 digits and Z. The
  // literal is split because the hex escape would otherwise run on into the digits that follow.
  std::string zero_time =
      "\x18\x0f"
      "00010101000000Z";
  EXPECT_EQ(std::string(c.RawNotBefore().begin(), c.RawNotBefore().end()), zero_time);
  EXPECT_EQ(std::string(c.RawNotAfter().begin(), c.RawNotAfter().end()), zero_time);
  EXPECT_FALSE(c.CheckSignatureFrom(c)) << "self-signed";
}

TEST_F(TLSOptsTest, WhitelistSources) {
  // The whitelist has three states: absent when not asked for, the built-in one when no path is
  // given, and the content of the file when there is a path.
  Config off = nettest::PlainConfig();
  auto o = Client(off);
  ASSERT_TRUE(o);
  EXPECT_FALSE((*o)->PeerCAWhitelist.has_value());

  Config builtin = nettest::PlainConfig();
  builtin.UsePeerCAWhitelist = true;
  o = Client(builtin);
  ASSERT_TRUE(o);
  ASSERT_TRUE((*o)->PeerCAWhitelist.has_value());
  EXPECT_EQ((*o)->PeerCAWhitelist->size(), 1u);

  Config empty = builtin;
  empty.PeerCAWhitelistPath = File("empty.pem", "");
  o = Client(empty);
  ASSERT_TRUE(o);
  ASSERT_TRUE((*o)->PeerCAWhitelist.has_value());
  // An empty file still gives a whitelist, one without entries, which is not the same as having
  // none: ClientChecksInOrder shows that it refuses the peer.
  EXPECT_TRUE((*o)->PeerCAWhitelist->empty());

  Config missing = builtin;
  missing.PeerCAWhitelistPath = (dir_ / "nope.pem").string();
  o = Client(missing);
  ASSERT_FALSE(o);
  EXPECT_TRUE(Is(o.error(), ErrTLSOpts));
  EXPECT_TRUE(o.error().String().starts_with("tlsopts error: unable to find whitelist file " +
                                             missing.PeerCAWhitelistPath + ": "))
      << o.error().String();

  // A directory where the file should be is an error, not a crash.
  Config directory = builtin;
  directory.PeerCAWhitelistPath = dir_.string();
  o = Client(directory);
  ASSERT_FALSE(o);
  EXPECT_NE(o.error().String().find("read " + dir_.string() + ": Is a directory"),
            std::string::npos)
      << o.error().String();

  Config garbage = builtin;
  // The PEM frame is well formed but its body is no certificate, so the file is read and the
  // failure comes from parsing it.
  garbage.PeerCAWhitelistPath =
      File("bad.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  o = Client(garbage);
  ASSERT_FALSE(o);
  EXPECT_TRUE(Is(o.error(), ErrTLSOpts)) << o.error().String();
}

TEST_F(TLSOptsTest, RevocationDatabaseOnlyWhenAsked) {
  auto db = dir_ / "revocations.db";
  Config cfg = nettest::PlainConfig();
  cfg.RevocationDBURL = "kvfile://" + db.string();
  // The URL alone does nothing: with the extension off, no database is opened and no file made.
  auto o = Client(cfg);
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)->RevDB, nullptr);
  EXPECT_FALSE(fs::exists(db));

  cfg.Extensions.Revocation = true;
  o = Client(cfg);
  ASSERT_TRUE(o) << o.error().String();
  EXPECT_NE((*o)->RevDB, nullptr);
  EXPECT_TRUE(fs::exists(db));
  (*o)->RevDB->Close();

  cfg.RevocationDBURL = "bogus://x";
  EXPECT_FALSE(Client(cfg));
}

// With a revocation database, every handshake judges the peer's chain against what is stored:
// a peer that renewed its leaf (its chain carries the revocation of the old one) is accepted on
// every handshake, not only the first; the old leaf is refused; and a revocation this node filed
// for the peer's CA refuses a chain that carries no revocation at all.
TEST_F(TLSOptsTest, RevocationsAreCheckedOnEveryHandshake) {
  auto service_ca = std::make_shared<identity::FullCertificateAuthority>(nettest::NewCA(&root_));
  auto renewed = std::make_shared<identity::FullIdentity>(nettest::NewIdentity(*service_ca));
  // The copy is taken before Revoke, which changes the identity that renewed points to: old_leaf
  // keeps the revoked certificate while renewed gets the new one.
  auto old_leaf = std::make_shared<identity::FullIdentity>(*renewed);
  ASSERT_FALSE(identity::NewManageableFullIdentity(renewed, service_ca).Revoke());

  Config cfg = nettest::PlainConfig();
  cfg.Extensions.Revocation = true;
  cfg.RevocationDBURL = "kvfile://" + (dir_ / "seen.db").string();
  auto client = Client(cfg);
  ASSERT_TRUE(client) << client.error().String();

  server_id_ = renewed;
  Serve(nettest::PlainConfig());
  for (int i = 0; i < 3; i++) {
    Error err = Call((*client)->DialUnverifiedIDOption());
    EXPECT_FALSE(err) << "handshake " << i << ": " << err.String();
  }
  server_->Stop();

  // The client learned of this revocation from nothing but the handshakes above, so the refusal
  // shows that they stored it; this part must come after them.
  server_id_ = old_leaf;
  Serve(nettest::PlainConfig());
  Error refused = Call((*client)->DialUnverifiedIDOption());
  EXPECT_NE(refused.String().find("a certificate in the chain is revoked"), std::string::npos)
      << refused.String();
  server_->Stop();
  (*client)->RevDB->Close();

  // This node's own CA revokes the peer's CA, as revoke-peer does.
  auto local_ca = nettest::NewCA();
  auto filed_url = "kvfile://" + (dir_ / "filed.db").string();
  {
    auto db = identity::NewRevocationDB(filed_url);
    ASSERT_TRUE(db) << db.error().String();
    auto ext = extensions::NewRevocationExt(local_ca.Key, service_ca->Cert);
    ASSERT_TRUE(ext) << ext.error().String();
    ASSERT_FALSE((*db)->PutFor(Context::Background(), local_ca.Cert, service_ca->Cert, *ext));
    ASSERT_FALSE((*db)->Close());
  }
  // A fresh leaf, so that the refusal comes from the revocation of the CA and not from the leaf
  // revoked earlier.
  server_id_ = std::make_shared<identity::FullIdentity>(nettest::NewIdentity(*service_ca));
  Serve(nettest::PlainConfig());
  cfg.RevocationDBURL = filed_url;
  auto guarded = Client(cfg);
  ASSERT_TRUE(guarded) << guarded.error().String();
  refused = Call((*guarded)->DialUnverifiedIDOption());
  EXPECT_NE(refused.String().find("a certificate in the chain is revoked"), std::string::npos)
      << refused.String();
  // Without the database the same peer is accepted.
  auto open = Client(nettest::PlainConfig());
  ASSERT_TRUE(open);
  EXPECT_FALSE(Call((*open)->DialUnverifiedIDOption()));
}

TEST_F(TLSOptsTest, ClientChecksInOrder) {
  Serve(nettest::PlainConfig());
  auto plain = Client(nettest::PlainConfig());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(Call((*plain)->DialUnverifiedIDOption()));
  // The server's ID is that of its service CA, since NewIdentity copies it, so this is what the
  // peer's chain has to match.
  EXPECT_FALSE(Call((*plain)->DialOption(server_id_->ID)));

  Error wrong = Call((*plain)->DialOption(client_id_->ID));
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(Is(wrong, ErrTLSOpts));
  EXPECT_NE(wrong.String().find("tlsopts error: peer ID did not match requested ID"),
            std::string::npos)
      << wrong.String();
  EXPECT_FALSE(wrong.Temporary());

  // A zero ID is refused while the option is built, before any connection; leaving the ID
  // unchecked takes an explicit DialUnverifiedIDOption.
  auto zero = (*plain)->DialOption(nodeid::NodeID());
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().String(), "tlsopts error: no ID specified for DialOption");

  Config pinned = nettest::PlainConfig();
  pinned.UsePeerCAWhitelist = true;
  // The list holds root_, which signed the service CA and not the server's leaf, so the match has
  // to be found further up the chain.
  pinned.PeerCAWhitelistPath = File("root.pem", nettest::ChainPEM({root_.Cert}));
  auto p = Client(pinned);
  ASSERT_TRUE(p);
  EXPECT_FALSE(Call((*p)->DialUnverifiedIDOption()));

  Config nobody = pinned;
  nobody.PeerCAWhitelistPath = File("empty.pem", "");
  auto n = Client(nobody);
  ASSERT_TRUE(n);
  Error refused = Call((*n)->DialUnverifiedIDOption());
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.String().find("not signed by any CA in the whitelist: CA cert"),
            std::string::npos)
      << refused.String();

  // The built-in whitelist does not know this test network's authority.
  Config builtin = nettest::PlainConfig();
  builtin.UsePeerCAWhitelist = true;
  auto b = Client(builtin);
  ASSERT_TRUE(b);
  EXPECT_TRUE(Call((*b)->DialUnverifiedIDOption()));
}

TEST_F(TLSOptsTest, PeerPresentingOneCertificateIsRefused) {
  // A lone self-signed leaf passes the signature check; the length check refuses it.
  auto key = *crypto::GeneratePrivateKey();
  auto lone = *certs::CreateSelfSignedCertificate(key, *certs::LeafTemplate());
  rpc::TLSConfig cfg;
  cfg.certificate_chain = {std::vector<uint8_t>(lone.Raw().begin(), lone.Raw().end())};
  cfg.private_key = key;
  cfg.require_client_cert = true;
  auto creds = rpc::NewTLS(cfg);
  ASSERT_TRUE(creds);
  ServeWith(*creds);

  Config pinned = nettest::PlainConfig();
  pinned.UsePeerCAWhitelist = true;
  // Listing the certificate itself keeps the whitelist check from being the reason for the
  // refusal.
  pinned.PeerCAWhitelistPath = File("lone.pem", nettest::ChainPEM({lone}));
  auto o = Client(pinned);
  ASSERT_TRUE(o);
  Error err = Call((*o)->DialUnverifiedIDOption());
  ASSERT_TRUE(err);
  EXPECT_NE(err.String().find("tlsopts error: peer chain has 1 certificate(s)"), std::string::npos)
      << err.String();
}

TEST_F(TLSOptsTest, WhitelistSignedLeafIsEnforcedOnClients) {
  Config strict = nettest::PlainConfig();
  strict.Extensions.WhitelistSignedLeaf = true;
  strict.UsePeerCAWhitelist = true;
  strict.PeerCAWhitelistPath = File("root.pem", nettest::ChainPEM({root_.Cert}));
  Serve(strict);
  auto plain = Client(nettest::PlainConfig());
  ASSERT_TRUE(plain);
  // The client's leaf has no signed-certificate extension: the server ends the handshake.
  EXPECT_TRUE(Call((*plain)->DialUnverifiedIDOption()));

  server_->Stop();
  // The same client options against a server without the strict settings: success here shows that
  // the refusal came from the server's configuration.
  Serve(nettest::PlainConfig());
  EXPECT_FALSE(Call((*plain)->DialUnverifiedIDOption()));
}

TEST(ExtensionMapTest, NearestRootWinsAndHandlerErrorsAreWrapped) {
  auto root = nettest::NewCA();
  auto ca = nettest::NewCA(&root);
  auto leaf = nettest::NewIdentity(ca);
  auto chain = leaf.Chain();
  auto m = NewExtensionsMap(chain);
  // Every CA here carries the identity-version extension; the root's copy is kept.
  auto it = m.Entries().find(std::string(extensions::IdentityVersionExtID));
  ASSERT_NE(it, m.Entries().end());
  // NewCA adds this extension through the template's extra extensions, which are expected last in
  // the finished certificate, so back() picks the root's copy.
  const auto& root_exts = root.Cert.Extensions();
  EXPECT_EQ(it->second, root_exts.back());

  std::vector<std::string> calls;
  extensions::HandlerFuncMap handlers;
  // Handlers under one ID run in order until one returns an error. The third is there to show that
  // it is not reached: calls ends as first, second.
  handlers[std::string(extensions::IdentityVersionExtID)] = {
      [&](const crypto::Extension&, extensions::Chains) -> Error {
        calls.push_back("first");
        return {};
      },
      [&](const crypto::Extension&, extensions::Chains) -> Error {
        calls.push_back("second");
        return Error::Msg("refused");
      },
      [&](const crypto::Extension&, extensions::Chains) -> Error {
        calls.push_back("third");
        return {};
      }};
  std::vector<std::vector<crypto::Certificate>> chains = {chain};
  Error err = m.HandleExtensions(handlers, chains);
  EXPECT_EQ(err.String(), "tlsopts error: refused");
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
}

TEST(VerificationFuncsTest, NullChecksAreDroppedAndOrderKept) {
  VerificationFuncs v;
  std::vector<int> ran;
  // Makes a check that records its number. It captures n by value, because the parameter is gone
  // once mark returns, and ran by reference, because all checks write to the same list.
  auto mark = [&](int n) -> PeerCertVerificationFunc {
    return [&ran, n](const std::vector<std::vector<uint8_t>>&,
                     const std::vector<std::vector<crypto::Certificate>>&) -> Error {
      ran.push_back(n);
      return {};
    };
  };
  v.ClientAdd({mark(1), nullptr, mark(2)});
  v.ServerAdd({nullptr});
  // Add goes to both sides: the client list becomes 1, 2, 3 and the server list just 3, with the
  // nulls left out.
  v.Add({mark(3), nullptr});
  ASSERT_EQ(v.Client().size(), 3u);
  ASSERT_EQ(v.Server().size(), 1u);
  // Empty arguments are enough, since the checks made by mark ignore them.
  for (const auto& f : v.Client()) f({}, {});
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace moxel::tlsopts
