// Behaviour of the engine: transactions, buckets, cursors, errors, locking, batching, faults.
#include "storage/engine/db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fault_env.h"
#include "storage/engine/check.h"
#include "storage/engine/internal/page.h"
#include "storage/engine/tx.h"
#include "test_util.h"

namespace moxel::storage::engine {
namespace {

using namespace std::chrono_literals;
using testing::ErrOf;
using testing::FaultEnv;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

std::unique_ptr<DB> MustOpen(const std::string& path, Options o = {}) {
  auto db = DB::Open(path, o);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().String());
  return db ? std::move(*db) : nullptr;
}

std::vector<std::string> CheckDB(DB& db) {
  std::vector<std::string> problems;
  Error err = db.View([&](Tx& tx) {
    problems = Check(tx);
    return Error();
  });
  if (err) problems.push_back(err.String());
  return problems;
}

// All items of a bucket, in cursor order (nested buckets as "<bucket>").
std::map<std::string, std::string> Dump(Bucket& b) {
  std::map<std::string, std::string> out;
  auto c = b.Cursor();
  std::string prev;
  for (auto it = c.First(); it && !it->end(); it = c.Next()) {
    EXPECT_GT(std::string(it->key), prev);
    prev = it->key;
    out[std::string(it->key)] = it->value ? std::string(*it->value) : "<bucket>";
  }
  return out;
}

TEST(DB, ErrorTexts) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"));
  ASSERT_NE(db, nullptr);
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    if (!b) return b.error();
    if (auto n = (*b)->CreateBucket("nested"); !n) return n.error();
    return (*b)->Put("plain", "v");
  }));
  auto tx = db->Begin(true);
  ASSERT_TRUE(tx.has_value());
  Bucket* b = *(*tx)->Bucket("b");
  struct Case {
    const char* name;
    Error err;
    const char* want;
  };
  const Case cases[] = {
      {"empty key", b->Put("", "v"), "key required"},
      {"long key", b->Put(std::string(32769, 'k'), "v"), "key too large"},
      {"put onto a bucket", b->Put("nested", "v"), "incompatible value"},
      {"delete a bucket as key", b->Delete("nested"), "incompatible value"},
      {"bucket exists", ErrOf((*tx)->CreateBucket("b")), "bucket already exists"},
      {"bucket over plain key", ErrOf(b->CreateBucket("plain")), "incompatible value"},
      {"plain key as bucket", ErrOf(b->NestedBucket("plain")), "incompatible value"},
      {"missing bucket", ErrOf((*tx)->Bucket("nope")), "bucket not found"},
      {"delete missing bucket", (*tx)->DeleteBucket("nope"), "bucket not found"},
      {"empty bucket name", ErrOf((*tx)->CreateBucket("")), "bucket name required"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.String(), c.want) << c.name;
  // The longest key and an existing bucket through CreateBucketIfNotExists are fine.
  EXPECT_FALSE(b->Put(std::string(32768, 'k'), "v"));
  EXPECT_TRUE((*tx)->CreateBucketIfNotExists("b").has_value());
  ASSERT_FALSE((*tx)->Commit());
  EXPECT_EQ((*tx)->Commit().String(), "tx closed");
  EXPECT_EQ((*tx)->Rollback().String(), "tx closed");

  auto rtx = db->Begin(false);
  ASSERT_TRUE(rtx.has_value());
  Bucket* rb = *(*rtx)->Bucket("b");
  EXPECT_EQ(rb->Put("k", "v").String(), "tx not writable");
  EXPECT_EQ(rb->Delete("k").String(), "tx not writable");
  EXPECT_EQ((*rtx)->CreateBucket("c").error().String(), "tx not writable");
  EXPECT_EQ((*rtx)->Commit().String(), "tx not writable");
  ASSERT_FALSE((*rtx)->Rollback());
  EXPECT_EQ(rb->Get("plain").error().String(), "tx closed");

  ASSERT_FALSE(db->Close());
  EXPECT_FALSE(db->Close());
  EXPECT_EQ(db->Begin(false).error().String(), "database not open");
  EXPECT_EQ(db->Update([](Tx&) { return Error(); }).String(), "database not open");

  Options ro;
  ro.read_only = true;
  auto rdb = MustOpen(dir.File("db"), ro);
  ASSERT_NE(rdb, nullptr);
  EXPECT_EQ(rdb->Begin(true).error().String(), "database is in read-only mode");
}

