/*
 * Checks the parts of the storage layer that do not depend on a backend: key order, error classes,
 * the list and iterator helpers, and the collapsing of keys into directory-like prefixes. ListKeys
 * is driven through a small in-memory store, whose Iterate gathers matching entries and passes
 * them to a callback through a StaticIterator. The remaining tests call the helpers directly on
 * hand-made items.
 */
#include "storage/storage.h"

#include <gtest/gtest.h>

#include <map>

namespace moxel::storage {
namespace {

// A store over a std::map, enough to drive ListKeys; the real backends have their own tests.
class MapStore : public KeyValueStore {
 public:
  // Open to the tests, which fill and clear it directly. The map sorts its strings bytewise, so
  // Iterate yields keys in the order that Key::Less defines.
  std::map<std::string, std::string> data;
  Error Close() override { return Error(); }
  Error Delete(const Context&, const Key& key) override {
    data.erase(key.String());
    return Error();
  }
  Result<Value> Get(const Context&, const Key& key) override {
    auto it = data.find(key.String());
    if (it == data.end()) return Fail(ErrKeyNotFound.Msg(key.String()));
    return Value(it->second);
  }
  Result<Values> GetAll(const Context&, const Keys&) override { return Values{}; }
  Error Iterate(const Context& ctx, const IterateOptions& opts, const IterateFunc& fn) override {
    Items items;
    for (const auto& [k, v] : data) {
      // Keeps keys that have the prefix and are not below First, so First itself is included. The
      // other options are not consulted.
      if (!k.starts_with(opts.Prefix.view()) || Key(k).Less(opts.First)) continue;
      items.push_back({k, v, false});
    }
    // The items belong to this call, so the callback must finish with the iterator before it
    // returns.
    StaticIterator it(items);
    return fn(ctx, it);
  }
  Result<Keys> List(const Context& ctx, const Key& first, int limit) override {
    return ListKeys(ctx, *this, first, limit);
  }
  Error Put(const Context&, const Key& key, const Value& value) override {
    data[key.String()] = value.bytes();
    return Error();
  }
};

TEST(Key, OrdersBytewiseUnsignedWithPrefixFirst) {
  EXPECT_TRUE(Key("a").Less(Key("b")));
  EXPECT_TRUE(Key("a").Less(Key("ab")));
  EXPECT_FALSE(Key("ab").Less(Key("a")));
  EXPECT_FALSE(Key("a").Less(Key("a")));
  // Bytes compare as unsigned: 0x80 is 128 and follows 0x7f, whereas as a signed char it would be
  // -128 and come first.
  EXPECT_TRUE(Key("\x7f").Less(Key("\x80")));
  // A shorter key precedes its extensions, even when the extra byte is NUL.
  EXPECT_TRUE(Key("").Less(Key(std::string(1, '\0'))));
  EXPECT_TRUE(Key("").IsZero());
  EXPECT_TRUE(Value("").IsZero());
  EXPECT_EQ(Key(std::string("a\0b", 3)).String().size(), 3u);
}

TEST(Errors, PrintAsTheirNames) {
  // With an empty message the class name stands alone, with no colon after it.
  EXPECT_EQ(ErrEmptyKey.Msg("").String(), "empty key");
  EXPECT_EQ(LimitExceeded().String(), "limit exceeded");
  EXPECT_TRUE(Is(LimitExceeded(), ErrLimitExceeded));
  constexpr ErrorClass ErrBackend{"kvfile error"};
  Error wrapped = ErrBackend.Wrap(ErrKeyNotFound.Msg("k"));
  EXPECT_EQ(wrapped.String(), "kvfile error: key not found: k");
  // Wrapping adds a prefix but keeps the inner class, so callers can still test for a missing key.
  EXPECT_TRUE(Is(wrapped, ErrKeyNotFound));
}

TEST(ListKeys, ClampsTheLimitAndCopiesKeys) {
  MapStore store;
  Context ctx = Context::Background();
  for (int i = 0; i < 1200; ++i) store.data[Format("k%04d", i)] = "v";
  // Zero, negative and oversized limits all become 1000, the same as asking for the maximum
  // outright; the store holds 1200 keys, so the cut shows.
  for (int limit : {0, -1, 5000, 1000}) {
    auto keys = ListKeys(ctx, store, Key(), limit);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(keys->size(), 1000u) << limit;
    EXPECT_EQ(keys->front().String(), "k0000");
  }
  // The starting key need not exist: "k0100x" sorts after k0100 and before k0101, so the list
  // begins at k0101.
  auto three = ListKeys(ctx, store, Key("k0100x"), 3);
  store.data.clear();  // the keys were copied out of the iteration
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->Strings(), (std::vector<std::string>{"k0101", "k0102", "k0103"}));
}

TEST(ListKeys, EmptyStoreGivesEmptyListAndIterateErrorPassesThrough) {
  MapStore store;
  Context ctx = Context::Background();
  auto keys = ListKeys(ctx, store, Key(), 0);
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->empty());

