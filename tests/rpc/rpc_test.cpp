#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "rpc/client.h"
#include "rpc/server.h"
#include "rpc/test_certs.h"
#include "rpc/wire.h"
#include "support/net.h"
#include "support/wait.h"

namespace moxel::rpc {
namespace {

using namespace std::chrono_literals;
using testing::MakeCA;
using testing::MakeLeaf;
using testing::TestCert;

class RPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = MakeCA();
    server_leaf_ = MakeLeaf(ca_);
    client_leaf_ = MakeLeaf(ca_);
  }
  void TearDown() override {
    // server_ is declared before mu_, waited_cv_ and waited_, so it would be destroyed after them;
    // stopping it here lets a running Wait handler finish while they still exist.
    // ServerStopEndsOpenConnections has already stopped it by this point, so Stop has to accept a
    // second call.
    if (server_) server_->Stop();
  }

  // Starts a TLS server that requires a client certificate and records what it was shown.
  void StartServer(PeerCheck check = nullptr) {
    TLSConfig cfg;
    cfg.certificate_chain = {server_leaf_.der, ca_.der};
    cfg.private_key = server_leaf_.key;
    cfg.require_client_cert = true;
    // The chain is stored before the check runs, so a refused chain is recorded too. With no check
    // given, the empty Error accepts the peer.
    cfg.verify_peer = [this, check](const RawCerts& raw) -> Error {
      server_saw_ = raw;
      return check ? check(raw) : Error();
    };
    auto creds = NewTLS(cfg);
    ASSERT_TRUE(creds) << creds.error().String();
    server_ = std::make_unique<Server>(*creds);
    server_->RegisterUnary("/test.Echo/Echo",
                           [](const Call& call, std::string_view req) -> Result<std::string> {
                             // The cast gives null when the connection has no TLS info, and the
                             // answer then ends in "|0". A client that sends its leaf and the CA
                             // gets "|2", so "hello" comes back as "hello|2".
                             auto tls = std::dynamic_pointer_cast<const TLSInfo>(call.auth);
                             return Format("%s|%d", req, tls ? tls->peer_certificates.size() : 0);
                           });
    server_->RegisterUnary(
        "/test.Echo/Fail", [](const Call&, std::string_view req) -> Result<std::string> {
          // A plain Error carries no status code and reaches the caller as Unknown, while a
          // StatusError keeps its own code. The newline and the percent sign in the text below
          // exercise the escaping of status messages.
          if (req == "plain") return Fail(Error::Msg("disk on fire"));
          return Fail(StatusError(Code::kPermissionDenied, "token already used\n100% sure"));
        });
    server_->RegisterUnary("/test.Echo/Stall",
                           [](const Call&, std::string_view) -> Result<std::string> {
                             // Stalls past the caller's deadline whatever the server's own
                             // context says, so the answer can never beat the caller's limit.
                             // Stopping the server waits for it; keep the stall short.
                             std::this_thread::sleep_for(600ms);
                             return std::string("late");
                           });
    server_->RegisterUnary("/test.Echo/Wait",
                           [this](const Call& call, std::string_view) -> Result<std::string> {
                             // Waits for the call's context, and records how it ended.
                             call.ctx.Wait(10s);
                             std::lock_guard lock(mu_);
                             // A context that outlasts the ten seconds has no error. The text "not
                             // ended" keeps waited_ non-empty even then, so Waited cannot block
                             // forever on a handler that has finished.
                             waited_ = call.ctx.Err() ? call.ctx.Err().String() : "not ended";
                             waited_cv_.notify_all();
                             return std::string("waited");
                           });
    auto lis = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(lis);
    // Port 0 lets the system choose, so the real address must be read here, before the listener is
    // moved into the server.
    addr_ = (*lis)->Addr();
    server_->Start(std::move(*lis));
  }

