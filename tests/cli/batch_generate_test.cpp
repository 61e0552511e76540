// identity batch-generate as users run it: in a real terminal (the program runs inside a detached
// tmux session, the test reads the pane as the user sees it, presses keys and checks the files;
// while it runs, its debug endpoint is asked over HTTP as an operator would), and without one,
// as a job scheduler or a shell script runs it, several at once into one directory.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using moxel::testing::ReadFile;
using moxel::testing::RunCapturing;
using moxel::testing::RunShell;
using moxel::testing::Shell;
using moxel::testing::ShellQuote;
using moxel::testing::Stream;
using moxel::testing::WaitUntil;
using namespace std::chrono_literals;

int Total(const std::string& pane) {
  std::smatch m;
  static const std::regex re("│ Total +([0-9]+)");
  return std::regex_search(pane, m, re) ? std::stoi(m[1]) : -1;
}

// The total of a summary printed without the box: "Total" at the start of a line.
int SummaryTotal(const std::string& text) {
  std::smatch m;
  static const std::regex re("(^|\n)Total +([0-9]+)\n");
  return std::regex_search(text, m, re) ? std::stoi(m[2]) : -1;
}

// The archive names in dir with their numbers; fails the test on any other file.
std::map<std::string, int> Archives(const fs::path& dir) {
  std::map<std::string, int> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, std::regex("gen-([0-9]{2,})-([0-9]+)\\.tar"))) {
      ADD_FAILURE() << "not an archive: " << name;
      continue;
    }
    out[name] = std::stoi(m[2]);
  }
  return out;
}

// Checks every archive in dir as a reader would: the four members in order, the CA reaching the
// difficulty in its name (computed from the certificate), the identity issued by that CA, the
// file's mode 0600. Prints "bad: []" when all are good. The archives are found by Python itself:
// thousands of names would not fit in one command line.
std::string CheckArchives(const fs::path& dir) {
  return Shell(
      "python3 -c '"
      "import sys, re, tarfile, hashlib, os, glob\n"
      "from cryptography import x509\n"
      "from cryptography.hazmat.primitives import serialization\n"
      "bad = []\n"
      "for p in sorted(glob.glob(os.path.join(sys.argv[1], \"*.tar\"))):\n"
      "    t = tarfile.open(p)\n"
      "    names = [m.name for m in t.getmembers()]\n"
      "    if names != [\"ca.cert\", \"ca.key\", \"identity.cert\", \"identity.key\"]:\n"
      "        bad.append(p); continue\n"
      "    ca = x509.load_pem_x509_certificate(t.extractfile(\"ca.cert\").read())\n"
      "    chain = x509.load_pem_x509_certificates(t.extractfile(\"identity.cert\").read())\n"
      "    chain[0].verify_directly_issued_by(ca)\n"
      "    spki = ca.public_key().public_bytes(serialization.Encoding.DER, "
      "serialization.PublicFormat.SubjectPublicKeyInfo)\n"
      "    node = hashlib.sha256(hashlib.sha256(spki).digest()).digest()[:31] + bytes([0])\n"
      "    n = int.from_bytes(node, \"big\")\n"
      "    d = (n & -n).bit_length() - 1\n"
      "    if d != int(re.search(r\"gen-(\\d+)-\", p).group(1)) or oct(os.stat(p).st_mode & 0o777) "
      "!= \"0o600\": bad.append(p)\n"
      "print(\"bad:\", bad)\n"
      "' " +
      dir.string() + " 2>&1");
}

class BatchGenerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = (fs::path(std::getenv("MOXEL_BINARY_DIR")) / "identity").string();
    fs::create_directories(dir_ / "home");
    socket_ = "batch_test_" + std::to_string(getpid());
  }
  void TearDown() override { Tmux("kill-server"); }
  std::string Tmux(const std::string& args) {
    return Shell("tmux -L " + socket_ + " " + args + " 2>&1");
  }
  std::string Pane() { return Tmux("capture-pane -p -t t"); }
  // Starts the program in an 80x24 terminal, logging into dir_/log.txt or, when asked, to the
  // terminal; its exit status lands in dir_/status.
  void Start(const std::string& args, bool log_to_terminal = false) {
    std::string log = log_to_terminal ? "" : " --log.output " + (dir_ / "log.txt").string();
    std::string cmd = "cd " + dir_.string() + " && HOME=" + (dir_ / "home").string() +
                      " MOXEL_LOG_NOTIME=1 " + binary_ + " " + args + log + "; echo $? > " +
                      (dir_ / "status").string() + "; sleep 60";
    Tmux("new-session -d -s t -x 80 -y 24 '" + cmd + "'");
  }
  // The pid of the program started in the terminal: the one child of the pane's shell.
  pid_t ProgramPid() {
    std::string shell = Tmux("list-panes -t t -F '#{pane_pid}'");
    if (shell.empty()) return -1;
    shell.pop_back();
    std::string children = ReadFile("/proc/" + shell + "/task/" + shell + "/children");
    return children.empty() ? -1 : std::stoi(children);
  }
  std::string Status() {
    std::string s = ReadFile(dir_ / "status");
    return s.empty() ? s : s.substr(0, s.size() - 1);
  }

  // Runs the program without a terminal in dir_, as a shell script would.
  moxel::testing::Outcome Run(const std::string& args) {
    return RunCapturing(dir_, "HOME=" + ShellQuote((dir_ / "home").string()) +
                                  " MOXEL_LOG_NOTIME=1 " + ShellQuote(binary_) + " " + args);
  }
  // Starts the program without a terminal in dir_, its output going to out.txt and err.txt,
  // with the environment items `env` added.
  pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {binary_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> set = {"HOME=" + (dir_ / "home").string(), "MOXEL_LOG_NOTIME=1"};
    set.insert(set.end(), env.begin(), env.end());
    return moxel::testing::StartProgram(argv, moxel::testing::EnvironmentWith(set), dir_,
                                        Stream::File(dir_ / "out.txt"),
                                        Stream::File(dir_ / "err.txt"));
  }
  // The exit status of a spawned program (-1 when a signal ended it); one that has not ended
  // within a minute is killed.
  int Wait(pid_t pid) {
    int status = moxel::testing::WaitProgram(pid, 60s);
    if (status == -2) ADD_FAILURE() << "still running after a minute";
    return status;
  }

  std::string binary_;
  moxel::testing::TempDir tmp_{"batch-generate"};
  fs::path dir_ = tmp_.path();
  std::string socket_;
};

