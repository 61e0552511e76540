// The embedded engine beside LMDB and SQLite (WAL) on the revocation workload: 10^5 random
// 32-byte keys with 180-byte values. Workloads: a bulk load in one transaction, random gets, a
// full ordered scan, and puts from 8 threads (the engine through the file store backend, whose
// batched write gathers them; LMDB and SQLite commit each put).
//
// With "--peak ENGINE KEYS" the program instead bulk-loads KEYS keys into a new file with ENGINE
// ("engine", "lmdb" or "none" for the workload alone) and prints its peak resident memory in KiB.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "storage/engine/db.h"
#include "storage/engine/internal/page.h"
#include "storage/engine/tx.h"
#include "storage/kvfile/client.h"

namespace {

namespace engine = moxel::storage::engine;

// Runs one generated key set through three embedded stores and reports time, throughput and extra
// counters as benchmark rows. Work() supplies the shared read-only keys and value, and Dir() the
// temporary directory for the store files. The get and scan rows share stores loaded on first use,
// while the bulk-load and eight-thread put rows begin each iteration on a new file. The
// large-store rows draw fresh keys from a counter kept beside each store, so the store grows from
// row to row. main turns to PeakMain for a memory measurement; otherwise it registers the rows
// asked for on the command line before giving control to the benchmark library.
constexpr int kKeys = 100000;
constexpr size_t kValueSize = 180;
constexpr int kThreads = 8;
constexpr int kPutsPerThread = 250;

// The fixed seed gives each engine, and each run, the same keys in the same order, so that rows
// can be compared.
struct Workload {
  std::vector<std::string> keys;  // in load order (random)
  std::string value;
  explicit Workload(int n = kKeys) : value(kValueSize, 'r') {
    std::mt19937_64 rng(42);
    keys.resize(size_t(n));
    for (auto& k : keys) {
      k.resize(32);
      // Takes the low eight bits of one generator draw per byte, 32 draws for a key; the bytes may
      // be zero, so keys must be passed with their length.
      for (auto& c : k) c = static_cast<char>(rng());
    }
  }
};

// Read once, when Work() is first called; a later change has no effect on the keys already made.
int g_keys = kKeys;

// Built by the first caller under the language's once-only rule for static locals and constant
// afterwards, which is why the writer threads can read it without a lock.
const Workload& Work() {
  static const Workload w(g_keys);
  return w;
}

// mkdtemp replaces the X's in t itself, so the string must be writable and is returned with the
// final name. Later calls return the same directory.
std::string Dir() {
  static const std::string dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "store-bench-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    return t;
  }();
  // Registered once dir is made, so that it runs before dir is destroyed: a handler registered
  // while dir was still being made would run after, and remove nothing.
  static const bool removed_at_exit = std::atexit([] { std::filesystem::remove_all(Dir()); }) == 0;
  (void)removed_at_exit;
  return dir;
}

// CPU time of the whole process (every thread), in nanoseconds.
double ProcessCpuNs() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // Both parts become nanoseconds: 1 s and 500000 us give 1e9 + 5e8 = 1.5e9.
  auto ns = [](const timeval& t) { return double(t.tv_sec) * 1e9 + double(t.tv_usec) * 1e3; };
  return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// Google Benchmark's CPU time covers the calling thread only; rows whose work runs on other
// threads report the process's CPU time per iteration in the counter "process_cpu_ns".
class ProcessCpu {
 public:
  // The object must live outside the iteration loop: its destructor divides the whole span by the
  // number of iterations. Started at 100, paused at 130, resumed at 150 and destroyed at 200, it
  // counts 200 - 100 - 20 = 80.
  explicit ProcessCpu(benchmark::State& state) : state_(state), start_(ProcessCpuNs()) {}
  ~ProcessCpu() {
    // The lower bound of 1 avoids a division by zero when no iteration ran.
    state_.counters["process_cpu_ns"] =
        (ProcessCpuNs() - start_ - paused_) / double(std::max<int64_t>(1, state_.iterations()));
  }
  // Pause and Resume must come in pairs, in that order; Resume adds the span since the last Pause
  // to what the destructor subtracts. The library's PauseTiming does not touch this clock, so
  // callers stop both.
  void Pause() { pause_start_ = ProcessCpuNs(); }
  void Resume() { paused_ += ProcessCpuNs() - pause_start_; }

 private:
  benchmark::State& state_;
  double start_, paused_ = 0, pause_start_ = 0;
};

// Unlike assert, this evaluates its argument in every build, so calls with needed side effects can
// stand inside it. abort runs no exit handlers, so after a failure the files under Dir() stay on
// disk.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench failed: %s\n", what);
    std::abort();
  }
}

// ---- this engine

