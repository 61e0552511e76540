// identity batch-generate
//
// A run ends normally when --count archives are saved, when --duration has passed, when the user
// closes the screen, or on an interrupt or termination signal without a screen: the workers stop,
// the summary is printed and the status is 0. A failure (a full disk, an unwritable directory)
// ends it with that error; a screen then shows it until the user closes the screen.
//
// The search threads only find keys: they hand each one to a short queue and search on, while
// saver threads make the certificates and write and sync the archives, so that no search thread
// waits for the disk.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <semaphore>
#include <thread>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "cli/batch.h"
#include "cli/handlers.h"
#include "cli/records.h"
#include "cui/screen.h"
#include "fpath/fpath.h"
#include "identity/generate.h"
#include "nodeid/errors.h"
#include "nodeid/version.h"
#include "process/exec.h"
#include "process/output.h"
#include "sync/thread.h"

namespace moxel::cli {

namespace {

using Clock = std::chrono::steady_clock;

// What the workers have done, read by the progress line, the screen and the summary.
struct RunState {
  Histogram histogram{};
  std::atomic<uint64_t> begun{0};  // keys handed to the savers, counted against --count
  std::atomic<uint64_t> saved{0};
  std::atomic<uint64_t> attempts{0};
  std::atomic<int> best{0};

  std::mutex mu;
  Error failure;  // the first, guarded by mu

  Error Fail(Error err) {
    std::lock_guard lock(mu);
    if (!failure) failure = err;
    return err;
  }
  Error Failure() {
    std::lock_guard lock(mu);
    return failure;
  }
  void Progress(uint64_t n, int batch_best) {
    attempts.fetch_add(n, std::memory_order_relaxed);
    int seen = best.load(std::memory_order_relaxed);
    while (seen < batch_best && !best.compare_exchange_weak(seen, batch_best)) {
    }
  }
};

// Keys found and not yet saved, between the search threads and the savers. Bounded, so that a
// search faster than the disk waits instead of piling keys up. A search thread never waits for
// a saver otherwise: the lock guards the list alone, and the savers are woken through a
// semaphore after it is released (a condition variable's waiters reacquire the lock and its
// signal may itself sleep, which on a loaded host costs the search thread its turn on the CPU).
class SaveQueue {
 public:
  explicit SaveQueue(size_t capacity)
      : capacity_(static_cast<std::ptrdiff_t>(capacity)), room_(capacity_) {}

  // Waits for room; false once the queue is closed.
  bool Push(const identity::GeneratedKey& key) {
    room_.acquire();
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        room_.release();
        return false;
      }
      items_.push_back(key);
    }
    ready_.release();
    return true;
  }
  // The next key; nothing once the queue is closed and empty.
  std::optional<identity::GeneratedKey> Pop() {
    ready_.acquire();
    std::optional<identity::GeneratedKey> key;
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) {
        key = std::move(items_.front());
        items_.pop_front();
      }
    }
    // Empty means closed: the wake-up of Close passes on to the next saver.
    if (!key) {
      ready_.release();
      return std::nullopt;
    }
    room_.release();
    return key;
  }
  // No more keys come; those queued are still handed out.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.release();
    room_.release(capacity_);
  }

 private:
  const std::ptrdiff_t capacity_;
  std::counting_semaphore<> room_;      // free places
  std::counting_semaphore<> ready_{0};  // keys queued, and one more once closed
  std::mutex mu_;
  std::deque<identity::GeneratedKey> items_;
  bool closed_ = false;
};

double PerSecond(uint64_t n, Clock::duration d) {
  double secs = std::chrono::duration<double>(d).count();
  return secs > 0 ? static_cast<double>(n) / secs : 0;
}

std::string ProgressLine(RunState& st, double rate) {
  uint64_t saved = st.saved.load();
  return Format("batch-generate: %d %s saved, best difficulty %d, %d attempts/s\n", saved,
                saved == 1 ? "archive" : "archives", st.best.load(), static_cast<uint64_t>(rate));
}

// The summary for scripts: {"archives": [{"difficulty": d, "count": n}, ...], "total": n}, the
// highest difficulty first as in the table.
std::string SummaryJSON(const Histogram& histogram) {
  nlohmann::ordered_json j;
  j["archives"] = nlohmann::ordered_json::array();
  uint64_t total = 0;
  for (int d = 255; d >= 0; --d) {
    uint32_t n = histogram[static_cast<size_t>(d)].load(std::memory_order_relaxed);
    if (n == 0) continue;
    total += n;
    j["archives"].push_back({{"difficulty", d}, {"count", n}});
  }
  j["total"] = total;
  return j.dump(2) + "\n";
}

