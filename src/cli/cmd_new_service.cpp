// identity create <service>
#include "base/writer.h"
#include "cli/handlers.h"
#include "cli/records.h"
#include "cli/service_paths.h"
#include "identity/files.h"
#include "identity/generate.h"
#include "identity/records.h"
#include "process/exec.h"
#include "version/build.h"
#include "version/checker.h"

namespace moxel::cli {

// Creates a CA and an identity issued by it for one service, and places their four files as a
// single set. Both configurations are filled in first, so that all four paths can be locked
// together and checked before the search begins. The CA and identity then exist only in memory
// until they are staged and committed. The closing message is printed once the files are in place.
Error cmdNewService(flags::Command& cmd, const flags::Args& args) {
  Context ctx = process::Ctx(cmd);
  if (Error err = version::CheckProcessVersion(ctx, config.Version, version::Build(), "Identity")) {
    return err;
  }

  // Relies on the command's argument rule, ServiceArgs(1, 1), which asks for exactly one argument
  // and checks it as a service name.
  const std::string service_dir = ServiceDir(identityDir, args[0]);
  identity::CASetupConfig ca_setup;
  ca_setup.CertPath = ServicePath(identityDir, args[0], "ca.cert");
  ca_setup.KeyPath = ServicePath(identityDir, args[0], "ca.key");
  ca_setup.Difficulty = config.Difficulty;
  ca_setup.Concurrency = config.Concurrency;
  ca_setup.ParentCertPath = config.ParentCertPath;
  ca_setup.ParentKeyPath = config.ParentKeyPath;
  ca_setup.VersionNumber = config.IdentityVersion;
  identity::SetupConfig id_setup;
  id_setup.CertPath = ServicePath(identityDir, args[0], "identity.cert");
  id_setup.KeyPath = ServicePath(identityDir, args[0], "identity.key");

  // From the existence checks to the last file, no other command writes these files.
  auto lock = identity::LockFiles({{ca_setup.CertPath, false},
                                   {ca_setup.KeyPath, true},
                                   {id_setup.CertPath, false},
                                   {id_setup.KeyPath, true}},
                                  true);
  if (!lock) return lock.error();
  auto ca_status = ca_setup.Status();
  if (!ca_status) return ca_status.error();
  // Unlike certificate-authority create, this command consults no overwrite setting: any status
  // but StatusNone ends it, even if only one of the two files is there.
  if (*ca_status != identity::TLSFilesStatus::StatusNone) {
    return Error::Msg("CA certificate and/or key already exists, NOT overwriting!");
  }
  auto id_status = id_setup.Status();
  if (!id_status) return id_status.error();
  if (*id_status != identity::TLSFilesStatus::StatusNone) {
    return Error::Msg("Identity certificate and/or key already exists, NOT overwriting!");
  }

  FdWriter out(1);
  auto progress = identity::SearchProgressOutput();
  // Both status checks come before this search, so existing files are reported without waiting for
  // it.
  auto ca = ca_setup.New(ctx, progress.get());
  if (!ca) return ca.error();
  auto id = ca->NewIdentity();
  if (!id) return id.error();
  {
    // All four files are new: none replaces a file that appeared meanwhile, and a failure
    // before the last leaves none of them.
    process::SignalHold hold;
    // Cancellation is looked at once more after the search, while nothing has been staged yet.
    if (Error err = ctx.Err()) return err;
    identity::FileWrites writes;
    const auto kNew = fpath::Placement::kNew;
    if (Error err = ca_setup.FullConfig().Stage(writes, *ca, kNew)) return err;
    if (Error err = id_setup.FullConfig().Stage(writes, *id, kNew)) return err;
    if (Error err = writes.Commit()) return err;
    // Released only after the commit, so a command waiting for these paths finds the finished set.
    lock->Release();
  }
  return out.Write(
      Format("Unsigned identity is located in %q\n"
             "Please *move* CA key to secure storage - it is only needed for identity management!\n"
             "\t%s\n",
             service_dir, ca_setup.KeyPath));
}

}  // namespace moxel::cli
