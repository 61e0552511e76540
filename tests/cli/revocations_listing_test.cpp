// identity revocations as a listing that only reads, run as a user runs it: the built binary on
// real store files (written here through the engine), with its output sent to files, pipes and
// /dev/full, and signals sent to the running process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "extensions/revocation.h"
#include "storage/engine/db.h"
#include "storage/engine/internal/page.h"
#include "storage/engine/tx.h"
#include "support/base64.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace moxel {
namespace {

namespace fs = std::filesystem;
namespace engine = storage::engine;
using moxel::testing::Base64;
using moxel::testing::ReadFile;
using moxel::testing::ShellQuote;

// The "certificate public key hash: " lines of a listing, in order.
std::vector<std::string> ListedHashes(const std::string& out) {
  std::vector<std::string> hashes;
  const std::string tag = "certificate public key hash: ";
  for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1)) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) break;
    hashes.push_back(out.substr(at + tag.size(), end - at - tag.size()));
  }
  return hashes;
}

class RevocationsListing : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = fs::path(std::getenv("MOXEL_BINARY_DIR")) / "identity";
    ASSERT_TRUE(fs::exists(binary_)) << binary_;
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "conf");
  }

  // A store file holding n revocations under random 32-byte CA node IDs; returns the key hashes
  // in the order a listing must show them (ascending node IDs).
  std::vector<std::string> MakeStore(const fs::path& path, int n) {
    std::mt19937_64 rng(7);
    std::vector<std::pair<std::string, std::string>> entries;  // node ID, listed key hash
    auto db = engine::DB::Open(path.string());
    EXPECT_TRUE(db.has_value());
    Error err = (*db)->Update([&](engine::Tx& tx) -> Error {
      auto b = tx.CreateBucket("revocations");
      if (!b) return b.error();
      for (int i = 0; i < n; i++) {
        std::string id(32, '\0');
        for (auto& c : id) c = static_cast<char>(rng());
        extensions::Revocation rev;
        rev.Timestamp = 1500000000 + i;
        rev.KeyHash.resize(32);
        for (auto& c : rev.KeyHash) c = static_cast<uint8_t>(rng());
        rev.Signature.resize(71);
        for (auto& c : rev.Signature) c = static_cast<uint8_t>(rng());
        auto value = rev.Marshal();
        if (!value) return value.error();
        if (Error e = (*b)->Put(id, std::string(value->begin(), value->end()))) return e;
        entries.emplace_back(id, Base64(rev.KeyHash));
      }
      return {};
    });
    EXPECT_FALSE(err) << err.String();
    EXPECT_FALSE((*db)->Close());
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> hashes;
    for (auto& e : entries) hashes.push_back(e.second);
    return hashes;
  }

  std::string Env() const {
    return "env -i HOME=" + ShellQuote((dir_ / "home").string()) +
           " PATH=/usr/bin:/bin TZ=UTC MOXEL_LOG_NOTIME=1 ";
  }
  std::string Identity() const { return Env() + ShellQuote(binary_.string()); }
  std::string Listing(const fs::path& db) const {
    return Identity() + " revocations --revocation-dburl " + ShellQuote("kvfile://" + db.string());
  }

  // Runs a bash command line in the test directory; out.txt and err.txt receive its output.
  testing::Outcome Bash(const std::string& line) {
    return testing::RunCapturing(dir_, "bash -c " + ShellQuote(line));
  }

  moxel::testing::TempDir tmp_{"moxel-revlist"};
  fs::path binary_, dir_;
};

TEST_F(RevocationsListing, OnlyReadsTheFile) {
  fs::path db = dir_ / "revocations.db";
  // More than one page of 1000.
  std::vector<std::string> want = MakeStore(db, 1500);
  std::string before = ReadFile(db);
  for (int run = 0; run < 2; run++) {
    auto r = Bash(Listing(db));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ListedHashes(r.out), want);
    EXPECT_TRUE(ReadFile(db) == before) << "run " << run << " changed the file";
  }
  EXPECT_FALSE(fs::exists(fs::path(db.string() + ".lock")));
}

