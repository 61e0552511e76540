// identity id revoke
#include <memory>

#include "cli/handlers.h"
#include "cli/records.h"
#include "identity/files.h"
#include "identity/records.h"
#include "process/exec.h"

namespace moxel::cli {

Error cmdRevokeLeaf(flags::Command& cmd, const flags::Args&) {
  Context ctx = process::Ctx(cmd);
  const identity::FullCAConfig& ca_files = revokeLeafCfg.CA;
  const identity::Config& files = revokeLeafCfg.Identity;
  auto lock = identity::LockFiles({{files.CertPath, false}, {files.KeyPath, true}}, false);
  if (!lock) return lock.error();
  auto ca = ca_files.Load();
  if (!ca.has_value()) return ca.error();
  auto id = files.Load();
  if (!id.has_value()) return id.error();
  // The new leaf is signed with the CA key for the identity's CA certificate, and the key
  // backed up must be the leaf's own: a mismatch left by an interrupted earlier command shows
  // here rather than in a backup that restores nothing.
  if (Error err = identity::CheckKeyOf(ca->Cert, ca->Key, ca_files.CertPath, ca_files.KeyPath)) {
    return err;
  }
  if (Error err = identity::CheckKeyOf(id->CA, ca->Key, files.CertPath, ca_files.KeyPath)) {
    return err;
  }
  if (Error err = identity::CheckKeyOf(id->Leaf, id->Key, files.CertPath, files.KeyPath)) {
    return err;
  }

  process::SignalHold hold;
  if (Error err = ctx.Err()) return err;
  identity::FileWrites writes;
  if (Error err = files.StageBackup(writes, *id)) return err;
  auto manageable = identity::NewManageableFullIdentity(
      std::make_shared<identity::FullIdentity>(std::move(*id)),
      std::make_shared<identity::FullCertificateAuthority>(std::move(*ca)));
  if (Error err = manageable.Revoke()) {
    if (Error werr = writes.Commit()) return werr;
    return err;
  }
  if (Error err = files.Stage(writes, *manageable.Identity)) return err;
  Error err = writes.Commit();
  lock->Release();
  return err;
}

}  // namespace moxel::cli