TEST(DB, NestedBucketKeysHaveNoValue) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"));
  ASSERT_NE(db, nullptr);
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto b = *tx.CreateBucket("b");
    (void)*b->CreateBucket("inner");
    EXPECT_FALSE(b->Put("a", ""));
    return {};
  }));
  ASSERT_FALSE(db->View([](Tx& tx) -> Error {
    Bucket* b = *tx.Bucket("b");
    auto inner = b->Get("inner");
    EXPECT_TRUE(inner.has_value() && !inner->has_value());
    auto empty = b->Get("a");
    EXPECT_TRUE(empty.has_value() && empty->has_value() && (*empty)->empty());
    auto missing = b->Get("zz");
    EXPECT_TRUE(missing.has_value() && !missing->has_value());
    auto c = b->Cursor();
    auto it = c.Seek("b");
    EXPECT_EQ(it->key, "inner");
    EXPECT_FALSE(it->value.has_value());
    return {};
  }));
}

// Cursor moves over a bucket large enough for several leaves.
TEST(DB, CursorMoves) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"));
  ASSERT_NE(db, nullptr);
  auto key = [](int i) { return Format("key%05d", i); };
  const int n = 2000;
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    auto b = *tx.CreateBucket("b");
    for (int i = 0; i < n; i += 2) {
      if (Error err = b->Put(key(i), std::string(50, 'v'))) return err;
    }
    (void)*tx.CreateBucket("empty");
    return {};
  }));
  ASSERT_FALSE(db->View([&](Tx& tx) -> Error {
    Bucket* b = *tx.Bucket("b");
    auto c = b->Cursor();
    EXPECT_EQ(c.First()->key, key(0));
    EXPECT_EQ(c.Last()->key, key(n - 2));
    EXPECT_TRUE(c.Next()->end());
    EXPECT_TRUE(c.Next()->end());
    EXPECT_EQ(c.Prev()->key, key(n - 2));
    EXPECT_EQ(c.First()->key, key(0));
    EXPECT_TRUE(c.Prev()->end());
    EXPECT_EQ(c.Next()->key, key(0));
    // Seek: exact, between keys, before all, after all (then Prev gives the greatest).
    EXPECT_EQ(c.Seek(key(500))->key, key(500));
    EXPECT_EQ(c.Seek(key(501))->key, key(502));
    EXPECT_EQ(c.Prev()->key, key(500));
    EXPECT_EQ(c.Seek("a")->key, key(0));
    EXPECT_TRUE(c.Seek("z")->end());
    EXPECT_EQ(c.Prev()->key, key(n - 2));
    // Walk the whole bucket backwards.
    int count = 0;
    for (auto it = c.Last(); it && !it->end(); it = c.Prev()) {
      EXPECT_EQ(it->key, key(n - 2 - 2 * count));
      count++;
    }
    EXPECT_EQ(count, n / 2);
    auto e = (*tx.Bucket("empty"))->Cursor();
    EXPECT_TRUE(e.First()->end());
    EXPECT_TRUE(e.Last()->end());
    EXPECT_TRUE(e.Seek("x")->end());
    EXPECT_TRUE(e.Prev()->end());
    EXPECT_TRUE(e.Next()->end());
    return {};
  }));
}