TEST_F(BatchGenerateTest, CountsKeysIntoNumberedArchivesUntilEsc) {
  Start("batch-generate --min-difficulty 4 --concurrency 2 --output-dir out --log.level debug");
  ASSERT_TRUE(WaitUntil([&] { return Total(Pane()) >= 3; })) << Pane();
  std::string pane = Pane();
  EXPECT_NE(pane.find("┌"), std::string::npos) << pane;
  EXPECT_NE(pane.find("┘"), std::string::npos) << pane;
  EXPECT_NE(pane.find("│ Batch Identity Creation"), std::string::npos) << pane;
  EXPECT_NE(pane.find("│ Difficulty  Count"), std::string::npos) << pane;
  int first = Total(pane);
  ASSERT_TRUE(WaitUntil([&] { return Total(Pane()) > first; }));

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
  moxel::testing::WriteFile(prof, profile->body);
  std::string top = Shell("google-pprof --text " + binary_ + " " + prof.string() + " 2>/dev/null");
  EXPECT_NE(top.find("moxel::"), std::string::npos) << top;

  // Resizing redraws the box to the new size. The table grows by a row per difficulty reached
  // (4 up to the high twenties within seconds), so the new window keeps room for all of them.
  Tmux("resize-window -t t -x 60 -y 40");
  std::string top_edge = "┌";
  for (int i = 0; i < 58; ++i) top_edge += "─";
  ASSERT_TRUE(WaitUntil([&] { return Pane().find(top_edge + "┐") != std::string::npos; }))
      << Pane();
  EXPECT_TRUE(WaitUntil([&] { return Pane().find("│ Total") != std::string::npos; })) << Pane();

  // Esc is a normal end: the screen closes, the summary appears in the terminal and the status
  // is 0; every archive saved is counted in it.
  Tmux("send-keys -t t Escape");
  ASSERT_TRUE(WaitUntil([&] { return !Status().empty(); })) << Pane();
  EXPECT_EQ(Status(), "0") << ReadFile(dir_ / "log.txt");
  EXPECT_EQ(ReadFile(dir_ / "log.txt").find("FATAL"), std::string::npos)
      << ReadFile(dir_ / "log.txt");
  pane = Pane();
  EXPECT_EQ(pane.find("┌"), std::string::npos) << pane;
  EXPECT_NE(pane.find("\nDifficulty  Count\n"), std::string::npos) << pane;
  EXPECT_EQ(SummaryTotal(pane), static_cast<int>(Archives(dir_ / "out").size())) << pane;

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
  EXPECT_EQ(CheckArchives(dir_ / "out"), "bad: []\n");
}

// A log entry written to the terminal while the box is up would scroll the box and vanish with
// the screen: entries wait until the screen closes and then stand above the summary.
TEST_F(BatchGenerateTest, LogEntriesToTheTerminalWaitForTheScreen) {
  // An endpoint asked for announces itself at info level, from a thread of its own.
  Start(
      "batch-generate --min-difficulty 4 --concurrency 2 --output-dir out --debug.addr "
      "127.0.0.1:0",
      true);
  // Archives saved: the box is up and has been drawn with them.
  auto saved = [&] {
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator(dir_ / "out", ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      n += it->path().filename().string().starts_with("gen-");
    }
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return saved() >= 2; }));
  EXPECT_TRUE(WaitUntil([&] { return Total(Pane()) >= 1; })) << Pane();
  std::string pane = Pane();
  EXPECT_TRUE(pane.starts_with("┌")) << pane;
  EXPECT_NE(pane.find("\n│ Batch Identity Creation"), std::string::npos) << pane;
  EXPECT_EQ(pane.find("listening"), std::string::npos) << pane;

  // A termination signal is logged as it arrives, before it closes the screen.
  pid_t pid = ProgramPid();
  ASSERT_GT(pid, 0) << Tmux("list-panes -t t -F '#{pane_pid}'");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([&] { return !Status().empty(); })) << Pane();
  EXPECT_EQ(Status(), "0");
  pane = Pane();
  size_t listening = pane.find("debug server listening on 127.0.0.1:");
  size_t signal = pane.find("Got a signal from the OS: \"terminated\"");
  size_t summary = pane.find("\nDifficulty  Count\n");
  EXPECT_NE(listening, std::string::npos) << pane;
  EXPECT_NE(signal, std::string::npos) << pane;
  EXPECT_NE(summary, std::string::npos) << pane;
  EXPECT_LT(signal, summary) << pane;
  EXPECT_EQ(pane.find("┌"), std::string::npos) << pane;
}

TEST_F(BatchGenerateTest, RefusalsComeBeforeTheScreen) {
  // A bad flag value is a usage error (status 2, said on the terminal before any logging); a
  // version that does not exist fails the run, in the log.
  struct Case {
    std::string args;
    std::string log;
    std::string status = "1";
  } cases[] = {
      {"--concurrency 0", "", "2"},
      {"--concurrency 5000", "", "2"},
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
    ASSERT_TRUE(WaitUntil([&] { return !Status().empty(); })) << c.args;
    EXPECT_EQ(Status(), c.status) << c.args;
    EXPECT_NE(ReadFile(dir_ / "log.txt").find(c.log), std::string::npos) << c.args;
    // The pane never showed the box.
    EXPECT_EQ(Pane().find("Batch Identity Creation"), std::string::npos) << c.args;
  }
  EXPECT_FALSE(fs::exists(dir_ / "out" / "gen-04-1.tar"));
}