TEST_F(RevocationsListing, MissingFileIsRefusedAndNotCreated) {
  struct Case {
    std::string args;
  } cases[] = {
      {"revocations --revocation-dburl kvfile://" + (dir_ / "missing.db").string()},
      {"revocations --revocation-dburl kvfile://" + (dir_ / "no" / "such.db").string()},
      {"revocations keeper --config-dir " + (dir_ / "conf").string()},
  };
  fs::create_directories(dir_ / "conf" / "keeper");
  for (const auto& c : cases) {
    auto r = Bash(Identity() + " " + c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    std::string name = e.path().filename().string();
    if (name.find(".db") != std::string::npos) left.push_back(e.path().string());
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

// Listing works where nothing can be written: a read-only bind mount of the directory, made in
// a mount namespace of the test's own (skipped where this system does not allow that).
TEST_F(RevocationsListing, ListsOnAReadOnlyFileSystem) {
  fs::path src = dir_ / "src", mnt = dir_ / "mnt";
  fs::create_directories(src);
  fs::create_directories(mnt);
  std::vector<std::string> want = MakeStore(src / "revocations.db", 20);
  std::string before = ReadFile(src / "revocations.db");
  std::string setup = "mount --bind " + ShellQuote(src.string()) + " " + ShellQuote(mnt.string()) +
                      " && mount -o remount,bind,ro " + ShellQuote(mnt.string()) + " && ! touch " +
                      ShellQuote((mnt / "probe").string()) + " 2>/dev/null || exit 77; ";
  auto r = Bash("unshare -m bash -c " + ShellQuote(setup + Listing(mnt / "revocations.db")) +
                " 2>>err.txt");
  if (r.status == 77 || r.err.find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << "no read-only mount here: " << r.err;
  }
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ListedHashes(r.out), want);
  EXPECT_TRUE(ReadFile(src / "revocations.db") == before);
}

// Output that cannot be written fails the command; a reader that went away ends it at once.
TEST_F(RevocationsListing, OutputThatCannotBeWrittenFails) {
  fs::path db = dir_ / "revocations.db";
  MakeStore(db, 1500);
  struct Case {
    std::string redirect, error;
  } cases[] = {
      {" > /dev/full; exit ${PIPESTATUS[0]}", "No space left on device"},
      {" | head -c 100 >/dev/null; exit ${PIPESTATUS[0]}", "Broken pipe"},
  };
  for (const auto& c : cases) {
    auto r = Bash(Listing(db) + c.redirect);
    EXPECT_EQ(r.status, 1) << c.redirect << ": " << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(fs::path(db.string() + ".lock"))) << c.redirect;
  }
}

// SIGINT and SIGTERM end a listing that is stuck writing to a reader that does not read.
TEST_F(RevocationsListing, SignalsEndTheListing) {
  fs::path db = dir_ / "revocations.db";
  MakeStore(db, 1500);
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signo));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string url = "kvfile://" + db.string();
    std::string home = "HOME=" + (dir_ / "home").string();
    fs::path err = dir_ / "err.txt";
    pid_t pid = moxel::testing::StartProgram(
        {binary_.string(), "revocations", "--revocation-dburl", url},
        {home, "PATH=/usr/bin:/bin", "TZ=UTC", "MOXEL_LOG_NOTIME=1"}, {},
        moxel::testing::Stream::Descriptor(fds[1]), moxel::testing::Stream::File(err));
    ASSERT_GT(pid, 0);
    ::close(fds[1]);

    // The listing is far larger than the pipe: wait until the pipe is full, the writer stuck.
    int queued = 0;
    moxel::testing::WaitUntil(
        [&] { return ::ioctl(fds[0], FIONREAD, &queued) == 0 && queued >= 60000; },
        std::chrono::seconds(60), std::chrono::milliseconds(10));
    ASSERT_GE(queued, 60000) << ReadFile(err);
    ASSERT_EQ(::kill(pid, signo), 0);

    // Nobody reads: it must end by itself.
    int status = moxel::testing::WaitProgram(pid, std::chrono::seconds(60));
    if (status == -2) {
      ADD_FAILURE() << "still running with a full pipe after the signal";
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_NE(ReadFile(err).find("context canceled"), std::string::npos) << ReadFile(err);
    }
    ::close(fds[0]);
    EXPECT_FALSE(fs::exists(fs::path(db.string() + ".lock")));
  }
}

// A branch that names the same child twice would hand the same keys out again and again; the
// listing fails instead of repeating them (bounded here by a file size limit and a time limit
// in case it does not).
TEST_F(RevocationsListing, NeverReturnsToAKeyAlreadyListed) {
  fs::path db = dir_ / "revocations.db";
  MakeStore(db, 1500);
  uint64_t root = 0;
  uint32_t page_size = 0;
  {
    auto d = engine::DB::Open(db.string());
    ASSERT_TRUE(d.has_value());
    page_size = (*d)->PageSize();
    ASSERT_FALSE((*d)->View([&](engine::Tx& tx) {
      root = (*tx.Bucket("revocations"))->RootPage();
      return Error();
    }));
  }
  std::string bytes = ReadFile(db);
  uint8_t* page = reinterpret_cast<uint8_t*>(bytes.data()) + root * page_size;
  ASSERT_EQ(engine::Load16(page + 8), engine::kBranchPage);
  ASSERT_GE(engine::Load16(page + 10), 2);
  // Element 1's child becomes element 0's.
  std::memcpy(page + 16 + 16 + 8, page + 16 + 8, 8);
  {
    std::FILE* f = std::fopen(db.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  auto r = Bash("ulimit -f 20000; timeout -s KILL 120 " + Listing(db));
  EXPECT_EQ(r.status, 1) << r.err.substr(0, 500);
  EXPECT_NE(r.err.find("database corrupt"), std::string::npos) << r.err.substr(0, 500);
  std::vector<std::string> hashes = ListedHashes(r.out);
  std::set<std::string> unique(hashes.begin(), hashes.end());
  EXPECT_EQ(unique.size(), hashes.size()) << "a key was listed twice";
}

}  // namespace
}  // namespace moxel
