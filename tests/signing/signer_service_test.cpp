// The built identity-signer as a network service under pressure: descriptor and task limits,
// clients that give up early, open too many streams or speak something else. Every test ends
// with a good signing request, the one thing an operator cares about.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "certificate.pb.h"
#include "rpc/raw_h2.h"
#include "signing/client.h"
#include "signing/config.h"
#include "support/files.h"
#include "support/process.h"
#include "support/signer_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tlsopts/test_pki.h"
#include "tools/identity-signer/signer.h"

namespace moxel::signing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

class SignerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_, fs::perms::all);
    const char* bin = std::getenv("MOXEL_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    signer_bin_ = std::string(bin) + "/src/tools/identity-signer/identity-signer";
    ASSERT_FALSE(signer::Setup((dir_ / "signer").string()));
    std::ofstream tokens(dir_ / "tokens");
    for (int i = 0; i < 200; i++) tokens << Token(i) << "\n";
    node_ = nettest::NewNode();
  }
  void TearDown() override { Stop(); }

  static std::string Token(int i) { return "token-" + std::to_string(i); }

  // Starts the service behind `prefix` (a program that sets limits and runs the rest).
  void Start(const std::vector<std::string>& prefix = {}) {
    std::string err =
        signer_.Start(signer_bin_, dir_ / "signer", dir_ / "tokens", prefix, dir_ / "signer.log");
    ASSERT_EQ(err, "") << Log();
    addr_ = signer_.addr;
  }
  bool Alive() { return signer_.Alive(); }
  void Stop() { signer_.Stop(); }
  std::string Log() { return moxel::testing::ReadFile(dir_ / "signer.log"); }

  // A signing request as `identity authorize` makes it, with generous time for a loaded machine.
  Result<std::vector<std::vector<uint8_t>>> SignWith(const std::string& token) {
    CertClientConfig cfg;
    cfg.Address = addr_;
    cfg.TLS = nettest::PlainConfig();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto chain = cfg.Sign(ctx, node_, token);
    cancel();
    return chain;
  }

  // A TLS connection presenting the node's chain, ready for a raw HTTP/2 client.
  std::unique_ptr<rpc::Conn> DialTLS() {
    rpc::TLSConfig cfg;
    cfg.certificate_chain = node_.RawChain();
    cfg.private_key = node_.Key;
    auto creds = rpc::NewTLS(cfg);
    EXPECT_TRUE(creds) << creds.error().String();
    auto raw = rpc::DialTCP(Context::Background(), addr_);
    EXPECT_TRUE(raw) << raw.error().String();
    if (!creds || !raw) return nullptr;
    auto hs = (*creds)->ClientHandshake(Context::Background(), addr_, std::move(*raw));
    EXPECT_TRUE(hs) << hs.error().String();
    if (!hs) return nullptr;
    return std::move(hs->conn);
  }

  static std::string Request(const std::string& token) {
    node::SigningRequest req;
    req.set_auth_token(token);
    return req.SerializeAsString();
  }

  // Every token that was not answered with a chain can still be used; an answered one cannot.
  void ExpectUnansweredTokensStillWork(const rpc::testing::RawH2Client& client,
                                       const std::map<int32_t, int>& token_of, int* answered) {
    *answered = 0;
    for (const auto& [id, tok] : token_of) {
      const auto& r = client.Results().at(id);
      if (r.grpc_status == "0") {
        (*answered)++;
        auto again = SignWith(Token(tok));
        EXPECT_FALSE(again) << "token " << tok << " answered but not spent";
        continue;
      }
      auto chain = SignWith(Token(tok));
      EXPECT_TRUE(chain) << "token " << tok << " lost (status " << r.grpc_status << ", reset "
                         << r.rst_code << "): " << chain.error().String();
    }
  }

  // Opens n plain TCP connections to the service, keeps them until all are open, then closes
  // them.
  void OpenAndClose(int n) {
    std::vector<std::unique_ptr<rpc::Conn>> conns;
    for (int i = 0; i < n; i++) {
      auto c = rpc::DialTCP(Context::Background(), addr_);
      ASSERT_TRUE(c) << i << ": " << c.error().String();
      conns.push_back(std::move(*c));
    }
    for (auto& c : conns) c->Close();
  }

  moxel::testing::TempDir tmp_{"moxel-signer-service"};
  fs::path dir_ = tmp_.path();
  std::string signer_bin_;
  moxel::testing::SignerProcess signer_;
  std::string addr_;
  identity::FullIdentity node_;
};