  // How the last Wait call's context ended, once its handler has returned.
  std::string Waited() {
    std::unique_lock lock(mu_);
    // The predicate covers a handler that finished before this wait began, whose notification
    // would otherwise be missed.
    waited_cv_.wait(lock, [this] { return !waited_.empty(); });
    // Emptying waited_ makes the next Waited call wait for the next Wait handler instead of
    // returning the old outcome.
    return std::exchange(waited_, "");
  }

  std::shared_ptr<TransportCredentials> ClientCreds(PeerCheck check = nullptr) {
    TLSConfig cfg;
    cfg.certificate_chain = {client_leaf_.der, ca_.der};
    cfg.private_key = client_leaf_.key;
    cfg.verify_peer = [this, check](const RawCerts& raw) -> Error {
      client_saw_ = raw;
      return check ? check(raw) : Error();
    };
    auto creds = NewTLS(cfg);
    // ASSERT_TRUE works only in functions returning void, hence EXPECT_TRUE here.
    EXPECT_TRUE(creds) << creds.error().String();
    return *creds;
  }

  Result<std::unique_ptr<ClientConn>> Dial(std::shared_ptr<TransportCredentials> creds,
                                           Context::Clock::duration timeout = 10s) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    auto cc =
        DialContext(ctx, addr_, {WithTransportCredentials(creds), FailOnNonTempDialError(true)});
    // The context bounds the dial alone. The connection returned must go on working after this
    // cancel, as the calls made on it in the tests show.
    cancel();
    return cc;
  }

  TestCert ca_, server_leaf_, client_leaf_;
  std::unique_ptr<Server> server_;
  std::string addr_;
  RawCerts server_saw_, client_saw_;
  std::mutex mu_;
  std::condition_variable waited_cv_;
  std::string waited_;
};

TEST_F(RPCTest, UnaryCallWithMutualChains) {
  StartServer();
  auto cc = Dial(ClientCreds());
  ASSERT_TRUE(cc) << cc.error().String();
  // Both sides were shown the other's whole chain, exactly as sent.
  EXPECT_EQ(client_saw_, (RawCerts{server_leaf_.der, ca_.der}));
  EXPECT_EQ(server_saw_, (RawCerts{client_leaf_.der, ca_.der}));
  auto tls = std::dynamic_pointer_cast<const TLSInfo>((*cc)->PeerAuth());
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->negotiated_protocol, "h2");
  EXPECT_EQ(tls->version, "TLSv1.2");

  // The empty request checks that a message of no bytes is still answered, with "|2". The
  // 300000-byte one exceeds HTTP/2's default 16384-byte frame and 65535-byte flow-control window,
  // so at those defaults it needs 19 DATA frames and window updates each way.
  for (std::string req : {std::string("hello"), std::string(), std::string(300000, 'x')}) {
    auto resp = (*cc)->Invoke(Context::Background(), "/test.Echo/Echo", req);
    ASSERT_TRUE(resp) << resp.error().String();
    EXPECT_EQ(*resp, req + "|2");
  }
}

TEST_F(RPCTest, StatusesReachTheCaller) {
  StartServer();
  auto cc = Dial(ClientCreds());
  ASSERT_TRUE(cc) << cc.error().String();
  struct Case {
    std::string method, request;
    Code code;
    std::string text;
  } cases[] = {
      {"/test.Echo/Fail", "status", Code::kPermissionDenied,
       // What the server sent reaches the operator with its control characters escaped.
       "rpc error: code = PermissionDenied desc = token already used\\n100% sure"},
      {"/test.Echo/Fail", "plain", Code::kUnknown, "rpc error: code = Unknown desc = disk on fire"},
      {"/test.Echo/Nope", "", Code::kUnimplemented,
       "rpc error: code = Unimplemented desc = unknown method /test.Echo/Nope"},
  };
  // The cases share one connection, so a failure that damaged it would also show in the next case.
  for (const auto& c : cases) {
    auto resp = (*cc)->Invoke(Context::Background(), c.method, c.request);
    ASSERT_FALSE(resp) << c.method;
    EXPECT_EQ(CodeOf(resp.error()), c.code) << c.method;
    EXPECT_EQ(resp.error().String(), c.text);
  }
  // The connection is still good after failed calls.
  EXPECT_TRUE((*cc)->Invoke(Context::Background(), "/test.Echo/Echo", "x"));
}

