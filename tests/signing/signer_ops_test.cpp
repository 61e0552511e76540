// The built identity-signer as an operator runs it: its own commands, exit statuses, logs and
// metrics, and the signals a service manager sends (reload on SIGHUP, stop on SIGTERM).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "rpc/status.h"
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
using moxel::testing::Outcome;
using moxel::testing::ReadFile;
using moxel::testing::RunProgram;

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class SignerOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("MOXEL_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    bin_ = std::string(bin) + "/src/tools/identity-signer/identity-signer";
    ASSERT_FALSE(signer::Setup(dir_.string()));
    std::ofstream(tokens_) << "# tokens of the test\nfirst\n";
    fs::permissions(tokens_,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    node_ = nettest::NewNode();
  }

  // identity-signer with `args`, a clean environment and no configuration file.
  Outcome Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {bin_, "--config-dir", ""});
    env.push_back("HOME=" + tmp_.path().string());
    env.push_back("PATH=/usr/bin:/bin");
    return RunProgram(args, env);
  }

  // Starts serve with its log in log_; the debug endpoint's address from that log.
  void Start() {
    std::string err = signer_.Start(bin_, dir_, tokens_, {}, log_);
    ASSERT_EQ(err, "") << ReadFile(log_);
  }
  // Waits for a log line that contains `text`, with a deadline a loaded machine meets.
  bool WaitForLog(const std::string& text) {
    return moxel::testing::WaitUntil([&] { return ReadFile(log_).find(text) != std::string::npos; },
                                     60s);
  }
  std::string DebugAddr() {
    if (!WaitForLog("debug server listening on ")) return "";
    std::smatch m;
    std::string log = ReadFile(log_);
    std::regex re("debug server listening on ([0-9.]+:[0-9]+)");
    return std::regex_search(log, m, re) ? m[1].str() : "";
  }
  // Sends SIGTERM and returns the exit status (-1 after a signal).
  int Terminate() {
    ::kill(signer_.pid, SIGTERM);
    int status = 0;
    ::waitpid(signer_.pid, &status, 0);
    signer_.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  Result<std::vector<std::vector<uint8_t>>> SignWith(const std::string& token) {
    CertClientConfig cfg;
    cfg.Address = signer_.addr;
    cfg.TLS = nettest::PlainConfig();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto chain = cfg.Sign(ctx, node_, token);
    cancel();
    return chain;
  }

  moxel::testing::TempDir tmp_{"moxel-signer-ops"};
  fs::path dir_ = tmp_ / "signer";
  fs::path tokens_ = tmp_ / "tokens";
  fs::path log_ = tmp_ / "signer.log";
  std::string bin_;
  moxel::testing::SignerProcess signer_;
  identity::FullIdentity node_;
};

