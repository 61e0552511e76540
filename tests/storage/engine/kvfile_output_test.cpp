// The kvfile tool's output: a full disk or a reader that went away fails the command, and
// SIGINT or SIGTERM end it, each with status 1 after the file was closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "storage/engine/db.h"
#include "storage/engine/tx.h"
#include "support/files.h"
#include "support/process.h"
#include "support/wait.h"
#include "test_util.h"

// Runs the kvfile binary as a child process on a store of 20000 keys and checks its exit status,
// its exact stderr text and that no lock file remains. One test sends stdout to a full device or
// to a pipe whose reader quits early; the other blocks the tool on an unread FIFO and signals it.
// Both get their store from BigFile, whose DB handle is destroyed on return, so the child can take
// the lock.
extern char** environ;

namespace moxel::storage::engine {
namespace {

namespace fs = std::filesystem;
using moxel::testing::ReadFile;
using moxel::testing::ShellQuote;
using moxel::testing::WaitUntil;
using testing::TempDir;

std::string Tool() {
  // Without the variable the path is relative, so the test must then run from the top of the build
  // tree.
  const char* bin = std::getenv("MOXEL_BINARY_DIR");
  return std::string(bin != nullptr ? bin : ".") + "/src/tools/kvfile/kvfile";
}

// A file whose key listing is far larger than a pipe holds.
std::string BigFile(const TempDir& dir) {
  std::string path = dir.File("big.db");
  auto db = DB::Open(path);
  EXPECT_TRUE(db.has_value());
  EXPECT_FALSE((*db)->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    if (!b) return b.error();
    for (int i = 0; i < 20000; i++) {
      // Counting from 100000 makes each key ten bytes, so the keys alone come to 200000 bytes,
      // past the 65536 a Linux pipe holds by default.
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
    // PIPESTATUS[0] is the tool's own status; a plain exit after the pipe case would report head's
    // 0. It is a bash array, hence bash rather than sh.
    std::string line = Tool() + " " + c.args + " 2>" + dir.File("err") + " " + c.redirect +
                       "; exit ${PIPESTATUS[0]}";
    EXPECT_EQ(moxel::testing::RunShell("bash -c " + ShellQuote(line)), 1)
        << c.args << " " << c.redirect;
    EXPECT_EQ(ReadFile(dir.File("err")), "kvfile: write: " + c.error + "\n") << c.args;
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
  // The tool writes into a FIFO that the test opens for reading and never reads.
  const std::string fifo = dir.File("out");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> env;
  for (char** v = environ; *v != nullptr; ++v) env.emplace_back(*v);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // O_NONBLOCK lets this open return before a writer exists, and an open reader in turn lets the
    // shell's redirection proceed.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::atomic<pid_t> pid{0};
    std::atomic<bool> done{false};
    moxel::testing::Outcome o;
    std::thread run([&] {
      // exec replaces the shell, so pid names the tool itself and the signal reaches it.
      o = moxel::testing::RunProgram(
          {"/bin/sh", "-c", "exec \"$0\" keys \"$1\" b >\"$2\"", Tool(), path, fifo}, env, {}, {},
          &pid);
      done = true;
    });
    int queued = 0;
    // FIONREAD counts the queued bytes without draining them.
    const bool full = WaitUntil(
        [&] { return pid != 0 && ::ioctl(reader, FIONREAD, &queued) == 0 && queued >= 60000; },
        std::chrono::seconds(60), std::chrono::milliseconds(10));
    EXPECT_TRUE(full) << queued << " bytes queued";
    if (full) {
      EXPECT_EQ(::kill(pid, c.signo), 0);
      EXPECT_TRUE(WaitUntil([&] { return done.load(); }, std::chrono::seconds(60),
                            std::chrono::milliseconds(10)))
          << "still running with a full pipe after the signal";
    }
    if (!done) ::kill(pid, SIGKILL);
    // Joining before the close keeps the tool from seeing a broken pipe, and orders the thread's
    // write of o before the reads below.
    run.join();
    ::close(reader);
    if (full) {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, c.message);
    }
    EXPECT_FALSE(fs::exists(path + ".lock"));
  }
}

}  // namespace
}  // namespace moxel::storage::engine