// Breaks text into lines of at most width characters, at blanks where it can.
std::string WrapText(std::string_view text, int width) {
  if (width < 1) return std::string(text);
  auto chars = [](std::string_view s) {
    return static_cast<int>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  };
  std::string out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (chars(line) > width) {
      // The byte offset of the character after the first `width` ones.
      size_t cut = 0;
      for (int n = 0; cut < line.size(); ++cut) {
        if ((static_cast<unsigned char>(line[cut]) & 0xC0) != 0x80 && n++ == width) break;
      }
      size_t blank = line.rfind(' ', cut);
      size_t end = blank != std::string_view::npos && blank > 0 ? blank : cut;
      out += std::string(line.substr(0, end)) + "\n";
      line = line.substr(end);
      if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    }
    out += std::string(line) + "\n";
  }
  return out;
}

// The end of a run: the last progress line on standard error and the table on standard output,
// which scripts add up; a table that cannot be written is an error.
Error PrintSummary(RunState& st, Clock::duration elapsed) {
  std::string line = ProgressLine(st, PerSecond(st.attempts.load(), elapsed));
  line.insert(line.find(','),
              " in " + FormatDuration(std::chrono::duration_cast<Duration>(
                           std::chrono::round<std::chrono::milliseconds>(elapsed))));
  std::fputs(line.c_str(), stderr);
  std::string table = process::Json() ? SummaryJSON(st.histogram) : statsTable(st.histogram);
  errno = 0;
  bool written = std::fwrite(table.data(), 1, table.size(), stdout) == table.size();
  int first = errno;
  if (std::fflush(stdout) != 0 && first == 0) first = errno;
  if (written && !std::ferror(stdout)) return {};
  return Error::New("write summary to standard output: %s",
                    first != 0 ? std::strerror(first) : "output lost");
}

// What the steps of one run share. Whatever a step started and left running is stopped when
// the run goes, so that a step may fail at any point.
struct BatchRun {
  explicit BatchRun(Context base_ctx) : base(std::move(base_ctx)), out(keyCfg.OutputDir) {}
  ~BatchRun() {
    if (stop_search) stop_search();
    if (queue) queue->Close();
    for (auto& t : savers) t.join();
    if (stop_progress) stop_progress();
    if (progress_task.joinable()) progress_task.join();
    if (close_screen) close_screen();
    if (screen_task.joinable()) screen_task.join();
  }

  Context base;  // cancelled by an interrupt or termination signal
  ArchiveDir out;
  RunState st;
  unsigned workers = static_cast<unsigned>(keyCfg.Concurrency);

  Context search_ctx = Context::Background();
  std::function<void()> stop_search;

  std::unique_ptr<cui::Screen> screen;
  std::function<void()> close_screen;
  Error screen_err;  // set by the screen task, read once it is joined
  std::thread screen_task;

  std::function<void()> stop_progress;
  std::thread progress_task;

  std::unique_ptr<SaveQueue> queue;
  std::vector<std::thread> savers;

  Clock::time_point start{};
  Clock::duration elapsed{};
};

// Makes the output directory and numbers on after its archives; answers the node ID version to
// search for. The flag values themselves were checked when the settings were resolved.
Result<nodeid::IDVersion> CheckSettings(ArchiveDir& out) {
  if (Error err = fpath::MkdirAll(keyCfg.OutputDir, 0700)) return Fail(err);
  if (keyCfg.VersionNumber > 255) return Fail(nodeid::ErrVersion.Msg("unknown version"));
  auto version = nodeid::GetIDVersion(static_cast<nodeid::IDVersionNumber>(keyCfg.VersionNumber));
  if (!version) return Fail(version.error());
  if (Error err = out.Scan()) return Fail(err);
  return version;
}

// Opens the screen when one is asked for and standard output is a terminal, and starts its task:
// the event loop until the user closes the screen, a signal arrives or the run is over; then the
// terminal is restored and the search told to stop.
Error StartScreen(BatchRun& run) {
  if (!keyCfg.Screen || ::isatty(STDOUT_FILENO) != 1) return {};
  auto opened = cui::NewScreen();
  if (!opened) return Error::New("%v (--screen=false runs without it)", opened.error());
  run.screen = std::move(*opened);
  auto [screen_ctx, close_screen] = WithCancel(run.base);
  auto started = sync::StartThread("screen task", [&run, ctx = screen_ctx] {
    Error loop = run.screen->Run(ctx);
    Error close = run.screen->Close();
    run.stop_search();
    run.screen_err = Combine({loop, close});
  });
  if (!started) return Combine({started.error(), run.screen->Close()});
  run.close_screen = close_screen;
  run.screen_task = std::move(*started);
  if (Error err = renderStats(*run.screen, run.st.histogram)) {
    close_screen();
    run.screen_task.join();
    return Combine({err, run.screen_err});
  }
  return {};
}

