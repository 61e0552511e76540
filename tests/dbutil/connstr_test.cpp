/*
 * Checks how SplitConnstr divides a database URL into driver and source, and how it refuses one
 * without a scheme.
 */
#include "dbutil/connstr.h"

#include <gtest/gtest.h>

namespace moxel::dbutil {
namespace {

TEST(SplitConnstr, Table) {
  struct Case {
    std::string url, driver, source;
  } cases[] = {
      {"kvfile://revocations.db", "kvfile", "revocations.db"},
      {"redis://127.0.0.1:6378?db=2", "redis", "127.0.0.1:6378?db=2"},
      {"kvfile://a://b", "kvfile", "a://b"},
      {"kvfile://", "kvfile", ""},
      {"postgres://u@h/db", "postgres", "postgres://u@h/db"},
  };
  for (const auto& c : cases) {
    auto got = SplitConnstr(c.url);
    ASSERT_TRUE(got.has_value()) << c.url;
    EXPECT_EQ(got->driver, c.driver);
    EXPECT_EQ(got->source, c.source);
  }
}

TEST(SplitConnstr, WithoutSchemeFails) {
  auto got = SplitConnstr("revocations.db");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().String(), "Could not parse DB URL revocations.db");
  EXPECT_EQ(got.error().Class(), nullptr);
}

}  // namespace
}  // namespace moxel::dbutil
