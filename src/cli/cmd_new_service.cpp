// identity create <service>
#include "base/writer.h"
#include "cli/handlers.h"
#include "cli/records.h"
#include "identity/files.h"
#include "identity/records.h"
#include "process/exec.h"

namespace moxel::cli {

Error cmdNewService(flags::Command& cmd, const flags::Args& args) {
  Context ctx = process::Ctx(cmd);
  // TODO(version check): call version::CheckProcessVersion(ctx, config.Version,
  // version::Build(), "Identity") here and return its error, before any path is computed.

  const std::string service_dir = identityDir + "/" + args[0];
  identity::CASetupConfig ca_setup;
  ca_setup.CertPath = service_dir + "/ca.cert";
  ca_setup.KeyPath = service_dir + "/ca.key";
  ca_setup.Difficulty = config.Difficulty;
  ca_setup.Concurrency = config.Concurrency;
  ca_setup.ParentCertPath = config.ParentCertPath;
  ca_setup.ParentKeyPath = config.ParentKeyPath;
  ca_setup.VersionNumber = config.IdentityVersion;
  identity::SetupConfig id_setup;
  id_setup.CertPath = service_dir + "/identity.cert";
  id_setup.KeyPath = service_dir + "/identity.key";

  auto ca_status = ca_setup.Status();
  if (!ca_status) return ca_status.error();
  if (*ca_status != identity::TLSFilesStatus::StatusNone) {
    return Error::Msg("CA certificate and/or key already exists, NOT overwriting!");
  }
  auto id_status = id_setup.Status();
  if (!id_status) return id_status.error();
  if (*id_status != identity::TLSFilesStatus::StatusNone) {
    return Error::Msg("Identity certificate and/or key already exists, NOT overwriting!");
  }

  FdWriter out(1);
  identity::FullCertificateAuthority ca;
  if (Error err = ca_setup.Create(ctx, &out, ca)) return err;
  identity::FullIdentity id;
  if (Error err = id_setup.Create(ca, id)) return err;
  return out.Write(
      Format("Unsigned identity is located in %q\n"
             "Please *move* CA key to secure storage - it is only needed for identity management!\n"
             "\t%s\n",
             service_dir, ca_setup.KeyPath));
}

}  // namespace moxel::cli
