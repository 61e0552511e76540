// The server facing clients that misbehave: other protocols, silence after the handshake, more
// streams than announced, deadlines that end while a handler works.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "rpc/raw_h2.h"
#include "rpc/server.h"
#include "rpc/test_certs.h"

namespace moxel::rpc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MakeCA;
using testing::MakeLeaf;
using testing::RawH2Client;
using testing::TestCert;

class ServerLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = MakeCA();
    server_leaf_ = MakeLeaf(ca_);
    client_leaf_ = MakeLeaf(ca_);
    log_path_ = fs::temp_directory_path() /
                ("moxel-server-limits-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log");
    fs::remove(log_path_);
  }
  void TearDown() override {
    if (server_) server_->Stop();
    fs::remove(log_path_);
  }

  void StartServer(Context::Clock::duration handshake_timeout = 120s) {
    TLSConfig cfg;
    cfg.certificate_chain = {server_leaf_.der, ca_.der};
    cfg.private_key = server_leaf_.key;
    cfg.require_client_cert = true;
    cfg.verify_peer = [](const RawCerts& raw) -> Error {
      if (raw.size() < 2) return Error::Msg("peer chain too short");
      return {};
    };
    auto creds = NewTLS(cfg);
    ASSERT_TRUE(creds) << creds.error().String();
    server_ = std::make_unique<Server>(*creds);
    server_->SetHandshakeTimeout(handshake_timeout);
    log::Options lo;
    lo.output = log_path_.string();
    auto logger = log::New(lo);
    ASSERT_TRUE(logger) << logger.error().String();
    server_->SetLogger(*logger);
    server_->RegisterUnary(
        "/t.T/Echo",
        [](const Call&, std::string_view req) -> Result<std::string> { return std::string(req); });
    // Holds each call until `hold_` calls are at work at once (or the call's context ends),
    // then answers with a commit step that counts the answers made binding.
    server_->RegisterReply(
        "/t.T/Hold", [this](const Call& call, std::string_view) -> Result<Reply> {
          {
            std::unique_lock lock(mu_);
            started_++;
            cv_.notify_all();
            cv_.wait_for(lock, 60s, [&] { return started_ >= hold_ || call.ctx.Done(); });
          }
          return Reply{"held", [this] {
                         commits_++;
                         return Error();
                       }};
        });
    // Answers after its call's deadline has passed.
    server_->RegisterReply("/t.T/Late",
                           [this](const Call& call, std::string_view) -> Result<Reply> {
                             call.ctx.Wait(60s);
                             return Reply{"late", [this] {
                                            commits_++;
                                            return Error();
                                          }};
                           });
    auto lis = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(lis);
    addr_ = (*lis)->Addr();
    server_->Start(std::move(*lis));
  }

  std::shared_ptr<TransportCredentials> ClientCreds() {
    TLSConfig cfg;
    cfg.certificate_chain = {client_leaf_.der, ca_.der};
    cfg.private_key = client_leaf_.key;
    auto creds = NewTLS(cfg);
    EXPECT_TRUE(creds) << creds.error().String();
    return *creds;
  }

  // A TLS connection to the server, handshake done, nothing sent above it.
  std::unique_ptr<Conn> DialTLS() {
    auto raw = DialTCP(Context::Background(), addr_);
    EXPECT_TRUE(raw) << raw.error().String();
    if (!raw) return nullptr;
    auto hs = ClientCreds()->ClientHandshake(Context::Background(), addr_, std::move(*raw));
    EXPECT_TRUE(hs) << hs.error().String();
    if (!hs) return nullptr;
    return std::move(hs->conn);
  }

  // Reads until the server ends the connection; a read deadline far beyond any wait the test
  // expects only keeps a broken server from hanging the suite.
  static Error ReadUntilClosed(Conn& conn) {
    conn.SetReadDeadline(Clock::now() + 60s);
    uint8_t buf[4096];
    for (;;) {
      auto n = conn.Read(buf);
      if (!n) return n.error();
    }
  }

  std::string Log() {
    std::ifstream in(log_path_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Waits until the log holds `text`: the server logs after it has closed the connection.
  bool LogHas(const std::string& text) {
    for (int i = 0; i < 600; i++) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int hold_ = 0;
  std::atomic<int> commits_ = 0;
  TestCert ca_, server_leaf_, client_leaf_;
  std::unique_ptr<Server> server_;
  std::string addr_;
  fs::path log_path_;
};

// Whatever is not HTTP/2 over TLS is closed as soon as it is seen, and the operator learns who
// it was and why.
TEST_F(ServerLimitsTest, OtherProtocolsAreClosedAtOnceAndLogged) {
  StartServer();
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0", 33),
      std::string("\x16\x03\x01\x00\x05garbage and more garbage", 30),
  };
  for (const auto& hello : cases) {
    auto conn = DialTCP(Context::Background(), addr_);
    ASSERT_TRUE(conn) << conn.error().String();
    ASSERT_FALSE(WriteAll(**conn, {reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}));
    Error end = ReadUntilClosed(**conn);
    EXPECT_FALSE(Is(end, ErrIOTimeout)) << "not closed: " << end.String();
    std::string local = (*conn)->LocalAddr();
    EXPECT_TRUE(LogHas(local)) << Log();
  }
  EXPECT_NE(Log().find("INFO"), std::string::npos) << Log();
  EXPECT_NE(Log().find("tls handshake failed"), std::string::npos) << Log();
}

// A client that completes TLS and then says nothing is closed at the handshake timeout.
TEST_F(ServerLimitsTest, SilenceAfterTheHandshakeEndsAtTheHandshakeTimeout) {
  StartServer(2s);
  auto conn = DialTLS();
  ASSERT_TRUE(conn);
  Error end = ReadUntilClosed(*conn);
  EXPECT_FALSE(Is(end, ErrIOTimeout)) << "not closed: " << end.String();
  EXPECT_TRUE(LogHas("no HTTP/2 preface")) << Log();
  // Clients that do speak are served as before.
  auto ok = DialTLS();
  ASSERT_TRUE(ok);
  RawH2Client client(std::move(ok));
  int32_t id = client.Submit("/t.T/Echo", "hi", "");
  ASSERT_FALSE(client.Run());
  EXPECT_EQ(client.Results().at(id).grpc_status, "0");
}

// A client that opens more streams than announced has the extra ones refused one by one; the
// others are answered on the same connection, and only answered calls are made binding.
TEST_F(ServerLimitsTest, StreamsBeyondTheLimitAreRefusedAlone) {
  hold_ = static_cast<int>(Server::kMaxConcurrentStreams);
  StartServer();
  auto conn = DialTLS();
  ASSERT_TRUE(conn);
  RawH2Client client(std::move(conn));
  ASSERT_FALSE(client.Settle());
  for (int i = 0; i < 150; i++) client.Submit("/t.T/Hold", "x", "");
  ASSERT_FALSE(client.Run());
  EXPECT_FALSE(client.GoawayReceived());
  int answered = 0, refused = 0;
  for (const auto& [id, r] : client.Results()) {
    EXPECT_TRUE(r.closed) << id;
    if (r.grpc_status == "0") {
      answered++;
    } else {
      EXPECT_EQ(r.rst_code, uint32_t{NGHTTP2_REFUSED_STREAM}) << id << " " << r.grpc_status;
      refused++;
    }
  }
  EXPECT_GE(answered, 100);
  EXPECT_EQ(answered + refused, 150);
  EXPECT_EQ(commits_.load(), answered);
  // The connection goes on serving.
  int32_t id = client.Submit("/t.T/Echo", "after", "");
  ASSERT_FALSE(client.Run());
  EXPECT_EQ(client.Results().at(id).grpc_status, "0");
}

// An answer made after the call's deadline is not sent and its commit step never runs; one made
// in time is sent and committed, however short the deadline ("2m" is two milliseconds).
TEST_F(ServerLimitsTest, OnlyAnswersSentInTimeAreCommitted) {
  hold_ = 1;
  StartServer();
  auto conn = DialTLS();
  ASSERT_TRUE(conn);
  RawH2Client client(std::move(conn));
  int32_t late = client.Submit("/t.T/Late", "x", "300m");
  ASSERT_FALSE(client.Run());
  EXPECT_EQ(client.Results().at(late).grpc_status,
            std::to_string(static_cast<int>(Code::kDeadlineExceeded)));
  EXPECT_EQ(commits_.load(), 0);

  std::vector<int32_t> ids;
  for (int i = 0; i < 20; i++) ids.push_back(client.Submit("/t.T/Hold", "x", "2m"));
  ASSERT_FALSE(client.Run());
  int answered = 0;
  for (int32_t id : ids) {
    const auto& r = client.Results().at(id);
    if (r.grpc_status == "0") answered++;
  }
  EXPECT_EQ(commits_.load(), answered);
  int32_t in_time = client.Submit("/t.T/Hold", "x", "2M");
  ASSERT_FALSE(client.Run());
  EXPECT_EQ(client.Results().at(in_time).grpc_status, "0");
  EXPECT_EQ(commits_.load(), answered + 1);
}

}  // namespace
}  // namespace moxel::rpc