std::unique_ptr<engine::DB> EngineLoad(const std::string& path) {
  // Starts from no file, so that a path used by an earlier iteration does not carry its keys over;
  // removing an absent file is no error.
  std::filesystem::remove(path);
  auto db = engine::DB::Open(path);
  Check(db.has_value(), "engine open");
  moxel::Error err = (*db)->Update([](engine::Tx& tx) -> moxel::Error {
    auto b = tx.CreateBucket("revocations");
    if (!b) return b.error();
    for (const auto& k : Work().keys) {
      if (moxel::Error e = (*b)->Put(k, Work().value)) return e;
    }
    // An empty Error means success; an error returned from the callback comes back through Update
    // and stops the program below.
    return {};
  });
  Check(!err, "engine load");
  return std::move(*db);
}

// Loaded at the first call, before the caller's timed loop. Dir() runs inside this initializer, so
// its exit handler is registered first and db, finished later, is destroyed before the directory
// is removed.
engine::DB& EngineLoaded() {
  static std::unique_ptr<engine::DB> db = EngineLoad(Dir() + "/engine-read.db");
  return *db;
}

void BM_BulkLoad_Engine(benchmark::State& state) {
  // The returned store is a temporary, so its destruction falls within the timed iteration, as
  // does the removal of the previous file.
  for (auto _ : state) EngineLoad(Dir() + "/engine-bulk.db");
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_RandomGet_Engine(benchmark::State& state) {
  engine::DB& db = EngineLoaded();
  // The same seed in the three random-get rows gives them the same sequence of lookups; the cost
  // of drawing an index is in each row alike.
  std::mt19937 rng(1);
  auto tx = db.Begin(false);
  // The bucket is looked up once, outside the loop, so the iterations time the gets alone. It
  // comes from tx, which therefore stays open until the loop is over.
  engine::Bucket* b = *(*tx)->Bucket("revocations");
  for (auto _ : state) {
    auto v = b->Get(Work().keys[rng() % kKeys]);
    benchmark::DoNotOptimize(v);
  }
  (void)(*tx)->Rollback();
}

void BM_Scan_Engine(benchmark::State& state) {
  engine::DB& db = EngineLoaded();
  for (auto _ : state) {
    size_t n = 0;
    (void)db.View([&](engine::Tx& tx) {
      auto c = (*tx.Bucket("revocations"))->Cursor();
      // The loop ends at the last pair or at an error; an error leaves the sum short, which the
      // size check after the view catches.
      for (auto it = c.First(); it && !it->end(); it = c.Next()) n += it->value->size();
      return moxel::Error();
    });
    // Expects 100000 * 180 = 18000000 value bytes, and so also proves that the scan visited the
    // whole store.
    Check(n == kKeys * kValueSize, "engine scan");
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_Puts8Threads_Engine(benchmark::State& state) {
  std::string path = Dir() + "/engine-batch.db";
  double commits = 0, puts = 0;
  ProcessCpu cpu(state);
  for (auto _ : state) {
    state.PauseTiming();
    cpu.Pause();
    std::filesystem::remove(path);
    auto client = moxel::storage::kvfile::New(path, "revocations");
    Check(client.has_value(), "kvfile open");
    uint64_t before = 0, after = 0;
    cpu.Resume();
    state.ResumeTiming();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      // t is captured by value because the loop changes it while the threads run; the rest is
      // captured by reference and outlives them, as they are joined in the same iteration.
      threads.emplace_back([&, t] {
        auto ctx = moxel::Context::Background();
        for (int i = 0; i < kPutsPerThread; i++) {
          // Gives each thread its own range of keys: thread 3 at i = 10 uses key 760. Together
          // they use the first 2000 keys.
          const std::string& k = Work().keys[t * kPutsPerThread + i];
          Check(!(*client)->Put(ctx, moxel::storage::Key(k), moxel::storage::Value(Work().value)),
                "kvfile put");
        }
      });
    }
    for (auto& th : threads) th.join();
    // Stops the clocks only after the joins, so that the wait for the last put is measured while
    // the close and the count below are not.
    state.PauseTiming();
    cpu.Pause();
    (void)(*client)->Close();
    {
      // Transactions since the opening one: the number of batches that committed.
      auto db = engine::DB::Open(path);
      (void)(*db)->View([&](engine::Tx& tx) {
        after = tx.ID();
        return moxel::Error();
      });
      before = 2;
    }
    // If the reopened store shows ID 42, 40 batches are counted; 2000 puts in them would make
    // puts_per_commit 50.
    commits += double(after - before);
    puts += kThreads * kPutsPerThread;
    cpu.Resume();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kPutsPerThread);
  // Divides totals over the iterations rather than averaging each iteration's ratio.
  state.counters["puts_per_commit"] = puts / commits;
}

// ---- LMDB

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  // With MDB_NOSUBDIR the path names the data file itself and LMDB keeps its lock file beside it
  // with "-lock" added, so both are removed for a fresh start.
  explicit Lmdb(const std::string& path) {
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-lock");
    Check(mdb_env_create(&env) == 0, "lmdb create");
    // The map size, here 1 GiB, is the upper limit of the database; a put beyond it fails and
    // Check stops the program. The default workload holds about 21 MB of keys and values.
    mdb_env_set_mapsize(env, size_t(1) << 30);
    Check(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0644) == 0, "lmdb open");
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    // Opens the unnamed main database. The handle becomes usable by later transactions only once
    // this one commits, so the commit must precede any Put.
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    mdb_txn_commit(txn);
  }
  ~Lmdb() { mdb_env_close(env); }
  // Adds to the caller's transaction and does not commit. MDB_val has no const pointer, hence the
  // casts; a plain mdb_put only reads through them.
  void Put(MDB_txn* txn, const std::string& k) {
    MDB_val key{k.size(), const_cast<char*>(k.data())};
    MDB_val val{Work().value.size(), const_cast<char*>(Work().value.data())};
    Check(mdb_put(txn, dbi, &key, &val, 0) == 0, "lmdb put");
  }
  void Load() {
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    for (const auto& k : Work().keys) Put(txn, k);
    Check(mdb_txn_commit(txn) == 0, "lmdb commit");
  }
};

