/*
 * Exercises the store client against real files in a temporary directory, from creation and
 * locking to batched writes and closing. Most tests open the client through the fixture, which
 * keeps it in client_ and closes it at the end; some call New or the engine directly to act as a
 * second opener or to prepare a file. Since an open client holds the file's lock, it has to be
 * closed before the same path can be opened again. The threaded tests assert results that hold
 * however the threads interleave.
 */
#include "storage/kvfile/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "storage/engine/errors.h"
#include "storage/engine/tx.h"
#include "storage/iteration_cases.h"
#include "support/temp_dir.h"

namespace moxel::storage::kvfile {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// Holds one client at a time on a path in a fresh temporary directory. The file does not exist
// until a test creates it or calls Open.
class KvfileTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ + "/store.db"; }
  void TearDown() override {
    // Tests may have closed the client already; a further Close returns no error, as
    // CloseIsReferenceCounted checks.
    if (client_) client_->Close();
  }
  // Replaces client_, so a reference from an earlier call dangles afterwards. That client must be
  // closed first, or New waits for the lock and times out.
  Client& Open() {
    auto c = New(path_, "revocations");
    EXPECT_TRUE(c.has_value()) << c.error().String();
    client_ = std::move(*c);
    return *client_;
  }

  // Declared first because dir_ is initialised from it, and destroyed last, so the directory
  // outlives the client.
  moxel::testing::TempDir tmp_{"moxel-kvfile"};
  std::string dir_ = tmp_.path().string(), path_;
  std::unique_ptr<Client> client_;
  Context ctx_ = Context::Background();
};

TEST_F(KvfileTest, NewCreatesAPrivateFileAndASecondOpenerTimesOut) {
  Client& c = Open();
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // Read and write for the owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(c.Path, path_);
  EXPECT_EQ(c.Bucket, "revocations");
  ASSERT_FALSE(c.PutAndCommit(ctx_, Key("k"), Value("v")));

  auto start = steady_clock::now();
  auto second = New(path_, "revocations");
  auto waited = steady_clock::now() - start;
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().String(), "kvfile error: timeout");
  EXPECT_TRUE(Is(second.error(), engine::ErrTimeout));
  EXPECT_GE(waited, std::chrono::milliseconds(900));  // it did wait for the lock

  ASSERT_FALSE(c.Close());
  // Destroys the client that c refers to, so the code below uses the new reference.
  client_.reset();
  Client& again = Open();
  EXPECT_EQ(again.Get(ctx_, Key("k"))->bytes(), "v");
}

TEST_F(KvfileTest, NewRefusesABucketNameHeldByAPlainKey) {
  {
    auto db = engine::DB::Open(path_);
    ASSERT_TRUE(db.has_value()) << db.error().String();
    // Puts a plain key into the root bucket under the very name that New wants for its bucket.
    ASSERT_FALSE((*db)->Update([](engine::Tx& tx) { return tx.Root().Put("revocations", "x"); }));
    ASSERT_FALSE((*db)->Close());
  }
  auto c = New(path_, "revocations");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().String(), "kvfile error: incompatible value");
  // The store was closed again: the lock is free.
  auto db = engine::DB::Open(path_, {.timeout = std::chrono::milliseconds(100)});
  EXPECT_TRUE(db.has_value());
}

// 8192 bytes of 'x' are no store. The wording after the prefix is left open; what counts is that
// the error belongs to ErrKvfile.
TEST_F(KvfileTest, NotAStoreFileFailsInTheClass) {
  FILE* f = fopen(path_.c_str(), "w");
  std::string junk(8192, 'x');
  fwrite(junk.data(), 1, junk.size(), f);
  fclose(f);
  auto c = New(path_, "revocations");
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrKvfile));
  EXPECT_TRUE(c.error().String().starts_with("kvfile error: ")) << c.error().String();
}

