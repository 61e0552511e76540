// identity id create
#include "cli/errors.h"
#include "cli/handlers.h"
#include "cli/records.h"
#include "identity/files.h"
#include "identity/records.h"

namespace moxel::cli {

Error cmdNewID(flags::Command&, const flags::Args&) {
  auto ca = newIDCfg.CA.Load();
  if (!ca) return ca.error();
  const identity::SetupConfig& setup = newIDCfg.Identity;
  auto status = setup.Status();
  if (!status) return status.error();
  if (*status != identity::TLSFilesStatus::StatusNone && !setup.Overwrite) {
    return ErrSetup.New("identity file(s) exist: %s", identity::String(*status));
  }
  identity::FullIdentity id;
  return setup.Create(*ca, id);
}

}  // namespace moxel::cli