TEST_F(BatchGenerateTest, ScreenClosesItselfAtTheCount) {
  Start("batch-generate --min-difficulty 8 --concurrency 2 --count 5 --output-dir out");
  ASSERT_TRUE(WaitUntil([&] { return !Status().empty(); })) << Pane();
  EXPECT_EQ(Status(), "0") << ReadFile(dir_ / "log.txt");
  EXPECT_EQ(Archives(dir_ / "out").size(), 5u);
  EXPECT_EQ(SummaryTotal(Pane()), 5) << Pane();
}

TEST_F(BatchGenerateTest, ScreenShowsAFailureAtOnceUntilClosed) {
  Start("batch-generate --min-difficulty 12 --concurrency 2 --output-dir out");
  ASSERT_TRUE(WaitUntil([&] { return Total(Pane()) >= 1; })) << Pane();
  // The output directory goes away under the run: the next archive cannot be saved.
  fs::rename(dir_ / "out", dir_ / "moved");
  // Creating the archive or naming it fails, whichever comes first.
  static const std::regex shown(
      "│ Error: (create|link) out/gen-[0-9]+-[0-9]+\\.tar: No such file or "
      "directory +│");
  ASSERT_TRUE(WaitUntil([&] { return std::regex_search(Pane(), shown); })) << Pane();
  std::string pane = Pane();
  EXPECT_NE(pane.find("│ Press Esc to close."), std::string::npos) << pane;
  // The display waits for the user.
  EXPECT_EQ(Status(), "") << pane;
  Tmux("send-keys -t t Escape");
  ASSERT_TRUE(WaitUntil([&] { return !Status().empty(); })) << Pane();
  EXPECT_EQ(Status(), "1");
  EXPECT_NE(ReadFile(dir_ / "log.txt").find("No such file or directory"), std::string::npos)
      << ReadFile(dir_ / "log.txt");
  EXPECT_GE(SummaryTotal(Pane()), 1) << Pane();
}

TEST_F(BatchGenerateTest, NoScreenInATerminalWhenAsked) {
  Start("batch-generate --screen=false --min-difficulty 8 --count 3 --output-dir out");
  ASSERT_TRUE(WaitUntil([&] { return !Status().empty(); })) << Pane();
  EXPECT_EQ(Status(), "0") << ReadFile(dir_ / "log.txt");
  std::string pane = Pane();
  EXPECT_EQ(pane.find("┌"), std::string::npos) << pane;
  EXPECT_EQ(SummaryTotal(pane), 3) << pane;
  EXPECT_EQ(Archives(dir_ / "out").size(), 3u);
}

