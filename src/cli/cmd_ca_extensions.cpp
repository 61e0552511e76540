// identity certificate-authority extensions [service]
#include "base/writer.h"
#include "cli/handlers.h"
#include "cli/print_extensions.h"
#include "cli/records.h"
#include "identity/records.h"

namespace moxel::cli {

Error cmdCAExtensions(flags::Command&, const flags::Args& args) {
  if (!args.empty()) {
    std::string dir = identityDir + "/" + args[0];
    caExtCfg.CA.CertPath = dir + "/ca.cert";
    caExtCfg.CA.KeyPath = dir + "/ca.key";
  }
  auto ca = caExtCfg.CA.Load();
  if (!ca) return ca.error();
  FdWriter out(1);
  return printExtensions(out, ca->Cert.Raw(), ca->Cert.Extensions());
}

}  // namespace moxel::cli
