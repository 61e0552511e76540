// identity id create
#include "cli/errors.h"
#include "cli/handlers.h"
#include "cli/records.h"
#include "identity/files.h"
#include "identity/records.h"
#include "process/exec.h"

namespace moxel::cli {

// Issues an identity from an existing CA and saves its certificate and key. The lock covers the
// identity's files only, as the CA files are just read. The CA is loaded and checked before the
// existence test, so a faulty CA is reported ahead of an identity that is already there.
Error cmdNewID(flags::Command& cmd, const flags::Args&) {
  Context ctx = process::Ctx(cmd);
  const identity::SetupConfig& setup = newIDCfg.Identity;
  auto lock = identity::LockFiles({{setup.CertPath, false}, {setup.KeyPath, true}}, true);
  if (!lock) return lock.error();
  auto ca = newIDCfg.CA.Load();
  if (!ca) return ca.error();
  // A leaf signed with another key would not verify against the CA certificate.
  if (Error err =
          identity::CheckKeyOf(ca->Cert, ca->Key, newIDCfg.CA.CertPath, newIDCfg.CA.KeyPath)) {
    return err;
  }
  auto status = setup.Status();
  if (!status) return status.error();
  if (*status != identity::TLSFilesStatus::StatusNone && !setup.Overwrite) {
    return ErrSetup.New("identity file(s) exist: %s", identity::String(*status));
  }
  auto id = ca->NewIdentity();
  if (!id) return id.error();

  process::SignalHold hold;
  // A signal that came while the identity was made stops the command before it saves.
  if (Error err = ctx.Err()) return err;
  Error err = setup.FullConfig().Save(*id, setup.Placement());
  lock->Release();
  return err;
}

}  // namespace moxel::cli