  // Overrides just Iterate, to show that its error reaches the caller of ListKeys unchanged.
  struct Failing : MapStore {
    Error Iterate(const Context&, const IterateOptions&, const IterateFunc&) override {
      return Error::Msg("broken");
    }
  } failing;
  auto failed = ListKeys(ctx, failing, Key(), 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().String(), "broken");
}

Items MakeItems(std::initializer_list<const char*> keys) {
  Items items;
  for (const char* k : keys) items.push_back({k, Format("v-%s", k), false});
  return items;
}

// After the prefix, a key that contains a further slash is cut just behind it and becomes a single
// item with an empty value and the flag set. So "b/1" and "b/2" merge into "b/", and "c/x/y" under
// "c/" gives "c/x/". A plain "b" remains beside "b/" and sorts before it.
TEST(SortAndCollapse, Table) {
  struct Case {
    Items in;
    Key prefix;
    Items want;
  } cases[] = {
      {MakeItems({"b/2", "a", "b/1", "c/x/y"}), Key(),
       Items{{"a", "v-a", false}, {"b/", "", true}, {"c/", "", true}}},
      {MakeItems({"c/x/y"}), Key("c/"), Items{{"c/x/", "", true}}},
      {MakeItems({"b/1", "a/2", "a/1", "b", "a"}), Key(),
       Items{{"a", "v-a", false}, {"a/", "", true}, {"b", "v-b", false}, {"b/", "", true}}},
      {MakeItems({"p/z", "p/a/1", "p/a/2", "p/b"}), Key("p/"),
       Items{{"p/a/", "", true}, {"p/b", "v-p/b", false}, {"p/z", "v-p/z", false}}},
      {Items{}, Key(), Items{}},
  };
  for (auto& c : cases) {
    Items& got = SortAndCollapse(c.in, c.prefix);
    // The work is done in place and the same object is returned, so the input order is lost.
    EXPECT_EQ(&got, &c.in);
    EXPECT_EQ(got, c.want) << c.prefix.String();
  }
}

TEST(ReverseItems, ReversesInPlace) {
  Items none;
  EXPECT_TRUE(ReverseItems(none).empty());
  Items one = MakeItems({"a"});
  EXPECT_EQ(ReverseItems(one), MakeItems({"a"}));
  Items three = MakeItems({"a", "b", "c"});
  EXPECT_EQ(ReverseItems(three).GetKeys().Strings(), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_TRUE(Items{}.GetKeys().empty());
}

TEST(StaticIterator, YieldsInOrderThenFalseForEver) {
  StaticIterator it(MakeItems({"a", "b"}));
  Context ctx = Context::Background();
  ListItem item;
  ASSERT_TRUE(it.Next(ctx, item));
  EXPECT_EQ(item.Key.String(), "a");
  ASSERT_TRUE(it.Next(ctx, item));
  EXPECT_EQ(item.Value.bytes(), "v-b");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(it.Next(ctx, item));
  EXPECT_EQ(item.Key.String(), "b");  // untouched after the end
}

TEST(IteratorFunc, CallsTheFunction) {
  int n = 0;
  IteratorFunc it([&](const Context&, ListItem& item) {
    item.Key = Key(Format("%d", n));
    // Returns true for the first two calls and false for the third, which the iterator must pass
    // on as the end.
    return ++n <= 2;
  });
  ListItem item;
  Context ctx = Context::Background();
  EXPECT_TRUE(it.Next(ctx, item));
  EXPECT_TRUE(it.Next(ctx, item));
  EXPECT_FALSE(it.Next(ctx, item));
}

TEST(Keys, ByteSlicesShareStorage) {
  Keys keys{Key("abc"), Key("d")};
  auto slices = keys.ByteSlices();
  ASSERT_EQ(slices.size(), 2u);
  // Equal addresses show that a slice points into its key without copying, so it is valid only as
  // long as the keys are kept unchanged.
  EXPECT_EQ(slices[0].data(), keys[0].String().data());
  EXPECT_EQ(keys.Strings(), (std::vector<std::string>{"abc", "d"}));
}

}  // namespace
}  // namespace moxel::storage