TEST_F(RPCTest, ClientCheckFailureEndsDialAtOnceWithItsError) {
  StartServer();
  std::atomic<int> handshakes{0};
  auto creds = ClientCreds([&](const RawCerts&) {
    handshakes++;
    return Error::Msg("peer ID did not match requested ID");
  });
  // A retried dial would end at the deadline with a deadline error instead.
  auto cc = Dial(creds, 30s);
  ASSERT_FALSE(cc);
  EXPECT_EQ(cc.error().String(), "peer ID did not match requested ID");
  // This is the property that makes FailOnNonTempDialError give up, so an error from a peer check
  // must not count as temporary.
  EXPECT_FALSE(cc.error().Temporary());
  EXPECT_EQ(handshakes, 1);
}

TEST_F(RPCTest, ServerCheckFailureRefusesTheClient) {
  StartServer([](const RawCerts&) { return Error::Msg("not on the list"); });
  auto cc = Dial(ClientCreds(), 30s);
  ASSERT_FALSE(cc);
  // The dial must end through the failed handshake, well before its 30 seconds. Only the "tls: "
  // prefix is looked for, not the server's own reason.
  EXPECT_FALSE(IsContextError(cc.error())) << cc.error().String();
  EXPECT_NE(cc.error().String().find("tls: "), std::string::npos) << cc.error().String();
}

TEST_F(RPCTest, SilentServerFailsAtTheDialDeadline) {
  auto lis = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(lis);
  addr_ = (*lis)->Addr();
  // Keeps the accepted connection open and silent until the test ends. Dropping it would close the
  // socket, and the dial would see that instead of its deadline.
  std::unique_ptr<Conn> held;
  std::thread t([&] {
    auto c = (*lis)->Accept();
    if (c) held = std::move(*c);
  });
  auto cc = Dial(ClientCreds(), 300ms);
  // Joined before the assertion, since an early return with the thread still joinable would
  // terminate the program.
  t.join();
  ASSERT_FALSE(cc);
  EXPECT_TRUE(Is(cc.error(), ErrDeadlineExceeded)) << cc.error().String();
}

TEST_F(RPCTest, RefusedConnectionIsNotRetried) {
  auto lis = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(lis);
  addr_ = (*lis)->Addr();
  // Freeing the listener leaves an address where nothing listens. The address had to be copied
  // first.
  lis->reset();
  auto cc = Dial(ClientCreds(), 30s);
  ASSERT_FALSE(cc);
  EXPECT_NE(cc.error().String().find("connection refused"), std::string::npos)
      << cc.error().String();
}

// A port out of range is refused, for dialing and for listening alike, and never taken modulo
// 65536 (99999 would otherwise reach port 34463).
TEST(AddressTest, PortOutOfRangeIsRefused) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  // 65536 is the first value past the range and would wrap to 0; 1000000 would wrap to 16960.
  for (const char* address : {"127.0.0.1:99999", "127.0.0.1:65536", "[::1]:1000000"}) {
    auto dialed = DialTCP(ctx, address);
    ASSERT_FALSE(dialed) << address;
    EXPECT_NE(dialed.error().String().find(std::string("address ") + address + ": invalid port"),
              std::string::npos)
        << dialed.error().String();
    EXPECT_FALSE(Listener::Listen(address)) << address;
  }
  cancel();
}

