// identity id revoke
#include <memory>

#include "cli/handlers.h"
#include "cli/records.h"
#include "identity/records.h"

namespace moxel::cli {

Error cmdRevokeLeaf(flags::Command&, const flags::Args&) {
  auto ca = revokeLeafCfg.CA.Load();
  if (!ca.has_value()) return ca.error();
  auto id = revokeLeafCfg.Identity.Load();
  if (!id.has_value()) return id.error();
  if (Error err = revokeLeafCfg.Identity.SaveBackup(*id)) return err;
  auto manageable = identity::NewManageableFullIdentity(
      std::make_shared<identity::FullIdentity>(std::move(*id)),
      std::make_shared<identity::FullCertificateAuthority>(std::move(*ca)));
  if (Error err = manageable.Revoke()) return err;
  return revokeLeafCfg.Identity.Save(*manageable.Identity);
}

}  // namespace moxel::cli
