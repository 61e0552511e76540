// InodeList against a sorted vector of keys: the same insertions, removals, key changes and
// searches, with keys that share long prefixes so that the quick prefix comparisons tie often.
#include "storage/engine/internal/inode_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace moxel::storage::engine {
namespace {

std::string RandomKey(std::mt19937_64& rng) {
  static const std::string kStems[] = {"", "a", "ab", "abcdefgh", "abcdefghij", "\xff\xff"};
  std::string k = kStems[rng() % std::size(kStems)];
  size_t tail = rng() % 7;
  for (size_t i = 0; i < tail; i++) k.push_back(static_cast<char>(rng() % 3));
  if (k.empty()) k.push_back(static_cast<char>(rng()));
  return k;
}

TEST(InodeList, MatchesASortedVector) {
  std::mt19937_64 rng(3);
  InodeList list;
  std::vector<std::string> want;
  auto check = [&](int step) {
    ASSERT_EQ(list.size(), want.size()) << step;
    for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(list[i].key, want[i]) << step << " " << i;
  };
  for (int step = 0; step < 60000; step++) {
    std::string k = RandomKey(rng);
    size_t at = static_cast<size_t>(std::lower_bound(want.begin(), want.end(), k) - want.begin());
    ASSERT_EQ(list.LowerBound(k), at) << step;
    if (!want.empty()) {
      size_t i = rng() % want.size();
      int got = list.Compare(i, k), expect = want[i].compare(k);
      ASSERT_EQ(got < 0, expect < 0) << step;
      ASSERT_EQ(got == 0, expect == 0) << step;
    }
    const bool found = at < want.size() && want[at] == k;
    switch (rng() % 4) {
      case 0:
      case 1:
        if (!found) {
          Inode in;
          in.key = k;
          list.Insert(at, std::move(in));
          want.insert(want.begin() + static_cast<ptrdiff_t>(at), k);
        }
        break;
      case 2:
        if (found) {
          list.Erase(at);
          want.erase(want.begin() + static_cast<ptrdiff_t>(at));
        }
        break;
      case 3:
        // A key that keeps the order: one byte more, when that stays below the next key.
        if (found && (at + 1 == want.size() || k + '\0' < want[at + 1])) {
          list.SetKey(at, k + '\0');
          want[at] = k + '\0';
        }
        break;
    }
    if (step % 997 == 0) check(step);
  }
  check(-1);
  // Taking everything out and putting it back whole keeps the searches right.
  std::vector<Inode> all = list.TakeAll();
  EXPECT_TRUE(list.empty());
  list.Assign(std::move(all));
  check(-2);
  for (const std::string& k : want) {
    EXPECT_EQ(list.LowerBound(k),
              static_cast<size_t>(std::lower_bound(want.begin(), want.end(), k) - want.begin()));
  }
}

}  // namespace
}  // namespace moxel::storage::engine