// IPv6 hosts are taken in brackets and bare alike, for listening and for dialing.
TEST(AddressTest, IPv6LoopbackInBracketsAndBare) {
  if (!moxel::testing::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) here";
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  // In the bare form the last colon separates the port, so "::1:0" is host ::1 with port 0.
  for (const char* address : {"[::1]:0", "::1:0"}) {
    auto lis = Listener::Listen(address);
    ASSERT_TRUE(lis) << address << ": " << lis.error().String();
    std::string bound = (*lis)->Addr();
    ASSERT_TRUE(bound.starts_with("[::1]:")) << bound;
    // The second form drops both brackets: "[::1]:5000" becomes "::1]:5000" and, with index 3
    // erased, "::1:5000".
    for (std::string dial : {bound, bound.substr(1).erase(3, 1)}) {
      auto conn = DialTCP(ctx, dial);
      ASSERT_TRUE(conn) << dial << ": " << conn.error().String();
      // The remote address is reported in brackets whichever form was dialed.
      EXPECT_EQ((*conn)->RemoteAddr(), bound) << dial;
    }
  }
  cancel();
}

TEST_F(RPCTest, CallDeadlineAndCancellationResetOnlyTheStream) {
  StartServer();
  auto cc = Dial(ClientCreds());
  ASSERT_TRUE(cc) << cc.error().String();
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    auto resp = (*cc)->Invoke(ctx, "/test.Echo/Stall", "");
    cancel();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded)) << resp.error().String();
  }
  // A call that the caller cancels 100 ms in.
  auto cancelled_call = [&](const char* method) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Invoke blocks the calling thread, so the cancel comes from another one. It is joined before
    // the lambda returns because it refers to the local cancel.
    std::thread t([&] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto resp = (*cc)->Invoke(ctx, method, "");
    t.join();
    return resp;
  };
  {
    auto resp = cancelled_call("/test.Echo/Stall");
    ASSERT_FALSE(resp);
    // The caller gets the context's own error, without the "rpc error" prefix of a status.
    EXPECT_EQ(resp.error().String(), "context canceled");
  }
  // The client's reset reaches the handler as its context's end, well before the handler's own
  // ten seconds. With a deadline, the handler's context ends by the deadline sent or by the
  // client's reset at that same moment, whichever comes first.
  {
    ASSERT_FALSE(cancelled_call("/test.Echo/Wait"));
    EXPECT_EQ(Waited(), "context canceled");
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    auto resp = (*cc)->Invoke(ctx, "/test.Echo/Wait", "");
    cancel();
    ASSERT_FALSE(resp);
    EXPECT_NE(Waited(), "not ended");
  }
  // The connection serves the next call.
  auto resp = (*cc)->Invoke(Context::Background(), "/test.Echo/Echo", "again");
  ASSERT_TRUE(resp) << resp.error().String();
  EXPECT_EQ(*resp, "again|2");
}

TEST_F(RPCTest, ServerStopEndsOpenConnections) {
  StartServer();
  auto cc = Dial(ClientCreds());
  ASSERT_TRUE(cc);
  server_->Stop();
  // This call has no deadline, so it must fail because the connection ended; otherwise it would
  // hang.
  auto resp = (*cc)->Invoke(Context::Background(), "/test.Echo/Echo", "x");
  ASSERT_FALSE(resp);
  EXPECT_EQ(CodeOf(resp.error()), Code::kUnavailable) << resp.error().String();
}

// A context cancelled just as a handshake ends: the interrupt it triggers must never reach a
// connection that the handshake's caller has already freed. Many rounds with the cancel landing
// at varying moments; AddressSanitizer and ThreadSanitizer runs see any late touch.
TEST_F(RPCTest, CancellingAsTheHandshakeEndsTouchesNoFreedConnection) {
  auto lis = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(lis);
  TLSConfig scfg;
  scfg.certificate_chain = {server_leaf_.der, ca_.der};
  scfg.private_key = server_leaf_.key;
  scfg.require_client_cert = true;
  auto server_creds = NewTLS(scfg);
  ASSERT_TRUE(server_creds);
  auto client_creds = ClientCreds();
  constexpr int kRounds = 150;
  std::thread acceptor([&] {
    for (int i = 0; i < kRounds; i++) {
      auto c = (*lis)->Accept();
      if (!c) return;
      auto hs = (*server_creds)->ServerHandshake(Context::Background(), std::move(*c));
      if (hs) hs->conn->Close();
    }
  });
  std::string addr = (*lis)->Addr();
  for (int i = 0; i < kRounds; i++) {
    auto raw = DialTCP(Context::Background(), addr);
    ASSERT_TRUE(raw) << raw.error().String();
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> go = false;
    // The cancel lands at a point that moves through the handshake from round to round: up to
    // a millisecond after it starts, timed by the clock so that a loaded machine only shifts it.
    std::thread canceller([&go, c = cancel, delay = std::chrono::microseconds(i * 37 % 1000)] {
      while (!go) std::this_thread::yield();
      moxel::testing::BusyFor(delay);
      c();
    });
    go = true;
    auto hs = client_creds->ClientHandshake(ctx, addr, std::move(*raw));
    hs = Fail(Error::Msg("freed"));  // the connection is gone before the cancel may land
    canceller.join();
  }
  (*lis)->Close();
  acceptor.join();
}

