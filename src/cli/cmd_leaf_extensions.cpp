// identity id extensions [service]
#include "base/writer.h"
#include "cli/handlers.h"
#include "cli/print_extensions.h"
#include "cli/records.h"
#include "cli/service_paths.h"
#include "identity/records.h"

namespace moxel::cli {

// Loads the identity, taking the certificate path from the service directory when an argument
// names a service, and prints the leaf certificate's extensions on standard output.
Error cmdLeafExtensions(flags::Command&, const flags::Args& args) {
  if (!args.empty())
    leafExtCfg.Identity.CertPath = ServicePath(identityDir, args[0], "identity.cert");
  auto id = leafExtCfg.Identity.Load();
  if (!id) return id.error();
  FdWriter out(1);
  return printExtensionsAs(out, id->Leaf.Raw(), id->Leaf.Extensions());
}

}  // namespace moxel::cli
