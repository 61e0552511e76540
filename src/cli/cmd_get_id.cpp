// identity certificate-authority id
#include <string>

#include "base/format.h"
#include "base/writer.h"
#include "cli/handlers.h"
#include "cli/records.h"
#include "identity/records.h"

namespace moxel::cli {

Error cmdGetID(flags::Command&, const flags::Args&) {
  auto ca = getIDCfg.CA.Load();
  if (!ca) return ca.error();

  std::vector<uint8_t> bytes = ca->ID.Bytes();
  std::string report = Format("base58-check node ID:\t%s\n", ca->ID.String());
  report += Format("hex node ID:\t\t%x\n", bytes);
  report += Format("node ID bytes:\t\t%v\n", bytes);
  // An ID without any set bit has no difficulty; the report then simply ends here.
  if (auto difficulty = ca->ID.Difficulty()) report += Format("difficulty:\t\t%d\n", *difficulty);
  // The report is the command's whole result: losing it (a full disk, a closed pipe) fails.
  FdWriter out(1);
  if (Error err = out.Write(report)) {
    return Error::New("unable to write the node ID report: %v", err);
  }
  return {};
}

}  // namespace moxel::cli
