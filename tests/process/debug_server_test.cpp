// The debug endpoint over real loopback HTTP.
#include "process/debug_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "metrics/registry.h"
#include "support/files.h"
#include "support/net.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace moxel::process {
namespace {

namespace fs = std::filesystem;
using moxel::testing::ReadFile;
using moxel::testing::Shell;

// Spins until told to stop, so that a CPU profile has something to show.
__attribute__((noinline)) void BurnCpuForProfile(const std::atomic<bool>& stop) {
  // volatile keeps the multiplications in the loop although nothing reads the result, and noinline
  // keeps a frame of this name for the profile and symbol tests to find.
  volatile uint64_t x = 1;
  while (!stop.load(std::memory_order_relaxed)) x = x * 6364136223846793005ULL + 1;
}

// Each test gets a running server of its own, with its own registry and a log file in a temporary
// directory. TearDown drops the server while the logger and registry it was given still exist.
class DebugServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Options opts;
    opts.level = log::Level::Debug;
    opts.output = (dir_ / "log.txt").string();
    auto logger = log::New(opts);
    ASSERT_TRUE(logger);
    logger_ = *logger;
    // This name starts with a digit and holds a space, which Prometheus does not allow in a metric
    // name: /metrics is expected to show it as __xx_rate, while its help text and /mon/scope/http
    // keep it as written.
    registry_.Scope("http").Counter("2xx rate").Inc();
    // One finished task yields the success count of 1 that /metrics is checked for and the total
    // of 1 in /mon/stats.
    auto task = registry_.Scope("identity").Task("GenerateKey");
    task.Done();
    // Port 0 lets the kernel pick a free port, so runs side by side do not collide; the real
    // number is read back from Address().
    auto server = DebugServer::Listen("127.0.0.1:0", logger_, registry_,
                                      [](const httplib::Request& req, httplib::Response& res) {
                                        // Echoing the path shows what the handler is given: for
                                        // /version/anything/else it sees /anything/else, without
                                        // the prefix.
                                        res.set_content("version at " + req.path, "text/plain");
                                      });
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use server_
    // without checking it.
    ASSERT_TRUE(server) << server.error().String();
    server_ = std::move(*server);
    port_ = std::stoi(server_->Address().substr(server_->Address().rfind(':') + 1));
  }
  void TearDown() override { server_.reset(); }
  // Makes a new client for each call, so the profile test can call it from two threads at once.
  httplib::Result Get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30);
    return c.Get(path.c_str());
  }

  moxel::testing::TempDir tmp_{"debug-server-test"};
  // Initialised from tmp_, so it has to stay declared after it.
  fs::path dir_ = tmp_.path();
  log::Logger logger_;
  metrics::Registry registry_;
  std::unique_ptr<DebugServer> server_;
  int port_ = 0;
};