// Keys of the kinds whose byte order is easy to get wrong: a key that starts another, long
// shared beginnings that differ only past the eighth byte or in a short tail, and bytes above
// 0x7f, which order after the rest. Walks both ways and seeks go by plain byte order, through
// pages read from the file and through the write transaction's own nodes.
TEST(DB, CursorOrdersKeysByTheirBytes) {
  std::vector<std::string> keys;
  std::mt19937 rng(11);
  const std::string shared(20, 's');
  for (int len = 1; len <= 40; len++) {
    for (unsigned char last : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
      std::string k = shared.substr(0, static_cast<size_t>(len - 1));
      k.push_back(static_cast<char>(last));
      keys.push_back(k);
      keys.push_back(std::string(static_cast<size_t>(len), static_cast<char>(last)));
    }
  }
  for (int i = 0; i < 400; i++) {
    std::string k(1 + rng() % 24, '\0');
    for (auto& c : k) c = static_cast<char>(rng());
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::string> shuffled = keys;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);

  auto walk = [&](Bucket& b) {
    auto c = b.Cursor();
    std::vector<std::string> forward, backward;
    for (auto it = c.First(); it && !it->end(); it = c.Next()) forward.emplace_back(it->key);
    for (auto it = c.Last(); it && !it->end(); it = c.Prev()) backward.emplace_back(it->key);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(forward, keys);
    EXPECT_EQ(backward, keys);
    for (size_t i = 0; i < keys.size(); i += 7) {
      EXPECT_EQ(c.Seek(keys[i])->key, keys[i]);
      // Just past keys[i]: the next key, or the end.
      auto it = c.Seek(keys[i] + std::string(1, '\0'));
      ASSERT_TRUE(it.has_value());
      if (i + 1 < keys.size()) {
        EXPECT_EQ(it->key, keys[i + 1]);
      } else {
        EXPECT_TRUE(it->end());
      }
    }
  };

  TempDir dir;
  auto db = MustOpen(dir.File("db"));
  ASSERT_NE(db, nullptr);
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    auto b = *tx.CreateBucket("b");
    for (const auto& k : shuffled) {
      if (Error err = b->Put(k, std::string(60, 'v'))) return err;
    }
    walk(*b);
    return {};
  }));
  ASSERT_FALSE(db->View([&](Tx& tx) -> Error {
    walk(**tx.Bucket("b"));
    return {};
  }));
  EXPECT_EQ(CheckDB(*db), std::vector<std::string>{});
}

// Random puts, deletes, nested buckets and rollbacks against a model, checking the file after
// every commit and after reopening. Buckets move between inline and page form on the way.
TEST(DB, RandomOperationsMatchAModel) {
  TempDir dir;
  std::string path = dir.File("db");
  std::mt19937 rng(7);
  using Model = std::map<std::string, std::map<std::string, std::string>>;
  Model model;
  auto db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  const std::vector<std::string> names = {"alpha", "beta", "gamma"};
  for (int round = 0; round < 120; round++) {
    Model next = model;
    bool rollback = rng() % 5 == 0;
    Error err = db->Update([&](Tx& tx) -> Error {
      int ops = 1 + int(rng() % (round % 10 == 0 ? 600 : 40));
      for (int i = 0; i < ops; i++) {
        const std::string& name = names[rng() % names.size()];
        auto b = tx.CreateBucketIfNotExists(name);
        if (!b) return b.error();
        auto& m = next[name];
        std::string k = Format("k%04d", int(rng() % 1500));
        switch (rng() % 10) {
          case 0:
          case 1:
          case 2:
            if (Error e = (*b)->Delete(k)) return e;
            m.erase(k);
            break;
          case 3:
            if (rng() % 20 == 0) {
              if (Error e = tx.DeleteBucket(name)) return e;
              next.erase(name);
              break;
            }
            [[fallthrough]];
          default: {
            std::string v(rng() % (rng() % 30 == 0 ? 9000 : 120), char('a' + rng() % 26));
            if (Error e = (*b)->Put(k, v)) return e;
            m[k] = v;
          }
        }
      }
      if (rollback) return Error::Msg("roll back");
      return {};
    });
    if (rollback) {
      ASSERT_EQ(err.String(), "roll back");
    } else {
      ASSERT_FALSE(err) << err.String();
      model = next;
    }
    ASSERT_EQ(CheckDB(*db), std::vector<std::string>{}) << "round " << round;
    if (round % 40 == 39) {
      ASSERT_FALSE(db->Close());
      db = MustOpen(path);
      ASSERT_NE(db, nullptr);
    }
    ASSERT_FALSE(db->View([&](Tx& tx) -> Error {
      for (const auto& name : names) {
        auto b = tx.Bucket(name);
        if (!model.contains(name)) {
          EXPECT_FALSE(b.has_value());
          continue;
        }
        EXPECT_TRUE(b.has_value());
        if (b) {
          EXPECT_EQ(Dump(**b), model[name]) << name << " round " << round;
        }
      }
      return {};
    }));
  }
}

