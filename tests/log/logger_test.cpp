#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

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
    // Loggers made in one test share this path. The stack test makes two and expects three lines,
    // so opening the second must not truncate the file.
    opts.output = path_;
    auto logger = New(opts);
    EXPECT_TRUE(logger.has_value());
    return *logger;
  }

  // Members are built in declaration order and dir_ reads tmp_, so tmp_ has to stay first.
  moxel::testing::TempDir tmp_{"logtest"};
  std::filesystem::path dir_ = tmp_.path();
  std::string path_;
};

TEST_F(LoggerTest, JSONEntryHasKeysLevelsAndFields) {
  Logger log = Make({.level = Level::Debug, .caller = true, .encoding = "json"});
  log.Named("process").Named("runner").Info(
      "hello \"world\"", {F("n", 42), F("u", 7u), F("ok", true), F("d", std::chrono::seconds(90)),
                          F("error", Error::Msg("boom")), F("text", "a\nb")});
  // The file is read after this call, so Fatal must write its entry and return, not end the
  // process.
  log.Fatal("bye");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["L"], "INFO");
  EXPECT_EQ(j["M"], "hello \"world\"");
  EXPECT_EQ(j["N"], "process.runner");
  std::string caller = j["C"], time = j["T"];
  // The prefix is 20 characters long, so whatever follows it must be digits: a three-digit line
  // number gives "ddd".
  EXPECT_EQ(Shape(caller), "log/logger_test.cpp:" + std::string(caller.size() - 20, 'd')) << caller;
  EXPECT_EQ(Shape(time.substr(0, 23)), "dddd-dd-ddTdd:dd:dd.ddd") << time;
  // The first 23 characters run to the milliseconds. The rest is a sign and four digits, so +0200
  // passes while +02:00 or Z would not.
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
  // Fields bound by With come before those of the call, in one object. The unnamed logger adds no
  // empty column.
  EXPECT_EQ(lines[0], "WARN\tcareful\t{\"k\":\"v\",\"n\":1}");
}

TEST_F(LoggerTest, AtomicLevelFiltersAndIsShared) {
  ::setenv("MOXEL_LOG_NOTIME", "1", 1);
  Logger log = Make({.level = Level::Warn});
  Logger child = log.Named("c");
  child.Info("dropped");
  log.Error("kept");
  // The child was made before this change and still follows it, so the level is shared, not
  // copied.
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
  // Development mode lowers the stack threshold from Error to Warn: the first warning has no "S",
  // this one has.
  Logger dev = Make({.development = true, .stack = true, .encoding = "json"});
  dev.Warn("w");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(nlohmann::json::parse(lines[0]).contains("S"));
  EXPECT_FALSE(nlohmann::json::parse(lines[1])["S"].get<std::string>().empty());
  EXPECT_TRUE(nlohmann::json::parse(lines[2]).contains("S"));
}

// The far side of a new pseudo-terminal, read by a thread of its own so that a writer to the
// terminal never blocks on a full buffer.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
      return;
    }
    path_ = ::ptsname(master_);
    // Held open so that the reader sees no hang-up between the writers' opens.
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(mu_);
        seen_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Terminal() {
    ::close(slave_);
    if (reader_.joinable()) reader_.join();  // the read ends with the last slave closed
    ::close(master_);
  }
  const std::string& path() const { return path_; }
  int fd() const { return slave_; }
  // What the terminal received once it contains `until` (or after a generous wait).
  std::string Seen(std::string_view until) {
    moxel::testing::WaitUntil([&] {
      std::lock_guard lock(mu_);
      return seen_.find(until) != std::string::npos;
    });
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
  std::thread reader_;
  std::mutex mu_;
  std::string seen_;
};

// Entries to a terminal wait while a hold lasts (holds nest) and come in order when the last
// goes, after what was written to the terminal meanwhile; entries to a file are written at once.
TEST_F(LoggerTest, TerminalHoldKeepsTerminalEntriesBack) {
  ::setenv("MOXEL_LOG_NOTIME", "1", 1);
  Terminal term;
  auto tty = New({.output = term.path()});
  ASSERT_TRUE(tty.has_value()) << tty.error().String();
  Logger file = Make({});
  {
    TerminalHold outer;
    tty->Info("first");
    {
      TerminalHold inner;
      tty->Info("second");
    }
    tty->Info("third");
    file.Info("to the file");
    EXPECT_EQ(Lines().size(), 1u);
    ASSERT_EQ(::write(term.fd(), "drawn\n", 6), 6);
  }
  tty->Info("after");
  std::string seen = term.Seen("after");
  size_t drawn = seen.find("drawn"), first = seen.find("first"), second = seen.find("second"),
         third = seen.find("third"), after = seen.find("after");
  EXPECT_NE(drawn, std::string::npos) << seen;
  EXPECT_LT(drawn, first) << seen;
  EXPECT_LT(first, second) << seen;
  EXPECT_LT(second, third) << seen;
  EXPECT_LT(third, after) << seen;
  EXPECT_EQ(seen.find("to the file"), std::string::npos) << seen;
}

// A hold keeps at most kMaxHeld bytes; the entries beyond are only counted.
TEST_F(LoggerTest, TerminalHoldCountsWhatItCannotKeep) {
  ::setenv("MOXEL_LOG_NOTIME", "1", 1);
  Terminal term;
  auto tty = New({.output = term.path()});
  ASSERT_TRUE(tty.has_value()) << tty.error().String();
  const std::string line(1000, 'x');
  const size_t entries = TerminalHold::kMaxHeld / 1000 + 10;
  {
    TerminalHold hold;
    for (size_t i = 0; i < entries; ++i) tty->Info(line);
  }
  std::string seen = term.Seen("dropped while the terminal was busy\n");
  size_t kept = 0;
  for (size_t at = seen.find(line); at != std::string::npos; at = seen.find(line, at + 1000)) {
    ++kept;
  }
  EXPECT_LT(kept, entries);
  EXPECT_NE(seen.find(std::to_string(entries - kept) + " more log entries dropped"),
            std::string::npos)
      << seen.substr(seen.size() - 200);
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