Lmdb& LmdbLoaded() {
  // Never deleted, so the returned reference holds until the process ends. The exit handler may
  // unlink the file while it is still mapped, which POSIX allows.
  static Lmdb* db = [] {
    auto* l = new Lmdb(Dir() + "/lmdb-read.db");
    l->Load();
    return l;
  }();
  return *db;
}

void BM_BulkLoad_LMDB(benchmark::State& state) {
  // Creating the environment, loading and closing it are all timed, as the temporary lives for one
  // statement.
  for (auto _ : state) Lmdb(Dir() + "/lmdb-bulk.db").Load();
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_RandomGet_LMDB(benchmark::State& state) {
  Lmdb& db = LmdbLoaded();
  std::mt19937 rng(1);
  MDB_txn* txn;
  // One read transaction serves all the gets, so beginning and ending one is not part of the
  // measured lookup.
  mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn);
  for (auto _ : state) {
    const std::string& k = Work().keys[rng() % kKeys];
    MDB_val key{k.size(), const_cast<char*>(k.data())}, val;
    // mdb_get sets val to point into the memory map and copies nothing, so this times the lookup
    // and not a read of the value.
    benchmark::DoNotOptimize(mdb_get(txn, db.dbi, &key, &val));
  }
  mdb_txn_abort(txn);
}

void BM_Scan_LMDB(benchmark::State& state) {
  Lmdb& db = LmdbLoaded();
  for (auto _ : state) {
    MDB_txn* txn;
    mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn);
    MDB_cursor* cur;
    mdb_cursor_open(txn, db.dbi, &cur);
    MDB_val k, v;
    size_t n = 0;
    // MDB_FIRST positions the cursor and MDB_NEXT moves it until a nonzero code, normally
    // MDB_NOTFOUND at the end. Any other code also ends the loop and shows up as a wrong sum.
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      n += v.mv_size;
    }
    // In a read-only transaction the cursor is not freed with the transaction and has to be closed
    // by hand.
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    Check(n == kKeys * kValueSize, "lmdb scan");
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_Puts8Threads_LMDB(benchmark::State& state) {
  ProcessCpu cpu(state);
  for (auto _ : state) {
    state.PauseTiming();
    cpu.Pause();
    auto db = std::make_unique<Lmdb>(Dir() + "/lmdb-batch.db");
    cpu.Resume();
    state.ResumeTiming();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPutsPerThread; i++) {
          MDB_txn* txn;
          // LMDB admits one write transaction at a time, so this call blocks while another thread
          // holds it; the eight threads thus commit one after another, each commit with its own
          // sync.
          mdb_txn_begin(db->env, nullptr, 0, &txn);
          db->Put(txn, Work().keys[t * kPutsPerThread + i]);
          Check(mdb_txn_commit(txn) == 0, "lmdb commit");
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kPutsPerThread);
}

// ---- SQLite, WAL mode