// Connections that come and go beyond the descriptor limit leave a service that answers.
TEST_F(SignerServiceTest, SurvivesTheDescriptorLimit) {
  if (!Executable("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is not installed";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own checks open descriptors (a pipe to probe memory) and report errors of
  // their own when none is left.
  GTEST_SKIP() << "not meaningful in a sanitizer build";
#endif
  Start({"prlimit", "--nofile=200:200", "--"});
  OpenAndClose(180);
  auto chain = SignWith(Token(0));
  ASSERT_TRUE(chain) << chain.error().String() << "\n" << Log();
  EXPECT_EQ(chain->size(), 2u);
  EXPECT_TRUE(Alive());
}

// A task limit (a service manager's cap, ulimit -u) refuses threads; the service stays up. The
// limit counts every task of the real user, so as root the service runs as an unprivileged uid.
TEST_F(SignerServiceTest, SurvivesTheTaskLimit) {
  if (!Executable("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is not installed";
  std::vector<std::string> prefix = {"prlimit", "--nproc=64:64", "--"};
  if (geteuid() == 0) {
    if (!Executable("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv";
    // nobody: a user that runs nothing else here, so the limit is the service's own.
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      ASSERT_EQ(chown(e.path().c_str(), 65534, 65534), 0) << e.path();
    }
    ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
    for (std::string a : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}) {
      prefix.push_back(a);
    }
  }
  Start(prefix);
  OpenAndClose(100);
  auto chain = SignWith(Token(0));
  ASSERT_TRUE(chain) << chain.error().String() << "\n" << Log();
  EXPECT_TRUE(Alive()) << Log();
}

// Calls whose grpc-timeout ("2m": two milliseconds, and a few longer ones, so that some end
// while the token is being recorded) runs out while they are handled: each token either got
// its chain or can still be used.
TEST_F(SignerServiceTest, ExpiredCallsSpendNoToken) {
  Start();
  int next = 0;
  for (const char* timeout : {"2m", "4m", "8m", "16m", "32m"}) {
    auto conn = DialTLS();
    ASSERT_TRUE(conn);
    rpc::testing::RawH2Client client(std::move(conn));
    std::map<int32_t, int> token_of;
    for (int i = 0; i < 20; i++, next++) {
      token_of[client.Submit(std::string(kSignMethod), Request(Token(next)), timeout)] = next;
    }
    ASSERT_FALSE(client.Run());
    int answered = 0;
    ExpectUnansweredTokensStillWork(client, token_of, &answered);
  }
}

// More streams than the service announces: the extra ones are refused alone, the others
// answered, and no refused call spends its token.
TEST_F(SignerServiceTest, StreamsBeyondTheLimitSpendNoToken) {
  Start();
  auto conn = DialTLS();
  ASSERT_TRUE(conn);
  rpc::testing::RawH2Client client(std::move(conn));
  std::map<int32_t, int> token_of;
  ASSERT_FALSE(client.Settle());
  for (int i = 0; i < 150; i++) {
    token_of[client.Submit(std::string(kSignMethod), Request(Token(i)), "")] = i;
  }
  ASSERT_FALSE(client.Run());
  int answered = 0;
  ExpectUnansweredTokensStillWork(client, token_of, &answered);
  EXPECT_GE(answered, 100);
}

// Plain HTTP gets its connection closed at once, and the operator sees who it was.
TEST_F(SignerServiceTest, PlainHTTPIsClosedAtOnceAndLogged) {
  if (!Executable("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  Start();
  int rc = moxel::testing::RunShell("curl -s -o /dev/null -m 60 http://" + addr_ + "/");
  ASSERT_NE(rc, -1);
  EXPECT_NE(rc, 28) << "curl timed out";
  EXPECT_TRUE(moxel::testing::WaitUntil(
      [&] { return Log().find("connection refused") != std::string::npos; }, 60s, 50ms))
      << Log();
  EXPECT_NE(Log().find("127.0.0.1:"), std::string::npos) << Log();
  EXPECT_TRUE(SignWith(Token(0)));
}

// serve's own flags after the runner's: `sh` appends them to the command it is given.
std::vector<std::string> WithServeFlags(std::vector<std::string> prefix, const std::string& flags) {
  for (std::string a : {std::string("sh"), std::string("-c"), "exec \"$0\" \"$@\" " + flags}) {
    prefix.push_back(a);
  }
  return prefix;
}

// Header blocks that decode into hundreds of megabytes each (one 4000-byte entry put into the
// dynamic table, then repeated by its one-byte index over four CONTINUATION frames), 32 streams
// of them over 8 connections, under a 2 GB address-space limit: the service stays up and
// answers.
TEST_F(SignerServiceTest, AmplifiedHeaderListsLeaveTheServiceUp) {
  if (!Executable("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is not installed";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
  Start({"prlimit", "--as=2000000000", "--"});
  std::string first = rpc::testing::RequestBlock(kSignMethod) +
                      rpc::testing::HpackLiteral("x-big", std::string(4000, 'a'), true);
  std::string repeat(16384, '\xbe');
  std::vector<std::unique_ptr<rpc::testing::FrameConn>> conns;
  for (int c = 0; c < 8; c++) {
    auto conn = DialTLS();
    ASSERT_TRUE(conn);
    auto fc = std::make_unique<rpc::testing::FrameConn>(std::move(conn));
    std::string out = rpc::testing::ClientPreface();
    for (int i = 0; i < 4; i++) {
      int32_t id = 1 + 2 * i;
      out += rpc::testing::EncodeFrame(NGHTTP2_HEADERS, 0, id, first);
      for (int k = 0; k < 4; k++) {
        out += rpc::testing::EncodeFrame(NGHTTP2_CONTINUATION,
                                         k == 3 ? NGHTTP2_FLAG_END_HEADERS : 0, id, repeat);
      }
    }
    // The service may end the connection before it has read everything.
    fc->Send(out);
    conns.push_back(std::move(fc));
  }
  // Each connection is ended by the service once it has seen enough of this; one that is not
  // would hold its streams open.
  for (auto& fc : conns) {
    bool goaway = false;
    for (;;) {
      auto f = fc->Next(60s);
      if (!f) {
        EXPECT_FALSE(Is(f.error(), rpc::ErrIOTimeout)) << "connection not ended";
        break;
      }
      goaway = goaway || f->type == NGHTTP2_GOAWAY;
    }
    EXPECT_TRUE(goaway);
  }
  auto chain = SignWith(Token(0));
  ASSERT_TRUE(chain) << chain.error().String() << "\n" << Log();
  EXPECT_TRUE(Alive()) << Log();
}

// Connections that hold their slot without a call (a ClientHello cut short, or HTTP/2 gone
// quiet after the preface), twice as many as the service takes: calls in a row are answered.
TEST_F(SignerServiceTest, HeldConnectionsLeaveRoomForCalls) {
  Start(WithServeFlags({}, "--max-connections 20"));
  struct Case {
    const char* name;
    std::function<std::unique_ptr<rpc::Conn>()> hold;
  };
  const Case cases[] = {
      {"ClientHello cut short",
       [this]() -> std::unique_ptr<rpc::Conn> {
         auto c = rpc::DialTCP(Context::Background(), addr_);
         EXPECT_TRUE(c) << c.error().String();
         if (!c) return nullptr;
         std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
         EXPECT_FALSE(
             rpc::WriteAll(**c, {reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}));
         return std::move(*c);
       }},
      {"quiet after the preface",
       [this]() -> std::unique_ptr<rpc::Conn> {
         auto c = DialTLS();
         if (!c) return nullptr;
         std::string preface = rpc::testing::ClientPreface();
         EXPECT_FALSE(
             rpc::WriteAll(*c, {reinterpret_cast<const uint8_t*>(preface.data()), preface.size()}));
         return c;
       }},
  };
  int next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<rpc::Conn>> held;
    for (int i = 0; i < 40; i++) held.push_back(c.hold());
    for (int i = 0; i < 5; i++, next++) {
      auto chain = SignWith(Token(next));
      ASSERT_TRUE(chain) << "call " << i << ": " << chain.error().String() << "\n" << Log();
    }
  }
  EXPECT_TRUE(Alive());
}

// Help is asked for, never taken as a directory name.
TEST_F(SignerServiceTest, HelpPrintsHelpAndMakesNothing) {
  struct Case {
    std::string args, want;
  } cases[] = {
      {"--help", "identity-signer [command]"},
      {"setup --help", "identity-signer setup <dir>"},
      {"serve --help", "--max-connections"},
  };
  for (const auto& c : cases) {
    auto run = moxel::testing::RunCapturing(dir_, signer_bin_ + " " + c.args);
    ASSERT_NE(run.status, -1) << c.args;
    EXPECT_EQ(run.status, 0) << c.args << ":\n" << run.err;
    EXPECT_NE(run.out.find(c.want), std::string::npos) << c.args << ":\n" << run.out;
    EXPECT_FALSE(fs::exists(dir_ / "--help")) << c.args;
  }
}

}  // namespace
}  // namespace moxel::signing
