// identity batch-generate in a real terminal: the program runs inside a detached tmux session,
// the test reads the pane as the user sees it, presses keys and checks the files; while it runs,
// its debug endpoint is asked over HTTP as an operator would.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "support/files.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using moxel::testing::Shell;
using moxel::testing::ReadFile;
using namespace std::chrono_literals;

template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

int Total(const std::string& pane) {
  std::smatch m;
  static const std::regex re("│ Total +([0-9]+)");
  return std::regex_search(pane, m, re) ? std::stoi(m[1]) : -1;
}

class BatchGenerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = (fs::path(std::getenv("MOXEL_BINARY_DIR")) / "identity").string();
    dir_ = fs::temp_directory_path() /
           ("batch-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    socket_ = "batch_test_" + std::to_string(getpid());
  }
  void TearDown() override {
    Tmux("kill-server");
    fs::remove_all(dir_);
  }
  std::string Tmux(const std::string& args) {
    return Shell("tmux -L " + socket_ + " " + args + " 2>&1");
  }
  std::string Pane() { return Tmux("capture-pane -p -t t"); }
  // Starts the program in an 80x24 terminal; its exit status lands in dir_/status.
  void Start(const std::string& args) {
    std::string cmd = "cd " + dir_.string() + " && HOME=" + (dir_ / "home").string() +
                      " MOXEL_LOG_NOTIME=1 " + binary_ + " " + args + " --log.output " +
                      (dir_ / "log.txt").string() + "; echo $? > " + (dir_ / "status").string() +
                      "; sleep 60";
    Tmux("new-session -d -s t -x 80 -y 24 '" + cmd + "'");
  }
  std::string Status() {
    std::string s = ReadFile(dir_ / "status");
    return s.empty() ? s : s.substr(0, s.size() - 1);
  }

  std::string binary_;
  fs::path dir_;
  std::string socket_;
};

