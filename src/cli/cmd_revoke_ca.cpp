// identity certificate-authority revoke
#include "cli/handlers.h"
#include "cli/records.h"
#include "identity/records.h"

namespace moxel::cli {

Error cmdRevokeCA(flags::Command&, const flags::Args&) {
  auto ca = revokeCACfg.CA.Load();
  if (!ca.has_value()) return ca.error();
  if (Error err = revokeCACfg.CA.SaveBackup(*ca)) return err;
  if (Error err = ca->Revoke()) return err;
  // The key stays as it is: only the certificate chain is rewritten.
  identity::FullCAConfig cert_only = revokeCACfg.CA;
  cert_only.KeyPath.clear();
  return cert_only.Save(*ca);
}

}  // namespace moxel::cli