// The whole life of a token as an operator sees it: made by token add while the service runs,
// accepted after a reload, counted in /metrics, no longer listed once spent; SIGTERM then ends
// the service with status 0.
TEST_F(SignerOpsTest, TokensAddedWhileServingWorkAfterReload) {
  Start();
  Outcome add = Run({"token", "add", "--tokens", tokens_.string(), "--count", "3"});
  ASSERT_EQ(add.status, 0) << add.err;
  std::vector<std::string> made = Lines(add.out);
  ASSERT_EQ(made.size(), 3u) << add.out;
  for (const auto& t : made) EXPECT_TRUE(std::regex_match(t, std::regex("[0-9a-f]{64}"))) << t;
  EXPECT_EQ(std::set<std::string>(made.begin(), made.end()).size(), 3u);
  EXPECT_EQ(ReadFile(tokens_), "# tokens of the test\nfirst\n" + add.out);
  EXPECT_EQ(fs::status(tokens_).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // Not known to the service until it reads the file again.
  auto early = SignWith(made[0]);
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().String().find("authorization token is not valid"), std::string::npos)
      << early.error().String();
  ::kill(signer_.pid, SIGHUP);
  ASSERT_TRUE(WaitForLog("token file reloaded")) << ReadFile(log_);
  ASSERT_TRUE(signer_.Alive());
  auto chain = SignWith(made[0]);
  ASSERT_TRUE(chain) << chain.error().String() << "\n" << ReadFile(log_);
  EXPECT_FALSE(SignWith(made[0]));
  EXPECT_TRUE(SignWith("first"));

  std::string addr = DebugAddr();
  ASSERT_NE(addr, "") << ReadFile(log_);
  EXPECT_EQ(moxel::testing::Shell("curl -sS http://" + addr + "/health"), "OK\n");
  // The page as Prometheus' own parser reads it: one line per sample, "family type sample value"
  // with a bucket's bound after its name.
  std::ofstream(tmp_ / "read.py") << R"py(
import sys
from prometheus_client.parser import text_string_to_metric_families
for f in text_string_to_metric_families(sys.stdin.read()):
    for s in f.samples:
        print(f.name, f.type, s.name + s.labels.get('le', ''), '%g' % s.value)
)py";
  std::string metrics;
  ASSERT_EQ(moxel::testing::RunShell("curl -sS http://" + addr + "/metrics | /usr/bin/python3 " +
                                         (tmp_ / "read.py").string(),
                                     &metrics),
            0)
      << metrics;
  std::vector<std::string> samples = Lines(metrics);
  std::set<std::string> read(samples.begin(), samples.end());
  for (const char* line : {
           "signer_calls counter signer_calls_total 4",
           "signer_tokens_spent counter signer_tokens_spent_total 2",
           "signer_refusals_invalid_token counter signer_refusals_invalid_token_total 1",
           "signer_refusals_spent_token counter signer_refusals_spent_token_total 1",
           "signer_call_latency_seconds histogram signer_call_latency_seconds_count 4",
           "signer_call_latency_seconds histogram signer_call_latency_seconds_bucket+Inf 4",
       }) {
    EXPECT_TRUE(read.contains(line)) << line << " not in:\n" << metrics;
  }
  // The buckets in seconds, cumulative.
  std::vector<std::string> bounds;
  double last = 0;
  std::regex bucket(
      "signer_call_latency_seconds histogram signer_call_latency_seconds_bucket(\\S+) (\\S+)");
  for (const std::string& line : samples) {
    std::smatch m;
    if (!std::regex_match(line, m, bucket)) continue;
    bounds.push_back(m[1]);
    EXPECT_GE(std::stod(m[2]), last) << metrics;
    last = std::stod(m[2]);
  }
  EXPECT_EQ(bounds,
            (std::vector<std::string>{"0.001", "0.005", "0.025", "0.1", "0.5", "2", "10", "+Inf"}));

  // The spent tokens are in the store, which the running service holds.
  Outcome busy = Run({"token", "list", "--dir", dir_.string(), "--tokens", tokens_.string()});
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("tokens.db"), std::string::npos) << busy.err;

  EXPECT_EQ(Terminate(), 0) << ReadFile(log_);
  EXPECT_NE(ReadFile(log_).find("signing service stopped"), std::string::npos) << ReadFile(log_);
  Outcome list = Run({"token", "list", "--dir", dir_.string(), "--tokens", tokens_.string()});
  ASSERT_EQ(list.status, 0) << list.err;
  std::set<std::string> want = {made[1], made[2]};
  std::vector<std::string> got = Lines(list.out);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want) << list.out;
}

// A second serve on a directory in use says so at once, as a plain failure.
TEST_F(SignerOpsTest, SecondServeOnADirectoryInUseIsToldSo) {
  Start();
  Outcome second =
      Run({"serve", "--dir", dir_.string(), "--addr", "127.0.0.1:0", "--tokens", tokens_.string()});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find(dir_.string() + " is in use by another identity-signer serve"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.err.find("Usage:"), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find("timeout"), std::string::npos) << second.err;
  EXPECT_TRUE(signer_.Alive());
}