TEST_F(DebugServerTest, ServesHealthVersionMetricsAndMon) {
  EXPECT_TRUE(server_->Address().starts_with("127.0.0.1:"));
  EXPECT_NE(port_, 0);
  logger_.Sync();
  const std::string listening = "debug server listening on " + server_->Address();
  // Polls the file, so a line that arrives a little late still passes.
  EXPECT_TRUE(moxel::testing::WaitUntil([&] {
    return ReadFile(dir_ / "log.txt").find(listening) != std::string::npos;
  })) << ReadFile(dir_ / "log.txt");

  // body_has is a fragment to look for, not the whole body, which is why /metrics can appear twice
  // with different parts of one response.
  struct Case {
    std::string path;
    int status;
    std::string body_has;
  } cases[] = {
      {"/health", 200, "OK\n"},
      {"/version/", 200, "version at /"},
      {"/version/anything/else", 200, "version at /anything/else"},
      {"/metrics", 200, "# HELP __xx_rate 2xx rate\n# TYPE __xx_rate gauge\n__xx_rate 1\n"},
      {"/metrics", 200,
       "# HELP identity_GenerateKey_success identity.GenerateKey.success\n"
       "# TYPE identity_GenerateKey_success counter\n"
       "identity_GenerateKey_success 1\n"},
      {"/mon/", 200, "<h2><a href=\"scope/identity\">identity</a></h2>"},
      {"/mon/stats", 200, "identity.GenerateKey.total 1\n"},
      {"/mon/scope/http", 200, "2xx rate"},
      {"/mon/nothing", 404, ""},
      {"/debug/pprof/", 200, "href=\"profile?seconds=30\""},
      {"/debug/pprof/goroutine", 404, "Unknown profile"},
      {"/debug/pprof/symbol", 200, "num_symbols: 1\n"},
      {"/debug/pprof/trace?seconds=1", 200, "<svg"},
      {"/", 404, ""},
      {"/debug/vars", 404, ""},
  };
  for (const Case& c : cases) {
    auto res = Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_NE(res->body.find(c.body_has), std::string::npos) << c.path << ": " << res->body;
  }
  // The table would accept extra text around the fragment; here the body must match exactly.
  EXPECT_EQ(Get("/health")->body, "OK\n");
  // The version handler answers whatever the method.
  httplib::Client client("127.0.0.1", port_);
  auto posted = client.Post("/version/x", "", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  EXPECT_NE(posted->body.find("version at /x"), std::string::npos) << posted->body;
  auto deleted = client.Delete("/version/");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  // The kernel ends every argument with a NUL. The last one is dropped, while those between
  // arguments stay and must match.
  std::string cmdline = ReadFile("/proc/self/cmdline");
  cmdline.pop_back();
  EXPECT_EQ(Get("/debug/pprof/cmdline")->body, cmdline);
}

TEST_F(DebugServerTest, SymbolLooksUpProgramFunctions) {
  auto addr = reinterpret_cast<uintptr_t>(&BurnCpuForProfile);
  httplib::Client c("127.0.0.1", port_);
  // Addresses are joined by plus signs. The list mixes an address inside the function, one that
  // belongs to nothing, a word that is no number and the function's start, so a bad item must not
  // spoil the others.
  auto res = c.Post("/debug/pprof/symbol", Format("%#x+0x1+zz+%#x", addr + 4, addr), "text/plain");
  ASSERT_TRUE(res);
  std::string want1 =
      Format("%#x moxel::process::(anonymous namespace)::BurnCpuForProfile", addr + 4);
  EXPECT_NE(res->body.find(want1), std::string::npos) << res->body;
  // Two of the addresses resolve, yet the number stays 1: pprof takes it as a sign that symbols
  // are available, not as a count.
  EXPECT_TRUE(res->body.starts_with("num_symbols: 1\n"));
  EXPECT_EQ(res->body.find("0x1 "), std::string::npos);  // nothing lives at address 1
}

TEST_F(DebugServerTest, CpuProfileReadsInPprof) {
  std::atomic<bool> stop{false};
  std::thread burner([&] { BurnCpuForProfile(stop); });
  // A second profile while one runs is refused.
  std::thread second([&] {
    // The first profile lasts one second, so a request after 300 ms falls inside it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto res = Get("/debug/pprof/profile?seconds=1");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "Could not enable CPU profiling: cpu profiling already in use\n");
  });
  auto res = Get("/debug/pprof/profile?seconds=1");
  // The threads are joined before any ASSERT below, since an early return with a joinable
  // std::thread would end the process.
  stop = true;
  burner.join();
  second.join();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  ASSERT_GT(res->body.size(), 100u);
  fs::path prof = dir_ / "cpu.prof";
  // The temporary stream closes at the end of the statement, so the file is complete before
  // google-pprof reads it.
  std::ofstream(prof, std::ios::binary) << res->body;
  // Resolved here because in the child process /proc/self would mean the child.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string top = Shell("google-pprof --text " + exe + " " + prof.string() + " 2>/dev/null");
  EXPECT_NE(top.find("BurnCpuForProfile"), std::string::npos) << top;
}

TEST_F(DebugServerTest, ListenFailures) {
  metrics::Registry r;
  // Two servers listen on two different free ports; a taken port is refused.
  auto other = DebugServer::Listen("127.0.0.1:0", logger_, r, nullptr);
  ASSERT_TRUE(other);
  EXPECT_NE(other.value()->Address(), server_->Address());
  // In turn: a port in use, no port at all, a port that is no number, one above 65535, and a host
  // under .invalid, a domain reserved so that it never resolves.
  for (std::string addr : {server_->Address(), std::string("nonsense"), std::string("127.0.0.1:x"),
                           std::string("127.0.0.1:70000"), std::string("no.such.host.invalid:0")}) {
    auto s = DebugServer::Listen(addr, logger_, r, nullptr);
    EXPECT_FALSE(s) << addr;
    // EXPECT_FALSE does not stop the test, so the error is read only where there is one.
    if (!s) {
      EXPECT_TRUE(s.error().String().starts_with("listen tcp " + addr + ": "))
          << s.error().String();
    }
  }
  // Without a version handler, /version/ is not served.
  httplib::Client c("127.0.0.1", std::stoi(other.value()->Address().substr(10)));
  EXPECT_EQ(c.Get("/version/")->status, 404);
}

TEST_F(DebugServerTest, IPv6LoopbackInBracketsAndBare) {
  if (!moxel::testing::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) here";
  metrics::Registry r;
  // Both spell the same address: in the bare form the last colon splits off the port, leaving ::1
  // and 0.
  for (const char* addr : {"[::1]:0", "::1:0"}) {
    auto s = DebugServer::Listen(addr, logger_, r, nullptr);
    ASSERT_TRUE(s) << addr << ": " << s.error().String();
    std::string bound = s.value()->Address();
    // The bound address has brackets whichever form was given. The port is cut off after this
    // six-character prefix, so a mismatch has to stop the test first.
    ASSERT_TRUE(bound.starts_with("[::1]:")) << bound;
    httplib::Client c("::1", std::stoi(bound.substr(6)));
    auto res = c.Get("/health");
    ASSERT_TRUE(res) << addr;
    EXPECT_EQ(res->body, "OK\n");
  }
  // A bare host with colons that is no IPv6 address is refused before anything listens.
  auto bad = DebugServer::Listen("a:b:0", logger_, r, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().String(), "listen tcp a:b:0: address a:b:0: too many colons in address");
}

}  // namespace
}  // namespace moxel::process