TEST_F(KvfileTest, GetPutDeleteAndEmptyValues) {
  Client& c = Open();
  EXPECT_EQ(c.Put(ctx_, Key(), Value("x")).String(), "empty key");
  EXPECT_TRUE(Is(c.PutAndCommit(ctx_, Key(), Value("x")), ErrEmptyKey));
  EXPECT_TRUE(Is(c.Get(ctx_, Key()).error(), ErrEmptyKey));
  EXPECT_TRUE(Is(c.Delete(ctx_, Key()), ErrEmptyKey));
  // An empty key is refused with the bare ErrEmptyKey, without the "kvfile error: " prefix that
  // other failures get.
  EXPECT_FALSE(Is(c.Delete(ctx_, Key()), ErrKvfile));

  auto missing = c.Get(ctx_, Key("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().String(), "kvfile error: key not found: nope");
  EXPECT_TRUE(Is(missing.error(), ErrKeyNotFound));

  ASSERT_FALSE(c.Put(ctx_, Key("empty"), Value("")));
  // Get cannot tell an empty value from a missing key, but GetAll can: below, the missing key has
  // no value while "empty" has one of length zero. Results stand in the order of the requested
  // keys.
  EXPECT_TRUE(Is(c.Get(ctx_, Key("empty")).error(), ErrKeyNotFound));
  ASSERT_FALSE(c.Put(ctx_, Key("a"), Value("1")));
  auto all = c.GetAll(ctx_, Keys{Key("a"), Key("missing"), Key("empty")});
  ASSERT_TRUE(all.has_value()) << all.error().String();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0]->bytes(), "1");
  EXPECT_FALSE((*all)[1].has_value());
  ASSERT_TRUE((*all)[2].has_value());
  EXPECT_TRUE((*all)[2]->IsZero());

  EXPECT_FALSE(c.Delete(ctx_, Key("a")));
  // Deleting a key that is already gone is not an error.
  EXPECT_FALSE(c.Delete(ctx_, Key("a")));
  EXPECT_TRUE(Is(c.Get(ctx_, Key("a")).error(), ErrKeyNotFound));

  // The copy returned by Get outlives its transaction and later writes.
  ASSERT_FALSE(c.PutAndCommit(ctx_, Key("b"), Value("before")));
  auto b = c.Get(ctx_, Key("b"));
  // "after!" is as long as "before", so a result that still pointed into the store could show the
  // new bytes.
  ASSERT_FALSE(c.PutAndCommit(ctx_, Key("b"), Value("after!")));
  EXPECT_EQ(b->bytes(), "before");
}

// The limit of 1000 keys is inclusive: 1000 pass and 1001 fail. None of them is stored, so the
// count covers requested keys, not found ones.
TEST_F(KvfileTest, GetAllLimit) {
  Client& c = Open();
  Keys keys;
  for (int i = 0; i < 1000; ++i) keys.push_back(Key(Format("k%d", i)));
  auto thousand = c.GetAll(ctx_, keys);
  ASSERT_TRUE(thousand.has_value());
  EXPECT_EQ(thousand->size(), 1000u);
  keys.push_back(Key("k1000"));
  auto over = c.GetAll(ctx_, keys);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().String(), "limit exceeded");
}

TEST_F(KvfileTest, IterationOrderAndSelection) {
  for (const auto& tc : storage::testing::IterationCases()) {
    // Gives each case an empty store: close to release the lock, drop the client, then delete the
    // file. On the first pass there is neither client nor file, and fs::remove accepts a missing
    // one.
    if (client_) client_->Close();
    client_.reset();
    fs::remove(path_);
    Client& c = Open();
    for (const auto& k : tc.keys) ASSERT_FALSE(c.PutAndCommit(ctx_, Key(k), Value("v" + k)));
    std::string got;
    ASSERT_FALSE(storage::testing::Render(c, tc.opts, got));
    EXPECT_EQ(got, tc.want) << storage::testing::Describe(tc.opts);
  }
}

// The first value is longer than the second, so leftovers of an item filled in place would show in
// "vb". The callback's error comes back wrapped although the items were delivered.
TEST_F(KvfileTest, IterationFillsItemsInPlaceAndWrapsCallbackErrors) {
  Client& c = Open();
  ASSERT_FALSE(c.PutAndCommit(ctx_, Key("a"), Value("long value of a")));
  ASSERT_FALSE(c.PutAndCommit(ctx_, Key("b"), Value("vb")));
  ASSERT_FALSE(c.PutAndCommit(ctx_, Key("c/1"), Value("vc")));
  std::vector<ListItem> seen;
  Error err = c.Iterate(ctx_, {Key(), Key(), false, false}, [&](const Context& x, Iterator& it) {
    ListItem item;
    while (it.Next(x, item)) seen.push_back(item);
    return Error::Msg("boom");
  });
  EXPECT_EQ(err.String(), "kvfile error: boom");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (ListItem{"a", "long value of a", false}));
  EXPECT_EQ(seen[1], (ListItem{"b", "vb", false}));
  EXPECT_EQ(seen[2], (ListItem{"c/", "", true}));
}

TEST_F(KvfileTest, ListCopiesKeysAndPagesThroughLargeStores) {
  Client& c = Open();
  std::vector<std::thread> writers;
  for (int t = 0; t < 100; ++t) {
    writers.emplace_back([&, t] {
      // Thread t writes t, t + 100, up to t + 1400, which is 15 keys, and 100 threads make 1500.
      // Padding to four digits makes byte order equal numeric order.
      for (int i = t; i < 1500; i += 100) c.Put(ctx_, Key(Format("k%04d", i)), Value("v"));
    });
  }
  for (auto& w : writers) w.join();
  // A limit of 0 does not mean unlimited: the result stops at 1000 keys.
  auto first = c.List(ctx_, Key(), 0);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1000u);
  EXPECT_EQ(first->back().String(), "k0999");
  // The start key is inclusive, so passing "k0999" would return it twice. With a \x01 byte added
  // it sorts after k0999 and before k1000.
  auto rest = c.List(ctx_, Key("k0999\x01"), 1000);
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->size(), 500u);
  EXPECT_EQ(rest->front().String(), "k1000");
  auto three = c.List(ctx_, Key("k0005"), 3);
  EXPECT_EQ(three->Strings(), (std::vector<std::string>{"k0005", "k0006", "k0007"}));
}