// Values handed out by a write transaction point at the bytes it keeps; putting them back (whole,
// as a part that overlaps where they lie, or under another key) must copy before it overwrites.
TEST(DB, PutsOfValuesTheTransactionHandedOut) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"));
  ASSERT_NE(db, nullptr);
  const std::string first(100, 'a'), second = "0123456789";
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    if (!b) return b.error();
    for (int i = 0; i < 300; i++) {
      if (Error e = (*b)->Put(Format("k%03d", i), first + Format("%03d", i))) return e;
    }
    return (*b)->Put("s", second);
  }));
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    Bucket* b = *tx.Bucket("b");
    auto get = [&](std::string_view k) { return **b->Get(k); };
    if (Error e = b->Put("s", get("s").substr(3))) return e;  // shorter, overlapping
    if (Error e = b->Put("s", get("s"))) return e;            // itself
    if (Error e = b->Put("t", get("s"))) return e;            // under a new key
    if (Error e = b->Put("k007", get("k007").substr(50))) return e;
    if (Error e = b->Put("k008", std::string(get("k008")).append(get("k009")))) return e;  // longer
    EXPECT_EQ(get("s"), "3456789");
    EXPECT_EQ(get("t"), "3456789");
    EXPECT_EQ(get("k007"), first.substr(50) + "007");
    EXPECT_EQ(get("k008"), first + "008" + first + "009");
    return {};
  }));
  ASSERT_FALSE(db->View([&](Tx& tx) -> Error {
    auto m = Dump(**tx.Bucket("b"));
    EXPECT_EQ(m.size(), 302u);
    EXPECT_EQ(m["s"], "3456789");
    EXPECT_EQ(m["t"], "3456789");
    EXPECT_EQ(m["k007"], first.substr(50) + "007");
    EXPECT_EQ(m["k008"], first + "008" + first + "009");
    EXPECT_EQ(m["k009"], first + "009");
    return {};
  }));
  EXPECT_EQ(CheckDB(*db), std::vector<std::string>{});
}

TEST(DB, ReadersSeeTheirSnapshotAndKeepTheirPages) {
  TempDir dir;
  // Mapped large enough from the start: this thread writes while it holds a reader, so the
  // file must not need a new mapping meanwhile.
  Options o;
  o.initial_mmap_size = 8 << 20;
  auto db = MustOpen(dir.File("db"), o);
  ASSERT_NE(db, nullptr);
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto b = *tx.CreateBucket("b");
    for (int i = 0; i < 300; i++) (void)b->Put(Format("%04d", i), std::string(100, 'o'));
    return {};
  }));
  auto reader = db->Begin(false);
  ASSERT_TRUE(reader.has_value());
  Bucket* rb = *(*reader)->Bucket("b");
  std::string_view held = **rb->Get("0100");
  // Many rewrites: without reader tracking they would reuse the pages the reader sees.
  for (int round = 0; round < 20; round++) {
    ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
      auto b = *tx.Bucket("b");
      for (int i = 0; i < 300; i++) (void)b->Put(Format("%04d", i), std::string(100, 'a' + round));
      return {};
    }));
  }
  EXPECT_EQ(held, std::string(100, 'o'));
  EXPECT_EQ(Dump(*rb).at("0299"), std::string(100, 'o'));
  ASSERT_FALSE((*reader)->Rollback());
  ASSERT_FALSE(db->View([](Tx& tx) {
    EXPECT_EQ(**(*tx.Bucket("b"))->Get("0100"), std::string(100, 'a' + 19));
    return Error();
  }));
  // Once the reader is gone the pages come back: the file stops growing.
  auto size_before = std::filesystem::file_size(db->Path());
  for (int round = 0; round < 20; round++) {
    ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
      auto b = *tx.Bucket("b");
      for (int i = 0; i < 300; i++) (void)b->Put(Format("%04d", i), std::string(100, 'x'));
      return {};
    }));
  }
  EXPECT_EQ(std::filesystem::file_size(db->Path()), size_before);
  EXPECT_EQ(CheckDB(*db), std::vector<std::string>{});
}

