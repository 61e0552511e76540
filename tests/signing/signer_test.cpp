// The signing service's handler called directly, without a server in front of it.
#include "tools/identity-signer/signer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "certificate.pb.h"
#include "certs/create.h"
#include "certs/template.h"
#include "identity/config.h"
#include "rpc/status.h"
#include "storage/kvfile/client.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tlsopts/test_pki.h"

namespace moxel::signer {
namespace {

namespace fs = std::filesystem;

// Holds an authority that accepts the single token "t1" and a ready-made request carrying it.
// Tests vary only the context of the call, so differing results come from the context or from the
// token's use so far.
class SignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto used = storage::kvfile::New((dir_ / "tokens.db").string(), "tokens");
    ASSERT_TRUE(used) << used.error().String();
    root_ = nettest::NewCA();
    // The store of used tokens is moved in, so the authority owns it from here on.
    authority_ = std::make_unique<Authority>(root_, std::set<std::string>{"t1"}, std::move(*used),
                                             log::Logger());
    auto caller = nettest::NewNode();
    caller_ = caller;
    auto tls = std::make_shared<rpc::TLSInfo>();
    // Stands in for a TLS handshake. The request holds just a token, so the certificate to be
    // signed can only come from this peer chain.
    tls->peer_certificates = caller.RawChain();
    auth_ = tls;
    node::SigningRequest req;
    req.set_auth_token("t1");
    request_ = req.SerializeAsString();
  }
  // Destroys the authority, and the token store with it, before the temporary directory is
  // removed.
  void TearDown() override { authority_.reset(); }

  Result<std::string> Sign(const Context& ctx) {
    return authority_->Sign(rpc::Call{ctx, "/node.Certificates/Sign", "127.0.0.1:1", auth_},
                            request_);
  }

  moxel::testing::TempDir tmp_{"moxel-signer"};
  // Initialized from tmp_, which therefore has to be declared before it.
  fs::path dir_ = tmp_.path();
  identity::FullCertificateAuthority root_;
  identity::FullIdentity caller_;
  std::unique_ptr<Authority> authority_;
  std::shared_ptr<const rpc::AuthInfo> auth_;
  std::string request_;
};

