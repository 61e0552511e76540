#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace moxel {
namespace {

TEST(Utf8, WellFormedAndNot) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain token-123", true},
      {"caf\xc3\xa9", true},           // U+00E9
      {"\xe2\x82\xac", true},          // U+20AC
      {"\xf0\x9f\x94\x91", true},      // U+1F511
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF, the last code point
      {"\xff\xfe", false},             // bytes that never occur
      {"\x80", false},                 // a stray continuation byte
      {"caf\xc3", false},              // cut short
      {"\xc3\x28", false},             // a continuation byte missing
      {"\xc0\xaf", false},             // overlong "/"
      {"\xe0\x80\xaf", false},         // overlong "/" in three bytes
      {"\xed\xa0\x80", false},         // U+D800, a surrogate
      {"\xf4\x90\x80\x80", false},     // U+110000, past the end
      {std::string("a\0b", 3), true},  // NUL is a character
  };
  for (const Case& c : cases) EXPECT_EQ(ValidUtf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace moxel