// Pages freed after a reader began come back only once every reader older than the freeing
// transaction has ended: the oldest reader decides, not the newest.
TEST(DB, TheOldestReaderKeepsItsPagesWhileNewerReadersCome) {
  TempDir dir;
  Options o;
  o.initial_mmap_size = 8 << 20;
  auto db = MustOpen(dir.File("db"), o);
  ASSERT_NE(db, nullptr);
  auto rewrite = [&](char fill) {
    ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return b.error();
      for (int i = 0; i < 300; i++) {
        if (Error err = (*b)->Put(Format("%04d", i), std::string(100, fill))) return err;
      }
      return {};
    }));
  };
  auto expect_all = [](Tx& tx, char fill) {
    Bucket* b = *tx.Bucket("b");
    std::map<std::string, std::string> seen = Dump(*b);
    EXPECT_EQ(seen.size(), 300u);
    for (const auto& [k, v] : seen) ASSERT_EQ(v, std::string(100, fill)) << k;
  };
  rewrite('o');
  auto oldest = db->Begin(false);
  ASSERT_TRUE(oldest.has_value());
  rewrite('p');
  rewrite('q');
  rewrite('r');
  auto newer = db->Begin(false);
  ASSERT_TRUE(newer.has_value());
  ASSERT_GE((*newer)->ID(), (*oldest)->ID() + 3);
  for (int round = 0; round < 20; round++) rewrite(static_cast<char>('a' + round));
  expect_all(**oldest, 'o');
  expect_all(**newer, 'r');
  // With the oldest gone the newer one still holds its own pages.
  ASSERT_FALSE((*oldest)->Rollback());
  for (int round = 0; round < 20; round++) rewrite(static_cast<char>('A' + round));
  expect_all(**newer, 'r');
  ASSERT_FALSE((*newer)->Rollback());
  EXPECT_EQ(CheckDB(*db), std::vector<std::string>{});
}

TEST(DB, GrowthWaitsForReadersAndCloseWaitsForThem) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"));
  ASSERT_NE(db, nullptr);
  auto reader = db->Begin(false);
  ASSERT_TRUE(reader.has_value());
  std::atomic<bool> written{false};
  std::thread writer([&] {
    // Well past the first mapping: needs a new one.
    Error err = db->Update([](Tx& tx) -> Error {
      auto b = *tx.CreateBucket("big");
      return b->Put("k", std::string(1 << 20, 'x'));
    });
    EXPECT_FALSE(err);
    written = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(written.load());
  ASSERT_FALSE((*reader)->Rollback());
  writer.join();
  EXPECT_TRUE(written.load());

  auto r2 = db->Begin(false);
  ASSERT_TRUE(r2.has_value());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_FALSE(db->Close());
    closed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(closed.load());
  EXPECT_EQ((*(*r2)->Bucket("big"))->Get("k")->value().size(), size_t(1) << 20);
  ASSERT_FALSE((*r2)->Rollback());
  closer.join();
  EXPECT_TRUE(closed.load());
}

TEST(DB, LockKeepsOtherOpenersOut) {
  TempDir dir;
  std::string path = dir.File("db");
  auto db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
  Options o;
  o.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto second = DB::Open(path, o);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().String(), "timeout");
  EXPECT_GE(waited, 200ms);
  Options ro = o;
  ro.read_only = true;
  EXPECT_EQ(DB::Open(path, ro).error().String(), "timeout");
  ASSERT_FALSE(db->Close());
  EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
  // A left-over lock file is simply locked again.
  WriteAll(path + ".lock", {});
  auto third = DB::Open(path, o);
  ASSERT_TRUE(third.has_value());
  // Two read-only openers share the lock; the first to close leaves the file to the other.
  ASSERT_FALSE((*third)->Close());
  auto r1 = DB::Open(path, ro);
  auto r2 = DB::Open(path, ro);
  ASSERT_TRUE(r1.has_value() && r2.has_value());
  ASSERT_FALSE((*r1)->Close());
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
  EXPECT_EQ(DB::Open(path, o).error().String(), "timeout");
  ASSERT_FALSE((*r2)->Close());
}

