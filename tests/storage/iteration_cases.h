// Iteration cases that every backend of the store contract must pass: the stored keys, the
// options, and the items expected, written as "key" or "key(p)" for a prefix item.
#pragma once

#include <string>
#include <vector>

#include "storage/storage.h"

namespace moxel::storage::testing {

// One row of the table: store the keys, iterate with opts, and compare the rendered items, joined
// by single spaces, with want.
struct IterationCase {
  std::vector<std::string> keys;
  IterateOptions opts;
  std::string want;
};

// The options are given in the order prefix, first, recurse, reverse. Without recurse, keys that
// share the part up to the next "/" after the prefix fold into one item: b/1, b/2 and b/c/3 become
// "b/(p)". First is inclusive and need not exist; in reverse, iteration starts at the largest key
// not above it, so "c" starts at b/c/3. The rows with "*", "?", "[" and "\" require prefixes to
// match literally, not as patterns.
inline std::vector<IterationCase> IterationCases() {
  const std::vector<std::string> tree = {"a", "b/1", "b/2", "b/c/3", "d"};
  const std::vector<std::string> two_levels = {"a/1", "a/2", "b"};
  return {
      {tree, {Key(), Key(), false, false}, "a b/(p) d"},
      {tree, {Key(), Key(), false, true}, "d b/(p) a"},
      {tree, {Key("b/"), Key(), false, false}, "b/1 b/2 b/c/(p)"},
      {tree, {Key("b/"), Key(), false, true}, "b/c/(p) b/2 b/1"},
      {tree, {Key(), Key("b/2"), true, false}, "b/2 b/c/3 d"},
      {tree, {Key(), Key("b/2"), true, true}, "b/2 b/1 a"},
      {tree, {Key(), Key("c"), true, true}, "b/c/3 b/2 b/1 a"},
      {tree, {Key(), Key(), true, true}, "d b/c/3 b/2 b/1 a"},
      {tree, {Key("b/"), Key("a"), true, false}, "b/1 b/2 b/c/3"},
      {tree, {Key("b/"), Key("b/2"), true, false}, "b/2 b/c/3"},
      {tree, {Key("b/"), Key(), true, true}, "b/c/3 b/2 b/1"},
      {tree, {Key("zz"), Key(), true, false}, ""},
      {tree, {Key("zz"), Key(), true, true}, ""},
      {two_levels, {Key(), Key(), false, false}, "a/(p) b"},
      {two_levels, {Key(), Key(), false, true}, "b a/(p)"},
      {two_levels, {Key(), Key("a/1"), true, true}, "a/1"},
      {two_levels, {Key(), Key("a/1"), false, true}, "a/(p)"},
      {{"a", "b/1", "b/2", "c"}, {Key("b/"), Key(), true, false}, "b/1 b/2"},
      {{"a", "b"}, {Key(), Key("c"), true, false}, ""},
      {{"a", "b", "c"}, {Key(), Key("b"), true, false}, "b c"},
      {{"a", "b", "c"}, {Key(), Key("b"), true, true}, "b a"},
      {{"a*", "a*b", "ab", "a?x", "a[x]1", "a\\1", "ax"},
       {Key("a*"), Key(), true, false},
       "a* a*b"},
      {{"a*", "a*b", "ab", "a?x", "a[x]1", "a\\1", "ax"},
       {Key("a"), Key(), true, false},
       "a* a*b a?x a[x]1 a\\1 ab ax"},
      {{"a*", "a*b", "ab", "a?x", "a[x]1", "a\\1", "ax"},
       {Key("a[x]"), Key(), true, false},
       "a[x]1"},
      {{"a*", "a*b", "ab", "a?x", "a[x]1", "a\\1", "ax"}, {Key("a\\"), Key(), true, false}, "a\\1"},
      {{"a*", "a*b", "ab", "a?x", "a[x]1", "a\\1", "ax"}, {Key("a?"), Key(), true, true}, "a?x"},
  };
}

// Runs one iteration and renders what it yields in the form of IterationCase::want.
inline Error Render(KeyValueStore& store, const IterateOptions& opts, std::string& out) {
  // Lets a caller reuse one string without the items of an earlier run adding up.
  out.clear();
  return store.Iterate(Context::Background(), opts, [&](const Context& c, Iterator& it) {
    // One item serves the whole loop, so a value left over from the previous key would show up in
    // a prefix item.
    ListItem item;
    while (it.Next(c, item)) {
      if (!out.empty()) out += ' ';
      out += item.Key.String() + (item.IsPrefix ? "(p)" : "");
      // No expected string contains this marker, so a prefix item that carries a value fails the
      // comparison.
      if (item.IsPrefix && !item.Value.IsZero()) out += "[prefix item with a value]";
    }
    return Error();
  });
}

// Labels a failed case. %q puts quotes around the keys, which keeps an empty prefix or start
// visible.
inline std::string Describe(const IterateOptions& o) {
  return Format("prefix=%q first=%q recurse=%t reverse=%t", o.Prefix.String(), o.First.String(),
                o.Recurse, o.Reverse);
}

}  // namespace moxel::storage::testing
