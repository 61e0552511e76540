// Our gRPC framing against an implementation we did not write: Python's grpcio.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "rpc/client.h"
#include "rpc/server.h"
#include "rpc/test_certs.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace moxel::rpc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Debian's interpreter, which has python3-grpcio; a python3 earlier on PATH may not.
const std::string kPython = "/usr/bin/python3";

// A child process whose standard input and output are pipes; the test fails when it cannot
// start.
std::unique_ptr<moxel::testing::Child> Spawn(const std::vector<std::string>& argv) {
  auto c = std::make_unique<moxel::testing::Child>();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one. The caller gets the child even after a failed start.
  EXPECT_TRUE(c->Start(argv)) << argv[0];
  return c;
}

// Sets up mutual TLS between the two implementations: one CA signs both leaves, a_ for the Python
// side, which reads its files from the temporary directory, and b_ for ours, which stays in
// memory.
class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testing::MakeCA();
    a_ = testing::MakeLeaf(ca_);
    b_ = testing::MakeLeaf(ca_);
    Write("ca.pem", ca_.CertPEM());
    // The leaf comes first and its issuer after it, as TLS expects; the tests compare seen_ with
    // the same order.
    Write("py-chain.pem", a_.CertPEM() + ca_.CertPEM());
    Write("py-key.pem", a_.KeyPEM());
    // MOXEL_SOURCE_DIR must be set to the root of the source tree before these tests run.
    script_ = std::string(std::getenv("MOXEL_SOURCE_DIR")) + "/tests/rpc/interop.py";
  }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }

  // Serves both roles: the client test dials with these credentials and the server tests listen
  // with them.
  std::shared_ptr<TransportCredentials> OurCreds() {
    TLSConfig cfg;
    cfg.certificate_chain = {b_.der, ca_.der};
    cfg.private_key = b_.key;
    cfg.require_client_cert = true;
    // Accepts the peer and records the chain it sent, so a test can compare the certificates byte
    // by byte. It writes to the fixture, and a later handshake replaces what an earlier one left.
    cfg.verify_peer = [this](const RawCerts& raw) {
      seen_ = raw;
      return Error();
    };
    return *NewTLS(cfg);
  }

  moxel::testing::TempDir tmp_{"moxel-interop"};
  fs::path dir_ = tmp_.path();
  std::string script_;
  testing::TestCert ca_, a_, b_;
  RawCerts seen_;
};

TEST_F(InteropTest, OurClientCallsGrpcioServer) {
  auto py =
      Spawn({kPython, script_, "server", Path("ca.pem"), Path("py-chain.pem"), Path("py-key.pem")});
  // The script's first line is the port it listens on, so reading it also waits until there is
  // something to dial.
  std::string port = py->ReadLine();
  ASSERT_FALSE(port.empty());

  // One limit of 20 seconds covers the dial and all three calls, and it is also the deadline that
  // the server is expected to report.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  auto cc = DialContext(ctx, "127.0.0.1:" + port,
                        {WithTransportCredentials(OurCreds()), FailOnNonTempDialError(true)});
  ASSERT_TRUE(cc) << cc.error().String();
  EXPECT_EQ(seen_, (RawCerts{a_.der, ca_.der}));

  // The explicit length keeps the bytes after the NUL, which a plain literal would lose. The six
  // bytes come back reversed, and the 11 characters of "|deadline|1" make the 17 compared below.
  auto resp = (*cc)->Invoke(ctx, "/interop.Echo/Echo", std::string("gnip\0x", 6));
  ASSERT_TRUE(resp) << resp.error().String();
  // Reversed request, the deadline arrived as grpc-timeout, and our chain reached the server.
  EXPECT_EQ(*resp, std::string("x\0ping|deadline|1", 17));

  // A failure has to arrive with both its code and its message, and the request text in the
  // message shows that the handler ran.
  auto bad = (*cc)->Invoke(ctx, "/interop.Echo/Fail", "abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(CodeOf(bad.error()), Code::kPermissionDenied);
  EXPECT_EQ(bad.error().String(),
            "rpc error: code = PermissionDenied desc = token already used: abc");

  auto missing = (*cc)->Invoke(ctx, "/interop.Echo/Missing", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), Code::kUnimplemented) << missing.error().String();
  cancel();
  (*cc)->Close();
  // A nonzero exit fails the test even when the replies looked right.
  EXPECT_EQ(py->Wait(), 0);
}