// A caller that has given up never sees the certificate, so its token stays unspent.
TEST_F(SignerTest, TokenIsSpentOnlyForACallerStillWaiting) {
  // All four calls use the same token: cancelled, expired, granted, then refused as used. The
  // order matters, because the third call can succeed only if the first two left the token
  // unspent.
  auto [gone, cancel] = WithCancel(Context::Background());
  cancel();
  auto refused = Sign(gone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(rpc::CodeOf(refused.error()), rpc::Code::kCanceled) << refused.error().String();

  auto [late, done] = WithTimeout(Context::Background(), std::chrono::nanoseconds(1));
  // Waits until the one-nanosecond deadline has been noticed, so that Sign is certain to start
  // with an expired context.
  while (!late.Err()) {
  }
  refused = Sign(late);
  done();
  ASSERT_FALSE(refused);
  EXPECT_EQ(rpc::CodeOf(refused.error()), rpc::Code::kDeadlineExceeded) << refused.error().String();

  auto granted = Sign(Context::Background());
  ASSERT_TRUE(granted) << granted.error().String();
  node::SigningResponse resp;
  ASSERT_TRUE(resp.ParseFromString(*granted));
  // The caller's newly signed CA, followed by the root.
  EXPECT_EQ(resp.chain_size(), 2);

  auto again = Sign(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(rpc::CodeOf(again.error()), rpc::Code::kPermissionDenied);
  EXPECT_NE(again.error().String().find("already been used"), std::string::npos);
}

// The caller's CA comes back exactly as the general certificate builder would make it from the
// CA's own fields (only the issuer and signature change), signed by the root.
TEST_F(SignerTest, SignedCAKeepsEveryFieldOfTheCaller) {
  auto granted = Sign(Context::Background());
  ASSERT_TRUE(granted) << granted.error().String();
  node::SigningResponse resp;
  ASSERT_TRUE(resp.ParseFromString(*granted));
  ASSERT_EQ(resp.chain_size(), 2);
  const std::string& der = resp.chain(0);
  auto signed_ca =
      crypto::Certificate::Parse({reinterpret_cast<const uint8_t*>(der.data()), der.size()});
  ASSERT_TRUE(signed_ca) << signed_ca.error().String();
  // Builds the same certificate independently of the handler, to serve as the reference.
  auto expected = certs::CreateCertificate(caller_.CA.Key(), root_.Key,
                                           certs::TemplateFromCertificate(caller_.CA), root_.Cert);
  ASSERT_TRUE(expected) << expected.error().String();
  auto hex = [](std::span<const uint8_t> b) { return Format("%x", b); };
  // Compares just the signed portion, since ECDSA signatures normally differ each time even over
  // equal content. The signature is verified separately below, where false means no error.
  EXPECT_EQ(hex(signed_ca->RawTBSCertificate()), hex(expected->RawTBSCertificate()));
  EXPECT_EQ(signed_ca->SignatureAlgorithm(), "1.2.840.10045.4.3.2");
  EXPECT_FALSE(signed_ca->CheckSignatureFrom(root_.Cert));
  EXPECT_EQ(hex(signed_ca->RawIssuer()), hex(root_.Cert.RawSubject()));
  EXPECT_EQ(resp.chain(1), std::string(root_.Cert.Raw().begin(), root_.Cert.Raw().end()));
}

// A stop waits for the answers already prepared, however long the server takes to send them,
// and refuses calls that come after it began; a prepared answer still spends its token.
TEST_F(SignerTest, DrainWaitsForPreparedAnswersAndRefusesNewCalls) {
  authority_->SetTokens({"t1", "t2"});
  rpc::Call call{Context::Background(), "/node.Certificates/Sign", "127.0.0.1:1", auth_};
  auto prepared = authority_->Prepare(call, request_);
  ASSERT_TRUE(prepared) << prepared.error().String();

  std::atomic<bool> drained{false};
  std::thread stopper([&] { drained = authority_->Drain(std::chrono::minutes(1)); });
  // Until the drain has begun, an unknown token is refused as such; then every call is.
  node::SigningRequest unknown;
  unknown.set_auth_token("t3");
  Result<std::string> late;
  moxel::testing::WaitUntil(
      [&] {
        late = authority_->Sign(call, unknown.SerializeAsString());
        return late || rpc::CodeOf(late.error()) != rpc::Code::kPermissionDenied;
      },
      std::chrono::minutes(1), std::chrono::milliseconds(0));
  ASSERT_FALSE(late);
  EXPECT_EQ(rpc::CodeOf(late.error()), rpc::Code::kUnavailable) << late.error().String();
  node::SigningRequest listed;
  listed.set_auth_token("t2");
  auto refused = authority_->Sign(call, listed.SerializeAsString());
  ASSERT_FALSE(refused);
  EXPECT_EQ(rpc::CodeOf(refused.error()), rpc::Code::kUnavailable);
  EXPECT_FALSE(drained);

  EXPECT_FALSE(prepared->commit());
  prepared = Fail(Error::Msg("answer sent"));  // the server lets go of the answer
  stopper.join();
  EXPECT_TRUE(drained);
  EXPECT_TRUE(authority_->Drain(std::chrono::milliseconds(0)));
}

// A setup cut short (no root key yet) is simply done again; a finished one is never replaced.
TEST(SetupTest, RedoesAnInterruptedSetupButKeepsAFinishedOne) {
  moxel::testing::TempDir tmp("moxel-setup");
  const fs::path dir = tmp.path();
  std::ofstream(dir / "root.cert") << "left by an interrupted setup";
  ASSERT_FALSE(signer::Setup(dir.string()));
  Layout files(dir.string());
  auto root = identity::FullCAConfig{files.root_cert, files.root_key}.Load();
  ASSERT_TRUE(root) << root.error().String();
  EXPECT_TRUE((identity::Config{files.ident_cert, files.ident_key}.Load()));

  Error again = signer::Setup(dir.string());
  EXPECT_EQ(again.String(), dir.string() + " already holds a signing authority");
  auto kept = identity::FullCAConfig{files.root_cert, files.root_key}.Load();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ID, root->ID);
}

}  // namespace
}  // namespace moxel::signer
