// Drives a Screen the way the batch command does, for the terminal tests: a title and a growing
// table redrawn every 20 ms until the user closes the screen or SIGTERM arrives. What happened is
// appended to the report file given as the first argument, after the terminal is restored.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "cui/columns.h"
#include "cui/screen.h"

using namespace moxel;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ofstream report(argv[1], std::ios::app);
  // SIGTERM is taken by a watcher thread, which cancels the context the event loop watches.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread([&set, cancel = cancel] {
    int sig = 0;
    sigwait(&set, &sig);
    cancel();
  }).detach();

  auto screen = cui::NewScreen();
  if (!screen) {
    report << "open: " << screen.error().String() << "\n";
    return 1;
  }
  auto second = cui::NewScreen();
  std::string second_result = second ? "opened" : second.error().String();

  cui::Screen& s = **screen;
  std::thread drawer([&s] {
    for (int n = 1;; ++n) {
      s.Lock();
      cui::Columns cols;
      s.Write("Screen test\n\n\n");
      cols.Write("Name\tCount\n");
      cols.Write(Format("ticks\t%d\n", n));
      cols.Write(Format("Total\t%d\n", n));
      s.Write(cols.Flush());
      s.Write(std::string(200, 'w') + "\n");  // longer than any test terminal: must be cut
      Error err = s.Flush();
      s.Unlock();
      if (err) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  Error run = s.Run(ctx);
  drawer.join();  // its next Flush fails: the screen is closed
  Error flush_after = s.Flush();
  s.Close();
  report << "second: " << second_result << "\n";
  report << "run: " << (run ? run.String() : "ok") << "\n";
  report << "flush after close: " << flush_after.String() << "\n";
  auto again = cui::NewScreen();
  report << "reopen: " << (again ? "ok" : again.error().String()) << "\n";
  if (again) (*again)->Close();
  report << "done\n";
  return 0;
}
