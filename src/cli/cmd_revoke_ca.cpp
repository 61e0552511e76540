// identity certificate-authority revoke
#include "cli/handlers.h"
#include "cli/records.h"
#include "identity/files.h"
#include "identity/records.h"
#include "process/exec.h"

namespace moxel::cli {

Error cmdRevokeCA(flags::Command& cmd, const flags::Args&) {
  Context ctx = process::Ctx(cmd);
  const identity::FullCAConfig& files = revokeCACfg.CA;
  auto lock = identity::LockFiles({{files.CertPath, false}, {files.KeyPath, true}}, false);
  if (!lock) return lock.error();
  auto ca = files.Load();
  if (!ca.has_value()) return ca.error();
  // Re-signed with another key, the certificate would carry that key and another node ID.
  if (Error err = identity::CheckKeyOf(ca->Cert, ca->Key, files.CertPath, files.KeyPath)) {
    return err;
  }

  process::SignalHold hold;
  if (Error err = ctx.Err()) return err;
  identity::FileWrites writes;
  if (Error err = files.StageBackup(writes, *ca)) return err;
  // A refused revocation (a CA signed by a parent) places nothing: the staged backups go with
  // the set, so no copy of the key is left behind for an attempt that changed nothing.
  if (Error err = ca->Revoke()) return err;
  // The key stays as it is: only the certificate chain is rewritten.
  if (Error err = files.PeerConfig().Stage(writes, ca->PeerCA())) return err;
  Error err = writes.Commit();
  lock->Release();
  return err;
}

}  // namespace moxel::cli