TEST_F(InteropTest, GrpcioClientCallsOurServer) {
  Server server(OurCreds());
  server.RegisterUnary("/interop.Echo/Echo",
                       [](const Call& call, std::string_view req) -> Result<std::string> {
                         std::string out(req.rbegin(), req.rend());
                         // The context has a deadline here when the Python client's timeout
                         // crossed the wire.
                         out += call.ctx.Deadline() ? "|deadline" : "|none";
                         return out;
                       });
  server.RegisterUnary(
      "/interop.Echo/Fail", [](const Call&, std::string_view req) -> Result<std::string> {
        // The literal percent sign is deliberate: gRPC percent-encodes status messages, so it
        // travels as %25 and must reach the client as a single % again.
        return Fail(StatusError(Code::kPermissionDenied, Format("token %s: 100%% used", req)));
      });
  auto lis = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(lis);
  // The address has to be read before the listener is moved into the server.
  std::string addr = (*lis)->Addr();
  server.Start(std::move(*lis));

  auto py = Spawn(
      {kPython, script_, "client", addr, Path("ca.pem"), Path("py-chain.pem"), Path("py-key.pem")});
  std::string echoed = py->ReadLine();
  std::string failed = py->ReadLine();
  EXPECT_EQ(py->Wait(), 0);
  server.Stop();
  std::string want;
  // The reply is compared in hex, two digits a byte, so "gnip" gives 676e6970. The cast keeps a
  // char with its high bit set from widening to a negative number.
  for (char c : std::string("gnip|deadline")) want += Format("%02x", static_cast<uint8_t>(c));
  EXPECT_EQ(echoed, want);
  EXPECT_EQ(failed, "PERMISSION_DENIED token abc: 100% used");
  EXPECT_EQ(seen_, (RawCerts{a_.der, ca_.der}));
}

// The calls of one connection run side by side: a quick call is answered while a slow one on
// the same connection is still at work.
TEST_F(InteropTest, QuickCallOvertakesASlowOne) {
  Server server(OurCreds());
  std::mutex mu;
  std::condition_variable cv;
  bool quick_done = false;
  server.RegisterUnary("/interop.Echo/Stall",
                       [&](const Call&, std::string_view) -> Result<std::string> {
                         // Holds until the quick call has been answered.
                         std::unique_lock lock(mu);
                         // Waiting releases the mutex, so the quick handler can take it, and the
                         // predicate also covers a quick call that came first. If calls ran one
                         // after another, this would time out after 20 seconds and answer "never
                         // overtaken" instead of hanging.
                         bool overtaken = cv.wait_for(lock, 20s, [&] { return quick_done; });
                         return std::string(overtaken ? "overtaken" : "never overtaken");
                       });
  server.RegisterUnary("/interop.Echo/Echo",
                       [&](const Call&, std::string_view req) -> Result<std::string> {
                         // The flag changes under the mutex, so the stalled handler cannot miss
                         // the change between its check and its sleep.
                         std::lock_guard lock(mu);
                         quick_done = true;
                         cv.notify_all();
                         return std::string(req);
                       });
  auto lis = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(lis);
  std::string addr = (*lis)->Addr();
  server.Start(std::move(*lis));

  auto py = Spawn({kPython, script_, "overtake", addr, Path("ca.pem"), Path("py-chain.pem"),
                   Path("py-key.pem")});
  // The order of the lines matters too: the quick answer must be printed before the stalled one.
  EXPECT_EQ(py->ReadLine(), "quick");
  EXPECT_EQ(py->ReadLine(), "overtaken");
  EXPECT_EQ(py->Wait(), 0);
  // Stops the server while the mutex, condition variable and flag that the handlers hold by
  // reference still exist.
  server.Stop();
}

}  // namespace
}  // namespace moxel::rpc
