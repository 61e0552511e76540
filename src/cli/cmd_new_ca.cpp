// identity certificate-authority create
#include "base/duration.h"
#include "base/writer.h"
#include "cli/handlers.h"
#include "cli/records.h"
#include "identity/files.h"
#include "identity/generate.h"
#include "identity/records.h"
#include "process/exec.h"

namespace moxel::cli {

// Creates a CA and saves its certificate and key, holding a lock on both paths from the existence
// check until the save is over. The search in between may be cut short by cancellation or by the
// configured timeout.
Error cmdNewCA(flags::Command& cmd, const flags::Args&) {
  // Kept apart from ctx, which may gain a deadline for the search: the check before saving must
  // see only a cancelled command.
  const Context run = process::Ctx(cmd);
  Context ctx = run;
  const identity::CASetupConfig& setup = newCACfg.CA;
  auto lock = identity::LockFiles({{setup.CertPath, false}, {setup.KeyPath, true}}, true);
  if (!lock) return lock.error();
  auto status = setup.Status();
  if (!status) return status.error();
  if (*status != identity::TLSFilesStatus::StatusNone && !setup.Overwrite) {
    return Error::Msg("CA certificate and/or key already exists, NOT overwriting!");
  }

  // A positive --ca.timeout bounds the search.
  std::function<void()> release = [] {};
  if (!setup.Timeout.empty()) {
    auto timeout = ParseDuration(setup.Timeout);
    if (!timeout) return Error::New("invalid CA timeout %q: %v", setup.Timeout, timeout.error());
    // A zero or negative duration such as 0s leaves the search unbounded.
    if (timeout->count() > 0) std::tie(ctx, release) = WithTimeout(ctx, *timeout);
  }
  auto progress = identity::SearchProgressOutput();
  auto ca = setup.New(ctx, progress.get());
  release();
  if (!ca) return ca.error();

  process::SignalHold hold;
  // A command cancelled during the search stops here, before anything is written.
  if (Error err = run.Err()) return err;
  Error err = setup.FullConfig().Save(*ca, setup.Placement());
  lock->Release();
  return err;
}

}  // namespace moxel::cli
