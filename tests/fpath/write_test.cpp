// Whole-file reading with an upper size, sets of files put in place, and directory locks, on
// real files in a temporary directory.
#include "fpath/write.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fpath/fpath.h"
#include "fpath/lock.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace moxel::fpath {
namespace {

namespace fs = std::filesystem;

const DirLocks::Purpose kPurpose{".test.lock", "test files"};

// Returns a view and no copy, so the text must outlive the span; the tests pass string literals,
// which do.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

using moxel::testing::InChild;

class WriteTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  moxel::testing::TempDir tmp_{"fpath-write"};
  std::string dir_ = tmp_.path().string();
};

TEST_F(WriteTest, ReadingStopsAtTheUpperSize) {
  std::ofstream(P("exact")) << std::string(100, 'x');
  std::ofstream(P("over")) << std::string(101, 'x');
  fs::resize_file(P("over"), 101);
  std::ofstream(P("sparse")).close();
  fs::resize_file(P("sparse"), uint64_t{3} << 30);
  // A device is no file to read whole at all: refused before any byte is read.
  struct Case {
    std::string path;
    bool ok;
    std::string err = "file is larger than 100 bytes";
  } cases[] = {
      {P("exact"), true},
      {P("over"), false},
      {P("sparse"), false},
      {"/dev/zero", false, "not a regular file"},
  };
  for (const Case& c : cases) {
    auto data = ReadFile(c.path, 100);
    EXPECT_EQ(data.has_value(), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(data->size(), 100u);
    } else {
      EXPECT_EQ(data.error().String(), "read " + c.path + ": " + c.err);
    }
  }
}

TEST_F(WriteTest, SetsArePlacedWholeOrNotAtAll) {
  std::ofstream(P("old")) << "old";
  ASSERT_EQ(::chmod(P("old").c_str(), 0640), 0);
  std::ofstream(P("b.1")) << "earlier backup";

  // A new file, a backup under the first free name, a replaced file.
  {
    FileSet set;
    ASSERT_FALSE(set.Stage(P("new"), Bytes("new"), 0600, Placement::kNew));
    ASSERT_FALSE(set.Stage(P("b"), Bytes("backup"), 0600, Placement::kFirstFree, "",
                           [&](unsigned i) { return P("b." + std::to_string(i + 1)); }));
    ASSERT_FALSE(set.Stage(P("old"), Bytes("replaced"), 0644, Placement::kReplace));
    std::vector<std::string> shown;
    size_t temps = 0;
    const std::string pid = "." + std::to_string(getpid()) + ".";
    for (const std::string& n : Names()) {
      if (n.starts_with(".") && n.ends_with(".tmp") && n.find(pid) != std::string::npos) {
        temps++;
      } else {
        shown.push_back(n);
      }
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"b.1", "old"})) << "nothing is in place yet";
    EXPECT_EQ(temps, 3u);
    ASSERT_FALSE(set.Commit());
    EXPECT_EQ(set.Placed(), (std::vector<std::string>{P("new"), P("b.2"), P("old")}));
  }
  EXPECT_EQ(moxel::testing::ReadFile(P("new")), "new");
  EXPECT_EQ(moxel::testing::ReadFile(P("b.1")), "earlier backup");
  EXPECT_EQ(moxel::testing::ReadFile(P("b.2")), "backup");
  EXPECT_EQ(moxel::testing::ReadFile(P("old")), "replaced");
  struct stat st;
  ASSERT_EQ(::stat(P("old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "a replaced file keeps its mode";

  // A new file that appeared meanwhile is not replaced, and the set's other new files go again.
  auto before = Names();
  {
    FileSet set;
    ASSERT_FALSE(set.Stage(P("fresh"), Bytes("fresh"), 0600, Placement::kNew));
    ASSERT_FALSE(set.Stage(P("late"), Bytes("mine"), 0600, Placement::kNew, "writing late"));
    std::ofstream(P("late")) << "theirs";
    moxel::Error err = set.Commit();
    EXPECT_EQ(err.String(), "writing late: rename " + P("late") + ": File exists");
  }
  EXPECT_EQ(moxel::testing::ReadFile(P("late")), "theirs");
  before.push_back("late");
  std::sort(before.begin(), before.end());
  EXPECT_EQ(Names(), before) << "no placed file, no temporary file is left";
}

TEST_F(WriteTest, LeftoversOfEndedProcessesAreRemoved) {
  moxel::testing::Child ended;
  ASSERT_TRUE(ended.Start({"/bin/true"}, false));
  ended.Wait();
  const std::string dead = std::to_string(ended.pid()), live = std::to_string(getppid());
  for (const std::string& n :
       std::vector<std::string>{".f." + dead + ".0.tmp", ".f." + live + ".0.tmp",
                                ".g." + dead + ".0.tmp", ".f.x.0.tmp"}) {
    std::ofstream(P(n)).close();
  }
  ASSERT_FALSE(WriteFile(P("f"), Bytes("data"), 0644));
  EXPECT_EQ(Names(), (std::vector<std::string>{".f." + live + ".0.tmp", ".f.x.0.tmp",
                                               ".g." + dead + ".0.tmp", "f"}));
}

TEST_F(WriteTest, NewFilesTakeTheFirstNameThatIsFree) {
  for (NewFile::Staging staging : {NewFile::Staging::kAny, NewFile::Staging::kNamed}) {
    SCOPED_TRACE(staging == NewFile::Staging::kAny ? "any" : "named");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(P("n-1")) << "theirs";
    auto staged = NewFile::Write(dir_, Bytes("mine"), 0640, P("n-1"), staging);
    ASSERT_TRUE(staged) << staged.error().String();
    // A taken name is refused and left alone; the caller's next name takes the same bytes.
    auto first = staged->Place(P("n-1"));
    ASSERT_TRUE(first) << first.error().String();
    EXPECT_FALSE(*first);
    EXPECT_EQ(moxel::testing::ReadFile(P("n-1")), "theirs");
    auto second = staged->Place(P("n-2"));
    ASSERT_TRUE(second) << second.error().String();
    EXPECT_TRUE(*second);
    EXPECT_EQ(moxel::testing::ReadFile(P("n-2")), "mine");
    EXPECT_EQ(fs::status(P("n-2")).permissions(), fs::perms(0640));
    auto missing = NewFile::Write(P("missing"), Bytes("x"), 0600, P("missing/x"), staging);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().String(), "create " + P("missing/x") + ": No such file or directory");
    // Nothing is left behind, placed or not.
    { auto dropped = NewFile::Write(dir_, Bytes("dropped"), 0600, P("n-3"), staging); }
    EXPECT_EQ(Names(), (std::vector<std::string>{"n-1", "n-2"}));
  }
}

TEST_F(WriteTest, DirectoryLocksHaveOneHolder) {
  const std::string made = P("a/b");
  {
    auto first = DirLocks::Lock({{dir_, 0}, {made, 0755}, {dir_ + "/", 0}}, kPurpose);
    ASSERT_TRUE(first) << first.error().String();
    EXPECT_TRUE(fs::exists(made + "/.test.lock"));
    for (const std::string& d : {dir_, made}) {
      auto second = DirLocks::Lock({{d, 0}}, kPurpose);
      ASSERT_FALSE(second) << d;
      EXPECT_TRUE(Is(second.error(), ErrLocked));
      EXPECT_EQ(second.error().String(),
                "lock error: another command is working on the test files in \"" + d + "\"");
    }
    // A directory that does not exist and is not to be made is not locked.
    EXPECT_TRUE(DirLocks::Lock({{P("missing"), 0}}, kPurpose));
  }
  // Released: the lock files are gone, and so are the directories made for the lock.
  EXPECT_EQ(Names(), std::vector<std::string>{});
  auto again = DirLocks::Lock({{dir_, 0}}, kPurpose);
  EXPECT_TRUE(again) << again.error().String();
}

// A file that cannot be written whole (here: above the process's file-size limit) leaves
// neither the file nor its temporary file behind.
TEST_F(WriteTest, FailedStagingLeavesNoTemporaryFile) {
  std::ofstream(P("kept")) << "old";
  const std::string big(1 << 16, 'x');
  int status = InChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    FileSet set;
    if (!set.Stage(P("new"), Bytes(big), 0600, Placement::kNew)) return 11;
    if (!set.Stage(P("kept"), Bytes(big), 0600, Placement::kReplace)) return 12;
    return WriteFile(P("single"), Bytes(big), 0600) ? 0 : 13;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Names(), std::vector<std::string>{"kept"});
  EXPECT_EQ(moxel::testing::ReadFile(P("kept")), "old");
}