TEST(DB, BatchGathersCallsAndRetriesAFailingOneAlone) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"));
  ASSERT_NE(db, nullptr);
  ASSERT_FALSE(db->Update([](Tx& tx) { return ErrOf(tx.CreateBucket("b")); }));
  std::atomic<int> runs_of_bad{0};
  std::vector<std::thread> threads;
  std::vector<Error> results(20);
  for (int i = 0; i < 20; i++) {
    threads.emplace_back([&, i] {
      results[i] = db->Batch([&, i](Tx& tx) -> Error {
        if (i == 7) {
          runs_of_bad++;
          return Error::Msg("bad call");
        }
        return (*tx.Bucket("b"))->Put(Format("k%02d", i), "v");
      });
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(results[i].String(), i == 7 ? "bad call" : "") << i;
  }
  EXPECT_GE(runs_of_bad.load(), 2);  // in the batch, then alone
  ASSERT_FALSE(db->View([](Tx& tx) {
    auto all = Dump(**tx.Bucket("b"));
    EXPECT_EQ(all.size(), 19u);
    EXPECT_FALSE(all.contains("k07"));
    return Error();
  }));
}

// Calls that arrive while a write is under way share the commits after it: far fewer commits
// than calls. The write is held until every caller is on its way in, so that how fast threads
// start (a loaded machine, a sanitizer) cannot spread the callers out in time.
TEST(DB, BatchesAreShared) {
  TempDir dir;
  Options o;
  o.max_batch_delay = std::chrono::seconds(60);  // gathering ends when the writer is free
  auto db = MustOpen(dir.File("db"), o);
  ASSERT_NE(db, nullptr);
  ASSERT_FALSE(db->Update([](Tx& tx) { return ErrOf(tx.CreateBucket("b")); }));
  uint64_t before = 0, after = 0;
  (void)db->View([&](Tx& tx) {
    before = tx.ID();
    return Error();
  });
  constexpr int kCalls = 50;
  std::mutex mu;
  std::condition_variable cv;
  int coming = 0;
  std::thread holder([&] {
    EXPECT_FALSE(db->Update([&](Tx&) {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return coming == kCalls; }));
      return Error();
    }));
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; i++) {
    threads.emplace_back([&, i] {
      {
        std::lock_guard lock(mu);
        coming++;
        cv.notify_all();
      }
      EXPECT_FALSE(
          db->Batch([i](Tx& tx) { return (*tx.Bucket("b"))->Put(Format("m%02d", i), "v"); }));
    });
  }
  for (auto& t : threads) t.join();
  holder.join();
  (void)db->View([&](Tx& tx) {
    after = tx.ID();
    EXPECT_EQ(Dump(**tx.Bucket("b")).size(), size_t{kCalls});
    return Error();
  });
  EXPECT_LT(after - before, 25u);
}

