// The screen in a real terminal: the driver runs inside a detached tmux session, and the test
// reads the pane as the user would see it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using moxel::testing::ReadFile;
using moxel::testing::Shell;

// A tmux server of the test's own (its own socket, so that tests running at once never meet),
// holding one session "t".
class Tmux {
 public:
  Tmux() : socket_("cui_test_" + std::to_string(getpid()) + "_" + std::to_string(next_++)) {}
  ~Tmux() { Cmd("kill-server"); }
  std::string Cmd(const std::string& args) {
    return Shell("tmux -L " + socket_ + " " + args + " 2>&1");
  }
  // Starts the session running command. A server that is just going away (its last session
  // ended) may refuse a new session ("server exited unexpectedly"): that start is tried again.
  bool Start(const std::string& command) {
    std::string said;
    bool up = moxel::testing::WaitUntil([&] {
      said = Cmd("new-session -d -s t -x 80 -y 24 '" + command + "'");
      return said.empty();
    });
    if (!up) std::fprintf(stderr, "tmux new-session: %s\n", said.c_str());
    return up;
  }
  std::string Capture() { return Cmd("capture-pane -p -t t"); }
  template <typename F>
  bool WaitPane(F cond) {
    return moxel::testing::WaitUntil([&] { return cond(Capture()); });
  }

 private:
  static inline int next_ = 0;
  std::string socket_;
};

template <typename F>
bool WaitFile(const fs::path& p, F cond) {
  return moxel::testing::WaitUntil([&] { return cond(ReadFile(p)); });
}

// The pane text "ticks  7" gives 7. Without such a row the result is -1, and since the driver
// counts from 1, a result above 0 means that the table has been drawn.
int TickCount(const std::string& pane) {
  std::smatch m;
  static const std::regex re("ticks +([0-9]+)");
  return std::regex_search(pane, m, re) ? std::stoi(m[1]) : -1;
}

// MOXEL_BINARY_DIR must be set in the environment of the test.
std::string Driver() {
  return std::string(std::getenv("MOXEL_BINARY_DIR")) + "/tests/cui/screen_driver";
}

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    report_ = dir_ / "report.txt";
    ASSERT_TRUE(tmux_.Start(Driver() + " " + report_.string()));
  }
  moxel::testing::TempDir tmp_{"cui-test"};
  fs::path dir_ = tmp_.path(), report_;
  Tmux tmux_;
};

TEST_F(ScreenTest, DrawsBoxCountsResizesAndClosesOnEsc) {
  ASSERT_TRUE(tmux_.WaitPane([](const std::string& p) { return TickCount(p) > 0; }))
      << tmux_.Capture();
  std::string pane = tmux_.Capture();
  // The box spans the whole 80x24 window; the text starts two cells in, in aligned columns.
  EXPECT_NE(pane.find("┌" +
                      [] {
                        std::string s;
                        // 80 columns less the two corners.
                        for (int i = 0; i < 78; ++i) s += "─";
                        return s;
                      }() +
                      "┐"),
            std::string::npos)
      << pane;
  EXPECT_NE(pane.find("└"), std::string::npos);
  EXPECT_NE(pane.find("│ Screen test"), std::string::npos) << pane;
  EXPECT_NE(pane.find("│ Name   Count"), std::string::npos) << pane;
  EXPECT_NE(pane.find("│ Total  "), std::string::npos) << pane;
  // The long line is cut at column 76 (W - 4): 75 letters from column 2, then two blanks and the
  // edge.
  EXPECT_NE(pane.find(std::string(75, 'w') + "  │"), std::string::npos) << pane;
  // A higher count later shows that the screen keeps being redrawn and is not one frozen frame.
  int first = TickCount(pane);
  ASSERT_TRUE(tmux_.WaitPane([&](const std::string& p) { return TickCount(p) > first; }));

  tmux_.Cmd("resize-window -t t -x 50 -y 15");
  // The driver learns of the new size some time after tmux returns, so wait for a top edge of 48
  // dashes and two corners.
  ASSERT_TRUE(tmux_.WaitPane([](const std::string& p) {
    std::string top = "┌";
    for (int i = 0; i < 48; ++i) top += "─";
    return p.find(top + "┐") != std::string::npos;
  })) << tmux_.Capture();
  pane = tmux_.Capture();
  // Edge, blank, 45 letters, two blanks and edge add up to the 50 columns.
  EXPECT_NE(pane.find(std::string(45, 'w') + "  │"), std::string::npos) << pane;
  EXPECT_NE(pane.find("│ Total  "), std::string::npos) << pane;

  tmux_.Cmd("send-keys -t t Escape");
  ASSERT_TRUE(WaitFile(report_, [](const std::string& r) {
    return r.find("done") != std::string::npos;
  })) << ReadFile(report_);
  // The whole report is compared: a second screen is refused while one is open, Esc ends Run
  // without an error, drawing afterwards fails, and closing makes room for a new screen.
  EXPECT_EQ(ReadFile(report_),
            "second: only one screen allowed at a time\n"
            "run: ok\n"
            "flush after close: context canceled\n"
            "reopen: ok\n"
            "done\n");
}

TEST_F(ScreenTest, CtrlCAndSigtermCloseTheScreen) {
  ASSERT_TRUE(tmux_.WaitPane([](const std::string& p) { return TickCount(p) > 0; }));
  tmux_.Cmd("send-keys -t t C-c");
  ASSERT_TRUE(
      WaitFile(report_, [](const std::string& r) { return r.find("done") != std::string::npos; }));
  EXPECT_NE(ReadFile(report_).find("run: ok\n"), std::string::npos);

  fs::remove(report_);
  Tmux second;
  ASSERT_TRUE(second.Start(Driver() + " " + report_.string()));
  ASSERT_TRUE(second.WaitPane([](const std::string& p) { return TickCount(p) > 0; }))
      << second.Capture();
  std::string pid = second.Cmd("list-panes -t t -F '#{pane_pid}'");
  ASSERT_EQ(moxel::testing::RunShell("kill -TERM " + pid), 0);
  ASSERT_TRUE(WaitFile(report_, [](const std::string& r) {
    return r.find("done") != std::string::npos;
  })) << ReadFile(report_);
  EXPECT_NE(ReadFile(report_).find("run: ok\n"), std::string::npos);
}

}  // namespace