// Two runs at once into one directory, then a third: no archive is replaced, every one is whole,
// and each run counts exactly its own.
TEST_F(BatchGenerateTest, HeadlessRunsShareADirectoryAndReplaceNothing) {
  // One finds itself without a terminal, the other is told to run without a screen.
  auto cmd = [&](int i, const std::string& extra) {
    return "HOME=" + ShellQuote((dir_ / "home").string()) + " " + ShellQuote(binary_) +
           " batch-generate --count 40 --min-difficulty 8 --concurrency 2 --output-dir out " +
           extra + " >out-" + std::to_string(i) + ".txt 2>err-" + std::to_string(i) +
           ".txt; echo $? >status-" + std::to_string(i);
  };
  ASSERT_EQ(RunShell(("cd " + ShellQuote(dir_.string()) + " && { (" + cmd(1, "") + ") & (" +
                      cmd(2, "--screen=false") + ") & wait; }")),
            0);
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ReadFile(dir_ / ("status-" + std::to_string(i))), "0\n")
        << ReadFile(dir_ / ("err-" + std::to_string(i) + ".txt"));
    std::string out = ReadFile(dir_ / ("out-" + std::to_string(i) + ".txt"));
    EXPECT_TRUE(out.starts_with("Difficulty  Count\n")) << out;
    EXPECT_EQ(SummaryTotal(out), 40) << out;
    EXPECT_NE(ReadFile(dir_ / ("err-" + std::to_string(i) + ".txt"))
                  .find("batch-generate: 40 archives saved in "),
              std::string::npos);
  }
  std::map<std::string, int> before = Archives(dir_ / "out");
  ASSERT_EQ(before.size(), 80u);
  std::map<std::string, std::string> contents;
  int highest = 0;
  for (const auto& [name, n] : before) {
    contents[name] = ReadFile(dir_ / "out" / name);
    highest = std::max(highest, n);
  }

  auto third = Run("batch-generate --count 40 --min-difficulty 8 --output-dir out");
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(SummaryTotal(third.out), 40) << third.out;
  std::map<std::string, int> after = Archives(dir_ / "out");
  ASSERT_EQ(after.size(), 120u);
  for (const auto& [name, content] : contents) {
    EXPECT_EQ(ReadFile(dir_ / "out" / name), content) << name;
  }
  // Alone in the directory, the third run numbers on from the highest number, without gaps.
  std::set<int> added;
  for (const auto& [name, n] : after) {
    if (!before.contains(name)) added.insert(n);
  }
  ASSERT_EQ(added.size(), 40u);
  EXPECT_EQ(*added.begin(), highest + 1);
  EXPECT_EQ(*added.rbegin(), highest + 40);
  EXPECT_EQ(CheckArchives(dir_ / "out"), "bad: []\n");
}

// A time limit, an interrupt or a termination signal ends a run without a screen as normally as
// the count does: status 0, the summary, and every archive whole and counted.
TEST_F(BatchGenerateTest, HeadlessStopsAreNormalEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int signal;
  } cases[] = {
      {"duration", {"--duration", "1s"}, 0},
      {"interrupt", {}, SIGINT},
      {"termination", {}, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "out");
    std::vector<std::string> args = {
        "batch-generate", "--min-difficulty", "24", "--concurrency", "2", "--output-dir", "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Progress lines every 100 ms instead of every 5 s: the signal cases wait for the first.
    pid_t pid = Spawn(args, {"MOXEL_TEST_PROGRESS_INTERVAL=100ms"});
    ASSERT_GT(pid, 0);
    if (c.signal != 0) {
      // Once the progress line is there the run is searching, its signal handling in place.
      static const std::regex progress(
          "batch-generate: [0-9]+ archives? saved, best difficulty [0-9]+, [0-9]+ attempts/s\n");
      ASSERT_TRUE(
          WaitUntil([&] { return std::regex_search(ReadFile(dir_ / "err.txt"), progress); }, 60s))
          << ReadFile(dir_ / "err.txt");
      kill(pid, c.signal);
    }
    EXPECT_EQ(Wait(pid), 0) << ReadFile(dir_ / "err.txt");
    std::string err = ReadFile(dir_ / "err.txt");
    EXPECT_EQ(err.find("FATAL"), std::string::npos) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex(" archives? saved in "))) << err;
    std::string out = ReadFile(dir_ / "out.txt");
    EXPECT_EQ(SummaryTotal(out), static_cast<int>(Archives(dir_ / "out").size())) << out;
    EXPECT_EQ(CheckArchives(dir_ / "out"), "bad: []\n");
  }
}