// A failure anywhere in a commit leaves the store at its previous state and usable.
// A commit that fails before its meta page is written leaves the previous state, and the next
// commit goes on. One that fails in the meta write may have left either state in the file:
// later writes are refused until the file is opened again, which finds a consistent state.
TEST(DB, FailedCommitsRollBack) {
  struct Case {
    const char* name;
    int fail_write;
    int fail_sync;
    bool tear;
    const char* error_prefix;
    bool in_meta;
  };
  const Case cases[] = {
      {"first page write", 1, 0, false, "injected write failure", false},
      {"meta write, torn", 0, 0, true, "injected write failure", true},
      // The change grows the file: its commit syncs the growth, the pages, then the meta page.
      {"growth sync", 0, 1, false, "file sync error: injected sync failure", false},
      {"page sync", 0, 2, false, "file sync error: injected sync failure", false},
      {"meta sync", 0, 3, false, "file sync error: injected sync failure", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("db");
    FaultEnv env;
    Options o;
    o.env = &env;
    auto db = MustOpen(path, o);
    ASSERT_NE(db, nullptr);
    ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
      auto b = *tx.CreateBucket("b");
      for (int i = 0; i < 100; i++) (void)b->Put(Format("%03d", i), "old");
      return {};
    }));
    auto change = [](Tx& tx) -> Error {
      auto b = *tx.Bucket("b");
      for (int i = 0; i < 100; i++) (void)b->Put(Format("%03d", i), "new");
      return {};
    };
    if (c.tear) {
      // Fail the meta page's write and leave half of it behind.
      env.tear_failed_write = true;
      env.fail_meta_write = true;
    } else {
      env.fail_write_in = c.fail_write;
      env.fail_sync_in = c.fail_sync;
    }
    Error err = db->Update(change);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.String(), c.error_prefix);
    env.fail_write_in = 0;
    env.fail_sync_in = 0;
    ASSERT_FALSE(db->View([](Tx& tx) {
      EXPECT_EQ(**(*tx.Bucket("b"))->Get("050"), "old");
      return Error();
    }));
    EXPECT_EQ(CheckDB(*db), std::vector<std::string>{});
    auto put_after = [](Tx& tx) { return (*tx.Bucket("b"))->Put("050", "after"); };
    if (c.in_meta) {
      Error refused = db->Update(put_after);
      EXPECT_EQ(refused.String(),
                "database needs reopening: an earlier commit failed while writing its meta page");
      ASSERT_FALSE(db->Close());
      auto reopened = MustOpen(path);
      ASSERT_NE(reopened, nullptr);
      EXPECT_EQ(CheckDB(*reopened), std::vector<std::string>{});
      ASSERT_FALSE(reopened->View([](Tx& tx) {
        // Whichever state the file holds, it holds all of it.
        std::string first(**(*tx.Bucket("b"))->Get("000"));
        EXPECT_TRUE(first == "old" || first == "new") << first;
        EXPECT_EQ(**(*tx.Bucket("b"))->Get("099"), first);
        return Error();
      }));
      ASSERT_FALSE(reopened->Update(put_after));
      ASSERT_FALSE(reopened->Close());
    } else {
      // The next commit works.
      ASSERT_FALSE(db->Update(put_after));
      ASSERT_FALSE(db->Close());
    }
    auto again = MustOpen(path);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(CheckDB(*again), std::vector<std::string>{});
    ASSERT_FALSE(again->View([&](Tx& tx) {
      EXPECT_EQ(**(*tx.Bucket("b"))->Get("050"), "after");
      if (!c.in_meta) {
        EXPECT_EQ(**(*tx.Bucket("b"))->Get("051"), "old");
      }
      return Error();
    }));
  }
}

TEST(DB, CommitSynchronisesPagesThenMeta) {
  TempDir dir;
  FaultEnv env;
  Options o;
  o.env = &env;
  auto db = MustOpen(dir.File("db"), o);
  ASSERT_NE(db, nullptr);
  int syncs = env.syncs;
  ASSERT_FALSE(db->Update([](Tx& tx) { return ErrOf(tx.CreateBucket("b")); }));
  // The high-water mark rose (growth sync), then pages, then meta.
  EXPECT_EQ(env.syncs - syncs, 3);
  syncs = env.syncs;
  ASSERT_FALSE(db->Update([](Tx& tx) { return (*tx.Bucket("b"))->Put("k", "v"); }));
  EXPECT_EQ(env.syncs - syncs, 2);
}