TEST_F(BatchGenerateTest, CountsKeysIntoNumberedArchivesUntilEsc) {
  Start("batch-generate --min-difficulty 4 --concurrency 2 --output-dir out --log.level debug");
  ASSERT_TRUE(Eventually([&] { return Total(Pane()) >= 3; })) << Pane();
  std::string pane = Pane();
  EXPECT_NE(pane.find("┌"), std::string::npos) << pane;
  EXPECT_NE(pane.find("┘"), std::string::npos) << pane;
  EXPECT_NE(pane.find("│ Batch Identity Creation"), std::string::npos) << pane;
  EXPECT_NE(pane.find("│ Difficulty  Count"), std::string::npos) << pane;
  int first = Total(pane);
  ASSERT_TRUE(Eventually([&] { return Total(Pane()) > first; }));

  // The debug endpoint of the running command, found through its debug log entry.
  std::smatch m;
  std::string log = ReadFile(dir_ / "log.txt");
  ASSERT_TRUE(
      std::regex_search(log, m, std::regex("debug server listening on 127\\.0\\.0\\.1:([0-9]+)")))
      << log;
  httplib::Client http("127.0.0.1", std::stoi(m[1]));
  http.set_read_timeout(20);
  auto health = http.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "OK\n");
  auto version = http.Get("/version/");
  ASSERT_TRUE(version);
  EXPECT_NE(version->body.find("\"version\":{\"major\":0,\"minor\":0,\"patch\":0}"),
            std::string::npos)
      << version->body;
  auto profile = http.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(profile);
  ASSERT_EQ(profile->status, 200);
  fs::path prof = dir_ / "cpu.prof";
  std::ofstream(prof, std::ios::binary) << profile->body;
  std::string top = Shell("google-pprof --text " + binary_ + " " + prof.string() + " 2>/dev/null");
  EXPECT_NE(top.find("moxel::"), std::string::npos) << top;

  // Resizing redraws the box to the new size. The table grows by a row per difficulty reached
  // (4 up to the high twenties within seconds), so the new window keeps room for all of them.
  Tmux("resize-window -t t -x 60 -y 40");
  std::string top_edge = "┌";
  for (int i = 0; i < 58; ++i) top_edge += "─";
  ASSERT_TRUE(Eventually([&] { return Pane().find(top_edge + "┐") != std::string::npos; }))
      << Pane();
  EXPECT_TRUE(Eventually([&] { return Pane().find("│ Total") != std::string::npos; })) << Pane();

  Tmux("send-keys -t t Escape");
  ASSERT_TRUE(Eventually([&] { return !Status().empty(); })) << Pane();
  EXPECT_EQ(Status(), "1");
  EXPECT_NE(ReadFile(dir_ / "log.txt").find("context canceled"), std::string::npos);

  // gen-NN-n.tar, n = 1, 2, 3, ... without gaps, each CA reaching NN >= 4.
  std::set<int> numbers;
  for (const auto& e : fs::directory_iterator(dir_ / "out")) {
    std::string name = e.path().filename().string();
    std::smatch nm;
    ASSERT_TRUE(std::regex_match(name, nm, std::regex("gen-([0-9]{2,})-([0-9]+)\\.tar"))) << name;
    EXPECT_GE(std::stoi(nm[1]), 4);
    numbers.insert(std::stoi(nm[2]));
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), static_cast<int>(numbers.size()));
  // Each archive's CA reaches the difficulty in its name, computed from the certificate. The
  // archives are found by Python itself: thousands of names would not fit in one command line.
  std::string py = Shell(
      "python3 -c '"
      "import sys, re, tarfile, hashlib, os, glob\n"
      "from cryptography import x509\n"
      "from cryptography.hazmat.primitives import serialization\n"
      "bad = []\n"
      "for p in sorted(glob.glob(os.path.join(sys.argv[1], \"*.tar\"))):\n"
      "    t = tarfile.open(p)\n"
      "    assert [m.name for m in t.getmembers()] == "
      "[\"ca.cert\", \"ca.key\", \"identity.cert\", \"identity.key\"]\n"
      "    ca = x509.load_pem_x509_certificate(t.extractfile(\"ca.cert\").read())\n"
      "    spki = ca.public_key().public_bytes(serialization.Encoding.DER, "
      "serialization.PublicFormat.SubjectPublicKeyInfo)\n"
      "    node = hashlib.sha256(hashlib.sha256(spki).digest()).digest()[:31] + bytes([0])\n"
      "    n = int.from_bytes(node, \"big\")\n"
      "    d = (n & -n).bit_length() - 1\n"
      "    if d != int(re.search(r\"gen-(\\d+)-\", p).group(1)) or oct(os.stat(p).st_mode & 0o777) "
      "!= \"0o600\": bad.append(p)\n"
      "print(\"bad:\", bad)\n"
      "' " +
      (dir_ / "out").string() + " 2>&1");
  EXPECT_EQ(py, "bad: []\n");
}

TEST_F(BatchGenerateTest, RefusalsComeBeforeTheScreen) {
  struct Case {
    std::string args;
    std::string log;
  } cases[] = {
      {"--concurrency 0", "invalid --concurrency 0: at least one worker is needed"},
      {"--concurrency 5000", "invalid --concurrency 5000: at most 4096 workers"},
      {"--version-number 9", "node ID version error: unknown version"},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::remove(dir_ / "status");
    // A server of its own for each case: a new session started on a server that is still
    // shutting down after kill-server can fail, and more often on a busy machine.
    Tmux("kill-server");
    socket_ = "batch_test_" + std::to_string(getpid()) + "_" + std::to_string(++n);
    Start("batch-generate --output-dir out " + c.args);
    ASSERT_TRUE(Eventually([&] { return !Status().empty(); })) << c.args;
    EXPECT_EQ(Status(), "1") << c.args;
    EXPECT_NE(ReadFile(dir_ / "log.txt").find(c.log), std::string::npos) << c.args;
    // The pane never showed the box.
    EXPECT_EQ(Pane().find("Batch Identity Creation"), std::string::npos) << c.args;
  }
  EXPECT_FALSE(fs::exists(dir_ / "out" / "gen-04-1.tar"));
}

}  // namespace
