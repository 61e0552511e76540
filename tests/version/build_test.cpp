/*
 * Checks how build strings become version data and how that data is shown. The first tests cover
 * parsing and ordering of versions, then the conditions under which a build counts as a release.
 * The LocalZone tests cover the JSON and command-line output, whose times depend on the process
 * time zone, so that fixture sets the zone and puts it back afterwards.
 */
#include "version/build.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <sstream>

#include "process/version_cmd.h"

namespace moxel::version {
namespace {

constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

// Leading zeros and a missing v are accepted; a capital V, a suffix, a leading space or a missing
// third number is not. Each number must fit in int64: 9223372036854775807 parses, and one more
// fails.
TEST(SemVerTest, Parse) {
  struct Case {
    const char* text;
    SemVer want;
    const char* err;  // nullptr: ok
  } cases[] = {
      {"v0.15.4", {0, 15, 4}, nullptr},
      {"0.15.4", {0, 15, 4}, nullptr},
      {"v00.15.04", {0, 15, 4}, nullptr},
      {"v9223372036854775807.0.0", {INT64_MAX, 0, 0}, nullptr},
      {"v0.15", {}, "version error: invalid semantic version for build v0.15"},
      {"v0.15.4-rc1", {}, "version error: invalid semantic version for build v0.15.4-rc1"},
      {" v0.15.4", {}, "version error: invalid semantic version for build  v0.15.4"},
      {"V1.2.3", {}, "version error: invalid semantic version for build V1.2.3"},
      {"", {}, "version error: invalid semantic version for build "},
      {"v9223372036854775808.0.0", {}, "parsing \"9223372036854775808\": value out of range"},
  };
  for (const auto& c : cases) {
    auto got = NewSemVer(c.text);
    if (c.err == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().String();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().String(), c.err);
    }
  }
  EXPECT_EQ((SemVer{0, 15, 4}).String(), "v0.15.4");
  EXPECT_LT((SemVer{0, 15, 4}), (SemVer{0, 15, 5}));
  // Numbers compare from major to patch, so 0.15.99 stays below 0.16.0 however large its patch is.
  EXPECT_LT((SemVer{0, 15, 99}), (SemVer{0, 16, 0}));
  // A number out of range matches the pattern and fails later, in the integer parse, whose error
  // is passed on without the version class.
  EXPECT_FALSE(NewSemVer("v9223372036854775808.0.0").error().Class() == &ErrVersion);
}

TEST(BuildTest, ParseBuildStrings) {
  // A build with none of its strings set is a valid development build, not an error.
  auto dev = ParseBuild("", "", "", "");
  ASSERT_TRUE(dev.has_value());
  EXPECT_FALSE(dev->Release);
  EXPECT_TRUE(dev->Version.IsZero());
  EXPECT_FALSE(dev->Timestamp.has_value());

  // The release flag is matched without regard to case, but "yes" further down does not count as
  // true.
  auto rel = ParseBuild("v0.15.4", "1564085696", kCommit, "TRUE");
  ASSERT_TRUE(rel.has_value());
  EXPECT_TRUE(rel->Release);
  EXPECT_EQ(rel->Version, (SemVer{0, 15, 4}));
  EXPECT_EQ(rel->Timestamp->time_since_epoch().count(), 1564085696);
  EXPECT_EQ(rel->CommitHash, kCommit);

  // The epoch or a missing commit hash is no release.
  EXPECT_FALSE(ParseBuild("v0.15.4", "0", kCommit, "true")->Release);
  EXPECT_FALSE(ParseBuild("v0.15.4", "1564085696", "", "true")->Release);
  EXPECT_FALSE(ParseBuild("v0.15.4", "1564085696", kCommit, "yes")->Release);

  auto bad_time = ParseBuild("v0.15.4", "yesterday", kCommit, "true");
  ASSERT_FALSE(bad_time.has_value());
  // Unlike the range error from NewSemVer, a bad timestamp is wrapped in the version class.
  EXPECT_EQ(bad_time.error().String(), "version error: parsing \"yesterday\": invalid syntax");
  EXPECT_TRUE(Is(bad_time.error(), ErrVersion));
  auto bad_version = ParseBuild("0.15", "1564085696", kCommit, "true");
  ASSERT_FALSE(bad_version.has_value());
  EXPECT_EQ(bad_version.error().String(), "version error: invalid semantic version for build 0.15");
  // Only the version is missing: the empty text does not match the pattern.
  EXPECT_FALSE(ParseBuild("", "1564085696", "", "").has_value());
}

// TZ belongs to the whole process, so a zone left behind would change the results of later tests.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = ::getenv("TZ");
    // The optional keeps an unset TZ apart from one set to an empty value, so that TearDown can
    // restore either exactly.
    saved_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Changing the variable is not enough: tzset makes the C library read it again.
  void Use(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, JSONForm) {
  Use("UTC");
  auto rel = ParseBuild("v0.15.4", "1564085696", kCommit, "true");
  EXPECT_EQ(rel->Marshal().value(),
            std::string(R"({"timestamp":"2019-07-25T20:14:56Z","commitHash":")") + kCommit +
                R"(","version":{"major":0,"minor":15,"patch":4},"release":true})");
  // A development build leaves out commitHash and release, but still prints its missing timestamp
  // as the first instant of year 1.
  EXPECT_EQ(ParseBuild("", "", "", "")->Marshal().value(),
            R"({"timestamp":"0001-01-01T00:00:00Z","version":{"major":0,"minor":0,"patch":0}})");
  // The same rel is written again, so the zone is applied when marshalling, not when parsing:
  // 20:14:56 UTC plus 5:30 is 01:44:56 on the next day.
  Use("Asia/Kolkata");
  EXPECT_NE(rel->Marshal().value().find(R"("timestamp":"2019-07-26T01:44:56+05:30")"),
            std::string::npos);
}

TEST_F(LocalZone, VersionCommandLines) {
  Use("UTC");
  std::ostringstream rel_out;
  process::PrintBuild(rel_out, *ParseBuild("v0.15.4", "1564085696", kCommit, "true"));
  EXPECT_EQ(rel_out.str(), std::string("Release build\nVersion: v0.15.4\n"
                                       "Build timestamp: 25 Jul 19 20:14 UTC\nGit commit: ") +
                               kCommit + "\n");
  // Without a release there is just the one line, with no version, time or commit.
  std::ostringstream dev_out;
  process::PrintBuild(dev_out, *ParseBuild("", "", "", ""));
  EXPECT_EQ(dev_out.str(), "Development build\n");
}

}  // namespace
}  // namespace moxel::version