// What reaches the disk, in order: page writes, a sync, the meta page, a sync; a commit that
// grows the file first makes the new length durable.
TEST(DB, CommitWritesPagesSyncsThenWritesMetaAndSyncs) {
  TempDir dir;
  FaultEnv env;
  Options o;
  o.env = &env;
  auto db = MustOpen(dir.File("db"), o);
  ASSERT_NE(db, nullptr);
  ASSERT_FALSE(db->Update([](Tx& tx) { return ErrOf(tx.CreateBucket("b")); }));
  // One letter per file operation: P a page write, M a meta-page write, S a sync, T a new
  // length.
  auto trace = [&] {
    std::string t;
    for (const FaultEnv::Event& e : env.Events()) {
      t += e.op == 'W' ? (e.offset < 2 * db->PageSize() ? 'M' : 'P') : e.op;
    }
    env.ClearEvents();
    return t;
  };
  env.record = true;
  ASSERT_FALSE(db->Update([](Tx& tx) { return (*tx.Bucket("b"))->Put("k", "v"); }));
  EXPECT_EQ(trace(), "PSMS");
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto b = *tx.Bucket("b");
    for (int i = 0; i < 200; i++) {
      if (Error err = b->Put(Format("%04d", i), std::string(300, 'v'))) return err;
    }
    return {};
  }));
  EXPECT_TRUE(std::regex_match(trace(), std::regex("(T+S)?P+SMS")));
  ASSERT_FALSE(
      db->Update([](Tx& tx) { return (*tx.Bucket("b"))->Put("big", std::string(1 << 20, 'x')); }));
  std::string t = trace();
  EXPECT_TRUE(std::regex_match(t, std::regex("T+SP+SMS"))) << t;
}

// Damage that the meta checks cannot see fails operations with an error.
TEST(DB, DamagedPagesFailOperations) {
  TempDir dir;
  std::string path = dir.File("db");
  uint64_t root = 0, leaf = 0;
  {
    auto db = MustOpen(path);
    ASSERT_NE(db, nullptr);
    ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
      auto b = *tx.CreateBucket("b");
      for (int i = 0; i < 500; i++) (void)b->Put(Format("%04d", i), std::string(100, 'v'));
      return {};
    }));
    ASSERT_FALSE(db->View([&](Tx& tx) {
      root = (*tx.Bucket("b"))->RootPage();
      leaf = tx.Page(root)->branch_pgid(1);
      return Error();
    }));
  }
  const uint32_t ps = 4096;
  const std::vector<uint8_t> good = ReadAll(path);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"leaf of the wrong type", [&](auto& f) { Store16(&f[leaf * ps + 8], kFreelistPage); }},
      {"child past the high-water mark",
       [&](auto& f) { Store64(&f[root * ps + 16 + 16 + 8], 1u << 20); }},
      {"branch naming itself", [&](auto& f) { Store64(&f[root * ps + 16 + 16 + 8], root); }},
      {"element off the page", [&](auto& f) { Store32(&f[leaf * ps + 16 + 12], 1u << 30); }},
      {"too many elements", [&](auto& f) { Store16(&f[leaf * ps + 10], 0xFFFF); }},
      {"header names another page", [&](auto& f) { Store64(&f[leaf * ps], leaf + 1); }},
      {"overflow past the file", [&](auto& f) { Store32(&f[leaf * ps + 12], 1u << 31); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> f = good;
    c.damage(f);
    WriteAll(path, f);
    auto db = MustOpen(path);
    ASSERT_NE(db, nullptr);
    EXPECT_FALSE(CheckDB(*db).empty());
    // Walk everything, look everything up and write everywhere: errors, never a crash.
    Error err = db->View([](Tx& tx) -> Error {
      auto c = (*tx.Bucket("b"))->Cursor();
      Result<Item> it = c.First();
      for (; it && !it->end(); it = c.Next()) {
      }
      if (!it) return it.error();
      for (auto it2 = c.Last(); it2 && !it2->end(); it2 = c.Prev()) {
      }
      for (int i = 0; i < 500; i++) {
        if (auto g = (*tx.Bucket("b"))->Get(Format("%04d", i)); !g) return g.error();
      }
      return {};
    });
    EXPECT_TRUE(Is(err, ErrCorrupt)) << err.String();
    err = db->Update([](Tx& tx) -> Error {
      auto b = *tx.Bucket("b");
      for (int i = 0; i < 500; i += 3) {
        if (Error e = b->Put(Format("%04d", i), "x")) return e;
        if (Error e = b->Delete(Format("%04d", i + 1))) return e;
      }
      return {};
    });
    EXPECT_TRUE(Is(err, ErrCorrupt)) << err.String();
    EXPECT_TRUE(Is(db->Update([](Tx& tx) { return tx.DeleteBucket("b"); }), ErrCorrupt));
  }
}

}  // namespace
}  // namespace moxel::storage::engine