// A run killed at any moment leaves whole archives only: no empty or partial one, no temporary
// file.
TEST_F(BatchGenerateTest, KilledRunsLeaveOnlyWholeArchives) {
  for (int round = 1; round <= 6; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = Spawn(
        {"batch-generate", "--min-difficulty", "8", "--concurrency", "4", "--output-dir", "out"});
    ASSERT_GT(pid, 0);
    // Each round kills a little later, with more archives being written.
    const size_t before = fs::exists(dir_ / "out") ? Archives(dir_ / "out").size() : 0;
    ASSERT_TRUE(WaitUntil([&] {
      std::error_code ec;
      size_t n = 0;
      for (auto it = fs::directory_iterator(dir_ / "out", ec); !ec && it != fs::end(it);
           it.increment(ec)) {
        ++n;
      }
      return n >= before + static_cast<size_t>(round * 10);
    }));
    kill(pid, SIGKILL);
    EXPECT_EQ(Wait(pid), -1);
  }
  EXPECT_GE(Archives(dir_ / "out").size(), 60u);
  EXPECT_EQ(CheckArchives(dir_ / "out"), "bad: []\n");
}

// A difficulty no node ID can show, or none that every one shows, is a bad flag value: refused
// with the usage before anything is created or searched.
TEST_F(BatchGenerateTest, BadLimitsAreUsageErrors) {
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {"--min-difficulty 300",
       "Error: invalid argument \"300\" for \"--min-difficulty\" flag: a difficulty is between 0 "
       "and 255\n"},
      {"--min-difficulty -1",
       "Error: invalid argument \"-1\" for \"--min-difficulty\" flag: a difficulty is between 0 "
       "and 255\n"},
      {"--min-difficulty 65566",
       "Error: invalid argument \"65566\" for \"--min-difficulty\" flag: a difficulty is between "
       "0 and 255\n"},
      {"--count -1", "Error: invalid argument \"-1\" for \"--count\" flag: invalid syntax\n"},
      {"--duration -5m",
       "Error: invalid argument \"-5m\" for \"--duration\" flag: a duration "
       "must not be negative\n"},
      {"--duration soon",
       "Error: invalid argument \"soon\" for \"--duration\" flag: time: invalid duration "
       "\"soon\"\n"},
  };
  for (const Case& c : cases) {
    auto r = Run(std::string("batch-generate --output-dir out ") + c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_TRUE(r.err.starts_with(c.error)) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << c.args;
    EXPECT_FALSE(fs::exists(dir_ / "out")) << c.args;
  }
}

// A worker count outside 1 to 4096 is refused as a usage error wherever it is set, before the
// command runs: the command itself never sees one.
TEST_F(BatchGenerateTest, WorkerCountsOutsideTheLimitsAreUsageErrorsFromEverySource) {
  fs::create_directories(dir_ / "conf");
  moxel::testing::WriteFile(dir_ / "conf" / "config.yaml", "concurrency: 5000\n");
  struct Case {
    const char* env;
    const char* args;
    const char* error;
  } cases[] = {
      {"MOXEL_CONCURRENCY=0", "",
       "Error: invalid value \"0\" of MOXEL_CONCURRENCY: must be between 1 and 4096\n"},
      {"MOXEL_CONCURRENCY=4097", "",
       "Error: invalid value \"4097\" of MOXEL_CONCURRENCY: must be between 1 and 4096\n"},
      {"", "--config-dir conf",
       "Error: invalid value \"5000\" of key \"concurrency\" of conf/config.yaml: must be "
       "between 1 and 4096\n"},
  };
  for (const Case& c : cases) {
    auto r = RunCapturing(
        dir_, std::string(c.env) + " HOME=" + ShellQuote((dir_ / "home").string()) + " " +
                  ShellQuote(binary_) + " batch-generate --output-dir out " + c.args);
    EXPECT_EQ(r.status, 2) << c.env << c.args << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with(c.error)) << c.env << c.args << "\n" << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "out")) << c.env << c.args;
  }
}

