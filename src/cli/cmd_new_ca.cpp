// identity certificate-authority create
#include "base/duration.h"
#include "base/writer.h"
#include "cli/handlers.h"
#include "cli/records.h"
#include "identity/files.h"
#include "identity/records.h"
#include "process/exec.h"

namespace moxel::cli {

Error cmdNewCA(flags::Command& cmd, const flags::Args&) {
  Context ctx = process::Ctx(cmd);
  const identity::CASetupConfig& setup = newCACfg.CA;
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
    if (timeout->count() > 0) std::tie(ctx, release) = WithTimeout(ctx, *timeout);
  }
  FdWriter out(1);
  identity::FullCertificateAuthority ca;
  Error err = setup.Create(ctx, &out, ca);
  release();
  return err;
}

}  // namespace moxel::cli
