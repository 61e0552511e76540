/*
 * Checks that YAML text becomes a flat map of dotted, lower-cased keys, first from strings through
 * ParseYAML and then from files through ReadYAML, and that a config directory turns into the path
 * of its config.yaml. Show flattens a parsed result into one string, so an accepted document is
 * compared by a single equality. Refused input is judged by its error text: by prefix for parse
 * errors, in full for file errors. The file checks reuse one path in a temporary directory, so the
 * order of their steps matters.
 */
#include "config/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace moxel::config {
namespace {

namespace fs = std::filesystem;

// "key=text" or "key=[a|b]" per setting, one per line, in key order.
std::string Show(const Settings& settings) {
  std::string out;
  for (const auto& [k, s] : settings) {
    out += k + "=";
    // An empty list prints as [], which tells it from a null or empty text, where nothing follows
    // the equals sign.
    if (s.list) {
      out += "[";
      for (size_t i = 0; i < s.list->size(); i++) out += (i > 0 ? "|" : "") + (*s.list)[i];
      out += "]";
    } else {
      out += s.text;
    }
    out += "\n";
  }
  return out;
}

TEST(ParseYAMLTest, KeysAndValues) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;
  } cases[] = {
      {"nested keys, lower-cased", "CA:\n  Cert-Path: /p\n  key: k\nlog: {level: warn}\n",
       "ca.cert-path=/p\nca.key=k\nlog.level=warn\n"},
      {"plain boolean words", "a: yes\nb: Off\nc: 'yes'\nd: true\ne: y\n",
       "a=true\nb=false\nc=yes\nd=true\ne=true\n"},
      {"lists, nested values as YAML", "l: [x, \"y,z\", [1, 2]]\ne: []\n",
       "e=[]\nl=[x|y,z|[1, 2]]\n"},
      {"null value", "a:\nb: ~\n", "a=\nb=\n"},
      {"key that is not text", "? [a, b]\n: c\n", "[a, b]=c\n"},
      {"empty", "", ""},
      {"comments only", "# nothing yet\n", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseYAML(c.yaml, "conf.yaml");
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().String();
    EXPECT_EQ(Show(*got), c.want) << c.name;
  }
}

// Aliases are refused in two forms: one inside its own anchor, which nests without end, and lists
// that multiply. Each of the five lists is ten times the one before, so e alone stands for 10^5
// scalars.
TEST(ParseYAMLTest, RefusedDocuments) {
  std::string deep;
  // Seventy mappings, closed by as many braces below: the YAML is well formed and only its depth
  // is refused.
  for (int i = 0; i < 70; i++) deep += "{a: ";
  deep += "x" + std::string(70, '}');
  struct Case {
    std::string yaml;
    std::string want;  // prefix of the error
  } cases[] = {
      {"- a list\n", "While parsing config: conf.yaml: top level is not a mapping"},
      {"plain text\n", "While parsing config: conf.yaml: top level is not a mapping"},
      {"ca: [unclosed\n", "While parsing config: yaml-cpp: error at line"},
      {"ca: &x\n  cert-path: *x\n", "While parsing config: conf.yaml: nested too deeply"},
      {"a: " + deep + "\n", "While parsing config: conf.yaml: nested too deeply"},
      {"a: &a [1,1,1,1,1,1,1,1,1,1]\nb: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a,*a]\n"
       "c: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b,*b]\nd: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c,*c]\n"
       "e: [*d,*d,*d,*d,*d,*d,*d,*d,*d,*d]\n",
       "While parsing config: conf.yaml: nested too deeply or too large"},
  };
  for (const auto& c : cases) {
    auto got = ParseYAML(c.yaml, "conf.yaml");
    ASSERT_FALSE(got.has_value()) << c.yaml;
    // A search backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(got.error().String().rfind(c.want, 0), 0u) << c.yaml << got.error().String();
  }
}

class ReadYAMLTest : public ::testing::Test {
 protected:
  moxel::testing::TempDir dir_{"config-file-test"};
};

TEST_F(ReadYAMLTest, SizeLimitAndReadErrors) {
  fs::path path = dir_ / "config.yaml";
  // Exactly at the limit is read; one byte more is refused.
  std::string at_limit = "count: 7\n";
  // One comment line fills the file: 9 bytes of setting plus the # and the newline leave the limit
  // minus 11 for the x's.
  at_limit += "#" + std::string(kMaxConfigFileSize - at_limit.size() - 2, 'x') + "\n";
  ASSERT_EQ(at_limit.size(), kMaxConfigFileSize);
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // ReadYAML opens it.
  std::ofstream(path, std::ios::binary) << at_limit;
  auto read = ReadYAML(path.string());
  ASSERT_TRUE(read.has_value()) << read.error().String();
  EXPECT_EQ(Show(*read), "count=7\n");

  std::ofstream(path, std::ios::binary) << at_limit << "\n";
  read = ReadYAML(path.string());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().String(),
            "read " + path.string() + ": file is larger than 4194304 bytes");

  fs::remove(path);
  read = ReadYAML(path.string());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().String(), "open " + path.string() + ": No such file or directory");

  // The name is free only because the file was removed above.
  fs::create_directory(path);
  read = ReadYAML(path.string());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().String(), "read " + path.string() + ": Is a directory");
}

TEST(ConfigFilePathTest, ExpandsTheDirectory) {
  ::setenv("CONFIG_FILE_TEST_DIR", "/etc/x", 1);
  EXPECT_EQ(ConfigFilePath("$CONFIG_FILE_TEST_DIR/conf"), "/etc/x/conf/config.yaml");
  EXPECT_EQ(ConfigFilePath("/c/"), "/c/config.yaml");
  EXPECT_EQ(ConfigFilePath("rel"), "rel/config.yaml");
}

}  // namespace
}  // namespace moxel::config
