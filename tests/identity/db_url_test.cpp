/*
 * Checks how a database URL splits into driver and source, what the error shows when it does not
 * split, and which connection flags the process carries. The split tests work on strings alone,
 * while the flag test reads and changes the process-wide flag set.
 */
#include "identity/db_url.h"

#include <gtest/gtest.h>

#include "flags/flagset.h"

namespace moxel::identity {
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

// The URL in the message is shown without its password, however the URL is broken.
TEST(SplitConnstr, FailureMasksThePassword) {
  // Neither URL contains "://", so both fail. One carries the password as a query value, the other
  // in the user part before the @.
  struct Case {
    std::string url, want;
  } cases[] = {
      {"redis:127.0.0.1:6379?db=0&password=s3cret",
       "Could not parse DB URL redis:127.0.0.1:6379?db=0&password=xxxxx"},
      {"redis:u:s3cret@127.0.0.1:6379?db=0",
       "Could not parse DB URL redis:u:xxxxx@127.0.0.1:6379?db=0"},
  };
  for (const auto& c : cases) {
    auto got = SplitConnstr(c.url);
    ASSERT_FALSE(got.has_value()) << c.url;
    EXPECT_EQ(got.error().String(), c.want);
  }
}

TEST(DatabaseFlags, AreRegisteredOnTheProcessFlagSet) {
  struct Case {
    std::string name, def, usage;
  } cases[] = {
      {"db.max_idle_conns", "20",
       "Maximum Amount of Idle Database connections, -1 means the stdlib default"},
      {"db.max_open_conns", "25",
       "Maximum Amount of Open Database connections, -1 means the stdlib default"},
      {"db.conn_max_lifetime", "-1ns",
       "Maximum Database Connection Lifetime, -1ns means the stdlib default"},
  };
  for (const auto& c : cases) {
    const flags::Flag* f = flags::ProcessFlags().Lookup(c.name);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->def_value, c.def);
    EXPECT_EQ(f->usage, c.usage);
  }
  // Set returns an error that is true on failure: 5m is accepted as a duration, many is refused as
  // a number.
  EXPECT_FALSE(flags::ProcessFlags().Set("db.conn_max_lifetime", "5m"));
  EXPECT_TRUE(flags::ProcessFlags().Set("db.max_open_conns", "many"));
}

}  // namespace
}  // namespace moxel::identity
