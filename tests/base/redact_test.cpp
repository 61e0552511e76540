#include "base/redact.h"

#include <gtest/gtest.h>

namespace moxel {
namespace {

TEST(RedactUrl, MasksPasswordsOfWellFormedURLs) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"redis://h:1?db=2", "redis://h:1?db=2"},
      {"kvfile:///var/lib/x/revocations.db", "kvfile:///var/lib/x/revocations.db"},
      {"redis://u:pw@h:1?db=2&password=pw&x=1", "redis://u:xxxxx@h:1?db=2&password=xxxxx&x=1"},
      {"redis://user@h:1?db=2", "redis://user@h:1?db=2"},
      {"redis://h:1?password=&db=2", "redis://h:1?password=&db=2"},
      {"redis://h:1?db=2&%70assword=s3cret", "redis://h:1?db=2&%70assword=xxxxx"},
      {"redis://h:1?db=2&PASSWORD=s3cret", "redis://h:1?db=2&PASSWORD=xxxxx"},
      {"redis://h:1?db=2&mypassword=open", "redis://h:1?db=2&mypassword=open"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrl(c.url), c.want) << c.url;
}

// Whatever is wrong with a URL, its password never survives.
TEST(RedactUrl, MasksPasswordsOfBrokenURLs) {
  const std::string urls[] = {
      "redis:127.0.0.1:6379?db=0&password=s3cret",
      "redis:/127.0.0.1:6379?db=0&password=s3cret",
      "redis//127.0.0.1:6379?db=0&password=s3cret",
      "127.0.0.1:6379?db=0&password=s3cret",
      "redis:127.0.0.1:6379?db=0&password=s3cret://x",
      "redis://h:1?db=0&password=s3#cret",
      "redis://h:1?db=0&password=s3@cret",
      "redis://u:s3?cret@h:1?db=0",
      "redis://u:s3/cret@h:1?db=0",
      "redis://u:s3@cret@h:1?db=0",
      "redis:u:s3cret@h:1?db=0",
      "redis://h:1?db=0&password=s3cret&password=s3cret",
      "redis://h:1?db=0;password=s3cret",
      "redis://h:1#password=s3cret",
      "redis://h:1?db=0&pass%77ord=s3cret",
  };
  for (const auto& url : urls) {
    std::string got = RedactUrl(url);
    EXPECT_EQ(got.find("s3"), std::string::npos) << url << " -> " << got;
    EXPECT_EQ(got.find("cret"), std::string::npos) << url << " -> " << got;
    EXPECT_NE(got.find("xxxxx"), std::string::npos) << url << " -> " << got;
  }
}

}  // namespace
}  // namespace moxel