// Another user's file that a new file cannot take over (its owner cannot be given away) is
// refused and left as it was: it is never rewritten where it lies.
TEST_F(WriteTest, AnotherUsersFileIsRefusedNotRewritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of two users";
  constexpr uid_t kOwner = 65533, kWriter = 65532;
  constexpr gid_t kGroup = 65531;
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  std::ofstream(P("shared")) << "theirs";
  ASSERT_EQ(::chown(P("shared").c_str(), kOwner, kGroup), 0);
  ASSERT_EQ(::chmod(P("shared").c_str(), 0664), 0);
  int status = InChild([&] {
    if (::setgid(kGroup) != 0 || ::setuid(kWriter) != 0) return 10;
    moxel::Error err = WriteFile(P("shared"), Bytes("mine"), 0644);
    const std::string want = "replace " + P("shared") + ": it belongs to another user";
    return err.String().starts_with(want) ? 0 : 11;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(moxel::testing::ReadFile(P("shared")), "theirs");
  EXPECT_EQ(Names(), std::vector<std::string>{"shared"});
}

// Threads that lock and release one directory as fast as they can never hold it together, also
// when a holder removes the lock file between another's open and its lock.
TEST_F(WriteTest, DirectoryLockStaysExclusiveWhileItsFileComesAndGoes) {
  std::atomic<int> holders{0}, overlaps{0}, taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4000; i++) {
        auto lock = DirLocks::Lock({{dir_, 0}}, kPurpose);
        if (!lock) continue;
        taken++;
        if (holders.fetch_add(1) != 0) overlaps++;
        std::this_thread::yield();
        holders.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace moxel::fpath