struct Sqlite {
  sqlite3* db = nullptr;
  // Pass fresh as true to start anew, or false to join a database that another connection has
  // already set up.
  explicit Sqlite(const std::string& path, bool fresh) {
    if (fresh) {
      // The write-ahead log and its shared-memory index belong to the old database, and must not
      // be left beside a new one.
      for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(path + ext);
    }
    Check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite open");
    // Without a timeout, a connection that finds the database locked gets SQLITE_BUSY at once and
    // Check would abort. It is set first so that it also covers the two statements below.
    sqlite3_busy_timeout(db, 60000);
    Exec("PRAGMA journal_mode=WAL");
    // WITHOUT ROWID keeps the rows in the primary-key tree itself, so a get or an ordered scan
    // walks one tree. IF NOT EXISTS lets the writer threads' connections run the same constructor.
    Exec("CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
  }
  // sqlite3_close refuses while prepared statements remain, so each statement from Prepare must be
  // finalized before this runs.
  ~Sqlite() { sqlite3_close(db); }
  void Exec(const char* sql) {
    Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    Check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK, sql);
    return st;
  }
  // Runs the insert in whatever transaction is open, or in one of its own if none is.
  // SQLITE_STATIC makes SQLite use the caller's bytes without a copy, so they must stay valid
  // while the statement runs.
  void Put(sqlite3_stmt* ins, const std::string& k) {
    sqlite3_bind_blob(ins, 1, k.data(), int(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, Work().value.data(), int(Work().value.size()), SQLITE_STATIC);
    Check(sqlite3_step(ins) == SQLITE_DONE, "sqlite insert");
    // A stepped statement must be reset before new values can be bound to it for the next key.
    sqlite3_reset(ins);
  }
  void Load() {
    sqlite3_stmt* ins = Prepare("INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)");
    // Without this each insert would commit by itself and the load would measure 100000 commits.
    Exec("BEGIN");
    for (const auto& k : Work().keys) Put(ins, k);
    Exec("COMMIT");
    sqlite3_finalize(ins);
  }
};

Sqlite& SqliteLoaded() {
  static Sqlite* db = [] {
    auto* s = new Sqlite(Dir() + "/sqlite-read.db", true);
    s->Load();
    return s;
  }();
  return *db;
}

void BM_BulkLoad_SQLite(benchmark::State& state) {
  for (auto _ : state) Sqlite(Dir() + "/sqlite-bulk.db", true).Load();
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_RandomGet_SQLite(benchmark::State& state) {
  Sqlite& db = SqliteLoaded();
  sqlite3_stmt* sel = db.Prepare("SELECT v FROM kv WHERE k = ?");
  // Holds one read transaction across the gets, as the other engines' rows do; otherwise each
  // select would open and end its own.
  db.Exec("BEGIN");
  std::mt19937 rng(1);
  for (auto _ : state) {
    const std::string& k = Work().keys[rng() % kKeys];
    sqlite3_bind_blob(sel, 1, k.data(), int(k.size()), SQLITE_STATIC);
    benchmark::DoNotOptimize(sqlite3_step(sel));
    // The column pointer is valid only until the statement is reset or stepped again, so it is
    // read before the reset.
    benchmark::DoNotOptimize(sqlite3_column_blob(sel, 0));
    sqlite3_reset(sel);
  }
  db.Exec("COMMIT");
  sqlite3_finalize(sel);
}

void BM_Scan_SQLite(benchmark::State& state) {
  Sqlite& db = SqliteLoaded();
  sqlite3_stmt* sel = db.Prepare("SELECT k, v FROM kv ORDER BY k");
  for (auto _ : state) {
    size_t n = 0;
    while (sqlite3_step(sel) == SQLITE_ROW) n += size_t(sqlite3_column_bytes(sel, 1));
    // Rewinds the statement for the next iteration; column 1 above is v, as result columns count
    // from 0 while bound parameters count from 1.
    sqlite3_reset(sel);
    Check(n == kKeys * kValueSize, "sqlite scan");
  }
  sqlite3_finalize(sel);
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_Puts8Threads_SQLite(benchmark::State& state) {
  const std::string path = Dir() + "/sqlite-batch.db";
  ProcessCpu cpu(state);
  for (auto _ : state) {
    state.PauseTiming();
    cpu.Pause();
    { Sqlite fresh(path, true); }
    cpu.Resume();
    state.ResumeTiming();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        // Each thread opens its own connection, without removing the file made above; the opening
        // and the preparing are part of the measured time.
        Sqlite conn(path, false);
        sqlite3_stmt* ins = conn.Prepare("INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)");
        // No BEGIN is issued, so each insert commits on its own.
        for (int i = 0; i < kPutsPerThread; i++) conn.Put(ins, Work().keys[t * kPutsPerThread + i]);
        sqlite3_finalize(ins);
      });
    }
    for (auto& th : threads) th.join();
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kPutsPerThread);
}

// ---- small commits on large stores
//
// Stores of 10^6 and 10^7 keys, loaded in ten transactions of random keys (as a store grows in
// use, not in one transaction; STORE_BENCH_LOAD_CHUNK sets another size), then: one synced
// one-key commit at a time, eight threads each committing one key at a time, and one writer going
// through the batched write. Each row reports the bytes handed to write calls per commit
// ("bytes_per_commit", from /proc/self/io), and the engine's rows the number of ids in its free
// list; the one-writer rows also report what loading their store took ("load_ms",
// "load_bytes").

