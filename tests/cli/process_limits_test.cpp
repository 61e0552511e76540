// The identity binary at the edges of what its process is given: a standard output that cannot
// be written, and fewer threads than it would start. Each case is a real child process started
// through /bin/sh, which sets up the output and the limit as an operator's shell would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using moxel::testing::Outcome;
using moxel::testing::RunCapturing;
using moxel::testing::ShellQuote;
using moxel::testing::TempDir;

class ProcessLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("MOXEL_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    binary_ = fs::absolute(fs::path(bin) / "identity").string();
    fs::create_directories(dir_ / "home");
  }

  // Runs `identity <args>` followed by the shell redirections in `redirect`.
  Outcome Run(const std::string& args, const std::string& redirect = {}) {
    return RunCapturing(dir_.path(), "HOME=" + ShellQuote((dir_ / "home").string()) +
                                         " MOXEL_LOG_NOTIME=1 " + ShellQuote(binary_) + " " + args +
                                         " " + redirect);
  }

  std::string binary_;
  TempDir dir_{"limits"};
};

// What a command prints on standard output is what scripts read (the README's scale-out recipe
// adds the batch summaries up), so a report that cannot be written fails the command. A closed
// standard output must not hand its number to a file the command opens either.
TEST_F(ProcessLimitsTest, AReportThatCannotBeWrittenIsAFailure) {
  const char* commands[] = {
      "version",
      "--help",
      "batch-generate --help",
      "batch-generate --count 2 --min-difficulty 8 --output-dir out --debug.addr=",
  };
  struct Output {
    const char* redirect;
    const char* error;
  } outputs[] = {
      {">/dev/full", "No space left on device"},
      {">&-", "Bad file descriptor"},
  };
  for (const char* cmd : commands) {
    for (const Output& o : outputs) {
      fs::remove_all(dir_ / "out");
      Outcome r = Run(cmd, o.redirect);
      EXPECT_EQ(r.status, 1) << cmd << " " << o.redirect << "\n" << r.err;
      EXPECT_NE(r.err.find("standard output"), std::string::npos) << cmd << "\n" << r.err;
      EXPECT_NE(r.err.find(o.error), std::string::npos) << cmd << "\n" << r.err;
      if (fs::exists(dir_ / "out")) {
        // The summary went nowhere, so it is in no archive either: each is a whole ustar file.
        for (const auto& e : fs::directory_iterator(dir_ / "out")) {
          EXPECT_EQ(fs::file_size(e.path()) % 512, 0u) << e.path();
        }
      }
    }
  }
  // The same commands with a working standard output succeed.
  for (const char* cmd : commands) {
    fs::remove_all(dir_ / "out");
    Outcome r = Run(cmd, ">/dev/null");
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
  }
}

// Under a limit on threads, every thread the command would start may be the one refused: the
// signal watcher, the debug endpoint, the progress line, the archive savers, the search
// workers. Whichever it is, the command ends with status 1 and says which thread it could not
// start, or, given enough, succeeds; it never aborts. The limit (RLIMIT_NPROC, which counts
// the threads of all processes of a user) is put on a user id of this test's own, as root
// alone may switch to one.
TEST_F(ProcessLimitsTest, AThreadThatCannotStartIsAnError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as a user of its own";
  if (std::system("command -v setpriv >/dev/null && command -v prlimit >/dev/null") != 0) {
    GTEST_SKIP() << "setpriv or prlimit missing";
  }
  const std::string uid = std::to_string(40000 + ::getpid() % 20000);
  ASSERT_EQ(
      std::system(("chown -R " + uid + ":" + uid + " " + ShellQuote(dir_.path().string())).c_str()),
      0);
  // LeakSanitizer needs a thread of its own when the process ends, which the limit may not
  // leave it; the sanitizer build's leak checks run in every other test.
  auto limited = [&](int threads, const std::string& args) {
    fs::remove_all(dir_ / "out");
    return RunCapturing(dir_.path(),
                        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" HOME=" +
                            ShellQuote((dir_ / "home").string()) +
                            " MOXEL_LOG_NOTIME=1 setpriv --reuid=" + uid + " --regid=" + uid +
                            " --clear-groups prlimit --nproc=" + std::to_string(threads) + " -- " +
                            ShellQuote(binary_) + " " + args);
  };
  const std::string batch =
      "batch-generate --count 3 --min-difficulty 8 --concurrency 4 --output-dir out";
  bool refused = false, succeeded = false;
  for (int threads = 1; threads <= 16; threads++) {
    for (const std::string& args : {batch, batch + " --debug.addr=", std::string("version")}) {
      Outcome r = limited(threads, args);
      std::string what = std::to_string(threads) + " threads: " + args + "\n" + r.err;
      ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << " with " << what;
      if (r.status == 1) {
        refused = true;
        EXPECT_NE(r.err.find("unable to start"), std::string::npos) << what;
        EXPECT_NE(r.err.find("Resource temporarily unavailable"), std::string::npos) << what;
      } else {
        succeeded = true;
      }
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(succeeded);
  Outcome r = limited(64, batch);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Total"), std::string::npos) << r.out;
}

}  // namespace
