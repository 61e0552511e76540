#include "log/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/files.h"
#include "support/temp_dir.h"

namespace moxel::log {
namespace {

// The text with every digit replaced by 'd'.
std::string Shape(std::string s) {
  for (char& c : s) {
    if (c >= '0' && c <= '9') c = 'd';
  }
  return s;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "out.log").string();
    ::unsetenv("MOXEL_LOG_NOTIME");
  }

  std::vector<std::string> Lines() {
    std::istringstream in(moxel::testing::ReadFile(path_));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  Logger Make(Options opts) {
    opts.output = path_;
    auto logger = New(opts);
    EXPECT_TRUE(logger.has_value());
    return *logger;
  }

  moxel::testing::TempDir tmp_{"logtest"};
  std::filesystem::path dir_ = tmp_.path();
  std::string path_;
};

TEST_F(LoggerTest, JSONEntryHasKeysLevelsAndFields) {
  Logger log = Make({.level = Level::Debug, .caller = true, .encoding = "json"});
  log.Named("process").Named("runner").Info(
      "hello \"world\"", {F("n", 42), F("u", 7u), F("ok", true), F("d", std::chrono::seconds(90)),
                          F("error", Error::Msg("boom")), F("text", "a\nb")});
  log.Fatal("bye");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["L"], "INFO");
  EXPECT_EQ(j["M"], "hello \"world\"");
  EXPECT_EQ(j["N"], "process.runner");
  std::string caller = j["C"], time = j["T"];
  EXPECT_EQ(Shape(caller), "log/logger_test.cpp:" + std::string(caller.size() - 20, 'd')) << caller;
  EXPECT_EQ(Shape(time.substr(0, 23)), "dddd-dd-ddTdd:dd:dd.ddd") << time;
  EXPECT_TRUE(Shape(time.substr(23)) == "+dddd" || Shape(time.substr(23)) == "-dddd") << time;
  EXPECT_EQ(j["n"], 42);
  EXPECT_EQ(j["u"], 7);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["d"], "1m30s");
  EXPECT_EQ(j["error"], "boom");
  EXPECT_EQ(j["text"], "a\nb");
  EXPECT_FALSE(j.contains("S"));
  EXPECT_EQ(nlohmann::json::parse(lines[1])["L"], "FATAL");
}

TEST_F(LoggerTest, ConsoleEntryAndNoTime) {
  ::setenv("MOXEL_LOG_NOTIME", "1", 1);
  Logger log = Make({});
  log.With({F("k", "v")}).Warn("careful", {F("n", 1)});
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WARN\tcareful\t{\"k\":\"v\",\"n\":1}");
}

TEST_F(LoggerTest, AtomicLevelFiltersAndIsShared) {
  ::setenv("MOXEL_LOG_NOTIME", "1", 1);
  Logger log = Make({.level = Level::Warn});
  Logger child = log.Named("c");
  child.Info("dropped");
  log.Error("kept");
  log.level().Set(Level::Debug);
  child.Debug("now kept");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ERROR\tkept");
  EXPECT_EQ(lines[1], "DEBUG\tc\tnow kept");
}

TEST_F(LoggerTest, StackFromErrorOrWarnInDevelopment) {
  Logger prod = Make({.stack = true, .encoding = "json"});
  prod.Warn("w");
  prod.Error("e");
  Logger dev = Make({.development = true, .stack = true, .encoding = "json"});
  dev.Warn("w");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(nlohmann::json::parse(lines[0]).contains("S"));
  EXPECT_FALSE(nlohmann::json::parse(lines[1])["S"].get<std::string>().empty());
  EXPECT_TRUE(nlohmann::json::parse(lines[2]).contains("S"));
}

TEST(LoggerOptions, Errors) {
  EXPECT_FALSE(New({.encoding = "xml"}).has_value());
  EXPECT_FALSE(New({.output = "/nonexistent-dir/x/y.log"}).has_value());
}

TEST(LevelTest, ParseAndNames) {
  struct Case {
    const char* text;
    Level level;
  } cases[] = {{"debug", Level::Debug}, {"INFO", Level::Info},     {"Warn", Level::Warn},
               {"error", Level::Error}, {"dpanic", Level::DPanic}, {"panic", Level::Panic},
               {"fatal", Level::Fatal}};
  for (const auto& c : cases) {
    auto got = ParseLevel(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.level);
    EXPECT_EQ(ParseLevel(LevelText(c.level)).value(), c.level);
  }
  EXPECT_FALSE(ParseLevel("verbose").has_value());
  EXPECT_EQ(LevelName(Level::DPanic), "DPANIC");
}

}  // namespace
}  // namespace moxel::log