// Status 2 and the usage for a usage error, from the command line or the environment; a
// failure of the command itself is status 1 without the usage.
TEST_F(SignerOpsTest, OnlyUsageErrorsExitTwoWithTheUsage) {
  std::string d = dir_.string(), t = tokens_.string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string err;
  } cases[] = {
      {{"serve", "--dir", d, "--addr", "127.0.0.1:0", "--tokens", t, "--max-connections", "0"},
       {},
       2,
       "--max-connections must be at least 1"},
      {{"serve", "--dir", d, "--addr", "127.0.0.1:0", "--tokens", t},
       {"MOXEL_HANDSHAKE_TIMEOUT=0s"},
       2,
       "--handshake-timeout must be positive"},
      {{"serve", "--dir", d, "--tokens", t}, {}, 2, "serve needs --dir, --addr and --tokens"},
      {{"token", "add", "--tokens", t, "--count", "0"}, {}, 2, "--count must be between"},
      {{"token", "add", "--tokens", t, "--count", "many"}, {}, 2, "invalid argument"},
      {{"--log.level", "loud", "version"}, {}, 2, "unrecognized level"},
      {{"serve", "--dir", d + "/missing", "--addr", "127.0.0.1:0", "--tokens", t},
       {},
       1,
       "missing"},
      {{"token", "add", "--tokens", d + "/no/such/dir/tokens"}, {}, 1, "open "},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args, c.env);
    std::string what = c.args[0] + " " + c.args[1] + " " + c.args.back();
    EXPECT_EQ(o.status, c.status) << what << "\n" << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << what << "\n" << o.err;
    EXPECT_EQ(o.err.find("Usage:") != std::string::npos, c.status == 2) << what << "\n" << o.err;
    EXPECT_EQ(o.out, "") << what;
  }
  Outcome v = Run({"version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "Development build\n");
}

// JSON log entries, with no time when MOXEL_LOG_NOTIME is set (journald adds its own).
TEST_F(SignerOpsTest, LogsInJsonWithoutTimeForJournald) {
  for (bool notime : {false, true}) {
    std::vector<std::string> env;
    if (notime) env.push_back("MOXEL_LOG_NOTIME=1");
    Outcome o =
        Run({"--log.encoding", "json", "--log.level", "info", "serve", "--dir",
             dir_.string() + "/missing", "--addr", "127.0.0.1:0", "--tokens", tokens_.string()},
            env);
    EXPECT_EQ(o.status, 1);
    std::vector<std::string> lines = Lines(o.err);
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(entry.is_discarded()) << line;
      EXPECT_NE(entry.value("L", ""), "DEBUG") << line;
      EXPECT_EQ(entry.contains("T"), !notime) << line;
    }
    EXPECT_EQ(nlohmann::json::parse(lines.back()).value("L", ""), "FATAL") << o.err;
  }
}

// Whether process `pid` waits for a file lock.
bool WaitsForALock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string id, arrow, kind, mode, type, owner;
    if (words >> id >> arrow >> kind >> mode >> type >> owner && arrow == "->" &&
        owner == std::to_string(pid)) {
      return true;
    }
  }
  return false;
}

// A reload asked for while the service starts, waiting here for the token file's lock (a token
// add in progress), is done once it serves instead of ending it; a stop ends it at once,
// however long start-up would take.
TEST_F(SignerOpsTest, SignalsWhileStartingUp) {
  struct Case {
    int signo;
    bool serves;
  } cases[] = {{SIGHUP, true}, {SIGTERM, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signo));
    moxel::testing::SignerProcess& signer = signer_;
    {
      int held = ::open(tokens_.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(held, 0);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
      ASSERT_EQ(signer.Spawn(bin_, dir_, tokens_, {}, log_), "");
      bool waits = moxel::testing::WaitUntil([&] { return WaitsForALock(signer.pid); }, 60s);
      ::kill(signer.pid, c.signo);
      ::close(held);
      ASSERT_TRUE(waits) << ReadFile(log_);
    }
    std::string listening = signer.Listening();
    if (!c.serves) {
      EXPECT_NE(listening, "");
      int status = 0;
      ASSERT_EQ(::waitpid(signer.pid, &status, 0), signer.pid);
      signer.pid = -1;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << status;
      continue;
    }
    ASSERT_EQ(listening, "") << ReadFile(log_);
    ASSERT_TRUE(WaitForLog("token file reloaded")) << ReadFile(log_);
    EXPECT_TRUE(SignWith("first")) << ReadFile(log_);
    EXPECT_TRUE(signer.Alive());
    EXPECT_EQ(Terminate(), 0) << ReadFile(log_);
  }
}

}  // namespace
}  // namespace moxel::signing