// Keys per loading transaction: a tenth of the store, or STORE_BENCH_LOAD_CHUNK (a number at
// least the store's size loads it in one transaction).
uint64_t LoadChunk(uint64_t n) {
  // The lower bound of 1 matters: a store of 5 keys gives 5 / 10 = 0, and a step of 0 would never
  // end the loading loops. A value that is no number reads as 0 and likewise becomes 1.
  const char* v = std::getenv("STORE_BENCH_LOAD_CHUNK");
  return v != nullptr ? std::max<uint64_t>(1, std::strtoull(v, nullptr, 10))
                      : std::max<uint64_t>(1, n / 10);
}
constexpr int kWriterThreads = 8;
// 8 * 25 makes 200 commits in an iteration.
constexpr int kCommitsPerThread = 25;

// Each step can be undone modulo 2^64 (adding a constant, xor with a right shift, multiplying by
// an odd number), so different inputs give different outputs. Overflow wraps, as unsigned
// arithmetic defines.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Key i of the large stores, made from i alone so that 10^7 of them need no memory.
std::string BigKey(uint64_t i) {
  std::string k(32, '\0');
  for (int w = 0; w < 4; w++) {
    // Key 5 is built from the mixed values of 20, 21, 22 and 23; no two indexes below 2^62 share
    // an input, so their keys differ.
    uint64_t v = Mix(i * 4 + uint64_t(w));
    std::memcpy(k.data() + 8 * w, &v, 8);
  }
  return k;
}

// Counts for the whole process since its start, so callers use differences. Where the file cannot
// be opened it returns 0, and the counters derived from it come out as 0.
uint64_t WrittenBytes() {
  FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) return 0;
  char line[128];
  uint64_t v = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // sscanf returns 1 only when the line starts with the "wchar:" label, so other lines leave v
    // alone.
    if (std::sscanf(line, "wchar: %" SCNu64, &v) == 1) break;
  }
  std::fclose(f);
  return v;
}

// Create it after the store is loaded, or the load's writes are counted too, and call Commits
// before it goes out of scope, as the destructor does the division.
class WriteCounter {
 public:
  explicit WriteCounter(benchmark::State& state) : state_(state), start_(WrittenBytes()) {}
  ~WriteCounter() {
    state_.counters["bytes_per_commit"] =
        double(WrittenBytes() - start_) / double(std::max<uint64_t>(1, commits_));
  }
  void Commits(uint64_t n) { commits_ += n; }

 private:
  benchmark::State& state_;
  uint64_t start_;
  uint64_t commits_ = 0;
};

// What loading a large store took: wall time and the bytes handed to write calls.
struct LoadCost {
  double ms = 0;
  double bytes = 0;
  void Report(benchmark::State& state) const {
    state.counters["load_ms"] = ms;
    state.counters["load_bytes"] = bytes;
  }
};

// Writes its result only when destroyed, so cost must outlive it and must not be read earlier.
class LoadTimer {
 public:
  explicit LoadTimer(LoadCost& cost)
      : cost_(cost), start_(std::chrono::steady_clock::now()), written_(WrittenBytes()) {}
  ~LoadTimer() {
    cost_.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
                   .count();
    cost_.bytes = double(WrittenBytes() - written_);
  }

 private:
  LoadCost& cost_;
  std::chrono::steady_clock::time_point start_;
  uint64_t written_;
};

struct BigEngine {
  std::unique_ptr<engine::DB> db;
  // Atomic because eight threads take keys from it at once. It starts at the number of keys loaded
  // and is shared by the rows on this store, so no row puts a key again.
  std::atomic<uint64_t> next;  // the next new key
  LoadCost load;
};