TEST_F(BatchGenerateTest, HelpTellsTheStopsAndStatuses) {
  auto r = Run("batch-generate --help");
  EXPECT_EQ(r.status, 0);
  for (const char* part :
       {"--screen=false", "Exit status: 0 when the run ends normally", "--count uint64",
        "--duration duration", "--min-difficulty int", "2 for a bad flag value"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
  }
}

// A full disk ends the run with status 1 and the disk's error; what it leaves are whole
// archives, and the summary counts exactly those. The file system is a small tmpfs mounted in a
// user and mount namespace of the run's own, so no privilege is needed where such namespaces
// are allowed.
TEST_F(BatchGenerateTest, FullDiskEndsTheRunAndLeavesOnlyWholeArchives) {
  if (RunShell("unshare -rm true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no user and mount namespaces here (unshare -rm fails)";
  }
  fs::create_directories(dir_ / "fs");
  fs::create_directories(dir_ / "left");
  // The archives are copied out before the namespace, and with it the file system, goes away.
  std::string inner = "mount -t tmpfs -o size=160k tmpfs fs || exit 99; HOME=" +
                      ShellQuote((dir_ / "home").string()) + " MOXEL_LOG_NOTIME=1 " +
                      ShellQuote(binary_) +
                      " batch-generate --min-difficulty 8 --concurrency 2 --output-dir fs/out "
                      ">out.txt 2>err.txt; echo $? >status; cp -a fs/out/. left/";
  int rc =
      RunShell("cd " + ShellQuote(dir_.string()) + " && unshare -rm sh -c " + ShellQuote(inner));
  if (rc == 99) GTEST_SKIP() << "cannot mount a tmpfs here";
  std::string err = ReadFile(dir_ / "err.txt");
  EXPECT_EQ(ReadFile(dir_ / "status"), "1\n") << err;
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
  // Archives only, no temporary files, and all of them whole.
  std::map<std::string, int> left = Archives(dir_ / "left");
  EXPECT_GE(left.size(), 3u);
  EXPECT_EQ(SummaryTotal(ReadFile(dir_ / "out.txt")), static_cast<int>(left.size()))
      << ReadFile(dir_ / "out.txt");
  EXPECT_EQ(CheckArchives(dir_ / "left"), "bad: []\n");
}

// The scale-out example of the README, as written there but smaller: several runs at once into
// one directory, whose summaries add up to the archives there.
TEST_F(BatchGenerateTest, ReadmeScaleOutExampleWorks) {
  std::string readme = ReadFile(fs::path(std::getenv("MOXEL_SOURCE_DIR")) / "README.md");
  size_t begin = readme.find("```sh\n# scale-out example\n");
  ASSERT_NE(begin, std::string::npos);
  begin = readme.find('\n', begin) + 1;
  size_t end = readme.find("```", begin);
  ASSERT_NE(end, std::string::npos);
  std::string script = readme.substr(begin, end - begin);
  auto replace = [&](const std::string& from, const std::string& to) {
    size_t at = script.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in\n" << script;
    for (; at != std::string::npos; at = script.find(from, at + to.size())) {
      script.replace(at, from.size(), to);
    }
  };
  replace("--count 250", "--count 10");
  replace("--min-difficulty 32", "--min-difficulty 8");
  replace("/srv/ids", (dir_ / "ids").string());
  moxel::testing::WriteFile(dir_ / "example.sh", script);
  auto r = RunCapturing(dir_, "HOME=" + ShellQuote((dir_ / "home").string()) +
                                  " PATH=" + ShellQuote(fs::path(binary_).parent_path().string()) +
                                  ":\"$PATH\" sh -e example.sh");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "40\n40\n") << r.err;
  EXPECT_EQ(Archives(dir_ / "ids").size(), 40u);
  EXPECT_EQ(CheckArchives(dir_ / "ids"), "bad: []\n");
}

}  // namespace
