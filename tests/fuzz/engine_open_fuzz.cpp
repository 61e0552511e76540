// Opens arbitrary bytes as a store file, reads everything in it, then writes to it. Any input
// may fail with an error; none may crash, hang or trip a sanitizer.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/format.h"
#include "storage/engine/check.h"
#include "storage/engine/db.h"
#include "storage/engine/tx.h"
#include "support/temp_dir.h"

namespace moxel::storage::engine {
namespace {

// Walks a bucket both ways, looks up what it saw and descends into nested buckets.
Error Walk(Bucket& b, int depth) {
  if (depth > 8) return {};
  std::vector<std::string> keys, nested;
  auto c = b.Cursor();
  Result<Item> it = c.First();
  for (int n = 0; it && !it->end() && n < 100000; it = c.Next(), n++) {
    keys.emplace_back(it->key);
    if (!it->value) nested.emplace_back(it->key);
  }
  if (!it) return it.error();
  it = c.Last();
  for (int n = 0; it && !it->end() && n < 100000; it = c.Prev(), n++) {
  }
  if (!it) return it.error();
  for (const std::string& k : keys) {
    if (auto v = b.Get(k); !v) return v.error();
    if (auto s = c.Seek(k); !s) return s.error();
  }
  for (const std::string& k : nested) {
    auto child = b.NestedBucket(k);
    if (!child) return child.error();
    if (Error err = Walk(**child, depth + 1)) return err;
  }
  return {};
}

void Run(const std::string& path) {
  Options ro;
  ro.read_only = true;
  if (auto db = DB::Open(path, ro)) {
    (void)(*db)->View([](Tx& tx) {
      (void)Check(tx);
      return Walk(tx.Root(), 0);
    });
    (void)(*db)->Close();
  }
  if (auto db = DB::Open(path)) {
    (void)(*db)->Update([](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("revocations");
      if (!b) return b.error();
      for (int i = 0; i < 40; i++) {
        if (Error err = (*b)->Put(Format("key%03d", i * 7 % 40), std::string(i * 13, 'v'))) {
          return err;
        }
      }
      for (int i = 0; i < 40; i += 3) {
        if (Error err = (*b)->Delete(Format("key%03d", i))) return err;
      }
      auto nested = (*b)->CreateBucketIfNotExists("nested");
      if (!nested) return nested.error();
      return (*nested)->Put("k", "v");
    });
    (void)(*db)->View([](Tx& tx) {
      (void)Check(tx);
      return Walk(tx.Root(), 0);
    });
    (void)(*db)->Close();
  }
}

}  // namespace
}  // namespace moxel::storage::engine

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One scratch file for every input, in a directory of its own that goes when the program ends.
  static const moxel::testing::TempDir dir("moxel-fuzz-engine");
  static const std::string path = dir.File("input.db");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  moxel::storage::engine::Run(path);
  std::remove(path.c_str());
  return 0;
}