BigEngine& EngineBig(uint64_t n) {
  static auto& stores = *new std::map<uint64_t, std::unique_ptr<BigEngine>>;  // kept to the end
  static std::mutex mu;
  // Held during the whole load, so a second caller waits for the finished store rather than
  // building another on the same path.
  std::lock_guard lock(mu);
  // A reference into a std::map stays valid when other sizes are added later.
  auto& s = stores[n];
  if (s != nullptr) return *s;
  std::string path = Dir() + "/engine-big-" + std::to_string(n) + ".db";
  std::filesystem::remove(path);
  LoadCost cost;
  std::optional<LoadTimer> timer(cost);
  auto db = engine::DB::Open(path);
  Check(db.has_value(), "engine open");
  // With n = 25 the default chunk is 2, giving 13 transactions; min() cuts the last one down to
  // key 24 alone.
  for (uint64_t from = 0, chunk = LoadChunk(n); from < n; from += chunk) {
    moxel::Error err = (*db)->Update([&](engine::Tx& tx) -> moxel::Error {
      // Each chunk is a transaction of its own: the first makes the bucket and the later ones find
      // it.
      auto b = tx.CreateBucketIfNotExists("revocations");
      if (!b) return b.error();
      for (uint64_t i = from; i < std::min(n, from + chunk); i++) {
        if (moxel::Error e = (*b)->Put(BigKey(i), Work().value)) return e;
      }
      return {};
    });
    Check(!err, "engine big load");
  }
  // Destroying the timer fills cost, so this must come before cost is copied into the store below.
  timer.reset();
  s = std::make_unique<BigEngine>();
  s->db = std::move(*db);
  s->next = n;
  s->load = cost;
  return *s;
}

// Looks the bucket up anew for each key, since a bucket is reached through the transaction it is
// used in.
moxel::Error EnginePutOne(engine::DB& db, const std::string& k) {
  return db.Update([&](engine::Tx& tx) -> moxel::Error {
    auto b = tx.Bucket("revocations");
    if (!b) return b.error();
    return (*b)->Put(k, Work().value);
  });
}

// Ids in the engine's free list, as its current free-list page holds them.
double EngineFreeIds(engine::DB& db) {
  double n = 0;
  (void)db.View([&](engine::Tx& tx) {
    auto p = tx.Page(tx.meta().freelist);
    if (!p) return moxel::Error();
    // A count of 0xFFFF marks that the real number is the 64-bit word right after the page header;
    // a count of 300 is simply 300. If the page cannot be read, n stays 0.
    n = p->count() == 0xFFFF ? double(engine::Load64(p->p + engine::kPageHeaderSize))
                             : double(p->count());
    return moxel::Error();
  });
  return n;
}

struct BigLmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  std::atomic<uint64_t> next;
  LoadCost load;
};

BigLmdb& LmdbBig(uint64_t n) {
  static auto& stores = *new std::map<uint64_t, std::unique_ptr<BigLmdb>>;
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto& s = stores[n];
  if (s != nullptr) return *s;
  s = std::make_unique<BigLmdb>();
  std::string path = Dir() + "/lmdb-big-" + std::to_string(n) + ".db";
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-lock");
  // The timer writes straight into the stored entry, which is already in place, and covers
  // creating the environment as well as the load.
  std::optional<LoadTimer> timer(s->load);
  Check(mdb_env_create(&s->env) == 0, "lmdb create");
  // Sets a limit of 64 GiB of address space, not of memory used. Keys and values of 10^7 entries
  // alone take about 2.1 GB, more than the map of the small store allows.
  mdb_env_set_mapsize(s->env, size_t(64) << 30);
  // The reader limit can only be set between creating and opening the environment.
  mdb_env_set_maxreaders(s->env, 256);
  Check(mdb_env_open(s->env, path.c_str(), MDB_NOSUBDIR, 0644) == 0, "lmdb open");
  MDB_txn* txn;
  mdb_txn_begin(s->env, nullptr, 0, &txn);
  mdb_dbi_open(txn, nullptr, 0, &s->dbi);
  mdb_txn_commit(txn);
  MDB_val val{Work().value.size(), const_cast<char*>(Work().value.data())};
  for (uint64_t from = 0, chunk = LoadChunk(n); from < n; from += chunk) {
    Check(mdb_txn_begin(s->env, nullptr, 0, &txn) == 0, "lmdb begin");
    for (uint64_t i = from; i < std::min(n, from + chunk); i++) {
      // k needs a name here: key only points at its bytes, which must live until mdb_put returns.
      std::string k = BigKey(i);
      MDB_val key{k.size(), k.data()};
      Check(mdb_put(txn, s->dbi, &key, &val, 0) == 0, "lmdb put");
    }
    Check(mdb_txn_commit(txn) == 0, "lmdb commit");
  }
  timer.reset();
  s->next = n;
  return *s;
}

void LmdbPutOne(BigLmdb& db, const std::string& k) {
  MDB_txn* txn;
  Check(mdb_txn_begin(db.env, nullptr, 0, &txn) == 0, "lmdb begin");
  MDB_val key{k.size(), const_cast<char*>(k.data())};
  MDB_val val{Work().value.size(), const_cast<char*>(Work().value.data())};
  Check(mdb_put(txn, db.dbi, &key, &val, 0) == 0, "lmdb put");
  Check(mdb_txn_commit(txn) == 0, "lmdb commit");
}

