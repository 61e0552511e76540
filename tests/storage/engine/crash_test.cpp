// Kills a writing process at random moments and checks after each kill that the file opens,
// passes the consistency check and holds every write that was acknowledged.
//
// MOXEL_CRASH_SECONDS sets how long to go on (default 20); scripts/crash-test.sh runs it long.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "crash_value.h"
#include "fault_env.h"
#include "storage/engine/check.h"
#include "storage/engine/db.h"
#include "storage/engine/tx.h"
#include "test_util.h"

namespace moxel::storage::engine {
namespace {

using testing::ErrOf;
using testing::TempDir;

// The check's problems, less the one a cut-short commit may leave: a newest meta page that is
// torn or unwritten, so that the store opens at the state before that commit.
std::vector<std::string> ProblemsAfterCrash(Tx& tx) {
  std::vector<std::string> problems = Check(tx);
  std::erase_if(problems, [](const std::string& p) {
    return p.starts_with("meta page ") &&
           p.find("; the store opens at the older state") != std::string::npos;
  });
  return problems;
}

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child Start(const std::string& path, int round, uint64_t seed) {
  const char* bin = std::getenv("MOXEL_BINARY_DIR");
  std::string exe =
      std::string(bin != nullptr ? bin : ".") + "/tests/storage/engine/storage_engine_crash_child";
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::string r = std::to_string(round), s = std::to_string(seed);
    ::execl(exe.c_str(), exe.c_str(), path.c_str(), r.c_str(), s.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

TEST(Crash, AcknowledgedWritesSurviveSigkill) {
  const char* env = std::getenv("MOXEL_CRASH_SECONDS");
  const auto budget = std::chrono::seconds(env != nullptr ? std::atoi(env) : 20);
  TempDir dir;
  const std::string path = dir.File("crash.db");
  std::mt19937_64 rng(std::random_device{}());
  std::map<std::string, size_t> present;  // acknowledged puts, not since being deleted
  std::set<std::string> maybe;            // a delete was started, its end not seen
  std::set<std::string> deleted;          // acknowledged deletes
  const auto start = std::chrono::steady_clock::now();
  int round = 0;
  size_t acked = 0;
  while (std::chrono::steady_clock::now() - start < budget || round < 5) {
    Child c = Start(path, round, rng());
    ASSERT_GT(c.pid, 0);
    // Read acknowledgements until the kill time has come, then kill and read the rest.
    const auto kill_after = std::chrono::milliseconds(20 + rng() % 300);
    std::string buf;
    bool ready = false, killed = false;
    auto started = std::chrono::steady_clock::now();
    auto consume = [&] {
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        std::istringstream in(line);
        std::string op, key;
        in >> op >> key;
        if (op == "ready") {
          ready = true;
          started = std::chrono::steady_clock::now();
        } else if (op == "P") {
          size_t size = 0;
          in >> size;
          present[key] = size;
          acked++;
        } else if (op == "d") {
          maybe.insert(key);
        } else if (op == "D") {
          maybe.erase(key);
          present.erase(key);
          deleted.insert(key);
        }
      }
    };
    while (true) {
      if (!killed && ready && std::chrono::steady_clock::now() - started >= kill_after) {
        ::kill(c.pid, SIGKILL);
        killed = true;
      }
      char chunk[4096];
      struct timeval tv {
        0, 2000
      };
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(c.out, &fds);
      if (::select(c.out + 1, &fds, nullptr, nullptr, &tv) <= 0) continue;
      ssize_t n = ::read(c.out, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      consume();
    }
    ::close(c.out);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "round " << round << ": the writer ended by itself, status " << status;

    auto db = DB::Open(path);
    ASSERT_TRUE(db.has_value()) << "round " << round << ": " << db.error().String();
    Error err = (*db)->View([&](Tx& tx) -> Error {
      std::vector<std::string> problems = ProblemsAfterCrash(tx);
      EXPECT_TRUE(problems.empty()) << "round " << round << ": " << problems.front();
      auto b = tx.Bucket("b");
      if (!b) return b.error();
      for (const auto& [key, size] : present) {
        auto v = (*b)->Get(key);
        if (!v) return v.error();
        if (maybe.contains(key)) continue;
        EXPECT_TRUE(v->has_value()) << "round " << round << ": lost " << key;
        if (v->has_value()) {
          EXPECT_EQ(**v, CrashValue(key, size)) << "round " << round << ": damaged " << key;
        }
      }
      for (const std::string& key : deleted) {
        auto v = (*b)->Get(key);
        if (!v) return v.error();
        EXPECT_FALSE(v->has_value()) << "round " << round << ": deleted key back " << key;
      }
      return {};
    });
    ASSERT_FALSE(err) << err.String();
    ASSERT_FALSE((*db)->Close());
    if (::testing::Test::HasFailure()) break;
    round++;
  }
  std::printf("%d rounds, %zu acknowledged puts, %zu keys held\n", round, acked, present.size());
  EXPECT_GT(acked, 0u);
}

// Power cuts: SIGKILL leaves the page cache to the kernel, so it cannot show a missing or
// misplaced sync. Here the power goes at a random file operation of a writing DB; every write
// that no sync covered is then kept, lost or torn, and the file must open, pass its check and
// hold every write that was acknowledged.
//
// MOXEL_POWERCUT_SECONDS sets how long to go on (default 10); scripts/crash-test.sh runs it long.
TEST(Crash, AcknowledgedWritesSurvivePowerCuts) {
  const char* env_secs = std::getenv("MOXEL_POWERCUT_SECONDS");
  const auto budget = std::chrono::seconds(env_secs != nullptr ? std::atoi(env_secs) : 10);
  TempDir dir;
  const std::string path = dir.File("power.db");
  std::mt19937_64 rng(std::random_device{}());
  std::map<std::string, size_t> present;
  std::set<std::string> deleted;
  const auto start = std::chrono::steady_clock::now();
  int round = 0;
  size_t acked = 0;
  while (std::chrono::steady_clock::now() - start < budget || round < 20) {
    const uint64_t seed = rng();
    SCOPED_TRACE(::testing::Message() << "round " << round << ", seed " << seed);
    std::mt19937_64 round_rng(seed);
    testing::FaultEnv env;
    env.power_cut_in = static_cast<int>(1 + round_rng() % 400);
    Options o;
    o.env = &env;
    std::mutex mu;
    std::set<std::string> in_doubt;  // deletes whose end was not seen
    if (auto db = DB::Open(path, o)) {
      auto worker = [&](int id, bool batched) {
        std::mt19937_64 wrng(seed * 131 + static_cast<uint64_t>(id));
        std::vector<std::string> mine;
        for (uint64_t n = 0;; n++) {
          if (!batched && !mine.empty() && wrng() % 4 == 0) {
            std::string k = mine.back();
            mine.pop_back();
            {
              std::lock_guard lock(mu);
              in_doubt.insert(k);
            }
            Error err = (*db)->Update([&](Tx& tx) -> Error {
              auto b = tx.CreateBucketIfNotExists("b");
              if (!b) return b.error();
              return (*b)->Delete(k);
            });
            if (err) return;
            std::lock_guard lock(mu);
            in_doubt.erase(k);
            present.erase(k);
            deleted.insert(k);
            continue;
          }
          std::string k = Format("p%05d-%d-%06d", round, id, n);
          size_t size = wrng() % 40 == 0 ? 3000 + wrng() % 9000 : wrng() % 300;
          std::string v = CrashValue(k, size);
          auto put = [&](Tx& tx) -> Error {
            auto b = tx.CreateBucketIfNotExists("b");
            if (!b) return b.error();
            return (*b)->Put(k, v);
          };
          Error err = batched ? (*db)->Batch(put) : (*db)->Update(put);
          if (err) return;
          std::lock_guard lock(mu);
          present[k] = size;
          acked++;
          if (!batched) mine.push_back(k);
        }
      };
      std::vector<std::thread> threads;
      for (int i = 0; i < 3; i++) threads.emplace_back(worker, i, true);
      worker(3, false);
      for (std::thread& t : threads) t.join();
      (void)(*db)->Close();
    }
    ASSERT_TRUE(env.PowerIsCut());
    env.ApplyPowerCut(round_rng());

    auto db = DB::Open(path);
    ASSERT_TRUE(db.has_value()) << db.error().String();
    Error err = (*db)->View([&](Tx& tx) -> Error {
      std::vector<std::string> problems = ProblemsAfterCrash(tx);
      EXPECT_TRUE(problems.empty()) << problems.front();
      auto b = tx.Bucket("b");
      if (!b) return present.empty() ? Error() : b.error();
      for (const auto& [key, size] : present) {
        auto v = (*b)->Get(key);
        if (!v) return v.error();
        if (in_doubt.contains(key)) continue;
        EXPECT_TRUE(v->has_value()) << "lost " << key;
        if (v->has_value()) {
          EXPECT_EQ(**v, CrashValue(key, size)) << "damaged " << key;
        }
      }
      for (const std::string& key : deleted) {
        auto v = (*b)->Get(key);
        if (!v) return v.error();
        EXPECT_FALSE(v->has_value()) << "deleted key back " << key;
      }
      return {};
    });
    ASSERT_FALSE(err) << err.String();
    ASSERT_FALSE((*db)->Close());
    if (::testing::Test::HasFailure()) break;
    // A delete in doubt may have happened or not; later rounds no longer ask.
    for (const std::string& key : in_doubt) present.erase(key);
    round++;
  }
  std::printf("%d power cuts, %zu acknowledged writes, %zu keys held\n", round, acked,
              present.size());
  EXPECT_GT(acked, 0u);
}

// A commit that rewrites most of a store is followed by a compaction in the same call. A power
// cut at any write or sync of the two leaves a file that opens, passes its check and holds the
// earlier data, and the commit's data whole when it was acknowledged, or whole or not at all
// when it was not.
TEST(Crash, PowerCutInACompactingCommit) {
  TempDir dir;
  const std::string base = dir.File("base.db"), path = dir.File("compact.db");
  constexpr int kChunk = 5000, kChunks = 10;
  auto key = [](int i) { return Format("c%07d", (i * 7919) % 1000003); };
  auto load = [&](DB& db, int chunk) {
    return db.Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return b.error();
      for (int i = chunk * kChunk; i < (chunk + 1) * kChunk; i++) {
        if (Error err = (*b)->Put(key(i), CrashValue(key(i), 200))) return err;
      }
      return {};
    });
  };
  {
    auto db = DB::Open(base);
    ASSERT_TRUE(db.has_value()) << db.error().String();
    for (int c = 0; c + 1 < kChunks; c++) ASSERT_FALSE(load(**db, c));
    ASSERT_FALSE((*db)->Close());
  }
  bool uncut = false;
  for (int cut_at = 1; !uncut && !::testing::Test::HasFailure(); cut_at++) {
    SCOPED_TRACE(::testing::Message() << "cut at " << cut_at);
    std::filesystem::copy_file(base, path, std::filesystem::copy_options::overwrite_existing);
    testing::FaultEnv env;
    env.power_cut_in = cut_at;
    Options o;
    o.env = &env;
    bool acked = false;
    if (auto db = DB::Open(path, o)) {
      acked = !load(**db, kChunks - 1);
      (void)(*db)->Close();
    }
    uncut = !env.PowerIsCut();
    if (!uncut) env.ApplyPowerCut(static_cast<uint64_t>(cut_at));

    auto db = DB::Open(path);
    ASSERT_TRUE(db.has_value()) << db.error().String();
    ASSERT_FALSE((*db)->View([&](Tx& tx) -> Error {
      std::vector<std::string> problems = ProblemsAfterCrash(tx);
      EXPECT_TRUE(problems.empty()) << problems.front();
      auto b = tx.Bucket("b");
      if (!b) return b.error();
      int last_held = 0;
      for (int i = 0; i < kChunks * kChunk; i++) {
        auto v = (*b)->Get(key(i));
        if (!v) return v.error();
        const bool held = v->has_value() && **v == CrashValue(key(i), 200);
        if (i < (kChunks - 1) * kChunk || acked) {
          EXPECT_TRUE(held) << "lost or damaged " << key(i);
        } else if (i == (kChunks - 1) * kChunk) {
          last_held = held;
        } else {
          EXPECT_EQ(held, last_held != 0) << "half a commit: " << key(i);
        }
      }
      return {};
    }));
    if (uncut) {
      // The run that no cut stopped did compact: one commit more leaves a short free list.
      ASSERT_TRUE(acked);
      ASSERT_FALSE((*db)->Update([](Tx& tx) { return (*tx.Bucket("b"))->Put("z", "z"); }));
      ASSERT_FALSE((*db)->View([&](Tx& tx) -> Error {
        auto p = tx.Page(tx.meta().freelist);
        if (!p) return p.error();
        EXPECT_LT(p->count() * 10u, tx.meta().hwm) << "free ids of " << tx.meta().hwm;
        return {};
      }));
      std::printf("%d steps of a compacting commit cut\n", cut_at - 1);
    }
    ASSERT_FALSE((*db)->Close());
  }
}

// An existing empty file is set up as a store by its first opening. A power cut at any point of
// that leaves a file that opens: still empty, to be set up again, or set up whole; and the next
// opening removes what the cut-off setup left beside it.
TEST(Crash, PowerCutWhileSettingUpAnEmptyFile) {
  TempDir dir;
  const std::string path = dir.File("empty.db");
  for (int cut_at = 1; cut_at <= 4; cut_at++) {
    for (uint64_t seed = 0; seed < 25; seed++) {
      SCOPED_TRACE(::testing::Message() << "cut at " << cut_at << ", seed " << seed);
      testing::WriteAll(path, {});
      testing::FaultEnv env;
      env.power_cut_in = cut_at;
      Options o;
      o.env = &env;
      if (auto db = DB::Open(path, o)) {
        (void)(*db)->Update([](Tx& tx) { return ErrOf(tx.CreateBucketIfNotExists("b")); });
        (void)(*db)->Close();
      }
      if (!env.PowerIsCut()) continue;
      env.ApplyPowerCut(seed);

      auto db = DB::Open(path);
      ASSERT_TRUE(db.has_value()) << db.error().String();
      ASSERT_FALSE((*db)->Update([](Tx& tx) -> Error {
        auto b = tx.CreateBucketIfNotExists("b");
        if (!b) return b.error();
        return (*b)->Put("k", "v");
      }));
      ASSERT_FALSE((*db)->View([](Tx& tx) -> Error {
        std::vector<std::string> problems = Check(tx);
        EXPECT_TRUE(problems.empty()) << problems.front();
        return {};
      }));
      ASSERT_FALSE((*db)->Close());
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos)
            << "left behind: " << e.path();
      }
    }
  }
}

// A creation still under way is not taken for a leftover: its file goes only once its maker has
// let go of it.
TEST(Crash, LeftoversOfALiveCreationStay) {
  TempDir dir;
  const std::string path = dir.File("live.db");
  auto temp = Env::Default()->CreateTemp(path, 0600);
  ASSERT_TRUE(temp.has_value()) << temp.error().String();
  const std::string name = temp->first;
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db.has_value()) << db.error().String();
    ASSERT_FALSE((*db)->Close());
  }
  EXPECT_TRUE(std::filesystem::exists(name));
  ASSERT_FALSE(temp->second->Close());
  auto db = DB::Open(path);
  ASSERT_TRUE(db.has_value()) << db.error().String();
  ASSERT_FALSE((*db)->Close());
  EXPECT_FALSE(std::filesystem::exists(name));
}

}  // namespace
}  // namespace moxel::storage::engine
