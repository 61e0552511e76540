#include "base/address.h"

#include <gtest/gtest.h>

namespace moxel {
namespace {

TEST(AddressTest, SplitsHostAndPort) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80"},
      {"[::1]:6379", "::1", "6379"},
      {"::1:0", "::1", "0"},
      {"fe80::1:65535", "fe80::1", "65535"},
      {":8080", "", "8080"},
      {"[::]:1", "::", "1"},
      {"name.example:https", "name.example", "https"},
      {"[::1]:", "::1", ""},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.address);
    ASSERT_TRUE(hp) << c.address << ": " << hp.error().String();
    EXPECT_EQ(hp->host, c.host) << c.address;
    EXPECT_EQ(hp->port, c.port) << c.address;
  }
}

TEST(AddressTest, RefusesWhatIsNoAddress) {
  struct Case {
    const char* address;
    const char* reason;
  } cases[] = {
      {"localhost", "missing port in address"}, {"[::1]", "missing port in address"},
      {"a:b:80", "too many colons in address"}, {"::1::2:80:", "too many colons in address"},
      {"[::1:80", "missing ']' in address"},    {"[::1]80", "unexpected text after ']' in address"},
      {"127.0.0.1:65536", "invalid port"},      {"[::1]:99999999999999999999", "invalid port"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.address);
    ASSERT_FALSE(hp) << c.address;
    EXPECT_EQ(hp.error().String(), std::string("address ") + c.address + ": " + c.reason);
  }
}

TEST(AddressTest, DefaultPortAndPortNumbers) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
  } cases[] = {
      {"localhost", "localhost", "6379"},
      {"[::1]", "::1", "6379"},
      {"h:1", "h", "1"},
      {"", "", "6379"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.address, "6379");
    ASSERT_TRUE(hp) << c.address << ": " << hp.error().String();
    EXPECT_EQ(hp->host, c.host) << c.address;
    EXPECT_EQ(hp->port, c.port) << c.address;
  }
  EXPECT_EQ(PortNumber("a", "0").value(), 0);
  EXPECT_EQ(PortNumber("a", "65535").value(), 65535);
  for (const char* port : {"", "-1", "+1", "65536", "http", "1 ", "0x10"}) {
    auto n = PortNumber("h:x", port);
    ASSERT_FALSE(n) << port;
    EXPECT_EQ(n.error().String(), "address h:x: invalid port") << port;
  }
}

}  // namespace
}  // namespace moxel