void BM_SmallCommit_Engine(benchmark::State& state, uint64_t n) {
  BigEngine& s = EngineBig(n);
  // Made after EngineBig returns, so the first row's load does not count as commit traffic.
  WriteCounter w(state);
  for (auto _ : state) Check(!EnginePutOne(*s.db, BigKey(s.next++)), "engine put");
  w.Commits(state.iterations());
  state.counters["free_ids"] = EngineFreeIds(*s.db);
  // The cost was saved when the store was built, so it is reported even if another row triggered
  // the load.
  s.load.Report(state);
}

void BM_SmallCommit_LMDB(benchmark::State& state, uint64_t n) {
  BigLmdb& s = LmdbBig(n);
  WriteCounter w(state);
  for (auto _ : state) LmdbPutOne(s, BigKey(s.next++));
  w.Commits(state.iterations());
  s.load.Report(state);
}

// One iteration: eight threads commit kCommitsPerThread keys each, one key per commit.
template <typename PutOne>
void EightWriters(benchmark::State& state, std::atomic<uint64_t>& next, PutOne put) {
  ProcessCpu cpu(state);
  WriteCounter w(state);
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriterThreads; t++) {
      threads.emplace_back([&] {
        // The atomic increment gives each call its own index, so no two threads commit the same
        // key, in whatever order they run.
        for (int i = 0; i < kCommitsPerThread; i++) put(BigKey(next++));
      });
    }
    for (auto& th : threads) th.join();
  }
  // Five iterations give 5 * 8 * 25 = 1000 commits.
  w.Commits(state.iterations() * kWriterThreads * kCommitsPerThread);
}

void BM_Update8Threads_Engine(benchmark::State& state, uint64_t n) {
  BigEngine& s = EngineBig(n);
  EightWriters(state, s.next,
               [&](const std::string& k) { Check(!EnginePutOne(*s.db, k), "engine put"); });
  state.counters["free_ids"] = EngineFreeIds(*s.db);
}

void BM_Update8Threads_LMDB(benchmark::State& state, uint64_t n) {
  BigLmdb& s = LmdbBig(n);
  EightWriters(state, s.next, [&](const std::string& k) { LmdbPutOne(s, k); });
}

// One writer through the batched write, beside the same writer's plain Update above.
void BM_BatchOneWriter_Engine(benchmark::State& state, uint64_t n) {
  BigEngine& s = EngineBig(n);
  WriteCounter w(state);
  for (auto _ : state) {
    // The key is fixed before the callback, so running the callback again would put the same key
    // and not take another from the counter.
    std::string k = BigKey(s.next++);
    Check(!s.db->Batch([&](engine::Tx& tx) -> moxel::Error {
      auto b = tx.Bucket("revocations");
      if (!b) return b.error();
      return (*b)->Put(k, Work().value);
    }),
          "engine batch");
  }
  w.Commits(state.iterations());
}

// Random gets on the stores of n keys above, through one read transaction: the keys looked up
// are made before timing, a sample spread over the whole store.
std::vector<std::string> GetSample(uint64_t n) {
  // The size, 65536, is a power of two, so the readers can wrap with a mask: index 65536 & 65535
  // is 0 again.
  std::vector<std::string> keys(1 << 16);
  std::mt19937_64 rng(7);
  // Indexes stay below n, so the keys looked up are among those loaded first; n must be at least
  // 1.
  for (auto& k : keys) k = BigKey(rng() % n);
  return keys;
}

void BM_RandomGets_Engine(benchmark::State& state, uint64_t n) {
  BigEngine& s = EngineBig(n);
  const std::vector<std::string> keys = GetSample(n);
  auto tx = s.db->Begin(false);
  Check(tx.has_value(), "engine begin");
  engine::Bucket* b = *(*tx)->Bucket("revocations");
  size_t i = 0;
  for (auto _ : state) {
    auto v = b->Get(keys[i++ & (keys.size() - 1)]);
    benchmark::DoNotOptimize(v);
  }
  (void)(*tx)->Rollback();
}

void BM_RandomGets_LMDB(benchmark::State& state, uint64_t n) {
  BigLmdb& s = LmdbBig(n);
  const std::vector<std::string> keys = GetSample(n);
  MDB_txn* txn;
  Check(mdb_txn_begin(s.env, nullptr, MDB_RDONLY, &txn) == 0, "lmdb begin");
  size_t i = 0;
  for (auto _ : state) {
    const std::string& k = keys[i++ & (keys.size() - 1)];
    MDB_val key{k.size(), const_cast<char*>(k.data())}, val;
    benchmark::DoNotOptimize(mdb_get(txn, s.dbi, &key, &val));
  }
  mdb_txn_abort(txn);
}