// Without a screen, starts the task that prints the progress line every progressInterval().
Error StartProgress(BatchRun& run) {
  // The run's clock starts once the screen is up, for the line and the summary alike.
  run.start = Clock::now();
  if (run.screen) return {};
  auto [ctx, stop] = WithCancel(Context::Background());
  run.stop_progress = stop;
  auto started = sync::StartThread("progress task", [&run, ctx = ctx, every = progressInterval()] {
    Clock::time_point last = run.start;
    uint64_t last_attempts = 0;
    while (ctx.Wait(every).ok()) {
      Clock::time_point now = Clock::now();
      uint64_t attempts = run.st.attempts.load();
      std::fputs(ProgressLine(run.st, PerSecond(attempts - last_attempts, now - last)).c_str(),
                 stderr);
      last = now;
      last_attempts = attempts;
    }
  });
  if (!started) return started.error();
  run.progress_task = std::move(*started);
  return {};
}

// Makes the archive of one key, places it and counts it.
Error SaveKey(BatchRun& run, const identity::GeneratedKey& key) {
  auto difficulty = key.ID.Difficulty();
  if (!difficulty) return difficulty.error();
  auto tar = identityTar(key.Key, key.ID);
  if (!tar) return tar.error();
  auto placed = run.out.Place(*difficulty, *tar);
  if (!placed) return placed.error();
  run.st.histogram[std::min<uint16_t>(*difficulty, 255)].fetch_add(1);
  run.st.saved.fetch_add(1);
  // Once the screen is closed the search is being stopped; the archive is saved all the same.
  if (run.screen) renderStats(*run.screen, run.st.histogram);
  return {};
}

// Starts one saver per worker: every key queued is saved, also after the search has stopped,
// until one fails; that failure stops the search. A saver that cannot start fails the run before
// it searches.
void StartSavers(BatchRun& run) {
  run.queue = std::make_unique<SaveQueue>(2 * run.workers);
  for (unsigned i = 0; i < run.workers; ++i) {
    auto saver = sync::StartThread(Format("archive saver %d of %d", i + 1, run.workers), [&run] {
      while (auto key = run.queue->Pop()) {
        // Nothing more is saved, but the search must not wait.
        if (run.st.Failure()) continue;
        if (Error err = SaveKey(run, *key)) {
          run.st.Fail(err);
          run.stop_search();
        }
      }
    });
    if (!saver) {
      run.st.Fail(saver.error());
      return;
    }
    run.savers.push_back(std::move(*saver));
  }
}

// Searches until the count, the time limit, a signal, the screen or a failure ends it, then
// waits for the savers and stops the progress line. Answers the failure that ended the run, if
// one did: the context ends the search only for a normal end.
Error Search(BatchRun& run, const nodeid::IDVersion& version) {
  // A counted run takes on exactly --count keys; the one that takes the last ends the search.
  const uint64_t count = keyCfg.Count;
  auto on_key = [&run, count](const identity::GeneratedKey& key) -> Result<bool> {
    uint64_t k = run.st.begun.fetch_add(1);
    if (count > 0 && k >= count) return true;
    if (!run.queue->Push(key)) return true;
    return count > 0 && k + 1 == count;
  };
  Error err;
  if (!run.st.Failure()) {
    err = identity::GenerateKeys(run.search_ctx, static_cast<uint16_t>(keyCfg.MinDifficulty.value),
                                 run.workers, version, on_key,
                                 [&run](uint64_t n, int best) { run.st.Progress(n, best); });
  }
  run.elapsed = Clock::now() - run.start;
  run.queue->Close();
  for (auto& t : run.savers) t.join();
  run.savers.clear();
  run.stop_search();
  if (run.stop_progress) run.stop_progress();
  if (run.progress_task.joinable()) run.progress_task.join();
  Error failure = run.st.Failure();
  if (!failure && err && !IsContextError(err)) failure = err;
  return failure;
}

// Shows a failure on the screen until the user closes it, or closes the screen at once; then
// prints the summary.
Error Finish(BatchRun& run, Error failure) {
  if (run.screen) {
    if (failure) {
      std::string note = "Error: " + failure.String() + "\n\nPress Esc to close.";
      renderStats(*run.screen, run.st.histogram, WrapText(note, run.screen->Size().first));
    } else {
      run.close_screen();
    }
    run.screen_task.join();
    failure = Combine({failure, run.screen_err});
  }
  return Combine({failure, PrintSummary(run.st, run.elapsed)});
}

}  // namespace

Error cmdKeyGenerate(flags::Command& cmd, const flags::Args&) {
  BatchRun run(process::Ctx(cmd));
  auto version = CheckSettings(run.out);
  if (!version) return version.error();
  std::tie(run.search_ctx, run.stop_search) = keyCfg.Duration.value.count() > 0
                                                  ? WithTimeout(run.base, keyCfg.Duration.value)
                                                  : WithCancel(run.base);
  if (Error err = StartScreen(run)) return err;
  if (Error err = StartProgress(run)) return err;
  StartSavers(run);
  return Finish(run, Search(run, *version));
}

}  // namespace moxel::cli
