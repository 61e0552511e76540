// The kvfile tool's output: a full disk or a reader that went away fails the command, and
// SIGINT or SIGTERM end it, each with status 1 after the file was closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "storage/engine/db.h"
#include "storage/engine/tx.h"
#include "test_util.h"

namespace moxel::storage::engine {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempDir;

// Runs the kvfile program as a child process and checks how it ends when its output can't be
// delivered or a signal arrives. BigFile builds the store that both tests list, Tool finds the
// program under MOXEL_BINARY_DIR or else the current directory, and Slurp reads back what it wrote
// to stderr. Each case expects exit status 1, one exact message and no lock file left beside the
// store.
std::string Tool() {
  const char* bin = std::getenv("MOXEL_BINARY_DIR");
  return std::string(bin != nullptr ? bin : ".") + "/src/tools/kvfile/kvfile";
}

std::string Slurp(const std::string& path) {
  auto bytes = ReadAll(path);
  return std::string(bytes.begin(), bytes.end());
}

// A file whose key listing is far larger than a pipe holds.
std::string BigFile(const TempDir& dir) {
  std::string path = dir.File("big.db");
  auto db = DB::Open(path);
  EXPECT_TRUE(db.has_value());
  EXPECT_FALSE((*db)->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    if (!b) return b.error();
    // The keys alone come to 20000 * 10 = 200000 bytes, while a Linux pipe holds 65536 by default.
    // Starting at 100000 keeps them all the same length.
    for (int i = 0; i < 20000; i++) {
      if (Error err = (*b)->Put("key-" + std::to_string(100000 + i), "v")) return err;
    }
    return {};
  }));
  return path;
}

TEST(KvfileOutput, WritesThatFailEndTheCommand) {
  TempDir dir;
  std::string path = BigFile(dir);
  struct Case {
    std::string args, redirect, error;
  } cases[] = {
      {"keys " + path + " b", "> /dev/full", "No space left on device"},
      {"get " + path + " b key-100000", "> /dev/full", "No space left on device"},
      {"stats " + path, "> /dev/full", "No space left on device"},
      {"buckets " + path, "> /dev/full", "No space left on device"},
      {"pages " + path, "> /dev/full", "No space left on device"},
      {"check " + path, "> /dev/full", "No space left on device"},
      {"keys " + path + " b", "| head -1 >/dev/null", "Broken pipe"},
  };
  for (const auto& c : cases) {
    // PIPESTATUS[0] is the tool's own status; a plain exit would report that of head in the last
    // case. It exists in bash but not in every sh, so the line is handed to bash explicitly.
    std::string line = Tool() + " " + c.args + " 2>" + dir.File("err") + " " + c.redirect +
                       "; exit ${PIPESTATUS[0]}";
    int rc = std::system(("bash -c '" + line + "'").c_str());
    // In the head case this also shows that SIGPIPE did not kill the tool, which bash would report
    // as 128 + 13 = 141.
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << c.args << " " << c.redirect;
    EXPECT_EQ(Slurp(dir.File("err")), "kvfile: write: " + c.error + "\n") << c.args;
    EXPECT_FALSE(fs::exists(path + ".lock")) << c.args;
  }
}

// A listing stuck on a pipe that nobody reads ends on the signal.
TEST(KvfileOutput, SignalsEndTheCommand) {
  TempDir dir;
  std::string path = BigFile(dir);
  struct Case {
    int signo;
    std::string message;
  } cases[] = {{SIGINT, "kvfile: interrupted\n"}, {SIGTERM, "kvfile: terminated\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string tool = Tool(), cmd = "keys", bucket = "b";
    std::vector<char*> argv = {tool.data(), cmd.data(), path.data(), bucket.data(), nullptr};
    std::string err = dir.File("err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    // The child gives up the read end, leaving the test as the pipe's one reader.
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int queued = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      ASSERT_EQ(::ioctl(fds[0], FIONREAD, &queued), 0);
      // FIONREAD counts the waiting bytes without taking them out. At 60000 the pipe is nearly
      // full and most of the listing is still to come, so the tool can't finish by itself before
      // the signal.
      if (queued >= 60000) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(queued, 60000) << Slurp(err);
    ASSERT_EQ(::kill(pid, c.signo), 0);

    int status = 0;
    pid_t done = 0;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polling with a deadline turns a hang into a failure. The read end stays open meanwhile,
    // since closing it could end the tool through a broken pipe instead of the signal.
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "still running with a full pipe after the signal";
    } else {
      // WIFEXITED is false for a process killed by the signal itself, so the tool has to catch it
      // and exit on its own.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      EXPECT_EQ(Slurp(err), c.message);
    }
    ::close(fds[0]);
    EXPECT_FALSE(fs::exists(path + ".lock"));
  }
}

}  // namespace
}  // namespace moxel::storage::engine
