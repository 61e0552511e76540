// identity batch-generate
#include <atomic>
#include <filesystem>
#include <thread>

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

namespace moxel::cli {

// Runs a key search and a display side by side, and saves each key the search hands over as a tar
// file. The two share one cancellable context: when the display ends, its thread cancels the
// search. Settings are checked before that thread starts, because every later return has to go
// through finish, which joins it.
Error cmdKeyGenerate(flags::Command& cmd, const flags::Args&) {
  auto [ctx, cancel] = WithCancel(process::Ctx(cmd));
  struct CancelOnReturn {
    std::function<void()> f;
    ~CancelOnReturn() { f(); }
  } cancel_on_return{cancel};

  // Without a worker nothing would ever end the search.
  if (keyCfg.Concurrency < 1) {
    return Error::New("invalid --concurrency %d: at least one worker is needed",
                      keyCfg.Concurrency);
  }
  // The cast to unsigned cannot turn a negative number into a huge one here, since values below 1
  // have already returned.
  if (static_cast<unsigned>(keyCfg.Concurrency) > identity::kMaxSearchWorkers) {
    return Error::New("invalid --concurrency %d: at most %d workers", keyCfg.Concurrency,
                      identity::kMaxSearchWorkers);
  }
  if (Error err = fpath::MkdirAll(keyCfg.OutputDir, 0700)) return err;
  if (keyCfg.VersionNumber > 255) return nodeid::ErrVersion.Msg("unknown version");
  auto version = nodeid::GetIDVersion(static_cast<nodeid::IDVersionNumber>(keyCfg.VersionNumber));
  if (!version) return version.error();

  auto opened = cui::NewScreen();
  if (!opened) return opened.error();
  cui::Screen& screen = **opened;

  // The screen task: the event loop until the user closes the screen (or the run is cancelled),
  // then the terminal is restored and the search told to stop.
  Error screen_err;
  // Destroying a thread that is still joinable terminates the process, so no plain return may be
  // added below this point.
  std::thread screen_task([&, cancel = cancel] {
    Error run = screen.Run(ctx);
    Error close = screen.Close();
    cancel();
    screen_err = Combine({run, close});
  });
  // The join comes before screen_err is read, as the screen thread writes it last. It also means
  // that a search error is held back until the display has ended.
  auto finish = [&](Error err) {
    screen_task.join();
    return Combine({err, screen_err});
  };

  Histogram histogram{};
  std::atomic<uint32_t> saved{0};

  if (Error err = renderStats(screen, histogram)) {
    // Without this cancel the screen would go on running and the join in finish would wait for the
    // user to close it.
    cancel();
    return finish(err);
  }

  const std::filesystem::path dir(keyCfg.OutputDir);
  auto on_key = [&](const identity::GeneratedKey& key) -> Result<bool> {
    auto difficulty = key.ID.Difficulty();
    if (!difficulty) return Fail(difficulty.error());
    // Difficulties above 255 share the last slot, which keeps the index in range.
    histogram[std::min<uint16_t>(*difficulty, 255)].fetch_add(1);
    if (Error err = renderStats(screen, histogram)) return Fail(err);
    // fetch_add returns the old count, so numbering starts at 1: a first key of difficulty 9 is
    // saved under gen-09-1.
    uint32_t n = saved.fetch_add(1) + 1;
    std::string path = (dir / Format("gen-%02d-%d", *difficulty, n)).string();
    if (Error err = saveIdentityTar(path, key.Key, key.ID)) return Fail(err);
    return false;
  };
  Error err = identity::GenerateKeys(ctx, static_cast<uint16_t>(keyCfg.MinDifficulty),
                                     static_cast<unsigned>(keyCfg.Concurrency), *version, on_key);
  return finish(err);
}

}  // namespace moxel::cli
