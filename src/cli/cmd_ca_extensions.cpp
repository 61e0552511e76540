// identity certificate-authority extensions [service]
#include "base/writer.h"
#include "cli/handlers.h"
#include "cli/print_extensions.h"
#include "cli/records.h"
#include "cli/service_paths.h"
#include "identity/records.h"

namespace moxel::cli {

Error cmdCAExtensions(flags::Command&, const flags::Args& args) {
  if (!args.empty()) {
    caExtCfg.CA.CertPath = ServicePath(identityDir, args[0], "ca.cert");
    caExtCfg.CA.KeyPath = ServicePath(identityDir, args[0], "ca.key");
  }
  // The certificate is all the report needs: the key may well be in safe storage by now.
  auto ca = caExtCfg.CA.PeerConfig().Load();
  if (!ca) return ca.error();
  FdWriter out(1);
  return printExtensionsAs(out, ca->Cert.Raw(), ca->Cert.Extensions());
}

}  // namespace moxel::cli
