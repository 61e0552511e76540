/*
 * Exercises CertClientConfig::Sign over loopback TLS against an in-process server. The handler
 * records the raw request in seen_ and returns answer_, so a test sets answer_ first, calls Sign,
 * and then inspects the returned chain or error and, where it matters, the recorded bytes. Two
 * tests never use the handler's reply: one points the client at an address where nothing listens,
 * the other cancels the context beforehand.
 */
#include <gtest/gtest.h>

#include "certificate.pb.h"
#include "rpc/server.h"
#include "signing/client.h"
#include "tlsopts/test_pki.h"

namespace moxel::signing {
namespace {

using namespace std::chrono_literals;

// A signing service stand-in whose answer the test chooses.
class SigningClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_shared<identity::FullIdentity>(nettest::NewNode());
    client_ = nettest::NewNode();
    auto opts = tlsopts::NewOptions(service_, nettest::PlainConfig());
    ASSERT_TRUE(opts);
    auto creds = (*opts)->ServerOption();
    ASSERT_TRUE(creds);
    server_ = std::make_unique<rpc::Server>(*creds);
    server_->RegisterUnary(std::string(kSignMethod),
                           [this](const rpc::Call&, std::string_view req) -> Result<std::string> {
                             seen_ = std::string(req);
                             return answer_;
                           });
    auto lis = rpc::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(lis);
    // Read before the listener is moved into the server; port 0 above means the system chose the
    // port.
    cfg_.Address = (*lis)->Addr();
    cfg_.TLS = nettest::PlainConfig();
    server_->Start(std::move(*lis));
  }
  void TearDown() override { server_->Stop(); }

  std::shared_ptr<identity::FullIdentity> service_;
  identity::FullIdentity client_;
  std::unique_ptr<rpc::Server> server_;
  CertClientConfig cfg_;
  // Written by the handler during a call and read by tests after Sign has returned.
  std::string seen_;
  // An empty string parses as a response with no certificates, and a test can assign an error
  // instead.
  Result<std::string> answer_ = std::string();
};

TEST_F(SigningClientTest, SendsTokenAndTimeAndReturnsTheChain) {
  node::SigningResponse resp;
  resp.add_chain("first");
  // The explicit length of 7 keeps the leading zero byte, at which a plain C string would end. It
  // shows that chain entries are passed on as raw bytes.
  resp.add_chain(std::string("\0second", 7));
  answer_ = resp.SerializeAsString();
  auto chain = cfg_.Sign(Context::Background(), client_, "tok en");
  ASSERT_TRUE(chain) << chain.error().String();
  EXPECT_EQ(*chain, (std::vector<std::vector<uint8_t>>{{'f', 'i', 'r', 's', 't'},
                                                       {0, 's', 'e', 'c', 'o', 'n', 'd'}}));
  node::SigningRequest req;
  ASSERT_TRUE(req.ParseFromString(seen_));
  EXPECT_EQ(req.auth_token(), "tok en");
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Allows a minute between sending and checking.
  EXPECT_NEAR(static_cast<double>(req.timestamp()), static_cast<double>(now), 60);
}

TEST_F(SigningClientTest, EmptyTokenIsNotSentAndEmptyChainIsNoError) {
  auto chain = cfg_.Sign(Context::Background(), client_, "");
  ASSERT_TRUE(chain) << chain.error().String();
  EXPECT_TRUE(chain->empty());
  // Only field 2 (the timestamp, a varint) is on the wire.
  ASSERT_FALSE(seen_.empty());
  // A protobuf tag is the field number shifted left by three bits plus the wire type: 2 * 8 + 0 =
  // 16, or 0x10. As the first byte, it shows that no token field precedes it.
  EXPECT_EQ(static_cast<uint8_t>(seen_[0]), 0x10);
}

TEST_F(SigningClientTest, ServiceStatusComesBackUnchanged) {
  // The handler returns this error as its result, so code and message must survive the trip over
  // the network.
  answer_ = Fail(
      rpc::StatusError(rpc::Code::kPermissionDenied, "authorization token has already been used"));
  auto chain = cfg_.Sign(Context::Background(), client_, "t");
  ASSERT_FALSE(chain);
  EXPECT_EQ(rpc::CodeOf(chain.error()), rpc::Code::kPermissionDenied);
  EXPECT_EQ(chain.error().String(),
            "rpc error: code = PermissionDenied desc = authorization token has already been used");
}

TEST_F(SigningClientTest, UnreachableServiceIsATransportError) {
  cfg_.Address = "127.0.0.1:1";
  auto chain = cfg_.Sign(Context::Background(), client_, "t");
  ASSERT_FALSE(chain);
  EXPECT_TRUE(chain.error().String().starts_with("transport error: ")) << chain.error().String();
}

TEST_F(SigningClientTest, CancelledCallGivesTheCancellation) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto chain = cfg_.Sign(ctx, client_, "t");
  ASSERT_FALSE(chain);
  // The context's own error, without the "rpc error" wrapping that a status from the service gets.
  EXPECT_EQ(chain.error().String(), "context canceled");
}

}  // namespace
}  // namespace moxel::signing