void RegisterGetRows(const std::vector<uint64_t>& sizes) {
  for (uint64_t n : sizes) {
    const std::string tag = n == 100000     ? "1e5"
                            : n == 1000000  ? "1e6"
                            : n == 10000000 ? "1e7"
                                            : std::to_string(n);
    using Row = void (*)(benchmark::State&, uint64_t);
    const std::pair<const char*, Row> rows[] = {{"Engine", BM_RandomGets_Engine},
                                                {"LMDB", BM_RandomGets_LMDB}};
    for (auto [eng, fn] : rows) {
      // Gives names such as "BM_RandomGets1e6_Engine". The lambda copies fn and n because it runs
      // long after this function has returned.
      benchmark::RegisterBenchmark(("BM_RandomGets" + tag + "_" + eng).c_str(),
                                   [fn, n](benchmark::State& st) { fn(st, n); })
          ->MinTime(0.5);
    }
  }
}

void RegisterCommitRows(const std::vector<uint64_t>& sizes) {
  for (uint64_t n : sizes) {
    const std::string tag = n == 1000000 ? "1e6" : n == 10000000 ? "1e7" : std::to_string(n);
    // Uses wall time, since these rows wait for syncs and partly work on other threads, which the
    // calling thread's CPU time would miss.
    auto reg = [&](const char* row, const char* eng, auto fn) {
      return benchmark::RegisterBenchmark((std::string("BM_") + row + tag + "_" + eng).c_str(),
                                          [fn, n](benchmark::State& st) { fn(st, n); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    };
    // A fixed count keeps the growth of the shared store known: the engine's three rows add 200 +
    // 1000 + 200 = 1400 keys when each runs once.
    reg("SmallCommit", "Engine", BM_SmallCommit_Engine)->Iterations(200);
    reg("SmallCommit", "LMDB", BM_SmallCommit_LMDB)->Iterations(200);
    reg("Update8Threads", "Engine", BM_Update8Threads_Engine)->Iterations(5);
    reg("Update8Threads", "LMDB", BM_Update8Threads_LMDB)->Iterations(5);
    reg("BatchOneWriter", "Engine", BM_BatchOneWriter_Engine)->Iterations(200);
  }
}

BENCHMARK(BM_BulkLoad_Engine)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_BulkLoad_LMDB)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_BulkLoad_SQLite)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RandomGet_Engine);
BENCHMARK(BM_RandomGet_LMDB);
BENCHMARK(BM_RandomGet_SQLite);
BENCHMARK(BM_Scan_Engine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan_LMDB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan_SQLite)->Unit(benchmark::kMillisecond);
// Wall time again, as the puts happen on other threads; three iterations make 6000 puts.
BENCHMARK(BM_Puts8Threads_Engine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Puts8Threads_LMDB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Puts8Threads_SQLite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int PeakMain(const std::string& which, int keys) {
  // Must precede the first Work() call, which fixes the key count. Work() is then built for "none"
  // too, so that its figure is the baseline contained in the other two.
  g_keys = keys;
  (void)Work();
  std::string dir = Dir();
  if (which == "engine") {
    EngineLoad(dir + "/peak.db");
  } else if (which == "lmdb") {
    Lmdb(dir + "/peak.db").Load();
  } else if (which != "none") {
    std::fprintf(stderr, "unknown engine %s\n", which.c_str());
    return 2;
  }
  // The peak covers the whole life of the process, which is why one run measures one engine; Linux
  // reports it in KiB.
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%ld\n", ru.ru_maxrss);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--peak") return PeakMain(argv[2], std::atoi(argv[3]));
  // "--commits N[,N...]": the small-commit rows on stores of those sizes (e.g. 1e6,1e7);
  // "--gets N[,N...]": the random-get rows on such stores.
  for (int i = 1; i + 1 < argc; i++) {
    const std::string flag = argv[i];
    if (flag != "--commits" && flag != "--gets") continue;
    std::vector<uint64_t> sizes;
    std::string list = argv[i + 1];
    // For "1e6,1e7" the pieces are cut at 0..3 and 4..7; at then becomes 8, past the length 7, and
    // the loop ends.
    for (size_t at = 0; at <= list.size();) {
      size_t end = list.find(',', at);
      if (end == std::string::npos) end = list.size();
      // Parsed as a floating-point number so that "1e6" means 1000000; an integer parser would
      // stop at the e and give 1.
      sizes.push_back(uint64_t(std::stod(list.substr(at, end - at))));
      at = end + 1;
    }
    if (flag == "--commits") {
      RegisterCommitRows(sizes);
    } else {
      RegisterGetRows(sizes);
    }
    // Closes the gap left by the flag and its value. These must be gone before the library sees
    // the arguments, because it would report them as unrecognized.
    for (int j = i; j + 2 < argc + 0; j++) argv[j] = argv[j + 2];
    argc -= 2;
    // The next unread argument has moved into slot i, so the index steps back to look at that slot
    // again.
    i--;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
