#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/tags.h"

namespace moxel {
namespace {

TEST(Format, Verbs) {
  std::vector<uint8_t> bytes{0x01, 0xab, 0xff};
  EXPECT_EQ(Format("a %s b %v", "x", std::string("y")), "a x b y");
  EXPECT_EQ(Format("%d|%5d|%-3d|%03d|%d", 42, 7, 1, -5, -9223372036854775807LL - 1),
            "42|    7|1  |-05|-9223372036854775808");
  EXPECT_EQ(Format("%x % x %X", bytes, bytes, bytes), "01abff 01 ab ff 01ABFF");
  EXPECT_EQ(Format("%x", 255u), "ff");
  EXPECT_EQ(Format("%q", "a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\"");
  EXPECT_EQ(Format("%#v", "foo"), "\"foo\"");
  EXPECT_EQ(Format("%g %g %g", 0.5, 100.0, 1e21), "0.5 100 1e+21");
  EXPECT_EQ(Format("%t %v", true, false), "true false");
  EXPECT_EQ(Format("100%% %s", Error::Msg("boom")), "100% boom");
  EXPECT_EQ(Format("%s %d", "only"), "only %!d(MISSING)");
}

TEST(Duration, ParseAndFormat) {
  struct Case {
    const char* text;
    long long ns;
    const char* canonical;
  } cases[] = {
      {"0", 0, "0s"},
      {"5m", 300000000000LL, "5m0s"},
      {"0h15m0s", 900000000000LL, "15m0s"},
      {"0h1m0s", 60000000000LL, "1m0s"},
      {"-1ns", -1, "-1ns"},
      {"1.5h", 5400000000000LL, "1h30m0s"},
      {"300ms", 300000000, "300ms"},
      {"2us", 2000, "2\xc2\xb5s"},
      {"1.5s", 1500000000, "1.5s"},
      {"1h2m3.004s", 3723004000000LL, "1h2m3.004s"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(d->count(), c.ns) << c.text;
    EXPECT_EQ(FormatDuration(*d), c.canonical) << c.text;
  }
  for (const char* bad : {"", "5", "m", "1x", "--1s", "1.s.", "99999999999999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

TEST(Tags, ParsesGoStyleTags) {
  Tags t(R"(help:"say \"hi\"" default:"$IDENTITYDIR/ca.cert" setup:"true" hidden:"yes")");
  EXPECT_EQ(t.Get("help"), "say \"hi\"");
  EXPECT_EQ(t.Get("default"), "$IDENTITYDIR/ca.cert");
  EXPECT_TRUE(t.Switch("setup"));
  EXPECT_FALSE(t.Switch("hidden"));
  EXPECT_FALSE(t.Has("devDefault"));
  EXPECT_EQ(Tags(R"(default:"")").Get("default"), "");
}

TEST(EscapeControl, PeerTextCannotFakeLinesOrMoveTheCursor) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"token already used", "token already used"},
      {"say \"hi\" 100%", "say \"hi\" 100%"},
      {"bad\nIdentity successfully authorized", "bad\\nIdentity successfully authorized"},
      {"\x1b[2J\x1b[1;1Hgone", "\\x1b[2J\\x1b[1;1Hgone"},
      {"cr\rtab\tdel\x7f", "cr\\rtab\\tdel\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac"},  // UTF-8 stays
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\xc2\\x9b31m"},  // CSI as C1 control
      {"stray \x9b and \xff end \xe2\x82", "stray \\x9b and \\xff end \\xe2\\x82"},
      // Format characters that reorder or hide what follows: bidi overrides and isolates,
      // zero-width characters, the byte order mark, line and paragraph separators, tags.
      {"ok \u202etxt.exe", "ok \\u202etxt.exe"},
      {"a\u200db\u200bc\u2066d\u2069e\u200ef", "a\\u200db\\u200bc\\u2066d\\u2069e\\u200ef"},
      {"\ufeffbom \u00adsoft \u061c", "\\ufeffbom \\u00adsoft \\u061c"},
      {"one\u2028two\u2029", "one\\u2028two\\u2029"},
      {"tag\U000e0041\U000e007f", "tag\\U000e0041\\U000e007f"},
      {"vs\ufe0f \u3164", "vs\\ufe0f \\u3164"},
      {"\u00e9\u202f\u2065x", "\u00e9\u202f\\u2065x"},  // letters and plain spaces stay
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControl(c.in), c.want) << Quote(c.in);
}

TEST(EscapeControl, LongPeerTextIsCut) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {std::string(100, 'a'), 10, "aaaaaaaaaa... (90 more bytes)"},
      // Never half an escape or half a character.
      {"abcdefgh\n1234", 10, "abcdefgh\\n... (4 more bytes)"},
      {"abcdefghi\n1234", 10, "abcdefghi... (5 more bytes)"},
      {"abcdefghi\u00e9z", 10, "abcdefghi... (3 more bytes)"},
      {"abcd\u202eabcdef", 10, "abcd\\u202e... (6 more bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControl(c.in, c.limit), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace moxel