TEST(WireTest, Timeouts) {
  // A value has at most eight digits, and the finest unit that fits is used: 99999999ns stays in
  // nanoseconds, while 100000000ns becomes 100000u. Fractions round up, so 1500ms and 1ns give
  // 1500001u, never a shorter limit than asked. Negative durations become zero. 200000s would need
  // nine digits in milliseconds, so it moves on to seconds.
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  } cases[] = {
      {0ns, "0n"},
      {-5s, "0n"},
      {1ns, "1n"},
      {99999999ns, "99999999n"},
      {100000000ns, "100000u"},
      {20s, "20000000u"},
      {1500ms + 1ns, "1500001u"},
      {200000s, "200000S"},
      {std::chrono::hours(2000000), "2000000H"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::EncodeTimeout(c.d), c.text) << c.d.count();
  EXPECT_EQ(wire::DecodeTimeout("20000000u"), std::chrono::nanoseconds(20s));
  EXPECT_EQ(wire::DecodeTimeout("5M"), std::chrono::nanoseconds(std::chrono::minutes(5)));
  // In order: nothing, no unit, an unknown unit, no digits, nine digits, and a sign.
  for (const char* bad : {"", "5", "5x", "m", "123456789S", "-1S"}) {
    EXPECT_FALSE(wire::DecodeTimeout(bad)) << bad;
  }
}

TEST(WireTest, MessagesAndFrames) {
  std::string msg = "token \"x\"\n100% used\xff";
  // The newline, the percent sign and the byte 0xff are escaped; quotes and spaces pass as they
  // are.
  EXPECT_EQ(wire::EncodeMessage(msg), "token \"x\"%0A100%25 used%FF");
  EXPECT_EQ(wire::DecodeMessage(wire::EncodeMessage(msg)), msg);
  // A percent sign without two hex digits after it is kept as text rather than refused.
  EXPECT_EQ(wire::DecodeMessage("50%"), "50%");

  EXPECT_EQ(*wire::UnframeUnary(wire::FrameMessage("abc")), "abc");
  EXPECT_EQ(*wire::UnframeUnary(wire::FrameMessage("")), "");
  std::string two = wire::FrameMessage("a") + wire::FrameMessage("b");
  std::string compressed = wire::FrameMessage("a");
  // A frame starts with a compression flag byte and a four-byte big-endian length. Setting the
  // flag marks the message as compressed, which is refused.
  compressed[0] = 1;
  // Besides the last two, these are an empty body, a prefix cut to 3 of its 5 bytes, and "abc"
  // framed in 8 bytes but cut to 7.
  for (const std::string& bad : {std::string(), std::string("\0\0\0", 3),
                                 wire::FrameMessage("abc").substr(0, 7), two, compressed}) {
    auto r = wire::UnframeUnary(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), Code::kInternal) << r.error().String();
  }
  // The prefix announces 2147483647 bytes and none follow. The size limit must be checked before
  // completeness, or this would be reported as Internal like the truncated frames.
  std::string huge("\0\x7f\xff\xff\xff", 5);
  EXPECT_EQ(CodeOf(wire::UnframeUnary(huge).error()), Code::kResourceExhausted);
}

}  // namespace
}  // namespace moxel::rpc