TEST_F(KvfileTest, ConcurrentPutsShareBatchesAndAreAllReadable) {
  Client& c = Open();
  auto& elapsed = metrics::Default().Scope("kvfile").Int("kvfile_batch_time_elapsed");
  // The metric is shared by the whole process, so earlier tests may have counted in it; the
  // difference is what matters.
  int64_t before = elapsed.Count();
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      if (c.Put(ctx_, Key(Format("key%02d", i)), Value(Format("value%02d", i)))) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  // One measurement per Put, not per batch, so the count is 20 however the writes were grouped.
  EXPECT_EQ(elapsed.Count() - before, 20);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(c.Get(ctx_, Key(Format("key%02d", i)))->bytes(), Format("value%02d", i));
  }
}

// Whether the two puts meet in one batch depends on timing; the assertions hold either way. The
// long key's error must reach its own caller and must not undo the small key's write.
TEST_F(KvfileTest, AnOversizedPutFailsAloneInItsBatch) {
  Client& c = Open();
  std::string big(32769, 'k');
  Error big_err, small_err;
  std::thread a([&] { big_err = c.Put(ctx_, Key(big), Value("v")); });
  std::thread b([&] { small_err = c.Put(ctx_, Key("small"), Value("v")); });
  a.join();
  b.join();
  EXPECT_EQ(big_err.String(), "kvfile error: key too large");
  EXPECT_FALSE(small_err) << small_err.String();
  EXPECT_TRUE(c.Get(ctx_, Key("small")).has_value());
  auto keys = c.List(ctx_, Key(), 0);
  EXPECT_EQ(keys->Strings(), (std::vector<std::string>{"small"}));
}

TEST_F(KvfileTest, UpdateIsOneAtomicStep) {
  Client& c = Open();
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        c.Update(ctx_, Key("n"), [](const std::optional<Value>& cur) {
          // The first call finds no value and counts from 0. If reading and writing were separate
          // steps, two threads could read the same n and the total would fall short of 8 * 25 =
          // 200.
          int n = cur ? std::stoi(cur->bytes()) : 0;
          return Result<std::optional<Value>>(Value(Format("%d", n + 1)));
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Get(ctx_, Key("n"))->bytes(), Format("%d", kThreads * kEach));
  // An error from the callback cancels the update, so the value stays at 200.
  Error refused = c.Update(ctx_, Key("n"), [](const std::optional<Value>&) {
    return Result<std::optional<Value>>(Fail(Error::Msg("refused")));
  });
  EXPECT_EQ(refused.String(), "kvfile error: refused");
  EXPECT_EQ(c.Get(ctx_, Key("n"))->bytes(), Format("%d", kThreads * kEach));
}

// New hands out one reference and AddRef adds a second, so the first Close leaves the store usable
// and the second shuts it. The third has nothing to release and still reports no error.
TEST_F(KvfileTest, CloseIsReferenceCounted) {
  Client& c = Open();
  c.AddRef();
  EXPECT_FALSE(c.Close());
  EXPECT_FALSE(c.PutAndCommit(ctx_, Key("k"), Value("still open")));
  EXPECT_FALSE(c.Close());
  EXPECT_FALSE(c.Close());
  auto after = c.Get(ctx_, Key("k"));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().String(), "kvfile error: database not open");
  EXPECT_TRUE(Is(c.Put(ctx_, Key("k"), Value("v")), engine::ErrDatabaseNotOpen));
  // The lock was released with the last holder.
  auto reopened = New(path_, "revocations");
  ASSERT_TRUE(reopened.has_value()) << reopened.error().String();
  EXPECT_EQ((*reopened)->Get(ctx_, Key("k"))->bytes(), "still open");
  (*reopened)->Close();
}

TEST_F(KvfileTest, ReadsAFileOfAnotherWriter) {
  const char* source = std::getenv("MOXEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "run through ctest, which sets MOXEL_SOURCE_DIR";
  fs::copy_file(fs::path(source) / "tests/fixtures/kvfile/inline-20.db", path_);
  // Replaces the permissions taken over from the fixture, which may be read-only, as the client
  // opens the file for writing.
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
  Client& c = Open();
  auto keys = c.List(ctx_, Key(), 0);
  ASSERT_TRUE(keys.has_value()) << keys.error().String();
  ASSERT_EQ(keys->size(), 20u);
  auto values = c.GetAll(ctx_, *keys);
  ASSERT_TRUE(values.has_value());
  for (int i = 0; i < 20; ++i) {
    // The fixture's keys start at key01, hence i + 1.
    EXPECT_EQ((*keys)[i].String(), Format("key%02d", i + 1));
    EXPECT_EQ((*values)[i]->bytes(), Format("value%02d", i + 1));
  }
}

}  // namespace
}  // namespace moxel::storage::kvfile
