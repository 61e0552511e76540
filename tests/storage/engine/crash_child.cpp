// The writer that the crash test kills: puts and deletes in a loop, batched from several
// threads and single, reporting each write on stdout once its commit has returned.
//
// usage: storage_engine_crash_child FILE ROUND SEED
// Lines written: "ready", "P <key> <value size>" after a put, "d <key>" before a delete and
// "D <key>" after it. Keys are unique per round, values are derived from the key and size.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "crash_value.h"
#include "storage/engine/db.h"
#include "storage/engine/tx.h"
#include "test_util.h"

namespace moxel::storage::engine {
namespace {

using testing::ErrOf;

std::mutex out_mu;

void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::string l = line + "\n";
  // One write per line, below the pipe's atomic size.
  if (::write(1, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::_Exit(3);
}

int Main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string path = argv[1];
  const int round = std::atoi(argv[2]);
  auto db = DB::Open(path);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().String().c_str());
    return 1;
  }
  if (Error err = (*db)->Update([](Tx& tx) { return ErrOf(tx.CreateBucketIfNotExists("b")); })) {
    std::fprintf(stderr, "bucket: %s\n", err.String().c_str());
    return 1;
  }
  Say("ready");
  std::atomic<uint64_t> seq{0};
  auto worker = [&](int id, bool batched) {
    std::mt19937_64 rng(std::strtoull(argv[3], nullptr, 10) * 131 + id);
    std::vector<std::string> mine;
    while (true) {
      if (!batched && !mine.empty() && rng() % 4 == 0) {
        std::string k = mine[rng() % mine.size()];
        Say("d " + k);
        Error err = (*db)->Update([&](Tx& tx) { return (*tx.Bucket("b"))->Delete(k); });
        if (err) std::_Exit(4);
        Say("D " + k);
        continue;
      }
      std::string k = Format("r%04d-%d-%08d", round, id, seq++);
      size_t size = rng() % 50 == 0 ? 3000 + rng() % 9000 : rng() % 300;
      std::string v = CrashValue(k, size);
      auto put = [&](Tx& tx) { return (*tx.Bucket("b"))->Put(k, v); };
      Error err = batched ? (*db)->Batch(put) : (*db)->Update(put);
      if (err) std::_Exit(5);
      Say(Format("P %s %d", k, size));
      if (!batched) mine.push_back(k);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) threads.emplace_back(worker, i, true);
  worker(8, false);
  return 0;
}

}  // namespace
}  // namespace moxel::storage::engine

int main(int argc, char** argv) { return moxel::storage::engine::Main(argc, argv); }
